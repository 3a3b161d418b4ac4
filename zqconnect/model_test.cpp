/*
 * Tests the host and key records. They cover Validate's normalisation, defaults and rule order,
 * dial addresses and default ports per protocol, key labels, identifier generation and JSON
 * encoding. Table-driven cases each start from one minimal valid host and apply a single edit, so
 * each case exercises one rule and compares the exact user message.
 */
#include "zqconnect/model.h"

#include <gtest/gtest.h>

#include <set>

namespace zq {
namespace {

// Only a name and an IPv4 address; port, protocol and sign-in method stay empty so the defaults
// are exercised.
Host valid() {
  Host h;
  h.Name = "web";
  h.Address = "203.0.113.10";
  return h;
}

TEST(Host, ValidateNormalisesAndFillsDefaults) {
  Host h;
  // The leading non-breaking space shows that trimming removes more than ASCII blanks.
  h.Name = "\u00a0 web \t";
  h.Address = " [2001:db8::5] ";
  h.User = " deploy ";
  h.Group = "  Prod ";
  h.Notes = "  kept as typed ";
  // " web " and "Web" fold into one tag that keeps the first trimmed spelling, and the empty entry
  // is dropped.
  h.Tags = {" web ", "Web", "", "db"};
  ASSERT_TRUE(h.Validate());
  EXPECT_EQ(h.Name, "web");
  EXPECT_EQ(h.Address, "2001:db8::5");
  EXPECT_EQ(h.User, "deploy");
  EXPECT_EQ(h.Group, "Prod");
  EXPECT_EQ(h.Notes, "  kept as typed ");
  EXPECT_EQ(h.Protocol, "ssh");
  EXPECT_EQ(h.Auth, "password");
  EXPECT_EQ(h.Tags, (std::vector<std::string>{"web", "db"}));
  // The stored address lost its brackets, but HostPort adds them back, and port 0 becomes 22.
  EXPECT_EQ(h.HostPort(), "[2001:db8::5]:22");
}

// Cases that break two rules at once show which message wins, since Validate stops at the first
// failing check.
TEST(Host, ValidateRulesInOrder) {
  struct Case {
    const char* what;
    void (*edit)(Host&);
    const char* error;  // nullptr: valid
  };
  const char* nameMsg = "Give the host a name (up to 80 characters).";
  const char* addrMsg = "Type a valid host name or IP address.";
  const char* portMsg = "The port must be from 1 to 65535.";
  const char* userMsg = "The user name can't contain spaces, @ or :.";
  const char* ftpMsg = "FTP signs in with a password.";
  const char* jumpMsg = "A jump host works for SSH hosts only, and not through itself.";
  const char* tagMsg = "A tag may have letters, numbers, spaces, dots, dashes and underscores (32 at most).";
  // Limits are tested on both sides: names of 80 and 81, addresses of 253 and 254, users of 64 and
  // 65, tags of 32 and 33. The two-byte cases show that names, groups and tags are counted in
  // characters, not bytes.
  const Case cases[] = {
      {"plain host", [](Host&) {}, nullptr},
      {"empty name", [](Host& h) { h.Name = "  "; }, nameMsg},
      {"80 characters", [](Host& h) { h.Name = std::string(80, 'n'); }, nullptr},
      {"81 characters", [](Host& h) { h.Name = std::string(81, 'n'); }, nameMsg},
      {"80 two-byte characters", [](Host& h) { h.Name.clear(); for (int i = 0; i < 80; ++i) h.Name += "é"; }, nullptr},
      {"tab in name", [](Host& h) { h.Name = "a\tb"; }, nameMsg},
      {"unicode name", [](Host& h) { h.Name = "Сервер №1 🚀"; }, nullptr},
      {"name error comes first", [](Host& h) { h.Name = ""; h.Address = ""; }, nameMsg},
      {"empty address", [](Host& h) { h.Address = ""; }, addrMsg},
      {"host name", [](Host& h) { h.Address = "shop-01.example.com"; }, nullptr},
      {"single letter", [](Host& h) { h.Address = "a"; }, nullptr},
      {"leading dash", [](Host& h) { h.Address = "-bad.example"; }, addrMsg},
      {"trailing dot", [](Host& h) { h.Address = "example.com."; }, addrMsg},
      {"underscore", [](Host& h) { h.Address = "my_host"; }, addrMsg},
      {"253 characters", [](Host& h) { h.Address = std::string(253, 'a'); }, nullptr},
      {"254 characters", [](Host& h) { h.Address = std::string(254, 'a'); }, addrMsg},
      {"IPv6", [](Host& h) { h.Address = "::1"; }, nullptr},
      {"IPv4-mapped IPv6", [](Host& h) { h.Address = "::ffff:192.0.2.1"; }, nullptr},
      {"IPv6 zone", [](Host& h) { h.Address = "fe80::1%eth0"; }, addrMsg},
      {"blank inside", [](Host& h) { h.Address = "a b"; }, addrMsg},
      {"port 0", [](Host& h) { h.Port = 0; }, nullptr},
      {"port 65535", [](Host& h) { h.Port = 65535; }, nullptr},
      {"port 65536", [](Host& h) { h.Port = 65536; }, portMsg},
      {"port -1", [](Host& h) { h.Port = -1; }, portMsg},
      {"user 64", [](Host& h) { h.User = std::string(64, 'u'); }, nullptr},
      {"user 65", [](Host& h) { h.User = std::string(65, 'u'); }, userMsg},
      {"user with @", [](Host& h) { h.User = "a@b"; }, userMsg},
      {"user with :", [](Host& h) { h.User = "a:b"; }, userMsg},
      {"user with blank", [](Host& h) { h.User = "a b"; }, userMsg},
      {"unicode user", [](Host& h) { h.User = "пользователь"; }, nullptr},
      {"unknown protocol", [](Host& h) { h.Protocol = "telnet"; }, "Unknown protocol."},
      {"upper-case protocol", [](Host& h) { h.Protocol = "SSH"; }, "Unknown protocol."},
      {"unknown auth", [](Host& h) { h.Auth = "otp"; }, "Unknown sign-in method."},
      {"key without key", [](Host& h) { h.Auth = "key"; }, "Choose the key to sign in with."},
      {"ftp key without key", [](Host& h) { h.Protocol = "ftp"; h.Auth = "key"; }, "Choose the key to sign in with."},
      {"ftp key", [](Host& h) { h.Protocol = "ftps"; h.Auth = "key"; h.KeyID = "k"; }, ftpMsg},
      {"ftp agent", [](Host& h) { h.Protocol = "ftps-implicit"; h.Auth = "agent"; }, ftpMsg},
      {"ftp none", [](Host& h) { h.Protocol = "ftp"; h.Auth = "none"; }, nullptr},
      {"sftp agent", [](Host& h) { h.Protocol = "sftp"; h.Auth = "agent"; }, nullptr},
      {"jump through itself", [](Host& h) { h.ID = "a1"; h.JumpID = "a1"; }, jumpMsg},
      {"ftp with jump", [](Host& h) { h.Protocol = "ftp"; h.JumpID = "b2"; }, jumpMsg},
      {"ssh with jump", [](Host& h) { h.ID = "a1"; h.JumpID = "b2"; }, nullptr},
      {"group of 40 two-byte letters", [](Host& h) { h.Group.clear(); for (int i = 0; i < 40; ++i) h.Group += "ж"; }, nullptr},
      {"group of 41", [](Host& h) { h.Group = std::string(41, 'g'); }, "The group name is too long (40 characters at most)."},
      {"notes of 2000 bytes", [](Host& h) { h.Notes = std::string(2000, 'x'); }, nullptr},
      {"notes of 2001 bytes", [](Host& h) { h.Notes = std::string(2001, 'x'); }, "The notes are too long."},
      {"tag of 32", [](Host& h) { h.Tags = {std::string(32, 't')}; }, nullptr},
      {"tag of 33", [](Host& h) { h.Tags = {std::string(33, 't')}; }, tagMsg},
      {"tag starting with a dash", [](Host& h) { h.Tags = {"-x"}; }, tagMsg},
      {"tag in another script", [](Host& h) { h.Tags = {"база данных", "٣rd"}; }, nullptr},
      {"tag with a slash", [](Host& h) { h.Tags = {"a/b"}; }, tagMsg},
      {"21 tags", [](Host& h) { h.Tags.clear(); for (int i = 0; i < 21; ++i) h.Tags.push_back("t" + std::to_string(i)); }, "20 tags at most."},
      {"21 tags with a repeat", [](Host& h) { h.Tags.clear(); for (int i = 0; i < 20; ++i) h.Tags.push_back("t" + std::to_string(i)); h.Tags.push_back("T0"); }, nullptr},
  };
  for (const auto& c : cases) {
    Host h = valid();
    c.edit(h);
    auto r = h.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text());
    } else {
      // ASSERT stops the test here, so error() is never read on an unexpected success.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
}

// Port 70000 fails after the name is trimmed and the protocol defaulted, but before the tags are
// cleaned, so the raw tags remain.
TEST(Host, NormalisationStaysWhenALaterCheckFails) {
  Host h = valid();
  h.Name = " spaced ";
  h.Protocol = "";
  h.Tags = {" keep ", "bad/tag"};
  h.Port = 70000;
  ASSERT_FALSE(h.Validate());
  EXPECT_EQ(h.Name, "spaced");
  EXPECT_EQ(h.Protocol, "ssh");
  EXPECT_EQ(h.Tags, (std::vector<std::string>{" keep ", "bad/tag"}));  // tags change only on success
}

// Hosts here are never validated, so an empty protocol must still give ssh behaviour and port 22.
TEST(Host, PortsAndFamilies) {
  struct Case {
    const char* protocol;
    const char* address;
    int64_t port;
    const char* hostPort;
    bool ssh;
  };
  const Case cases[] = {
      {"", "example.com", 0, "example.com:22", true},
      {"ssh", "example.com", 2222, "example.com:2222", true},
      {"sftp", "example.com", 0, "example.com:22", true},
      {"ftp", "203.0.113.10", 0, "203.0.113.10:21", false},
      {"ftps", "203.0.113.10", 0, "203.0.113.10:21", false},
      {"ftps-implicit", "203.0.113.10", 0, "203.0.113.10:990", false},
      {"ssh", "2001:db8::5", 2222, "[2001:db8::5]:2222", true},
  };
  for (const auto& c : cases) {
    Host h;
    h.Protocol = c.protocol;
    h.Address = c.address;
    h.Port = c.port;
    EXPECT_EQ(h.HostPort(), c.hostPort);
    EXPECT_EQ(h.IsSSH(), c.ssh) << c.protocol;
  }
  // An unknown protocol falls back to the SSH port.
  EXPECT_EQ(DefaultPort("telnet"), 22);
}

// "rsa-sha2-512" has no "ssh-" prefix but still contains "rsa"; "ssh-dss" and "" match none and
// get the plain label.
TEST(Key, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh-ed25519", "ED25519 key"}, {"ssh-rsa", "RSA key"},   {"rsa-sha2-512", "RSA key"},
      {"ecdsa-sha2-nistp256", "ECDSA key"}, {"ssh-dss", "Key"}, {"", "Key"},
      {"sk-ssh-ed25519@openssh.com", "ED25519 key"},
  };
  for (const auto& [type, label] : cases) {
    Key k;
    k.Type = type;
    EXPECT_EQ(k.Label(), label) << type;
  }
}

// All 1000 identifiers must differ, which relies on the random source not repeating in that many
// draws.
TEST(Records, IdentifiersAreSixteenHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Records, HostJson) {
  Host h = valid();
  h.ID = "0123456789abcdef";
  h.KeyID = "k";
  h.Tags = {"a<b"};
  h.FTPInsecureTLS = true;
  EXPECT_EQ(dumpJSON(encode(h)),
            R"({"id":"0123456789abcdef","name":"web","address":"203.0.113.10","port":0,"user":"","protocol":"","auth":"",)"
            R"("keyId":"k","tags":["a\u003cb"],"ftpInsecureTls":true,"lastConnected":"0001-01-01T00:00:00Z",)"
            R"("created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"})");
  // Decoding and re-encoding must give exactly the same text.
  Host back;
  ASSERT_TRUE(decode(encode(h), back));
  EXPECT_EQ(dumpJSON(encode(back)), dumpJSON(encode(h)));

  // Only comment may be omitted for a key, so an unset encrypted still prints as false.
  Key k;
  k.Name = "laptop";
  EXPECT_EQ(dumpJSON(encode(k)),
            R"({"id":"","name":"laptop","type":"","bits":0,"fingerprint":"","publicKey":"","encrypted":false,)"
            R"("created":"0001-01-01T00:00:00Z"})");
  PanelImport p;
  p.Skipped = 2;
  // Added is not marked omittable, so an empty list still prints as [].
  EXPECT_EQ(dumpJSON(encode(p)), R"({"added":[],"skipped":2})");
  EXPECT_EQ(dumpJSON(encode(Group{"Prod", 3})), R"({"name":"Prod","count":3})");
}

}  // namespace
}  // namespace zq
