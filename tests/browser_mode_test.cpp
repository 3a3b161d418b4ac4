// Browser mode over real loopback HTTP: launch links, cookie, routes and
// their refusals, event streams, the page-gone rule, the instance lock and
// hand-over, and the program's run ended by signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "connect/app.h"
#include "connect/assets.h"
#include "connect/localwin.h"
#include "tests/http_client.h"
#include "tests/testutil.h"

namespace zq::testing {
namespace {

using namespace std::chrono_literals;
using app::LocalServer;
using app::ServerTiming;
using app::SteadyClock;

// A bound object whose every call is counted: no refused request may reach it.
struct Probe {
  std::atomic<int> calls{0};
  std::string Touch() {
    ++calls;
    return "touched";
  }
};

// Time that moves only when a test moves it.
struct FakeClock {
  SteadyClock::time_point base = SteadyClock::now();
  std::atomic<int64_t> offsetMs{0};
  // The fake time is the real time captured at construction plus a test-controlled offset, so it
  // starts close to real time and moves only through advance(). The offset is atomic because the
  // server reads it through hub.now while the test thread advances it.
  SteadyClock::time_point now() const { return base + std::chrono::milliseconds(offsetMs.load()); }
  void advance(std::chrono::milliseconds d) { offsetMs += d.count(); }
};

// Runs a LocalServer on loopback with two bound methods and the fake clock. Field order matters:
// server is declared after clock, probe and rpc, so it is destroyed before the objects its
// handlers and timing lambda refer to.
struct Served {
  explicit Served(std::function<void(ServerTiming&)> tune = {}) : application(nullptr) {
    rpc.reg("main.App.Version", &application, &app::App::Version);
    rpc.reg("test.Probe.Touch", &probe, &Probe::Touch);
    ServerTiming timing;
    // Binding the hub's clock to FakeClock lets tests age launch codes and the page-gone countdown
    // with advance() instead of sleeping.
    timing.hub.now = [this] { return clock.now(); };
    // tune runs before listen, so a test can shorten limits such as headerTime, idle or ping for
    // the server it gets.
    if (tune) tune(timing);
    auto s = LocalServer::listen(rpc, timing);
    // A failed listen throws with the error text, so setup failure shows up as a test error rather
    // than a null server.
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    server->start();
    addr = server->addr();
  }

  // Opens a fresh launch link as a browser would and returns the cookie it sets.
  std::string login() {
    std::string link = server->launchURL();
    // Only the path from "/?c=" on is requested, because fetch takes the address separately; the
    // launch link itself is an absolute URL.
    HttpResponse r = fetch(addr, "GET", link.substr(link.find("/?c=")));
    if (r.status != 303 || !r.header("Set-Cookie")) throw std::runtime_error("launch link refused");
    const std::string& set = *r.header("Set-Cookie");
    // Keeps the "name=value" part before the first ';', which can be sent back as a Cookie header.
    // For example, "zqconnect_5000=ab…; Path=/; HttpOnly" becomes "zqconnect_5000=ab…".
    return set.substr(0, set.find(';'));
  }

  // Whether the run was asked to end, waiting up to `limit` for it.
  bool quitRequested(std::chrono::milliseconds limit = 0ms) const {
    pollfd p{server->quitFd(), POLLIN, 0};
    // poll returns 1 once quitFd is readable and 0 on timeout. With the default limit of 0 this is
    // an instant check that does not wait.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  FakeClock clock;
  app::App application;
  Probe probe;
  app::RPC rpc;
  std::unique_ptr<LocalServer> server;
  std::string addr;
};

std::string codeOf(const std::string& link) { return link.substr(link.find("?c=") + 3); }

void expectCommonHeaders(const HttpResponse& r) {
  // A missing header is compared as "", so its absence fails the check instead of dereferencing an
  // empty result.
  EXPECT_EQ(r.header("Referrer-Policy") ? *r.header("Referrer-Policy") : "", "no-referrer");
  EXPECT_EQ(r.header("X-Content-Type-Options") ? *r.header("X-Content-Type-Options") : "", "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options") ? *r.header("X-Frame-Options") : "", "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy") ? *r.header("Content-Security-Policy") : "", "frame-ancestors 'none'");
}

// The name is pasted into the JSON unescaped, so it is only fit for plain dotted method names.
std::string callBody(const std::string& name) { return R"({"name":")" + name + R"(","args":[]})"; }

TEST(BrowserMode, ALaunchLinkSetsTheCookieOnceAndThenHasExpired) {
  Served s;
  std::string link = s.server->launchURL();
  ASSERT_TRUE(RE2::FullMatch(link, "http://127\\.0\\.0\\.1:\\d+/\\?c=[0-9a-f]{32}")) << link;
  std::string target = link.substr(link.find("/?c="));

  HttpResponse first = fetch(s.addr, "GET", target);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(*first.header("Location"), "/");
  expectCommonHeaders(first);
  ASSERT_TRUE(first.header("Set-Cookie"));
  EXPECT_TRUE(RE2::FullMatch(*first.header("Set-Cookie"),
                             s.server->cookieName() + "=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"))
      << *first.header("Set-Cookie");
  EXPECT_EQ(s.server->cookieName(), "zqconnect_" + s.addr.substr(s.addr.find(':') + 1));

  // Presenting the same code a second time is refused with no new cookie, so a launch code can be
  // spent only once.
  HttpResponse again = fetch(s.addr, "GET", target);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "This link has expired: open ZQ Connect again.\n");
  EXPECT_EQ(*again.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(again.header("Set-Cookie"));
}

TEST(BrowserMode, LaunchCodesLiveFor120Seconds) {
  struct Case {
    const char* what;
    std::function<std::string(Served&)> code;  // makes the code to present
    bool good;
  };
  // Each case gets its own server, so codes and clock offsets from one case cannot affect another.
  // Since 119 s passes and 121 s fails, the 120 s limit lies between them. In the "empty" case a
  // real code is still issued but not presented.
  const Case cases[] = {
      {"fresh", [](Served& s) { return codeOf(s.server->launchURL()); }, true},
      {"119 s old", [](Served& s) { auto c = codeOf(s.server->launchURL()); s.clock.advance(119s); return c; }, true},
      {"121 s old", [](Served& s) { auto c = codeOf(s.server->launchURL()); s.clock.advance(121s); return c; }, false},
      {"made up", [](Served&) { return std::string(32, 'a'); }, false},
      {"empty", [](Served& s) { s.server->launchURL(); return std::string(); }, false},
      {"another's, spent", [](Served& s) { auto c = codeOf(s.server->launchURL()); s.server->spendCode(c); return c; }, false},
  };
  for (const auto& c : cases) {
    Served s;
    // The code is made before the request, and making it may advance the clock or spend the code
    // first.
    HttpResponse r = fetch(s.addr, "GET", "/?c=" + c.code(s));
    EXPECT_EQ(r.status, c.good ? 303 : 403) << c.what;
    if (!c.good) {
      EXPECT_EQ(r.body, "This link has expired: open ZQ Connect again.\n") << c.what;
    }
  }
}

TEST(BrowserMode, TheRoutesOfAnAuthedPage) {
  Served s;
  std::string cookie = s.login();
  const Headers json{{"Cookie", cookie}, {"Content-Type", "application/json"}};
  struct Row {
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string type;  // expected Content-Type; "" to skip
    std::string answer;  // expected body; "" to skip
  };
  // Whether the web page is embedded changes what "/" answers: 200 with HTML when built, 404
  // otherwise.
  const bool built = app::findAsset("/index.html") != nullptr;
  const std::vector<Row> rows = {
      {"GET", "/", {{"Cookie", cookie}}, "", built ? 200 : 404, built ? "text/html; charset=utf-8" : "", ""},
      {"POST", "/zq/call", json, callBody("main.App.Version"), 200, "application/json", "{\"result\":\"1.0.0\"}\n"},
      {"POST", "/zq/call", {{"Cookie", cookie}, {"Content-Type", "application/json; charset=utf-8"}},
       callBody("main.App.Version"), 200, "application/json", "{\"result\":\"1.0.0\"}\n"},
      {"POST", "/zq/call", {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"Origin", "http://" + s.addr}},
       callBody("main.App.Version"), 200, "application/json", "{\"result\":\"1.0.0\"}\n"},
      {"POST", "/zq/call", json, callBody("main.App.Nothing"), 404, "application/json",
       "{\"error\":\"unknown method main.App.Nothing\"}\n"},
      {"GET", "/zq/bridge.js", {{"Cookie", cookie}}, "", 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/zq/other", {{"Cookie", cookie}}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/zq/", {{"Cookie", cookie}}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/", {{"Cookie", cookie}}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/no-such-file.js", {{"Cookie", cookie}}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/index.html", {{"Cookie", cookie}}, "", 301, "", ""},
  };
  // Rows with an empty type or answer skip that check, while the common security headers are
  // checked on every response, errors included.
  for (const auto& row : rows) {
    HttpResponse r = fetch(s.addr, row.method, row.target, row.headers, row.body);
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    EXPECT_EQ(r.status, row.status);
    expectCommonHeaders(r);
    if (!row.type.empty()) {
      EXPECT_EQ(r.header("Content-Type") ? *r.header("Content-Type") : "", row.type);
    }
    if (!row.answer.empty()) {
      EXPECT_EQ(r.body, row.answer);
    }
  }

  if (built) {
    HttpResponse page = fetch(s.addr, "GET", "/", {{"Cookie", cookie}});
    // The bridge script must be the first thing inside head on the served page.
    EXPECT_NE(page.body.find(R"(<head><script src="/zq/bridge.js"></script>)"), std::string::npos);
    EXPECT_EQ(*page.header("Cache-Control"), "no-store");
  }
  HttpResponse bridge = fetch(s.addr, "GET", "/zq/bridge.js", {{"Cookie", cookie}});
  EXPECT_EQ(*bridge.header("Cache-Control"), "no-store");
  // The method list is grouped by the first and then the second dotted part. For example,
  // "main.App.Version" becomes {"main":{"App":["Version"]}}, and the placeholder must be fully
  // replaced.
  EXPECT_NE(bridge.body.find(R"({"main":{"App":["Version"]},"test":{"Probe":["Touch"]}})"), std::string::npos);
  EXPECT_EQ(bridge.body.find("/*METHODS*/"), std::string::npos);

  // Every embedded file is served with the type of its extension.
  for (const auto& asset : app::allAssets()) {
    // index.html is skipped because requesting it by name answers 301, as the route table above
    // shows.
    if (asset.path == "/index.html") continue;
    HttpResponse r = fetch(s.addr, "GET", std::string(asset.path), {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.body, asset.bytes) << asset.path;
    EXPECT_EQ(*r.header("Content-Type"), asset.contentType) << asset.path;
  }
  // No request in this test names test.Probe.Touch, so any call here would mean a route reached a
  // method it should not.
  EXPECT_EQ(s.probe.calls, 0);
}

TEST(BrowserMode, RefusedRequestsNeverReachAMethod) {
  Served s;
  std::string cookie = s.login();
  std::string port = s.addr.substr(s.addr.find(':') + 1);
  // The buffer is zero-filled and one byte short of its size is passed, so the name stays
  // NUL-terminated even if gethostname truncates it.
  char hostname[256] = {};
  ::gethostname(hostname, sizeof hostname - 1);
  const std::string touch = callBody("test.Probe.Touch");
  std::string otherToken(64, '0');
  struct Row {
    std::string what;
    std::string raw;  // the whole request
    int status;
    std::string answer;
  };
  // Rows build raw requests so the Host can be made wrong, empty or doubled, which an ordinary
  // client would not send.
  auto req = [&](std::string method, std::string target, std::string host, Headers h, std::string body = "") {
    return rawRequest(method, target, host, h, body);
  };
  const Headers good{{"Cookie", cookie}, {"Content-Type", "application/json"}};
  const std::string forbidden = "forbidden\n";
  const std::string icon = "Open ZQ Connect from its app icon.\n";
  const std::string bad = "{\"error\":\"bad request\"}\n";
  const std::vector<Row> rows = {
      {"localhost", req("POST", "/zq/call", "localhost:" + port, good, touch), 403, forbidden},
      {"no port", req("POST", "/zq/call", "127.0.0.1", good, touch), 403, forbidden},
      {"machine name", req("POST", "/zq/call", std::string(hostname) + ":" + port, good, touch), 403, forbidden},
      {"IPv6 loopback", req("POST", "/zq/call", "[::1]:" + port, good, touch), 403, forbidden},
      {"no host", req("POST", "/zq/call", "", good, touch), 403, forbidden},
      {"two hosts", req("POST", "/zq/call", s.addr, {{"Host", s.addr}, good[0], good[1]}, touch), 403, forbidden},
      {"no cookie", req("POST", "/zq/call", s.addr, {{"Content-Type", "application/json"}}, touch), 403, icon},
      {"wrong cookie", req("POST", "/zq/call", s.addr, {{"Cookie", s.server->cookieName() + "=" + otherToken}, good[1]}, touch), 403, icon},
      {"empty cookie", req("POST", "/zq/call", s.addr, {{"Cookie", s.server->cookieName() + "="}, good[1]}, touch), 403, icon},
      {"cookie of another port", req("POST", "/zq/call", s.addr, {{"Cookie", "zqconnect_1" + cookie.substr(cookie.find('='))}, good[1]}, touch), 403, icon},
      {"page without cookie", req("GET", "/", s.addr, {}), 403, icon},
      {"event stream without cookie", req("GET", "/zq/events", s.addr, {}), 403, icon},
      {"file without cookie", req("GET", "/assets/x.js", s.addr, {}), 403, icon},
      {"wrong origin", req("POST", "/zq/call", s.addr, {good[0], good[1], {"Origin", "http://evil.example"}}, touch), 403, forbidden},
      {"origin by name", req("POST", "/zq/call", s.addr, {good[0], good[1], {"Origin", "http://localhost:" + port}}, touch), 403, forbidden},
      {"GET call", req("GET", "/zq/call", s.addr, good, touch), 403, forbidden},
      {"PUT call", req("PUT", "/zq/call", s.addr, good, touch), 403, forbidden},
      {"text/plain", req("POST", "/zq/call", s.addr, {good[0], {"Content-Type", "text/plain"}}, touch), 403, forbidden},
      {"no content type", req("POST", "/zq/call", s.addr, {good[0]}, touch), 403, forbidden},
      {"capitalised type", req("POST", "/zq/call", s.addr, {good[0], {"Content-Type", "Application/json"}}, touch), 403, forbidden},
      {"json lookalike", req("POST", "/zq/call", s.addr, {good[0], {"Content-Type", "application/jsonx"}}, touch), 403, forbidden},
      {"malformed body", req("POST", "/zq/call", s.addr, good, "{\"name\": \"test.Probe.Touch\", "), 400, bad},
      {"array body", req("POST", "/zq/call", s.addr, good, "[\"test.Probe.Touch\"]"), 400, bad},
      {"GET quit", req("GET", "/zq/quit", s.addr, good), 403, forbidden},
      {"quit from elsewhere", req("POST", "/zq/quit", s.addr, {good[0], good[1], {"Origin", "http://evil.example"}}, "{}"), 403, forbidden},
      {"launch without key", req("POST", "/zq/launch", s.addr, {}), 403, forbidden},
      {"launch with wrong key", req("POST", "/zq/launch", s.addr, {{"X-ZQ-Launch", std::string(64, 'f')}}), 403, forbidden},
      {"launch with empty key", req("POST", "/zq/launch", s.addr, {{"X-ZQ-Launch", ""}}), 403, forbidden},
      {"launch by GET", req("GET", "/zq/launch", s.addr, {{"X-ZQ-Launch", s.server->key()}}), 403, forbidden},
  };
  for (const auto& row : rows) {
    // Each row uses a fresh connection, so a refusal that closes the connection cannot affect the
    // next row.
    HttpConn c(s.addr);
    ASSERT_TRUE(c.send(row.raw));
    auto r = c.read();
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(r->status, row.status) << row.what;
    EXPECT_EQ(r->body, row.answer) << row.what;
  }

  // A body over 16 MiB is refused from its declared length, before it is read.
  {
    HttpConn c(s.addr);
    // The header declares 16 MiB + 1 (16777217 bytes) but only a short body follows. A 400
    // therefore shows the server judged the length without waiting for the body, and waitClosed
    // shows it then dropped the connection.
    std::string head = "POST /zq/call HTTP/1.1\r\nHost: " + s.addr + "\r\nCookie: " + cookie +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
                       "\r\n\r\n";
    ASSERT_TRUE(c.send(head + touch));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, bad);
    EXPECT_TRUE(c.waitClosed(2s));
  }
  // ... and so is one sent in chunks without a length.
  {
    HttpConn c(s.addr);
    std::string head = "POST /zq/call HTTP/1.1\r\nHost: " + s.addr + "\r\nCookie: " + cookie +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In chunked framing, "100000" is the hex size of one chunk, 1<<20 = 1048576 bytes. Seventeen
    // chunks would exceed 16 MiB; the loop stops early once send fails because the server has
    // closed.
    std::string chunk(1 << 20, ' ');
    std::string framed = "100000\r\n" + chunk + "\r\n";
    ASSERT_TRUE(c.send(head));
    for (int i = 0; i < 17 && c.send(framed); ++i) {
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, bad);
  }
  // A body of exactly 16 MiB is read: the call is made.
  {
    // The JSON object is padded with trailing spaces to exactly 16<<20 bytes, the largest body
    // accepted. The count is then reset so the final check covers only the refused requests.
    std::string body = touch + std::string((16 << 20) - touch.size(), ' ');
    HttpResponse r = fetch(s.addr, "POST", "/zq/call", good, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(s.probe.calls, 1);
    s.probe.calls = 0;
  }
  EXPECT_EQ(s.probe.calls, 0);
  // None of the refused quit requests may have ended the run; this waits 200 ms in case the quit
  // signal arrives late.
  EXPECT_FALSE(s.quitRequested(200ms));
}

TEST(BrowserMode, MalformedSlowAndOversizedHeadersCloseTheConnection) {
  // Short limits keep the slow-header and idle cases quick: 400 ms to finish a header and 600 ms
  // of idle time.
  Served s([](ServerTiming& t) {
    t.headerTime = 400ms;
    t.idle = 600ms;
  });
  std::string cookie = s.login();
  struct Row {
    const char* what;
    std::string raw;
    int status;
  };
  const std::vector<Row> rows = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost " + s.addr + "\r\n\r\n", 400},
      {"target without slash", rawRequest("GET", "zq/call", s.addr, {{"Cookie", cookie}}), 400},
      {"bad percent escape", rawRequest("GET", "/zq/%zzcall", s.addr, {{"Cookie", cookie}}), 400},
      {"header over 64 KiB", rawRequest("GET", "/", s.addr, {{"Cookie", cookie}, {"X-Pad", std::string(70000, 'a')}}), 431},
  };
  // Each malformed request gets its error status and then a closed connection, so a bad request
  // cannot be followed by another on the same socket.
  for (const auto& row : rows) {
    HttpConn c(s.addr);
    c.send(row.raw);
    auto r = c.read(3s);
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(r->status, row.status) << row.what;
    EXPECT_TRUE(c.waitClosed(2s)) << row.what;
  }

  // A header that never ends, or comes a byte at a time, is cut at the time limit.
  {
    HttpConn c(s.addr);
    auto start = SteadyClock::now();
    // The request line and Host are sent without the blank line that ends a header. The server
    // must answer 408 at about the 400 ms header limit, well under 1500 ms.
    c.send("POST /zq/call HTTP/1.1\r\nHost: " + s.addr + "\r\n");
    auto r = c.read(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_LT(SteadyClock::now() - start, 1500ms);
  }
  {
    HttpConn c(s.addr);
    auto start = SteadyClock::now();
    std::string raw = rawRequest("POST", "/zq/call", s.addr, {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                                 callBody("test.Probe.Touch"));
    bool sent = true;
    // Sending a byte every 20 ms keeps data flowing, yet the connection must still close within
    // 2.5 s. This shows the header limit covers the whole header, not each read. The loop also
    // stops once send fails or 2 s have passed.
    for (size_t i = 0; i < raw.size() && sent && SteadyClock::now() - start < 2s; ++i) {
      sent = c.send(raw.substr(i, 1));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_LT(SteadyClock::now() - start, 2500ms);
  }
  // A kept-alive connection without a next request closes when idle.
  {
    HttpConn c(s.addr);
    c.send(rawRequest("GET", "/zq/bridge.js", s.addr, {{"Cookie", cookie}}));
    ASSERT_TRUE(c.read());
    // Two requests on one connection show it is kept alive. The close afterwards must come from
    // idleness, no earlier than 400 ms.
    c.send(rawRequest("GET", "/zq/bridge.js", s.addr, {{"Cookie", cookie}}));
    ASSERT_TRUE(c.read());
    auto start = SteadyClock::now();
    EXPECT_TRUE(c.waitClosed(3s));
    EXPECT_GE(SteadyClock::now() - start, 400ms);
  }
  EXPECT_EQ(s.probe.calls, 0);
}

TEST(BrowserMode, TheLaunchRouteGivesAFreshWorkingLink) {
  Served s;
  // The launch route needs the server's key in X-ZQ-Launch and is the one route that requires no
  // cookie.
  HttpResponse r = fetch(s.addr, "POST", "/zq/launch", {{"X-ZQ-Launch", s.server->key()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  auto json = parseJSON(r.body);
  ASSERT_TRUE(json);
  std::string link = (*json)["url"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(link, "http://" + RE2::QuoteMeta(s.addr) + "/\\?c=[0-9a-f]{32}")) << link;
  // The returned link must be usable, giving the same 303 as a link from launchURL.
  EXPECT_EQ(fetch(s.addr, "GET", link.substr(link.find("/?c="))).status, 303);
}

TEST(BrowserMode, QuitAnswersThenEndsTheRun) {
  Served s;
  std::string cookie = s.login();
  HttpResponse r = fetch(s.addr, "POST", "/zq/quit", {{"Cookie", cookie}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The answer arrives before the quit fd fires, so the page gets its reply before the run ends.
  EXPECT_TRUE(s.quitRequested(2s));
  // A second quit is answered the same and changes nothing.
  EXPECT_EQ(fetch(s.addr, "POST", "/zq/quit", {{"Cookie", cookie}, {"Content-Type", "application/json"}}, "{}").status,
            200);
}

// Reads the event stream's chunks until one holds `want`.
std::string awaitChunk(HttpConn& c, std::string_view want, std::chrono::milliseconds limit = 5s) {
  // One deadline is shared across reads, and each readChunk is given only the time left. Chunks
  // without want, such as pings, are skipped; "" means timeout or end of stream.
  auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto chunk = c.readChunk(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
    if (!chunk) break;
    if (chunk->find(want) != std::string::npos) return *chunk;
  }
  return "";
}

TEST(BrowserMode, TheEventStreamSaysRetryThenCarriesEventsAndPings) {
  // A 300 ms ping beat lets two pings arrive well inside the 1500 ms checked below.
  Served s([](ServerTiming& t) { t.hub.ping = 300ms; });
  std::string cookie = s.login();
  HttpConn c(s.addr);
  c.send(rawRequest("GET", "/zq/events", s.addr, {{"Cookie", cookie}}));
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(*head->header("Cache-Control"), "no-store");
  expectCommonHeaders(*head);
  // The first chunk must be the retry hint, before any event or ping.
  EXPECT_EQ(c.readChunk(), "retry: 1000\n\n");

  // The stream is counted as soon as it is there.
  for (int i = 0; i < 100 && s.server->hub()->streams() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->hub()->streams(), 1u);

  s.server->hub()->emit("moved", {});
  EXPECT_EQ(awaitChunk(c, "moved"), "data: {\"data\":[],\"name\":\"moved\"}\n\n");
  s.server->hub()->emit("term:abc", {Json("<b>&"), Json(7), Json::array({1, 2})});
  EXPECT_EQ(awaitChunk(c, "term:abc"),
            "data: {\"data\":[\"\\u003cb\\u003e\\u0026\",7,[1,2]],\"name\":\"term:abc\"}\n\n");
  // Without events, pings come on their own beat.
  auto start = SteadyClock::now();
  EXPECT_EQ(awaitChunk(c, "ping"), ": ping\n\n");
  EXPECT_EQ(awaitChunk(c, "ping"), ": ping\n\n");
  EXPECT_LT(SteadyClock::now() - start, 1500ms);
}

TEST(BrowserMode, ThePageCountsAsGoneFifteenSecondsAfterItsLastStream) {
  Served s;
  std::string cookie = s.login();
  // A fresh launch gives the page 90 seconds.
  s.clock.advance(89s);
  EXPECT_FALSE(s.server->hub()->gone());
  {
    HttpConn c(s.addr);
    c.send(rawRequest("GET", "/zq/events", s.addr, {{"Cookie", cookie}}));
    ASSERT_TRUE(c.readHead());
    ASSERT_TRUE(c.readChunk());
    // An hour passes on the fake clock while the stream is open. The page must still count as
    // present, because the countdown only starts once no stream is open.
    s.clock.advance(3600s);
    EXPECT_FALSE(s.server->hub()->gone()) << "a connected page is never gone";
  }
  // Closing the connection is noticed on the server's side, so this waits up to 2 s of real time
  // for the stream count to fall to 0 before moving the clock.
  for (int i = 0; i < 200 && s.server->hub()->streams() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->hub()->streams(), 0u) << "a closed stream is noticed at once";
  // 14 s after the close the page is still present, and at 16 s it is gone, so the 15 s limit lies
  // between the two.
  s.clock.advance(14s);
  EXPECT_FALSE(s.server->hub()->gone());
  s.clock.advance(2s);
  EXPECT_TRUE(s.server->hub()->gone());
}

TEST(BrowserMode, ShutdownEndsStreamsAndIdleConnectionsWithinTheLimit) {
  Served s;
  std::string cookie = s.login();
  // There are three kinds of connection to end: an open event stream, a kept-alive connection
  // between requests, and one stuck in the middle of a header.
  HttpConn stream(s.addr), idle(s.addr), half(s.addr);
  stream.send(rawRequest("GET", "/zq/events", s.addr, {{"Cookie", cookie}}));
  ASSERT_TRUE(stream.readHead());
  idle.send(rawRequest("GET", "/zq/bridge.js", s.addr, {{"Cookie", cookie}}));
  ASSERT_TRUE(idle.read());
  half.send("GET / HTTP/1.1\r\n");
  auto start = SteadyClock::now();
  // shutdown must return within 2.5 s even though none of the clients closes its side.
  s.server->shutdown();
  EXPECT_LT(SteadyClock::now() - start, 2500ms);
  EXPECT_TRUE(stream.waitClosed(1s));
  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_TRUE(half.waitClosed(1s));
}

// A browser-mode run on its own thread, with the launch links it opens recorded.
struct LocalRun {
  // Runs runLocal on another thread. Instead of opening a browser, openURL records each link under
  // mu. opts is copied into the task, and done is declared last so it is destroyed first. Since a
  // std::async future waits for its task, the application, rpc and links outlive the run.
  LocalRun(const std::string& dir, ServerTiming timing = {}) : application(nullptr) {
    rpc.reg("main.App.Version", &application, &app::App::Version);
    app::LocalOptions opts;
    opts.dir = dir;
    opts.timing = std::move(timing);
    opts.desktop.openURL = [this](const std::string& link) {
      std::lock_guard lock(mu);
      links.push_back(link);
    };
    done = std::async(std::launch::async, [this, opts] { return app::runLocal(application, rpc, opts); });
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu);
    return links;
  }
  std::string awaitLink() {
    // Polls 500 times at 10 ms, giving up after about 5 s, and returns the first link opened.
    for (int i = 0; i < 500; ++i) {
      if (auto l = opened(); !l.empty()) return l.front();
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no link opened");
  }

  app::App application;
  app::RPC rpc;
  std::mutex mu;
  std::vector<std::string> links;
  std::future<Result<void>> done;
};

std::string cookieFrom(const std::string& link) {
  std::string addr = link.substr(7, link.find('/', 7) - 7);
  HttpResponse r = fetch(addr, "GET", link.substr(link.find("/?c=")));
  const std::string& set = *r.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

TEST(BrowserMode, ASecondStartHandsOverToTheRunningInstance) {
  TempDir dir;
  LocalRun first(dir.path());
  std::string link = first.awaitLink();
  std::string addr = link.substr(7, link.find('/', 7) - 7);

  // window.json names the instance, privately, in compact JSON without a line end.
  std::string text = readFile(dir / "window.json");
  // window.json must be exactly {"addr":…,"key":…}, with a 64-hex key and nothing after the
  // closing brace.
  EXPECT_TRUE(RE2::FullMatch(text, "\\{\"addr\":\"" + RE2::QuoteMeta(addr) + "\",\"key\":\"[0-9a-f]{64}\"\\}")) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "window.json").c_str(), &st), 0);
  // Both files must be readable and writable by the owner only, with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "window.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LocalRun second(dir.path());
  // The second run finds the instance through window.json and must finish within 10 s with
  // success. Its one opened link points at the first instance's address, with a new code.
  ASSERT_EQ(second.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.done.get().has_value());
  ASSERT_EQ(second.opened().size(), 1u);
  std::string handed = second.opened().front();
  EXPECT_NE(handed, link);
  EXPECT_EQ(handed.substr(0, 7 + addr.size()), "http://" + addr);
  // The second run must not rewrite or remove window.json, since it still describes the first
  // instance.
  EXPECT_EQ(readFile(dir / "window.json"), text) << "left in place for the first instance";

  // The handed-over link opens a page of the first instance, which then quits.
  std::string cookie = cookieFrom(handed);
  // Events emitted by the application reach the page through the window that startup got.
  HttpConn events(addr);
  events.send(rawRequest("GET", "/zq/events", addr, {{"Cookie", cookie}}));
  ASSERT_TRUE(events.readHead());
  ASSERT_TRUE(events.readChunk());
  // The event is emitted again on each try, because the new stream may not be registered yet when
  // the first emit happens. With 100 tries and 100 ms reads, this gives up after about 10 s.
  for (int i = 0; i < 100; ++i) {
    first.application.emit("transfers", {Json::array()});
    auto chunk = events.readChunk(100ms);
    if (chunk && chunk->find("transfers") != std::string::npos) {
      EXPECT_EQ(*chunk, "data: {\"data\":[[]],\"name\":\"transfers\"}\n\n");
      break;
    }
    ASSERT_LT(i, 99) << "no event arrived";
  }
  HttpResponse quit = fetch(addr, "POST", "/zq/quit", {{"Cookie", cookie}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(quit.status, 200);
  ASSERT_EQ(first.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.done.get().has_value());
  // After quitting, window.json is removed but window.lock stays on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "window.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "window.lock"));
  EXPECT_TRUE(events.waitClosed(2s));
}

TEST(BrowserMode, AHandOverThatGetsNoLinkFails) {
  TempDir dir;
  // The lock is held, as by a running instance.
  int held = ::open((dir / "window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  Served wrongKey;  // a server that is there but refuses the key
  struct Case {
    std::string what;
    std::string instance;  // window.json; "" for none
    std::string reason;    // a pattern for the text in parentheses
  };
  // A port that was free a moment ago refuses connections.
  std::string closedAddr;
  {
    app::RPC none;
    // The server goes out of scope at the end of the block, so its address is one where nothing is
    // listening.
    auto probe = LocalServer::listen(none);
    closedAddr = (*probe)->addr();
  }
  // Each case fails the hand-over differently: no window.json, a refused connection, or a server
  // that rejects the key. Each must fail with the same sentence, varying only inside the
  // parentheses.
  const std::vector<Case> cases = {
      {"no window.json", "", ".*window\\.json.*"},
      {"nothing listening", R"({"addr":")" + closedAddr + R"(","key":"k"})", ".*" + RE2::QuoteMeta(closedAddr) + ".*[Rr]efused.*"},
      {"wrong key", R"({"addr":")" + wrongKey.addr + R"(","key":"0000"})", "the running ZQ Connect gave no link"},
  };
  for (const auto& c : cases) {
    // window.json is removed before each case, so a file from the previous case cannot leak into
    // the "no window.json" case.
    std::filesystem::remove(dir / "window.json");
    if (!c.instance.empty()) writeFile(dir / "window.json", c.instance);
    app::App application(nullptr);
    app::RPC rpc;
    app::LocalOptions opts;
    opts.dir = dir.path();
    bool opened = false;
    opts.desktop.openURL = [&](const std::string&) { opened = true; };
    auto r = app::runLocal(application, rpc, opts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(RE2::FullMatch(r.error().text(), "ZQ Connect is already running but didn't answer \\(" + c.reason +
                                                     "\\): quit it and try again"))
        << c.what << ": " << r.error().text();
    // A failed hand-over must not open any link.
    EXPECT_FALSE(opened) << c.what;
  }
  ::close(held);
}

TEST(BrowserMode, ARunNeverOpenedEndsWhenTheLaunchWaitIsOver) {
  TempDir dir;
  ServerTiming timing;
  // With a 600 ms launch wait and a 100 ms tick, a run whose link is never opened ends between 600
  // ms and 2 s, and removes window.json.
  timing.hub.launchWait = 600ms;
  timing.tick = 100ms;
  auto start = SteadyClock::now();
  LocalRun run(dir.path(), timing);
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().has_value());
  auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(std::filesystem::exists(dir / "window.json"));
}

// In real time: the run ends 15 to 17 seconds after the last page closed.
TEST(BrowserMode, TheRunEndsFifteenToSeventeenSecondsAfterTheLastPageCloses) {
  TempDir dir;
  LocalRun run(dir.path());
  std::string link = run.awaitLink();
  std::string addr = link.substr(7, link.find('/', 7) - 7);
  std::string cookie = cookieFrom(link);
  SteadyClock::time_point closed;
  {
    HttpConn c(addr);
    c.send(rawRequest("GET", "/zq/events", addr, {{"Cookie", cookie}}));
    ASSERT_TRUE(c.readHead());
    ASSERT_TRUE(c.readChunk());
    // Timing starts once the only stream has closed, because that close starts the 15 s countdown.
    closed = SteadyClock::now();
  }
  ASSERT_EQ(run.done.wait_for(25s), std::future_status::ready);
  auto took = SteadyClock::now() - closed;
  EXPECT_GE(took, 15s);
  // The upper bound of 17.5 s allows for the run noticing the gone page only at its next tick.
  EXPECT_LE(took, 17500ms);
  EXPECT_TRUE(run.done.get().has_value());
}

// The program itself, started in the background with its output readable.
class Program {
 public:
  // Starts the program with --browser and a minimal environment. XDG_CONFIG_HOME points at the
  // test's directory, so window.json is created under it. The pipe is close-on-exec, and dup2 onto
  // fd 1 gives the child only the write end as its standard output.
  Program(const std::string& config, std::vector<std::string> extraEnv = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + config};
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> argv{const_cast<char*>(ZQ_PROGRAM), const_cast<char*>("--browser"), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, ZQ_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Program() {
    // If the program is still running it is killed and reaped. pid_ is -1 once wait() has seen it
    // exit.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    ::close(out_);
  }
  // Reads standard output until a whole line is there.
  std::string firstLine(std::chrono::milliseconds limit = 20s) {
    auto deadline = SteadyClock::now() + limit;
    // Reading stops at the first newline or the deadline. Without a newline the whole output read
    // so far is returned.
    while (out.find('\n') == std::string::npos && SteadyClock::now() < deadline) {
      if (!readSome(deadline)) break;
    }
    return out.substr(0, out.find('\n'));
  }
  // The exit status, or nullopt while it runs on past the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      int status = 0;
      // WNOHANG polls without blocking, every 20 ms. After the exit, pid_ is cleared so the
      // destructor does not kill, and the remaining output is drained.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (readSome(SteadyClock::now() + 100ms)) {
        }
        // A program ended by a signal instead of exit() reports -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  std::string out;

 private:
  bool readSome(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // Returns false on timeout, on a poll error, at end of file or on a read error; any of these
    // ends the caller's loop.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(BrowserModeProgram, PrintsOneLaunchLineAndEndsOnEachTerminationSignal) {
  // Each signal gets a fresh config directory and program, so window.json from one round cannot
  // affect the next.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir config;
    const std::string appDir = config / "Zenquor/ZQ Connect";
    Program p(config.path(), {"ZQ_CONNECT_NO_WINDOW=1"});
    std::string line = p.firstLine();
    ASSERT_TRUE(RE2::FullMatch(line, "ZQ Connect: http://127\\.0\\.0\\.1:\\d+/\\?c=[0-9a-f]{32}")) << line;
    ASSERT_TRUE(std::filesystem::exists(appDir + "/window.json"));
    std::string link = line.substr(std::string("ZQ Connect: ").size());
    EXPECT_EQ(cookieFrom(link).substr(0, 10), "zqconnect_");

    p.signal(sig);
    auto status = p.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // The output must be exactly the one launch line, with nothing printed on shutdown.
    EXPECT_EQ(p.out, line + "\n") << "exactly one line";
    // Ending on the signal must remove window.json, as a quit does.
    EXPECT_FALSE(std::filesystem::exists(appDir + "/window.json"));
  }
}

TEST(BrowserModeProgram, ASecondStartHandsOverAndExitsZero) {
  TempDir config;
  const std::string appDir = config / "Zenquor/ZQ Connect";
  Program first(config.path(), {"ZQ_CONNECT_NO_WINDOW=1"});
  ASSERT_FALSE(first.firstLine().empty());
  std::string instance = readFile(appDir + "/window.json");

  Program second(config.path(), {"ZQ_CONNECT_NO_WINDOW=1"});
  // The second start hands the link to the running instance and exits 0 with no output, leaving
  // window.json unchanged.
  auto status = second.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second.out, "") << "the link goes to a browser, never to the output";
  EXPECT_EQ(readFile(appDir + "/window.json"), instance);
  // The first program must still be running 200 ms later, so wait returns nullopt.
  EXPECT_FALSE(first.wait(200ms)) << "the first instance runs on";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace zq::testing
