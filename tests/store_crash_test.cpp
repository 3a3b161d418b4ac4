// A writer killed at any moment never leaves a hosts.json that does not parse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "tests/testutil.h"
#include "zqconnect/store.h"

namespace zq::testing {
namespace {

// The child: saves, touches and deletes hosts as fast as it can until killed,
// telling the parent through `progress` after each save.
[[noreturn]] void writeForever(const std::string& dir, int seed, int progress) {
  auto store = OpenStore(dir);
  if (!store) _exit(3);
  std::mt19937 rng(static_cast<unsigned>(seed));
  for (int i = 0;; ++i) {
    Host h;
    h.Name = "host-" + std::to_string(seed) + "-" + std::to_string(i);
    h.Address = "192.0.2." + std::to_string(i % 250 + 1);
    h.Notes = std::string(rng() % 1900, 'n');
    h.Tags = {"t" + std::to_string(i % 7)};
    auto saved = (*store)->SaveHost(h);
    if (!saved) _exit(4);
    if (write(progress, "s", 1) != 1) _exit(5);
    (void)(*store)->Touch(saved->ID);
    auto hosts = (*store)->Hosts();
    if (hosts.size() > 60) (void)(*store)->DeleteHost(hosts[rng() % hosts.size()].ID);
  }
}

TEST(StoreCrash, KilledWritersNeverLeaveABrokenFile) {
  TempDir dir;
  const std::string file = dir / "hosts.json";
  {
    // A first version of the file, so that every round has one to check.
    auto store = OpenStore(dir.path());
    ASSERT_TRUE(store);
    Host first;
    first.Name = "first";
    first.Address = "192.0.2.1";
    ASSERT_TRUE((*store)->SaveHost(first));
  }
  std::mt19937 rng(12345);
  size_t lastCount = 0;
  for (int round = 0; round < 150; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      writeForever(dir.path(), round, progress[1]);
    }
    close(progress[1]);
    // Once the writer is under way, kill it at a random moment of its next writes.
    char c;
    ASSERT_EQ(read(progress[0], &c, 1), 1);
    usleep(static_cast<useconds_t>(rng() % 25000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped on its own with status " << WEXITSTATUS(status);

    ASSERT_TRUE(std::filesystem::exists(file)) << "round " << round;
    auto parsed = decodeStoreFile(readFile(file));
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
    ASSERT_TRUE(parsed->Hosts.has_value());
    lastCount = parsed->Hosts->size();
  }
  int killedWhileWriting = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "hosts.json") ++killedWhileWriting;
  }
  EXPECT_GT(lastCount, 0u);
  // A write cut short leaves its temporary file, never a broken hosts.json;
  // some rounds must have been cut short for the test to mean anything.
  EXPECT_GT(killedWhileWriting, 0);
  std::cout << "writes cut short: " << killedWhileWriting << " of 150 rounds\n";
}

}  // namespace
}  // namespace zq::testing
