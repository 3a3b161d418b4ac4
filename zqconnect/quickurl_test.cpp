#include "zqconnect/quickurl.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

constexpr const char* kBadAddress = "That isn't an address ZQ Connect can open, e.g. sftp://deploy@203.0.113.10";
constexpr const char* kBadScheme = "ZQ Connect opens ssh://, sftp://, ftp:// and ftps:// addresses.";
constexpr const char* kBadPort = "The port must be from 1 to 65535.";
constexpr const char* kBadHost = "Type a valid host name or IP address.";
constexpr const char* kBadUser = "The user name can't contain spaces, @ or :.";

struct Parsed {
  std::string scheme;
  std::string protocol;
  std::string address;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string path;
};

struct URLCase {
  const char* text;
  Parsed want;
};

TEST(ParseURLTest, ReadsAddresses) {
  const URLCase cases[] = {
      {"deploy@203.0.113.10", {"sftp", "sftp", "203.0.113.10", 0, "deploy", "", ""}},
      {"  203.0.113.10\n", {"sftp", "sftp", "203.0.113.10", 0, "", "", ""}},
      {"sftp://deploy@203.0.113.10/var/www", {"sftp", "sftp", "203.0.113.10", 0, "deploy", "", "/var/www"}},
      {"sftp://deploy@203.0.113.10/~/www", {"sftp", "sftp", "203.0.113.10", 0, "deploy", "", "~/www"}},
      {"sftp://203.0.113.10/", {"sftp", "sftp", "203.0.113.10", 0, "", "", ""}},
      {"sftp://203.0.113.10:2222", {"sftp", "sftp", "203.0.113.10", 2222, "", "", ""}},
      {"sftp://203.0.113.10:22", {"sftp", "sftp", "203.0.113.10", 0, "", "", ""}},
      {"ftps://198.51.100.7:990/", {"ftps", "ftps-implicit", "198.51.100.7", 0, "", "", ""}},
      {"ftps://198.51.100.7:21", {"ftps", "ftps", "198.51.100.7", 0, "", "", ""}},
      {"ftps://198.51.100.7:2121", {"ftps", "ftps", "198.51.100.7", 2121, "", "", ""}},
      {"ftp://198.51.100.7:21", {"ftp", "ftp", "198.51.100.7", 0, "", "", ""}},
      {"ftp://198.51.100.7:990", {"ftp", "ftp", "198.51.100.7", 990, "", "", ""}},
      {"ftpes://files.example.com", {"ftps", "ftps", "files.example.com", 0, "", "", ""}},
      {"scp://files.example.com/tmp", {"sftp", "sftp", "files.example.com", 0, "", "", "/tmp"}},
      {"SSH://Deploy@Web-1.Example.COM", {"ssh", "ssh", "Web-1.Example.COM", 0, "Deploy", "", ""}},
      {"ssh://ops@[2001:db8::5]:2222", {"ssh", "ssh", "2001:db8::5", 2222, "ops", "", ""}},
      {"[2001:db8::5]", {"sftp", "sftp", "2001:db8::5", 0, "", "", ""}},
      {"ftp://anna:s%40cret%3A1@ftp.example.com/pub/my%20files",
       {"ftp", "ftp", "ftp.example.com", 0, "anna", "s@cret:1", "/pub/my files"}},
      {"ftp://anna:@ftp.example.com", {"ftp", "ftp", "ftp.example.com", 0, "anna", "", ""}},
      {"sftp://203.0.113.10/a/../b?x=1#top", {"sftp", "sftp", "203.0.113.10", 0, "", "", "/a/../b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseURL(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Scheme, c.want.scheme);
    EXPECT_EQ(r->Host.Protocol, c.want.protocol);
    EXPECT_EQ(r->Host.Address, c.want.address);
    EXPECT_EQ(r->Host.Port, c.want.port);
    EXPECT_EQ(r->Host.User, c.want.user);
    EXPECT_EQ(r->Host.Auth, "password");
    EXPECT_EQ(r->Password, c.want.password);
    EXPECT_EQ(r->Path, c.want.path);
    EXPECT_TRUE(r->Host.Name.empty());
    EXPECT_TRUE(r->Host.ID.empty());
  }
}

TEST(ParseURLTest, RefusesWithTheRightMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Type an address, e.g. sftp://deploy@203.0.113.10/var/www"},
      {" \t ", "Type an address, e.g. sftp://deploy@203.0.113.10/var/www"},
      {"http://203.0.113.10", kBadScheme},
      {"https://203.0.113.10/x", kBadScheme},
      {"telnet://203.0.113.10", kBadScheme},
      {"sftp://203.0.113.10:0", kBadPort},
      {"sftp://203.0.113.10:65536", kBadPort},
      {"sftp://203.0.113.10:99999", kBadPort},
      {"sftp://203.0.113.10:22a", kBadPort},
      {"sftp://", kBadAddress},
      {"sftp:///var/www", kBadAddress},
      {"sftp://?x", kBadAddress},
      {"sftp://my host", kBadAddress},
      {"sftp://a@b@203.0.113.10", kBadAddress},
      {"1ftp://host", kBadAddress},
      {"sftp://203.0.113.10/%zz", kBadAddress},
      {"sftp://203.0.113.10/a%2", kBadAddress},
      {"sftp://de%00ploy@203.0.113.10", kBadAddress},
      {"sftp://bad_name.example.com", kBadHost},
      {"sftp://-lead.example.com", kBadHost},
      {"sftp://h\xc3\xbctte.example", kBadHost},
      {"sftp://[fe80::1%25eth0]/", kBadHost},
      {"sftp://a%253b.example.com/", kBadHost},
      {"sftp://de%20ploy@203.0.113.10", kBadUser},
      {"sftp://de%09ploy@203.0.113.10", kBadUser},
      {"sftp://a%40b@203.0.113.10", kBadUser},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = ParseURL(text);
    ASSERT_FALSE(r) << r->Host.Address;
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(ParseURLTest, ChecksThePortBeforeTheAddressAndTheAddressBeforeTheUser) {
  EXPECT_EQ(ParseURL("sftp://a%20b@bad_host:0").error().text(), kBadPort);
  EXPECT_EQ(ParseURL("sftp://a%20b@bad_host").error().text(), kBadHost);
  EXPECT_EQ(ParseURL("http://a%20b@bad_host:0").error().text(), kBadScheme);
}

Host saved(std::string name, std::string protocol, std::string address, int64_t port, std::string user) {
  Host h;
  h.ID = name;
  h.Name = std::move(name);
  h.Protocol = std::move(protocol);
  h.Address = std::move(address);
  h.Port = port;
  h.User = std::move(user);
  return h;
}

TEST(MatchHostTest, FindsTheFirstSavedHostThatStandsForTheAddress) {
  const std::vector<Host> hosts = {
      saved("ftp-web", "ftp", "203.0.113.10", 0, "deploy"),
      saved("Deploy-web", "sftp", "203.0.113.10", 22, "Deploy"),
      saved("web", "sftp", "WEB.example.com", 22, "deploy"),
      saved("web-again", "ssh", "web.example.com", 0, "deploy"),
      saved("web-2222", "ssh", "web.example.com", 2222, "deploy"),
      saved("files", "ftps", "files.example.com", 0, ""),
      saved("files-implicit", "ftps-implicit", "files.example.com", 990, ""),
      saved("legacy", "", "old.example.com", 0, "root"),
  };
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://deploy@web.example.com", "web"},
      {"sftp://deploy@web.example.com:22", "web"},
      {"ssh://deploy@web.example.com:2222", "web-2222"},
      {"ssh://Deploy@203.0.113.10", "Deploy-web"},
      {"ssh://deploy@203.0.113.10", ""},  // the ftp host is another kind, Deploy another user
      {"ftp://deploy@203.0.113.10", "ftp-web"},
      {"ftps://files.example.com:21", "files"},
      {"ftps://files.example.com:990", "files-implicit"},
      {"ftp://files.example.com", ""},
      {"ssh://web.example.com", ""},  // no user matches only no user
      {"ssh://root@old.example.com", "legacy"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = ParseURL(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto match = MatchHost(hosts, parsed->Host);
    if (std::string(want).empty()) {
      EXPECT_FALSE(match) << match->Name;
    } else {
      ASSERT_TRUE(match);
      EXPECT_EQ(match->Name, want);
    }
  }
  EXPECT_FALSE(MatchHost({}, hosts.front()));
}

TEST(SplitURLTest, KeepsTheZoneAndThePortAsWritten) {
  auto p = splitURL("https://u:p@[fe80::1%25eth0]:0443/v1/?q#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Scheme, "https");
  EXPECT_TRUE(p->HasUser);
  EXPECT_EQ(p->User, "u");
  EXPECT_EQ(p->Password, "p");
  EXPECT_EQ(p->Host, "fe80::1%eth0");
  EXPECT_EQ(p->Port, "443");
  EXPECT_EQ(p->Path, "/v1/");
  EXPECT_EQ(splitURL("no-scheme.example.com").error(), URLError::Malformed);
  EXPECT_EQ(splitURL("https://h:70000").error(), URLError::BadPort);
  EXPECT_EQ(splitURL("https://h/%00").error(), URLError::Malformed);
  EXPECT_EQ(splitURL("https://h/%zz").error(), URLError::Malformed);
  // Escapes in the host are decoded once.
  EXPECT_EQ(splitURL("https://ap%69.example/")->Host, "api.example");
  EXPECT_EQ(splitURL("https://a%253b.example/")->Host, "a%3b.example");
  EXPECT_EQ(splitURL("https://h/a%0Ab")->Path, "/a\nb");
  EXPECT_EQ(splitURL("https://%00@h/").error(), URLError::Malformed);
}

}  // namespace
}  // namespace zq
