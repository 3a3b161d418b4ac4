// The keychain against a real GNOME Keyring on a private session bus, checked
// from outside with secret-tool, libsecret's own command-line tool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/keyring.h"
#include "tests/process.h"
#include "tests/testutil.h"
#include "zqconnect/keychain.h"

namespace zq::testing {
namespace {

// The error text Get gives when a head names parts that are not all there; unlike a missing
// secret, it is not ErrNothingSaved.
constexpr const char* kIncomplete = "a saved secret is incomplete; save it again";

// Runs one disabled test of this program in a fresh process, where libsecret
// has not connected to anything yet. `extra` is added to the environment.
Finished runAlone(const std::string& test, std::vector<std::string> extra) {
  // The child gets PATH and the marker that inChild checks; sanitizer options and TMPDIR are
  // passed on so the child runs under the same settings as its parent.
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "ZQ_KEYCHAIN_CHILD=1"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  // /proc/self/exe reruns this same test program, and the filter together with
  // --gtest_also_run_disabled_tests selects exactly one DISABLED_ test, which otherwise never
  // runs.
  return runProgram({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, env);
}

// Set only in processes started by runAlone, so the DISABLED_Child tests skip when disabled tests
// are run directly.
bool inChild() { return std::getenv("ZQ_KEYCHAIN_CHILD") != nullptr; }

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses one keyring shared by the whole process; if it cannot be had, the test fails before any
    // keychain call.
    auto keyring = Keyring::shared();
    ASSERT_TRUE(keyring) << keyring.error().text();
    keyring_ = *keyring;
    // Every test files its secrets under its own names, so tests sharing
    // the keyring in one process never see each other's items.
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  }

  std::string name(const std::string& n) const { return prefix_ + n; }

  // The raw item as another program sees it; nothing when there is none.
  std::optional<std::string> raw(const std::string& item, const std::string& service = "Zenquor") const {
    // A nonzero exit from secret-tool lookup is taken as no item and becomes nullopt.
    Finished f = keyring_->secretTool({"lookup", "service", service, "username", item});
    if (f.status != 0) return std::nullopt;
    return f.out;
  }

  // How many items carry the name (secret-tool lists each as "[/path]").
  int items(const std::string& item) const {
    Finished f = keyring_->secretTool({"search", "--all", "service", "Zenquor", "username", item});
    int n = 0;
    // Counts the item headers that start a line: each "\n[" in the output, plus one when the
    // output itself begins with '['. Output "[/a]…\n[/b]…" gives 1 + 1 = 2, and empty output gives
    // 0.
    for (size_t at = 0; (at = f.out.find("\n[", at)) != std::string::npos; ++at) ++n;
    return n + (f.out.starts_with("[") ? 1 : 0);
  }

  void storeElsewhere(const std::string& item, const std::string& value) const {
    // The value goes to secret-tool as its input, so the item is written by another program and
    // not by Keychain.
    Finished f = keyring_->secretTool({"store", "--label=x", "service", "Zenquor", "username", item}, value);
    ASSERT_EQ(f.status, 0) << f.err;
  }

  Keyring* keyring_ = nullptr;
  std::string prefix_;
  // Built with no service name, so it files under "Zenquor", as EmptyMeansZenquor checks.
  Keychain chain_;
};

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Only "parts:" followed by plain decimal digits worth 1 to 999 is a head, and leading zeros pass
// ("parts:007" is 7). Zero, signs, spaces on either side, another letter case, a missing colon,
// text before the prefix and numbers above 999 all give nothing, even numbers too large for an
// int.
TEST(KeychainPartsOf, ReadsOnlyHeadsOfOneTo999Parts) {
  const struct {
    std::string value;
    std::optional<int> parts;
  } cases[] = {
      {"parts:1", 1},   {"parts:2", 2},         {"parts:66", 66},      {"parts:999", 999},
      {"parts:007", 7}, {"parts:0", {}},        {"parts:1000", {}},    {"parts:99999999999999999999", {}},
      {"parts:x", {}},  {"parts:", {}},         {"parts:-1", {}},      {"parts:+1", {}},
      {"parts: 1", {}}, {"parts:1 ", {}},       {"Parts:1", {}},       {"parts1", {}},
      {"", {}},         {"secret parts:1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(partsOf(c.value), c.parts) << c.value;
}

TEST(KeychainService, EmptyMeansZenquor) {
  EXPECT_EQ(Keychain().svc(), "Zenquor");
  EXPECT_EQ(Keychain("Other").svc(), "Other");
}

// Values of up to 1000 bytes stay one item; longer values become a head "parts:N" plus items
// name#0 to name#N-1 of 1000 bytes each. Values that look like a head are still stored as one
// part, so they cannot be misread. 4096 × 16 = 65536 bytes need 66 parts.
TEST_F(KeychainTest, StoresShortValuesAsOneItemAndLongOnesAsParts) {
  // 1 + 600 × 2 = 1201 bytes. Byte 999 is the first byte of an é and byte 1000 is its second, so
  // part 0 ends in the middle of a character.
  const std::string utf8 = "a" + repeat("\xC3\xA9", 600);  // an é straddles byte 1000
  const struct {
    const char* label;
    std::string value;
    int parts;  // 0: a single item
  } cases[] = {
      {"empty", "", 0},
      {"short", "hunter2 \xE2\x80\x9C\xE2\x80\x9D", 0},
      {"1000", repeat("k", 1000), 0},
      {"1001", repeat("k", 1000) + "!", 2},
      {"head-like", "parts:3", 1},
      {"bare-prefix", "parts:", 1},
      {"utf8", utf8, 2},
      {"key-file", repeat("0123456789abcdef", 4096), 66},  // the largest key file the program reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string n = name(c.label);
    ASSERT_TRUE(chain_.Set(n, c.value)) << c.label;
    auto got = chain_.Get(n);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.value);
    // items() counts only the exact name, so even a split value shows one item under it; its parts
    // are filed under other names.
    EXPECT_EQ(items(n), 1);
    if (c.parts == 0) {
      EXPECT_EQ(raw(n), c.value);
      EXPECT_EQ(raw(n + "#0"), std::nullopt);
      continue;
    }
    EXPECT_EQ(raw(n), "parts:" + std::to_string(c.parts));
    // Reading a part from outside takes a whole program run: look at the
    // first ones, one in the middle and the last ones.
    for (int i = 0; i < c.parts; ++i) {
      // Checks parts 0, 1 and 2, the middle one and the last two; for 66 parts that is 0, 1, 2,
      // 33, 64 and 65.
      if (i > 2 && i != c.parts / 2 && i < c.parts - 2) continue;
      // Part i holds the bytes from i × 1000 on, and substr cuts the last part short.
      EXPECT_EQ(raw(n + "#" + std::to_string(i)), c.value.substr(static_cast<size_t>(i) * 1000, 1000)) << i;
    }
    // No item may exist past the last part.
    EXPECT_EQ(raw(n + "#" + std::to_string(c.parts)), std::nullopt);
  }
  // The split really cut a character in two.
  EXPECT_EQ(raw(name("utf8") + "#0")->back(), '\xC3');
  EXPECT_EQ(raw(name("utf8") + "#1")->front(), '\xA9');
  EXPECT_EQ(raw(name("1001") + "#1"), "!");
}

// secret-tool's listing shows the label, and the D-Bus SearchItems reply gives object paths, which
// must lie under the login collection.
TEST_F(KeychainTest, ItemsCarryTheLabelAndLiveInTheLoginCollection) {
  const std::string n = name("where");
  ASSERT_TRUE(chain_.Set(n, "v"));
  Finished search = keyring_->secretTool({"search", "--all", "service", "Zenquor", "username", n});
  EXPECT_NE(search.out.find("label = Password for '" + n + "' on 'Zenquor'\n"), std::string::npos) << search.out;
  std::vector<std::string> env = keyring_->env();
  Finished paths = runProgram({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                               "dict:string:string:service,Zenquor,username," + n},
                              env);
  EXPECT_NE(paths.out.find("object path \"/org/freedesktop/secrets/collection/login/"), std::string::npos)
      << paths.out << paths.err;
}

// The same name under two service names is two separate items, so writing, reading and deleting
// one leaves the other unchanged.
TEST_F(KeychainTest, AnotherServiceNameKeepsItsOwnItems) {
  Keychain other("ZQ Test Other");
  const std::string n = name("shared-name");
  ASSERT_TRUE(other.Set(n, "theirs"));
  ASSERT_TRUE(chain_.Set(n, "ours"));
  EXPECT_EQ(other.Get(n), "theirs");
  EXPECT_EQ(raw(n, "ZQ Test Other"), "theirs");
  ASSERT_TRUE(other.Delete(n));
  EXPECT_EQ(chain_.Get(n), "ours");
}

// A foreign value that partsOf rejects comes back as it was stored. Delete then removes only that
// item and leaves name#0 alone, because no valid head named any parts.
TEST_F(KeychainTest, ItemsOfOtherProgramsThatLookLikeHeadsArePlainValues) {
  for (const std::string& value : std::vector<std::string>{"parts:0", "parts:1000", "parts:x", "parts:", "parts:-2", "parts:2 "}) {
    const std::string n = name(value);
    storeElsewhere(n, value);
    auto got = chain_.Get(n);
    ASSERT_TRUE(got) << value << ": " << got.error().text();
    EXPECT_EQ(*got, value);
    // Deleting such an item touches nothing but the item.
    storeElsewhere(n + "#0", "bystander");
    ASSERT_TRUE(chain_.Delete(n));
    EXPECT_EQ(raw(n), std::nullopt);
    EXPECT_EQ(raw(n + "#0"), "bystander");
  }
}

// Set replaces a foreign item instead of adding a second one, so items() stays 1. For m the parts
// are stored before the head, and Get joins them in index order.
TEST_F(KeychainTest, ReadsAndReplacesWhatAnotherProgramSaved) {
  const std::string n = name("from-elsewhere");
  storeElsewhere(n, "written by secret-tool");
  EXPECT_EQ(chain_.Get(n), "written by secret-tool");
  ASSERT_TRUE(chain_.Set(n, "written by us"));
  EXPECT_EQ(items(n), 1);
  EXPECT_EQ(raw(n), "written by us");

  // A head written elsewhere is followed like our own.
  const std::string m = name("foreign-head");
  storeElsewhere(m + "#0", "first ");
  storeElsewhere(m + "#1", "second");
  storeElsewhere(m, "parts:2");
  EXPECT_EQ(chain_.Get(m), "first second");
}

// A name with no item gives ErrNothingSaved with the text "nothing saved", and deleting it still
// succeeds. A stray name#0 without a head reads the same way.
TEST_F(KeychainTest, NothingSavedAndDeletingNothing) {
  const std::string n = name("never-set");
  auto got = chain_.Get(n);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNothingSaved));
  EXPECT_EQ(got.error().text(), "nothing saved");
  EXPECT_TRUE(chain_.Delete(n));
  // Parts left without a head read as nothing saved too.
  storeElsewhere(n + "#0", "orphan");
  got = chain_.Get(n);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNothingSaved));
}

// 2500 bytes make parts:3 (1000, 1000 and 500 bytes). A short replacement removes all three parts,
// shrinking to 1500 bytes (parts:2) removes the unused #2, and Delete removes the head and every
// part.
TEST_F(KeychainTest, SettingOrDeletingRemovesTheOldParts) {
  const std::string long3 = repeat("L", 2500);
  const std::string n = name("shrinks");
  ASSERT_TRUE(chain_.Set(n, long3));
  ASSERT_EQ(raw(n), "parts:3");
  ASSERT_TRUE(chain_.Set(n, "short now"));
  EXPECT_EQ(raw(n), "short now");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw(n + "#" + std::to_string(i)), std::nullopt) << i;

  ASSERT_TRUE(chain_.Set(n, long3));
  ASSERT_TRUE(chain_.Set(n, repeat("M", 1500)));
  EXPECT_EQ(raw(n), "parts:2");
  EXPECT_EQ(raw(n + "#2"), std::nullopt);
  EXPECT_EQ(chain_.Get(n), repeat("M", 1500));

  ASSERT_TRUE(chain_.Delete(n));
  for (const std::string& item : {n, n + "#0", n + "#1"}) EXPECT_EQ(raw(item), std::nullopt) << item;
  EXPECT_TRUE(is(chain_.Get(n).error(), ErrNothingSaved));
}

// Losing any one of three parts, whether the first, the middle or the last, makes Get fail with
// kIncomplete instead of returning a shorter value. Setting the value again writes every part
// anew.
TEST_F(KeychainTest, APartDeletedByHandMakesTheSecretIncomplete) {
  const std::string value = repeat("p", 3000);
  for (int lost : {0, 1, 2}) {
    const std::string n = name("damaged" + std::to_string(lost));
    ASSERT_TRUE(chain_.Set(n, value));
    Finished f = keyring_->secretTool({"clear", "service", "Zenquor", "username", n + "#" + std::to_string(lost)});
    ASSERT_EQ(f.status, 0) << f.err;
    auto got = chain_.Get(n);
    ASSERT_FALSE(got) << lost;
    EXPECT_EQ(got.error().text(), kIncomplete);
    EXPECT_FALSE(is(got.error(), ErrNothingSaved));
    // Saving again repairs it.
    ASSERT_TRUE(chain_.Set(n, value));
    EXPECT_EQ(chain_.Get(n), value);
  }
}

// A head can name at most 999 parts of 1000 bytes, so 999001 bytes are refused and the old value
// stays readable.
TEST_F(KeychainTest, RefusesAValueTooLongForAHeadAndKeepsTheOldOne) {
  const std::string n = name("too-long");
  ASSERT_TRUE(chain_.Set(n, "kept"));
  auto r = chain_.Set(n, std::string(999 * 1000 + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the secret is too long to save (999000 bytes at most)");
  EXPECT_EQ(chain_.Get(n), "kept");
}

// Host passwords are filed as "host/ID/password". SetHostPassword with an empty password removes
// the item, while an empty value stored with Set keeps it and still counts; ForgetHost removes it.
TEST_F(KeychainTest, HostPasswords) {
  const std::string id = name("0123456789abcdef");
  EXPECT_FALSE(HasHostPassword(chain_, id));
  ASSERT_TRUE(SetHostPassword(chain_, id, "s3cret"));
  EXPECT_TRUE(HasHostPassword(chain_, id));
  EXPECT_EQ(raw("host/" + id + "/password"), "s3cret");

  ASSERT_TRUE(SetHostPassword(chain_, id, ""));
  EXPECT_FALSE(HasHostPassword(chain_, id));
  EXPECT_EQ(raw("host/" + id + "/password"), std::nullopt);

  // An empty password saved by other means still counts as saved.
  ASSERT_TRUE(chain_.Set(secretHostPassword(id), ""));
  EXPECT_TRUE(HasHostPassword(chain_, id));
  ASSERT_TRUE(ForgetHost(chain_, id));
  EXPECT_FALSE(HasHostPassword(chain_, id));
}

// The names come from one search of the service, parts included; what other
// programs filed under the service counts, other services' items do not.
TEST_F(KeychainTest, NamesListsTheServiceItemsAndTheHostsWithPasswords) {
  Keychain own("ZQ Test Names");
  Keychain other("ZQ Test Names Other");
  ASSERT_TRUE(SetHostPassword(own, "0123456789abcdef", "short"));
  ASSERT_TRUE(SetHostPassword(own, "fedcba9876543210", std::string(2500, 'p')));  // three parts
  ASSERT_TRUE(own.Set(secretKeyPrivate("0123456789abcdef"), "key"));
  // An empty id: Names lists this item, but HostsWithPassword leaves it out.
  ASSERT_TRUE(own.Set("host//password", "no id"));
  // Filed under another service, so it appears in neither result.
  ASSERT_TRUE(other.Set(secretHostPassword("1111111111111111"), "theirs"));
  Finished f = keyring_->secretTool(
      {"store", "--label=x", "service", "ZQ Test Names", "username", "host/2222222222222222/password"}, "by hand");
  ASSERT_EQ(f.status, 0) << f.err;

  auto names = own.Names();
  ASSERT_TRUE(names) << names.error().text();
  // The three-part password shows as its head plus #0 to #2, because Names lists the raw items of
  // the service.
  EXPECT_EQ(*names, (std::set<std::string>{"host//password", "host/0123456789abcdef/password",
                                           "host/2222222222222222/password", "host/fedcba9876543210/password",
                                           "host/fedcba9876543210/password#0", "host/fedcba9876543210/password#1",
                                           "host/fedcba9876543210/password#2", "key/0123456789abcdef/private"}));
  auto ids = HostsWithPassword(own);
  ASSERT_TRUE(ids) << ids.error().text();
  // Ids come only from host/…/password heads, including the one stored by secret-tool; parts and
  // keys add none.
  EXPECT_EQ(*ids, (std::set<std::string>{"0123456789abcdef", "2222222222222222", "fedcba9876543210"}));

  // The set is sorted, so each head comes before its parts. Deleting those parts after the head
  // has removed them must still succeed.
  for (const auto& n : *names) ASSERT_TRUE(own.Delete(n));
  ASSERT_TRUE(other.Delete(secretHostPassword("1111111111111111")));
  names = own.Names();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// More items than a bus lets one connection have unanswered calls (128 by
// default, as on the test bus) are all listed.
TEST_F(KeychainTest, NamesListsMoreItemsThanTheBusTakesCallsAtOnce) {
  // 150 items is more than the 128 unanswered calls the bus takes, and every one of them must
  // still be listed.
  Keychain own("ZQ Test Names Many");
  std::set<std::string> want;
  for (int i = 0; i < 150; ++i) {
    want.insert("n" + std::to_string(i));
    ASSERT_TRUE(own.Set("n" + std::to_string(i), "v"));
  }
  auto names = own.Names();
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, want);
  for (const auto& n : want) ASSERT_TRUE(own.Delete(n));
}

// A listing is reused until this object writes, or until it is too old.
TEST_F(KeychainTest, NamesAreReusedUntilAWriteOrTheirLifeEnds) {
  // With a life of one hour, only this object's own writes refresh the listing. "b", stored by
  // secret-tool, stays hidden until Delete("a"), and "c" stays hidden until NamesLife drops to
  // zero, after which every call lists afresh.
  Keychain own("ZQ Test Names Reused");
  own.NamesLife = std::chrono::hours(1);
  ASSERT_TRUE(own.Set("a", "1"));
  ASSERT_EQ(own.Names(), (std::set<std::string>{"a"}));
  auto byHand = [&](const std::string& item) {
    Finished f = keyring_->secretTool({"store", "--label=x", "service", "ZQ Test Names Reused", "username", item}, "v");
    ASSERT_EQ(f.status, 0) << f.err;
  };
  byHand("b");
  EXPECT_EQ(own.Names(), (std::set<std::string>{"a"}));
  ASSERT_TRUE(own.Delete("a"));
  EXPECT_EQ(own.Names(), (std::set<std::string>{"b"}));
  byHand("c");
  own.NamesLife = std::chrono::seconds(0);
  EXPECT_EQ(own.Names(), (std::set<std::string>{"b", "c"}));
  for (const char* n : {"b", "c"}) ASSERT_TRUE(own.Delete(n));
  EXPECT_EQ(own.Names(), (std::set<std::string>{}));
}

// Six threads each use their own Keychain and name. Even rounds write a single item and odd rounds
// write 2500 bytes as three parts. Failures are gathered under the mutex and checked only after
// every thread has joined.
TEST_F(KeychainTest, ThreadsWorkingOnDifferentNames) {
  constexpr int kThreads = 6, kRounds = 4;
  std::mutex mu;
  std::vector<std::string> problems;
  {
    // The jthreads join when this block ends, so problems is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Keychain chain;
        const std::string n = name("thread" + std::to_string(t));
        for (int round = 0; round < kRounds; ++round) {
          // Alternate single items and parts, so heads and parts interleave.
          const std::string value = std::to_string(t) + ":" + std::to_string(round) + ":" +
                                    std::string(round % 2 == 0 ? 10 : 2500, static_cast<char>('a' + t));
          std::string problem;
          if (auto r = chain.Set(n, value); !r) {
            problem = "set: " + r.error().text();
          } else if (auto got = chain.Get(n); !got) {
            problem = "get: " + got.error().text();
          } else if (*got != value) {
            problem = "read back another value";
          }
          if (!problem.empty()) {
            std::lock_guard lock(mu);
            problems.push_back(n + " round " + std::to_string(round) + ": " + problem);
          }
        }
        if (auto r = chain.Delete(n); !r) {
          std::lock_guard lock(mu);
          problems.push_back(n + " delete: " + r.error().text());
        }
      });
    }
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  // Each thread's Delete must have left no item of its name behind.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(items(name("thread" + std::to_string(t))), 0) << t;
}

// Without a secret service every operation fails with the service's own
// error. libsecret keeps its first connection for the life of a process, so
// this runs in a process of its own whose bus address leads to a socket
// where nothing listens.
TEST(KeychainWithoutService, EveryOperationFailsWithTheServiceError) {
  TempDir dir;
  const std::string path = dir / "bus";
  // Bound but never listening, so connecting to this socket is refused. It is closed only after
  // the child has finished.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps at least one byte of the zeroed sun_path as the terminating NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // bound, never listening
  Finished f = runAlone("KeychainWithoutService.DISABLED_Child", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path});
  close(fd);
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  // Checks gtest's summary for one passed test, because a skipped child or one the filter missed
  // would also exit 0.
  EXPECT_NE(f.out.find("[  PASSED  ] 1 test."), std::string::npos) << f.out << f.err;
}

TEST(KeychainWithoutService, DISABLED_Child) {
  if (!inChild()) GTEST_SKIP() << "runs only in the process its parent test starts";
  Keychain chain;
  auto got = chain.Get("host/0123456789abcdef/password");
  ASSERT_FALSE(got);
  EXPECT_FALSE(is(got.error(), ErrNothingSaved));
  EXPECT_NE(got.error().text(), "");
  std::cout << "Get: " << got.error().text() << "\n";
  auto set = chain.Set("host/0123456789abcdef/password", "pw");
  ASSERT_FALSE(set);
  // Set and Delete report the same service error text as Get, and HasHostPassword turns the
  // failure into false.
  EXPECT_EQ(set.error().text(), got.error().text());
  auto del = chain.Delete("host/0123456789abcdef/password");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), got.error().text());
  EXPECT_FALSE(HasHostPassword(chain, "0123456789abcdef"));
  auto names = chain.Names();
  ASSERT_FALSE(names);
  EXPECT_NE(names.error().text(), "");
}

// A secret service without a login collection gets the items in its default
// collection. This removes the login collection, so it runs in a process with
// a keyring of its own.
TEST(KeychainWithoutLoginCollection, UsesTheDefaultCollection) {
  Finished f = runAlone("KeychainWithoutLoginCollection.DISABLED_Child", {});
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_NE(f.out.find("[  PASSED  ] 1 test."), std::string::npos) << f.out << f.err;
}

// Points the "default" alias at the session collection and deletes login, so the Keychain has to
// use the default collection. The value is 1200 bytes, so a head and parts are both written there.
TEST(KeychainWithoutLoginCollection, DISABLED_Child) {
  if (!inChild()) GTEST_SKIP() << "runs only in the process its parent test starts";
  auto keyring = Keyring::shared();
  ASSERT_TRUE(keyring) << keyring.error().text();
  const std::vector<std::string> env = (*keyring)->env();
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets"});
    return runProgram(args, env);
  };
  Finished alias = call({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SetAlias", "string:default",
                         "objpath:/org/freedesktop/secrets/collection/session"});
  ASSERT_EQ(alias.status, 0) << alias.err;
  Finished removed = call({"/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection.Delete"});
  ASSERT_EQ(removed.status, 0) << removed.err;

  Keychain chain;
  const std::string value = repeat("d", 1200);
  ASSERT_TRUE(chain.Set("moved", value));
  EXPECT_EQ(chain.Get("moved"), value);
  Finished found = call({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                         "dict:string:string:service,Zenquor,username,moved"});
  EXPECT_NE(found.out.find("object path \"/org/freedesktop/secrets/collection/session/"), std::string::npos)
      << found.out;
}

}  // namespace
}  // namespace zq::testing
