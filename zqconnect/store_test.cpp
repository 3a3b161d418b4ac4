#include "zqconnect/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/testutil.h"
#include "zqconnect/paths.h"
#include "zqconnect/text.h"

namespace zq {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

Host makeHost(std::string name, std::string group = "", std::string address = "203.0.113.10") {
  Host h;
  h.Name = std::move(name);
  h.Group = std::move(group);
  h.Address = std::move(address);
  return h;
}

Key makeKey(std::string name, std::string fingerprint) {
  Key k;
  k.Name = std::move(name);
  k.Type = "ssh-ed25519";
  k.Fingerprint = std::move(fingerprint);
  k.PublicKey = "ssh-ed25519 AAAA";
  return k;
}

std::vector<std::string> names(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.Name);
  return out;
}

std::string errorOf(const auto& result) { return result ? std::string("(success)") : result.error().text(); }

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir.path() + "/app");
    ASSERT_TRUE(s) << s.error().text();
    store = *s;
  }
  std::string file() const { return dir.path() + "/app/hosts.json"; }
  Host save(Host h) {
    auto r = store->SaveHost(std::move(h));
    EXPECT_TRUE(r) << errorOf(r);
    return r ? *r : Host{};
  }

  TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(StoreTest, FirstSaveCreatesTheFileByteForByte) {
  EXPECT_TRUE(store->Hosts().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(modeOf(dir.path() + "/app"), 0700u);

  Host h = makeHost("shop <1> & co");
  h.Tags = {"web"};
  Host saved = save(h);
  ASSERT_EQ(saved.ID.size(), 16u);
  EXPECT_FALSE(saved.Created.isZero());
  EXPECT_EQ(saved.Created, saved.Updated);
  EXPECT_TRUE(saved.LastConnected.isZero());

  const std::string stamp = saved.Created.format();
  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"hosts\": [\n"
            "    {\n"
            "      \"id\": \"" + saved.ID + "\",\n"
            "      \"name\": \"shop \\u003c1\\u003e \\u0026 co\",\n"
            "      \"address\": \"203.0.113.10\",\n"
            "      \"port\": 0,\n"
            "      \"user\": \"\",\n"
            "      \"protocol\": \"ssh\",\n"
            "      \"auth\": \"password\",\n"
            "      \"tags\": [\n"
            "        \"web\"\n"
            "      ],\n"
            "      \"lastConnected\": \"0001-01-01T00:00:00Z\",\n"
            "      \"created\": \"" + stamp + "\",\n"
            "      \"updated\": \"" + stamp + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"keys\": null\n"
            "}");
  EXPECT_EQ(modeOf(file()), 0600u);

  // Nothing of the temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/app")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "hosts.json");
  }
  EXPECT_EQ(files, 1);

  // An emptied list is written as [], unlike one that never held an entry.
  ASSERT_TRUE(store->DeleteHost(saved.ID));
  EXPECT_EQ(readFile(file()), "{\n  \"version\": 1,\n  \"hosts\": [],\n  \"keys\": null\n}");
}

TEST_F(StoreTest, NamesAreUniqueIgnoringCase) {
  Host web = save(makeHost("Web"));
  auto clash = store->SaveHost(makeHost("web"));
  EXPECT_EQ(errorOf(clash), "A host with that name already exists.");
  // Unicode simple case folding: the Kelvin sign folds to k.
  save(makeHost("k-server"));
  EXPECT_EQ(errorOf(store->SaveHost(makeHost("\u212a-SERVER"))), "A host with that name already exists.");

  web.Name = "WEB";
  Host renamed = save(web);
  EXPECT_EQ(renamed.ID, web.ID);
  EXPECT_EQ(store->Hosts().size(), 2u);
}

TEST_F(StoreTest, UnknownIdsAreNotFoundAndChangeNothing) {
  save(makeHost("a"));
  const std::string before = readFile(file());
  Host ghost = makeHost("ghost");
  ghost.ID = "00000000deadbeef";
  auto r = store->SaveHost(ghost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().text(), "not found");
  EXPECT_TRUE(is(store->DeleteHost("00000000deadbeef").error(), ErrNotFound));
  EXPECT_TRUE(is(store->Touch("00000000deadbeef").error(), ErrNotFound));
  EXPECT_TRUE(is(store->Host("00000000deadbeef").error(), ErrNotFound));
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(StoreTest, ValidationFailsBeforeAnythingChanges) {
  Host bad = makeHost("bad", "", "not a host");
  EXPECT_EQ(errorOf(store->SaveHost(bad)), "Type a valid host name or IP address.");
  EXPECT_FALSE(std::filesystem::exists(file()));
  Host keyed = makeHost("keyed");
  keyed.Auth = "key";
  keyed.KeyID = "0000000000000001";
  EXPECT_EQ(errorOf(store->SaveHost(keyed)), "That key isn't saved any more.");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreTest, UpdatesKeepCreatedAndLastConnected) {
  // A file written earlier, with stamps in the past in another zone.
  writeFile(file(), R"({"version":1,"hosts":[{"id":"00000000000000aa","name":"old","address":"example.com","port":0,
    "user":"","protocol":"ssh","auth":"password","lastConnected":"2020-01-02T03:04:05+05:00",
    "created":"2019-01-01T00:00:00.25Z","updated":"2019-01-01T00:00:00Z"}],"keys":null})");
  Host h = *store->Host("00000000000000aa");
  h.Created = Time::now();
  h.LastConnected = Time();
  h.Port = 2222;
  Host saved = save(h);
  EXPECT_EQ(saved.Created.format(), "2019-01-01T00:00:00.25Z");
  EXPECT_EQ(saved.LastConnected.format(), "2020-01-02T03:04:05+05:00");
  EXPECT_GT(saved.Updated, *Time::parse("2025-01-01T00:00:00Z"));
  EXPECT_EQ(store->Hosts()[0].Port, 2222);
  EXPECT_NE(readFile(file()).find("\"created\": \"2019-01-01T00:00:00.25Z\""), std::string::npos);
}

TEST_F(StoreTest, JumpChains) {
  // F ← E ← D ← C ← B: each jumps through the one before.
  std::vector<Host> chain;
  std::string jump;
  for (const char* name : {"F", "E", "D", "C", "B"}) {
    Host h = makeHost(name);
    h.JumpID = jump;
    chain.push_back(save(h));
    jump = chain.back().ID;
  }
  Host a = makeHost("A");
  a.JumpID = chain.back().ID;  // A → B → C → D → E → F: five jump hosts
  a = save(a);

  Host g = makeHost("G");
  g.JumpID = a.ID;  // six in a row
  EXPECT_EQ(errorOf(store->SaveHost(g)), "Too many jump hosts in a row (5 at most).");

  Host f = chain.front();
  f.JumpID = a.ID;  // F → A → B → ... → F
  EXPECT_EQ(errorOf(store->SaveHost(f)), "Too many jump hosts in a row (5 at most).");
  Host e = chain[1];
  e.JumpID = chain[2].ID;  // E → D → E
  EXPECT_EQ(errorOf(store->SaveHost(e)), "The jump hosts lead back to this host.");

  Host ftp = makeHost("files");
  ftp.Protocol = "ftp";
  ftp = save(ftp);
  Host viaFtp = makeHost("via-ftp");
  viaFtp.JumpID = ftp.ID;
  EXPECT_EQ(errorOf(store->SaveHost(viaFtp)), "A jump host must be an SSH host.");
  viaFtp.JumpID = "0000000000000bad";
  EXPECT_EQ(errorOf(store->SaveHost(viaFtp)), "The jump host isn't saved any more.");

  // Deleting a jump host leaves the hosts behind it reached directly.
  Host beforeB = *store->Host(a.ID);
  ASSERT_TRUE(store->DeleteHost(chain.back().ID));
  Host after = *store->Host(a.ID);
  EXPECT_EQ(after.JumpID, "");
  EXPECT_EQ(after.Updated, beforeB.Updated);
}

TEST_F(StoreTest, TouchRecordsTheConnectOnly) {
  writeFile(file(), R"({"hosts":[{"id":"00000000000000aa","name":"old","address":"example.com",
    "updated":"2019-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(store->Touch("00000000000000aa"));
  Host h = *store->Host("00000000000000aa");
  EXPECT_FALSE(h.LastConnected.isZero());
  EXPECT_EQ(h.LastConnected.nanos(), 0);
  EXPECT_EQ(h.Updated.format(), "2019-01-01T00:00:00Z");
  // The file had no version: it is read as version 1 and written so.
  EXPECT_EQ(readFile(file()).substr(0, 17), "{\n  \"version\": 1,");
}

TEST_F(StoreTest, OrderSearchAndGroups) {
  for (auto [name, group] : std::vector<std::pair<const char*, const char*>>{
           {"zeta", ""}, {"Alpha", ""}, {"db-2", "Prod"}, {"x-b", "Dev"}, {"db-1", "Prod"}, {"mail", "Prod"},
           {"x-a", "dev"}, {"shop-web", "web"}, {"Beta", "Archive"}}) {
    save(makeHost(name, group));
  }
  // Same group text: by name ignoring case; otherwise by group ignoring case.
  // Dev and dev differ only in case, so their hosts keep the file's order.
  const std::vector<std::string> all{"Alpha", "zeta", "Beta", "x-b", "x-a", "db-1", "db-2", "mail", "shop-web"};
  EXPECT_EQ(names(store->Hosts()), all);

  Host tagged = *store->Host(store->Hosts()[8].ID);
  tagged.Tags = {"Frontend", "eu"};
  tagged.User = "deploy";
  save(tagged);
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", all},
      {"   ", all},
      {"  DB ", {"db-1", "db-2"}},
      {"web 203", {"shop-web"}},  // across the name and the address
      {"frontend eu", {"shop-web"}},
      {"deploy web", {"shop-web"}},
      {"prod", {"db-1", "db-2", "mail"}},
      {"DEV", {"x-b", "x-a"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(store->Search(c.query)), c.want) << c.query;

  auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].Name, "Archive");
  EXPECT_EQ(groups[0].Count, 1);
  EXPECT_EQ(toLower(groups[1].Name), "dev");
  EXPECT_EQ(toLower(groups[2].Name), "dev");
  EXPECT_NE(groups[1].Name, groups[2].Name);
  EXPECT_EQ(groups[2].Count, 1);
  EXPECT_EQ(groups[3].Name, "Prod");
  EXPECT_EQ(groups[3].Count, 3);
  EXPECT_EQ(groups[4].Name, "web");
}

TEST_F(StoreTest, Keys) {
  auto laptop = store->addKey(makeKey("  laptop ", "SHA256:one"));
  ASSERT_TRUE(laptop);
  EXPECT_EQ(laptop->Name, "laptop");
  EXPECT_EQ(laptop->ID.size(), 16u);
  EXPECT_EQ(errorOf(store->addKey(makeKey("LAPTOP", "SHA256:two"))), "A key with that name already exists.");
  EXPECT_EQ(errorOf(store->addKey(makeKey("desk", "SHA256:one"))), "This key is already saved as \u201claptop\u201d.");
  EXPECT_EQ(errorOf(store->addKey(makeKey("", "SHA256:three"))), "Give the key a name (up to 80 characters).");
  auto build = store->addKey(makeKey("Build", "SHA256:two"));
  ASSERT_TRUE(build);
  EXPECT_EQ(store->Keys()[0].Name, "Build");

  EXPECT_EQ(errorOf(store->RenameKey(build->ID, "Laptop")), "A key with that name already exists.");
  EXPECT_TRUE(store->RenameKey(build->ID, "BUILD"));
  EXPECT_EQ(store->Key(build->ID)->Name, "BUILD");
  EXPECT_TRUE(is(store->RenameKey("0000000000000000", "x").error(), ErrNotFound));
  EXPECT_EQ(errorOf(store->RenameKey(build->ID, std::string(81, 'k'))), "Give the key a name (up to 80 characters).");

  Host h = makeHost("signs-with-key");
  h.Auth = "key";
  h.KeyID = laptop->ID;
  h = save(h);
  Host other = makeHost("names-the-key");
  other.KeyID = laptop->ID;  // names it but signs in with a password
  other = save(other);
  EXPECT_EQ(errorOf(store->removeKey(laptop->ID)),
            "\u201csigns-with-key\u201d signs in with this key: choose another sign-in for it first.");
  h.Auth = "password";
  save(h);
  EXPECT_TRUE(store->removeKey(laptop->ID));
  EXPECT_EQ(store->Host(other.ID)->KeyID, laptop->ID);
  EXPECT_TRUE(store->removeKey(build->ID));
  EXPECT_TRUE(is(store->removeKey(build->ID).error(), ErrNotFound));
  EXPECT_NE(readFile(file()).find("\"keys\": []"), std::string::npos);
}

TEST_F(StoreTest, SeesChangesMadeOnDiskAndSurvivesCorruption) {
  Host kept = save(makeHost("kept"));
  // Another running copy writes the file; the next operation sees it, however
  // quickly the writes follow each other.
  auto other = OpenStore(dir.path() + "/app");
  ASSERT_TRUE(other);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*other)->SaveHost(makeHost("other-" + std::to_string(i))));
    ASSERT_TRUE(store->SaveHost(makeHost("mine-" + std::to_string(i)))) << i;
  }
  EXPECT_EQ(store->Hosts().size(), 41u);
  EXPECT_EQ((*other)->Hosts().size(), 41u);

  // Edited by hand into something that does not parse.
  const std::string broken = "{\"version\": 1, \"hosts\": [";
  writeFile(file(), broken);
  auto r = store->SaveHost(makeHost("new"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("hosts.json can't be read: ")) << r.error().text();
  EXPECT_FALSE(store->Touch(kept.ID));
  EXPECT_FALSE(store->DeleteHost(kept.ID));
  EXPECT_FALSE(store->addKey(makeKey("k", "SHA256:k")));
  EXPECT_EQ(store->Hosts().size(), 41u);  // listings keep the last good data
  EXPECT_TRUE(store->Host(kept.ID));
  EXPECT_EQ(readFile(file()), broken);  // nothing overwrote the file

  // A well-formed file of the wrong shape is refused the same way.
  writeFile(file(), R"({"hosts": [{"name": 7}]})");
  EXPECT_EQ(errorOf(store->Reload()), "hosts.json can't be read: \"hosts\": \"name\": expected a text, got a number");

  // Mended by hand: read again, unknown keys ignored, other versions kept.
  writeFile(file(), R"({"version": 3, "extra": true, "hosts": [{"id": "00000000000000aa", "name": "hand-made",
    "address": "example.com", "colour": "red"}]})");
  EXPECT_EQ(names(store->Hosts()), std::vector<std::string>{"hand-made"});
  save(makeHost("after"));
  EXPECT_EQ(readFile(file()).substr(0, 17), "{\n  \"version\": 3,");
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = store->SaveHost(makeHost("h-" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_TRUE(store->Touch(r->ID));
        }
        (void)store->Search("h-");
      }
    });
  }
  writers.clear();
  EXPECT_EQ(store->Hosts().size(), 40u);
  auto reopened = OpenStore(dir.path() + "/app");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Hosts().size(), 40u);
}

TEST_F(StoreTest, OpeningACorruptFileFails) {
  writeFile(file(), "{ not json");
  auto r = OpenStore(dir.path() + "/app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("hosts.json can't be read: ")) << r.error().text();
  EXPECT_EQ(readFile(file()), "{ not json");
}

TEST(AppDir, FollowsTheConfigurationFolder) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str());
    auto d = SharedDir();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, dir.path() + "/xdg/Zenquor/ZQ Connect");
    EXPECT_EQ(modeOf(*d), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/xdg/Zenquor"), 0700u);
    EXPECT_EQ(*AppDir("  Other  "), dir.path() + "/xdg/Zenquor/Other");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", dir.path().c_str());
    ASSERT_EQ(::mkdir((dir.path() + "/.config").c_str(), 0755), 0);
    EXPECT_EQ(*SharedDir(), dir.path() + "/.config/Zenquor/ZQ Connect");
    EXPECT_EQ(modeOf(dir.path() + "/.config"), 0755u);  // existing folders keep their modes
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/path");
    EXPECT_EQ(errorOf(SharedDir()), "path in $XDG_CONFIG_HOME is relative");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(errorOf(SharedDir()), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", "c:", "*", "?", "\"q\"", "<", ">", "|"}) {
    EXPECT_EQ(errorOf(AppDir(bad)), "zqconnect: invalid app name") << bad;
  }
  writeFile(dir.path() + "/Zenquor", "a file where a folder belongs");
  EXPECT_FALSE(SharedDir());
}

}  // namespace
}  // namespace zq
