// The site store with 5,000 hosts: listing, searching, grouping and saving
// (each save includes the fsync of the whole file and of its folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/memsecrets.h"
#include "zqconnect/json.h"
#include "zqconnect/keys.h"
#include "zqconnect/knownhosts.h"
#include "zqconnect/sites/sites.h"
#include "zqconnect/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `fn` `n` times and prints the mean time per call in milliseconds.
double measure(const char* what, int n, const std::function<void(int)>& fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
  std::printf("%-34s %9.3f ms per call (%d calls)\n", what, ms, n);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string dir = (std::filesystem::temp_directory_path() / "zq-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  // Build the file in memory first: 5,000 saves would each rewrite it.
  zq::StoreFile file;
  file.Version = 1;
  file.Hosts.emplace();
  const char* groups[] = {"", "Production", "staging", "Customers", "lab", "Backups", "eu-west", "us-east"};
  for (int i = 0; i < hosts; ++i) {
    zq::Host h;
    h.ID = zq::newID();
    h.Name = "server-" + std::to_string(i) + (i % 3 == 0 ? "-web" : "-db");
    h.Address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    h.User = i % 2 ? "deploy" : "root";
    h.Group = groups[i % 8];
    h.Protocol = "ssh";
    h.Auth = "password";
    h.Tags = {"tier" + std::to_string(i % 5), i % 2 ? "linux" : "bsd"};
    h.Created = h.Updated = zq::Time::now();
    file.Hosts->push_back(std::move(h));
  }
  std::FILE* f = std::fopen((dir + "/hosts.json").c_str(), "w");
  std::string text = zq::encodeStoreFile(file);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::printf("hosts.json: %d hosts, %zu bytes\n", hosts, text.size());

  auto opened = zq::OpenStore(dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto& store = *opened;
  size_t sink = 0;
  measure("encode hosts.json (no disk)", 5, [&](int) { sink += zq::encodeStoreFile(file).size(); });
  measure("OpenStore (parse the file)", 5, [&](int) { sink += zq::OpenStore(dir).value()->Hosts().size(); });
  measure("Hosts", 50, [&](int) { sink += store->Hosts().size(); });
  const char* queries[] = {"web", "server-42", "tier3 linux", "10.0.1", "production"};
  measure("Search", 50, [&](int i) { sink += store->Search(queries[i % 5]).size(); });
  measure("Search (no match)", 50, [&](int) { sink += store->Search("no such host").size(); });
  measure("Groups", 50, [&](int) { sink += store->Groups().size(); });
  // The first listing after the hosts changed sorts and lower-cases them again.
  measure("Search after a reread of the file", 5, [&](int) {
    auto again = zq::OpenStore(dir).value();
    auto start = Clock::now();
    sink += again->Search("web").size();
    std::printf("    (search alone: %.3f ms)\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  });
  // The host list as the page gets it: views with their sign-in labels and
  // password marks (a tenth of the hosts with a saved password), as JSON.
  auto secrets = std::make_shared<zq::testing::MemorySecrets>();
  for (const auto& h : store->Hosts()) {
    if (sink++ % 10 == 0) (void)secrets->Set(zq::secretHostPassword(h.ID), "pw");
  }
  zq::sites::Sites sites(store, secrets, std::make_shared<zq::KeyManager>(store, secrets),
                  zq::OpenKnownHosts(dir).value());
  measure("Sites.Hosts(\"\") views", 20, [&](int) { sink += sites.Hosts("").size(); });
  measure("Sites.Hosts(\"\") as JSON text", 20, [&](int) { sink += zq::dumpJSON(zq::encode(sites.Hosts(""))).size(); });
  measure("Sites.Hosts(\"web\") as JSON text", 20, [&](int) { sink += zq::dumpJSON(zq::encode(sites.Hosts("web"))).size(); });

  auto list = store->Hosts();
  measure("SaveHost (update, with fsync)", 20, [&](int i) {
    zq::Host h = list[static_cast<size_t>(i)];
    h.Notes = "note " + std::to_string(i);
    sink += store->SaveHost(h).has_value();
  });
  measure("Touch (with fsync)", 20, [&](int i) { sink += store->Touch(list[static_cast<size_t>(i)].ID).has_value(); });

  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
