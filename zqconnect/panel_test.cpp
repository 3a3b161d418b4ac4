#include "zqconnect/panel.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

constexpr const char* kAddress = "Type your ZQ Panel's address, e.g. panel.example.com";
constexpr const char* kTokenMessage =
    "An ZQ Panel API token starts with zq_ and has 48 more characters (Server Admin \u203a Settings \u203a API tokens).";

const std::string kHex48 = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PanelAPIBaseTest, TurnsAddressesIntoTheAPIBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"panel.example.com", "https://api.panel.example.com/v1"},
      {"  Panel.Example.COM \n", "https://api.panel.example.com/v1"},
      {"https://panel.example.com/", "https://api.panel.example.com/v1"},
      {"https://api.panel.example.com/v1", "https://api.panel.example.com/v1"},
      {"HTTPS://API.panel.example.com/v1/", "https://api.panel.example.com/v1"},
      {"panel.example.com:8443", "https://api.panel.example.com:8443/v1"},
      {"https://user:secret@panel.example.com:8443/v1?x=1#top", "https://api.panel.example.com:8443/v1"},
      {"https://panel.example.com:0443", "https://api.panel.example.com:443/v1"},
      {"203.0.113.10", "https://api.203.0.113.10/v1"},
      {"localhost:9443", "https://api.localhost:9443/v1"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    auto r = PanelAPIBase(address);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
    // What comes out reads back as itself.
    auto again = PanelAPIBase(*r);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *r);
  }
}

TEST(PanelAPIBaseTest, RefusesWithTheRightMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", kAddress},
      {"   ", kAddress},
      {"http://panel.example.com", "ZQ Panel's API is reached over https only."},
      {"ftp://panel.example.com/v1", "ZQ Panel's API is reached over https only."},
      {"https://panel.example.com/v2", kAddress},
      {"https://panel.example.com/v1/accounts", kAddress},
      {"https://panel.example.com//", kAddress},
      {"https://", kAddress},
      {"https:///v1", kAddress},
      {"panel example", kAddress},
      {"panel.example.com:99999", kAddress},
      {"[2001:db8::1]:8443", kAddress},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(address);
    auto r = PanelAPIBase(address);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(PanelTokenTest, AcceptsOnlyTheTokenForm) {
  EXPECT_TRUE(validPanelToken("zq_" + kHex48));
  EXPECT_TRUE(validPanelToken(" \tzq_" + kHex48 + "\n"));
  const std::string bad[] = {
      "",
      "zq_" + kHex48.substr(1),                                // 47 digits
      "zq_" + kHex48 + "0",                                    // 49 digits
      "zq_0123456789ABCDEF0123456789abcdef0123456789abcdef",  // capitals
      "ZQ_" + kHex48,
      "xx_" + kHex48,
      "zq-" + kHex48,
      "zq_" + kHex48.substr(1) + "g",
      "zq_" + kHex48.substr(0, 24) + " " + kHex48.substr(24, 23),
  };
  for (const auto& token : bad) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(validPanelToken(token));
    // Refused before any request: the address below could not be reached.
    auto r = ListPanelAccounts(Context::background(), "https://api.panel.invalid/v1", token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTokenMessage);
  }
}

TEST(PanelAnswerTest, ReadsTheEnvelope) {
  auto r = parsePanelAnswer("200 OK", R"({"ok":true,"data":[
      {"username":"shop","email":"a@example.com","status":"active","domains":["shop.example","www.shop.example"],
       "server":"s1.example.com","plan":"gold"},
      {"username":"blog"}]})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Username, "shop");
  EXPECT_EQ((*r)[0].Email, "a@example.com");
  EXPECT_EQ((*r)[0].Status, "active");
  EXPECT_EQ((*r)[0].Domains, (std::vector<std::string>{"shop.example", "www.shop.example"}));
  EXPECT_EQ((*r)[0].Server, "s1.example.com");
  EXPECT_EQ((*r)[1].Username, "blog");
  EXPECT_TRUE((*r)[1].Domains.empty());

  // Only the envelope decides, not the status.
  auto odd = parsePanelAnswer("404 Not Found", R"({"ok":true,"data":[]})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  auto none = parsePanelAnswer("200 OK", R"({"ok":true})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PanelAnswerTest, RefusesWithTheRightMessage) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"200 OK", R"({"ok":false,"error":"Token revoked"})", "ZQ Panel said: Token revoked"},
      {"401 Unauthorized", R"({"ok":false})", "ZQ Panel said: HTTP 401 Unauthorized"},
      {"200 OK", R"({"ok":false,"error":""})", "ZQ Panel said: HTTP 200 OK"},
      {"200 OK", "null", "ZQ Panel said: HTTP 200 OK"},
      {"502 Bad Gateway", "<html><body>Bad gateway</body></html>",
       "This address doesn't answer like ZQ Panel's API (HTTP 502 Bad Gateway)."},
      {"200 OK", "", "This address doesn't answer like ZQ Panel's API (HTTP 200 OK)."},
      {"200 OK", R"({"ok":true,"data":[]} trailing)", "This address doesn't answer like ZQ Panel's API (HTTP 200 OK)."},
      {"200 OK", R"([{"ok":true}])", "This address doesn't answer like ZQ Panel's API (HTTP 200 OK)."},
      {"200 OK", R"({"ok":"yes"})", "This address doesn't answer like ZQ Panel's API (HTTP 200 OK)."},
      {"200 OK", R"({"ok":false,"error":7})", "This address doesn't answer like ZQ Panel's API (HTTP 200 OK)."},
  };
  for (const auto& [status, body, message] : cases) {
    SCOPED_TRACE(body);
    auto r = parsePanelAnswer(status, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
  for (const char* body : {R"({"ok":true,"data":{"username":"x"}})", R"({"ok":true,"data":[{"domains":"x"}]})",
                           R"({"ok":true,"data":[1]})"}) {
    SCOPED_TRACE(body);
    auto r = parsePanelAnswer("200 OK", body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("ZQ Panel's answer can't be read: ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string("ZQ Panel's answer can't be read: ").size());
  }
}

TEST(PanelAccountHostTest, MakesAnSSHHostPerAccount) {
  PanelAccount a;
  a.Username = "shop";
  a.Domains = {"a.example", "b.example", "c.example", "d.example", "e.example", "f.example", "g.example"};
  a.Server = "s1.example.com";

  Host h = panelAccountHost(a, "api.panel.example.com", "");
  EXPECT_EQ(h.Name, "shop");
  EXPECT_EQ(h.Address, "s1.example.com");
  EXPECT_EQ(h.Port, 0);
  EXPECT_EQ(h.User, "shop");
  EXPECT_EQ(h.Protocol, "ssh");
  EXPECT_EQ(h.Auth, "password");
  EXPECT_EQ(h.Group, "ZQ Panel \u00b7 panel.example.com");
  EXPECT_EQ(h.Tags, (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example", "e.example"}));
  EXPECT_EQ(h.Source, "zqpanel:api.panel.example.com");
  EXPECT_TRUE(h.ID.empty());

  const std::tuple<const char*, const char*, const char*> addresses[] = {
      {"s1.example.com", "  ssh.example.net ", "ssh.example.net"},
      {"s1", "", "panel.example.com"},
      {"", "", "panel.example.com"},
      {"s1.example.com", " ", "s1.example.com"},
  };
  for (const auto& [accountServer, server, want] : addresses) {
    a.Server = accountServer;
    EXPECT_EQ(panelAccountHost(a, "api.panel.example.com", server).Address, want) << accountServer << "|" << server;
  }
}

}  // namespace
}  // namespace zq
