#include "zqconnect/sites/sites.h"

#include <gtest/gtest.h>

#include "tests/memsecrets.h"
#include "zqconnect/knownhosts.h"
#include "tests/recording_window.h"
#include "tests/testutil.h"

namespace zq::sites {
namespace {

using testing::MemorySecrets;
using testing::RecordingWindow;
using testing::TempDir;

// A sites service on a real store in a temporary folder, with secrets in memory.
class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = OpenStore(dir.path());
    ASSERT_TRUE(st);
    store = *st;
    sites = std::make_shared<Sites>(store, secrets, nullptr, nullptr);
    sites->Start(Context::background(), win);
  }
  Host saved(std::string name, std::string auth = "password", std::string keyId = "") {
    Host h;
    h.Name = std::move(name);
    h.Address = "203.0.113.10";
    h.Auth = std::move(auth);
    h.KeyID = std::move(keyId);
    auto r = store->SaveHost(h);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Host{};
  }

  TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<RecordingWindow> win = std::make_shared<RecordingWindow>();
  std::shared_ptr<Sites> sites;
};

TEST(Ago, Wording) {
  const Time now = Time::fromUnix(1772888709);  // 2026-03-07T13:05:09Z
  struct Case {
    int64_t secondsAgo;
    const char* text;
  };
  const Case cases[] = {
      {-3600, "Just now"},        {0, "Just now"},           {59, "Just now"},
      {60, "1 min ago"},          {3599, "59 min ago"},      {3600, "Today"},
      {86400 - 60, "Today"},      {86400, "Yesterday"},      {2 * 86400 - 1, "Yesterday"},
      {2 * 86400, "2 days ago"},  {7 * 86400 - 1, "6 days ago"}, {7 * 86400, "Last week"},
      {14 * 86400, "2 weeks ago"}, {30 * 86400, "4 weeks ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(Time::fromUnix(now.unix() - c.secondsAgo), now), c.text) << c.secondsAgo;
  }
  EXPECT_EQ(ago(Time(), now), "\u2014");
  testing::ScopedEnv tz("TZ", "UTC0");
  tzset();
  EXPECT_EQ(ago(Time::fromUnix(now.unix() - 31 * 86400), now), "4 Feb 2026");
  EXPECT_EQ(ago(*Time::parse("2024-12-25T23:30:00Z"), now), "25 Dec 2024");
  tzset();
}

TEST_F(SitesTest, HostViews) {
  auto key = store->addKey(Key{"", "deploy", "ssh-ed25519", 0, "SHA256:x", "ssh-ed25519 AAAA", false, "", Time()});
  ASSERT_TRUE(key);
  Host withPassword = saved("a-password");
  Host withoutPassword = saved("b-password");
  Host agent = saved("c-agent", "agent");
  Host keyed = saved("d-key", "key", key->ID);
  Host none = saved("e-none", "none");
  Host jumped = saved("f-jumped");
  jumped.JumpID = agent.ID;
  ASSERT_TRUE(store->SaveHost(jumped));
  ASSERT_TRUE(SetHostPassword(*secrets, withPassword.ID, "s3cret"));
  ASSERT_TRUE(SetHostPassword(*secrets, agent.ID, "left over"));
  ASSERT_TRUE(store->Touch(withPassword.ID));

  auto views = sites->Hosts("");
  ASSERT_EQ(views.size(), 6u);
  struct Want {
    const char* name;
    const char* label;
    bool hasPassword;
    const char* jump;
    const char* ago;
  };
  const Want want[] = {
      {"a-password", "Password", true, "", "Just now"}, {"b-password", "Password", false, "", "\u2014"},
      {"c-agent", "Agent", false, "", "\u2014"},        {"d-key", "ED25519 key", false, "", "\u2014"},
      {"e-none", "None", false, "", "\u2014"},          {"f-jumped", "Password", false, "c-agent", "\u2014"},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(views[i].Host.Name, want[i].name);
    EXPECT_EQ(views[i].AuthLabel, want[i].label) << want[i].name;
    EXPECT_EQ(views[i].HasPassword, want[i].hasPassword) << want[i].name;
    EXPECT_EQ(views[i].JumpName, want[i].jump) << want[i].name;
    EXPECT_EQ(views[i].LastAgo, want[i].ago) << want[i].name;
  }
  EXPECT_EQ(sites->Hosts("key").size(), 1u);

  // The view is one flat object: the host's keys, then the four display keys.
  Json j = encode(views[2]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "address", "port", "user", "protocol", "auth",
                                            "lastConnected", "created", "updated", "authLabel", "hasPassword",
                                            "jumpName", "lastAgo"}));

  // A key removed from the file by hand leaves the label "Key".
  std::string text = testing::readFile(store->path());
  auto at = text.find(key->ID);
  text.replace(at, key->ID.size(), "0000000000000000");
  testing::writeFile(store->path(), text);
  EXPECT_EQ(sites->Hosts("d-key")[0].AuthLabel, "Key");
}

TEST_F(SitesTest, SavingHostsAndPasswords) {
  Host h;
  h.Name = "web";
  h.Address = "203.0.113.10";
  auto noRemember = sites->SaveHost(h, "typed", false);
  ASSERT_TRUE(noRemember);
  EXPECT_EQ(secrets->size(), 0u);

  auto remembered = sites->SaveHost(*noRemember, "typed", true);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(*secrets->Get(secretHostPassword(remembered->ID)), "typed");
  // An empty password never deletes a saved one.
  ASSERT_TRUE(sites->SaveHost(*remembered, "", true));
  EXPECT_TRUE(HasHostPassword(*secrets, remembered->ID));

  Host bad = h;
  bad.Name = "";
  auto invalid = sites->SaveHost(bad, "x", true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "Give the host a name (up to 80 characters).");

  secrets->failWith("the collection is locked");
  Host other = h;
  other.Name = "other";
  auto refused = sites->SaveHost(other, "pw", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The host was saved, but the keychain refused the password: the collection is locked");
  EXPECT_EQ(store->Hosts().size(), 2u);  // the host stays saved

  // Deleting a host removes it even when its password can't be removed, and says so.
  auto del = sites->DeleteHost(remembered->ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "the collection is locked");
  EXPECT_EQ(store->Hosts().size(), 1u);
  secrets->failWith(std::nullopt);

  ASSERT_TRUE(SetHostPassword(*secrets, remembered->ID, "old"));
  Host last = store->Hosts()[0];
  ASSERT_TRUE(SetHostPassword(*secrets, last.ID, "pw"));
  ASSERT_TRUE(sites->ForgetPassword(last.ID));
  EXPECT_FALSE(HasHostPassword(*secrets, last.ID));
  ASSERT_TRUE(SetHostPassword(*secrets, last.ID, "pw"));
  ASSERT_TRUE(sites->DeleteHost(last.ID));
  EXPECT_FALSE(HasHostPassword(*secrets, last.ID));
  EXPECT_TRUE(is(sites->DeleteHost(last.ID).error(), ErrNotFound));
}

TEST_F(SitesTest, CopyPublicKeyAndRename) {
  auto key = store->addKey(Key{"", "laptop", "ssh-ed25519", 0, "SHA256:y", "ssh-ed25519 AAAAx me@laptop", false, "",
                               Time()});
  ASSERT_TRUE(key);
  ASSERT_TRUE(sites->CopyPublicKey(key->ID));
  EXPECT_EQ(win->clipboard, "ssh-ed25519 AAAAx me@laptop");
  EXPECT_TRUE(is(sites->CopyPublicKey("0000000000000000").error(), ErrNotFound));
  win->clipboardError = "no clipboard tool found";
  EXPECT_EQ(sites->CopyPublicKey(key->ID).error().text(), "no clipboard tool found");
  ASSERT_TRUE(sites->RenameKey(key->ID, "work laptop"));
  EXPECT_EQ(sites->Keys()[0].Name, "work laptop");
}

TEST_F(SitesTest, AcceptingACertificatePinsTheOneShown) {
  Host ftps;
  ftps.Name = "files";
  ftps.Address = "ftp.example.com";
  ftps.Protocol = "ftps";
  ftps = *store->SaveHost(ftps);

  auto none = sites->AcceptCertificate(ftps.ID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Connect again to see the certificate.");
  EXPECT_FALSE(store->Host(ftps.ID)->FTPInsecureTLS);

  sites->pendingCerts().put("ftp.example.com", "ab12");
  sites->pendingCerts().put("ftp.example.com", "cd34");  // a later dial showed another
  ASSERT_TRUE(sites->AcceptCertificate(ftps.ID));
  Host after = *store->Host(ftps.ID);
  EXPECT_TRUE(after.FTPInsecureTLS);
  EXPECT_EQ(after.FTPCertFingerprint, "cd34");
  EXPECT_NE(testing::readFile(store->path()).find("\"ftpCertFingerprint\": \"cd34\""), std::string::npos);
  EXPECT_FALSE(sites->AcceptCertificate(ftps.ID));  // taken once
  EXPECT_TRUE(is(sites->AcceptCertificate("0000000000000000").error(), ErrNotFound));
}

}  // namespace
}  // namespace zq::sites

namespace zq::sites {
namespace {

TEST(SitesKnownHosts, TrustingTheKeyAConnectShowed) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto kh = KnownHosts::Open(dir.path());
  ASSERT_TRUE(store && kh) << (kh ? "" : kh.error().text());
  Sites sites(*store, std::make_shared<testing::MemorySecrets>(), nullptr, *kh);

  auto first = PublicKey::FromAuthorizedKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOQhS1PatfBEPzq35ByxQMBFvH545hJhQJ9bkjCNCUxn");
  auto second = PublicKey::FromAuthorizedKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZOymy9JFuBolWJ6/l/zCdpK3YShsYOmeTkDISyAGhz");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sites.TrustHostKey("[203.0.113.10]:2222").error().text(), "Connect again to see the host key.");

  // Two connects before the answer: the later key is the one trusted.
  sites.pendingKeys().put("[203.0.113.10]:2222", *first);
  sites.pendingKeys().put("[203.0.113.10]:2222", *second);
  ASSERT_TRUE(sites.TrustHostKey("[203.0.113.10]:2222"));
  EXPECT_EQ(sites.TrustHostKey("[203.0.113.10]:2222").error().text(), "Connect again to see the host key.");

  auto entries = sites.KnownHosts();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Fingerprint, second->Fingerprint());
  auto check = (*kh)->Callback();
  ASSERT_TRUE(check);
  EXPECT_TRUE((*check)("[203.0.113.10]:2222", "203.0.113.10:2222", *second));

  ASSERT_TRUE(sites.ForgetKnownHost((*entries)[0].Hosts));
  EXPECT_TRUE(sites.KnownHosts()->empty());
}

}  // namespace
}  // namespace zq::sites
