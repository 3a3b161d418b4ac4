#include "zqconnect/sites/sites.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/memsecrets.h"
#include "zqconnect/certerror.h"
#include "zqconnect/keys.h"
#include "zqconnect/knownhosts.h"

#include <sys/stat.h>

#include <cstdlib>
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
  // A keychain that can't be read marks no host, and the list still comes.
  secrets->failWith("the collection is locked");
  views = sites->Hosts("");
  ASSERT_EQ(views.size(), 6u);
  EXPECT_TRUE(std::ranges::none_of(views, [](const HostView& v) { return v.HasPassword; }));
  secrets->failWith(std::nullopt);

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

namespace zq::sites {
namespace {

// The sites service with a real key manager; secrets in memory.
class SitesKeysTest : public SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    keys = std::make_shared<KeyManager>(store, secrets);
    sites = std::make_shared<Sites>(store, secrets, keys, nullptr);
    sites->Start(Context::background(), win);
  }
  // Runs ssh-keygen to make a key file; true when it worked.
  bool sshKeygen(const std::string& args) {
    return std::system(("ssh-keygen -q " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::shared_ptr<KeyManager> keys;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SitesKeysTest, ImportingKeyFiles) {
  EXPECT_EQ(sites->ImportKeyFile("x", "  ", "").error().text(), "Choose the key file first.");
  EXPECT_EQ(sites->ImportKeyFile("x", dir.path(), "").error().text(), "That file can't be opened.");
  EXPECT_EQ(sites->ImportKeyFile("x", dir / "missing", "").error().text(), "That file can't be opened.");
  EXPECT_EQ(sites->ImportKeyFile("x", "/dev/zero", "").error().text(), "That file can't be opened.");
  testing::writeFile(dir / "big", std::string(70000, 'k'));
  EXPECT_EQ(sites->ImportKeyFile("x", dir / "big", "").error().text(), "That file is too big to be a private key.");

  // Without a name the file's base name is used, less one ".pem".
  ASSERT_TRUE(sshKeygen("-t ed25519 -N '' -f " + dir / "deploy.pem"));
  auto deploy = sites->ImportKeyFile("", dir / "deploy.pem", "");
  ASSERT_TRUE(deploy) << deploy.error().text();
  EXPECT_EQ(deploy->Name, "deploy");
  EXPECT_EQ(deploy->Type, "ssh-ed25519");

  // A tilde stands for the home folder.
  ASSERT_TRUE(sshKeygen("-t ecdsa -N '' -f " + dir / "id_ecdsa"));
  testing::ScopedEnv home("HOME", dir.path().c_str());
  auto tilde = sites->ImportKeyFile("from home", "~/id_ecdsa", "");
  ASSERT_TRUE(tilde) << tilde.error().text();
  EXPECT_EQ(tilde->Bits, 256);

  ASSERT_TRUE(sshKeygen("-t rsa -b 3072 -m PEM -N 'right' -f " + dir / "legacy"));
  EXPECT_EQ(sites->ImportKeyFile("legacy", dir / "legacy", "").error().text(),
            "This key has a passphrase: type it to import the key.");
  EXPECT_EQ(sites->ImportKeyFile("legacy", dir / "legacy", "wrong").error().text(),
            "That passphrase doesn't open the key.");
  auto legacy = sites->ImportKeyFile("legacy", dir / "legacy", "right");
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_TRUE(legacy->Encrypted);
  // The passphrase typed to import is never remembered.
  EXPECT_FALSE(secrets->Get(secretKeyPassphrase(legacy->ID)));
  EXPECT_EQ(sites->Keys().size(), 3u);
}

TEST_F(SitesKeysTest, GeneratingExportingAndDeleting) {
  EXPECT_EQ(sites->GenerateKey("k", "rsa", 2048, "", "").error().text(), "An RSA key has 3072 or 4096 bits.");
  auto key = sites->GenerateKey("my laptop key", "ed25519", 0, " me@laptop ", "");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->PublicKey.ends_with(" me@laptop"));

  // A cancelled or failed dialog exports nothing and says nothing.
  win->answer("");
  EXPECT_EQ(*sites->ExportKey(key->ID), "");
  win->answerError("zenity is not installed");
  EXPECT_EQ(*sites->ExportKey(key->ID), "");
  ASSERT_EQ(win->dialogs.size(), 2u);
  EXPECT_EQ(win->dialogs[0].kind, "save");
  EXPECT_EQ(win->dialogs[0].title, "Save the private key");
  EXPECT_EQ(win->dialogs[0].name, "my_laptop_key");

  // An existing file that others could read ends up private.
  const std::string target = dir / "exported";
  testing::writeFile(target, "old contents");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  win->answer(target);
  auto path = sites->ExportKey(key->ID);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, target);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(testing::readFile(target), *keys->ExportPrivate(key->ID));
  EXPECT_TRUE(testing::readFile(target).starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(is(sites->ExportKey("0000000000000000").error(), ErrNotFound));

  win->answer(dir / "chosen");
  EXPECT_EQ(sites->ChooseKeyFile(), dir / "chosen");
  EXPECT_EQ(win->dialogs.back().title, "Choose a private key file");
  EXPECT_EQ(win->dialogs.back().kind, "open");
  win->answerError("no dialog tool");
  EXPECT_EQ(sites->ChooseKeyFile(), "");

  ASSERT_TRUE(sites->DeleteKey(key->ID));
  EXPECT_TRUE(sites->Keys().empty());
  EXPECT_FALSE(secrets->Get(secretKeyPrivate(key->ID)));
}

}  // namespace
}  // namespace zq::sites

namespace zq::sites {
namespace {

TEST_F(SitesTest, ReadingAPastedCommand) {
  auto plain = sites->ParseCommand("ssh -p 2222 -i ~/.ssh/id_ed25519 deploy@203.0.113.10");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->host.Name, "203.0.113.10");
  EXPECT_EQ(plain->host.Address, "203.0.113.10");
  EXPECT_EQ(plain->host.Port, 2222);
  EXPECT_EQ(plain->host.User, "deploy");
  EXPECT_EQ(plain->host.Protocol, "ssh");
  EXPECT_EQ(plain->host.Auth, "password");
  EXPECT_EQ(plain->host.ID, "");
  EXPECT_EQ(plain->identity, "~/.ssh/id_ed25519");
  EXPECT_EQ(dumpJSON(encode(*plain)).substr(0, 9), R"({"host":{)");

  auto unsaved = sites->ParseCommand("ssh -J admin@Bastion.Example.com:2200 web.internal");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(),
            "Save the jump host \u201c" "admin@Bastion.Example.com:2200\u201d first, then paste the command again.");

  Host byAddress = saved("first-match");
  byAddress.Address = "bastion.example.com";
  byAddress = *store->SaveHost(byAddress);
  Host byName = saved("BASTION.example.com");
  auto jumped = sites->ParseCommand("ssh -J admin@Bastion.Example.com:2200 web.internal");
  ASSERT_TRUE(jumped) << jumped.error().text();
  // Both match; the last in list order wins.
  EXPECT_EQ(jumped->host.JumpID, store->Hosts().back().ID == byName.ID ? byName.ID : byAddress.ID);
  EXPECT_FALSE(sites->ParseCommand(""));
}

TEST_F(SitesTest, PanelImportRefusesBadInputBeforeAnyRequest) {
  auto noAddress = sites->ImportFromPanel("", "zq_" + std::string(40, 'a'), "");
  ASSERT_FALSE(noAddress);
  auto badToken = sites->ImportFromPanel("panel.example.com", "not a token", "");
  ASSERT_FALSE(badToken);
  EXPECT_TRUE(store->Hosts().empty());
  EXPECT_EQ(secrets->size(), 0u);
}

}  // namespace
}  // namespace zq::sites

namespace zq::sites {
namespace {

std::string resultJSON(const ConnectResult& r) { return dumpJSON(encode(r)); }

TEST(ConnectResults, EachErrorBecomesItsQuestionOrMessage) {
  Sites sites(nullptr, nullptr, nullptr, nullptr);
  auto key = PublicKey::FromAuthorizedKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOQhS1PatfBEPzq35ByxQMBFvH545hJhQJ9bkjCNCUxn");
  ASSERT_TRUE(key);
  HostKeyError unknown{.Address = "[203.0.113.10]:2222", .Key = *key, .KeyType = "ssh-ed25519",
                       .Fingerprint = key->Fingerprint()};
  HostKeyError changed = unknown;
  changed.Changed = true;
  changed.Old = {"SHA256:old1", "SHA256:old2"};

  struct Case {
    std::optional<Error> err;
    std::string json;
  };
  const std::string fp = key->Fingerprint();
  const Case cases[] = {
      {std::nullopt, R"({"status":"ok"})"},
      {wrap("dial", Error::typed(unknown)),
       R"({"status":"hostkey","message":")" + Error::typed(unknown).text() +
           R"(","address":"[203.0.113.10]:2222","keyType":"ssh-ed25519","fingerprint":")" + fp + R"("})"},
      {Error::typed(changed),
       R"({"status":"hostkey","message":")" + Error::typed(changed).text() +
           R"(","address":"[203.0.113.10]:2222","keyType":"ssh-ed25519","fingerprint":")" + fp +
           R"(","changed":true,"old":["SHA256:old1","SHA256:old2"]})"},
      {wrap("jump", ErrNeedsPassword), R"({"status":"password"})"},
      {ErrNeedsPassphrase, R"({"status":"passphrase"})"},
      {wrap("key", ErrBadPassphrase), R"({"status":"passphrase","message":"The passphrase is not right."})"},
      {certError("ftp.example.com", "ab12", Error("certificate has expired")),
       R"({"status":"cert","message":"the certificate of ftp.example.com is not trusted: certificate has expired"})"},
      {Error("“web” refused the sign-in: wrong user name, password or key"),
       R"({"status":"error","message":"“web” refused the sign-in: wrong user name, password or key"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resultJSON(sites.connectResult(c.err)), c.json);
  }
  // The key shown last for an address is the one kept for TrustHostKey, and
  // the certificate for AcceptCertificate.
  EXPECT_EQ(sites.pendingKeys().take("[203.0.113.10]:2222")->Fingerprint(), fp);
  EXPECT_EQ(sites.pendingCerts().take("ftp.example.com"), "ab12");
}

}  // namespace
}  // namespace zq::sites
