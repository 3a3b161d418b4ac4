/*
 * Checks four parts of browser mode. The page text gets the bridge script, and the bridge script
 * carries the method table and the endpoint names it needs. Only one holder of the instance lock
 * exists per folder. Launch codes can be spent once and expire. The expiry test injects a fake
 * clock through `hub.now`, so no test waits in real time.
 */
#include "connect/localwin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testutil.h"

namespace zq::app {
namespace {

TEST(LocalServer, ThePageLoadsTheBridgeBeforeAnythingElse) {
  // Only the first <head> gets the script tag, and a page without a <head> is served unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>x</title></head></html>",
       R"(<html><head><script src="/zq/bridge.js"></script><title>x</title></head></html>)"},
      {"<head></head><head>", R"(<head><script src="/zq/bridge.js"></script></head><head>)"},
      {"<html>no head</html>", "<html>no head</html>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(preparePage(in), want);
}

TEST(LocalServer, TheBridgeCarriesTheMethodTable) {
  struct Obj {
    std::string B() { return ""; }
    std::string a() { return ""; }
  } obj;
  RPC rpc;
  rpc.reg("pkg.Obj.B", &obj, &Obj::B);
  rpc.reg("pkg.Obj.SFTPList", &obj, &Obj::B);
  rpc.reg("pkg.Obj.Sessions", &obj, &Obj::B);
  std::string script = bridgeScript(rpc);
  // tree sorts names by bytes, so "SFTPList" ('F', 0x46) comes before "Sessions" ('e', 0x65), and
  // "B" comes first.
  EXPECT_NE(script.find(R"(var methods = {"pkg":{"Obj":["B","SFTPList","Sessions"]}};)"), std::string::npos);
  EXPECT_EQ(script.find("/*METHODS*/"), std::string::npos);
  for (const char* part : {"\"/zq/call\"", "\"/zq/events\"", "\"/zq/quit\"", "EventsOnMultiple", "BrowserOpenURL",
                           "WindowSetTitle", "EventsOffAll", "noopener,noreferrer"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

TEST(LocalServer, OnlyOneInstanceHoldsTheLock) {
  testing::TempDir dir;
  InstanceLock first = lockInstance(dir.path());
  EXPECT_TRUE(first.first);
  EXPECT_TRUE(first.file);
  InstanceLock second = lockInstance(dir.path());
  EXPECT_FALSE(second.first);
  EXPECT_FALSE(second.file);
  first.file.reset();
  EXPECT_TRUE(lockInstance(dir.path()).first) << "free again once the holder lets go";

  // Without a lock file the start goes on, unguarded.
  InstanceLock unguarded = lockInstance(dir / "missing/folder");
  // When the lock file cannot be opened, the start still counts as first but holds no file.
  EXPECT_TRUE(unguarded.first);
  EXPECT_FALSE(unguarded.file);
}

TEST(LocalServer, LaunchCodesWorkOnceAndExpire) {
  SteadyClock::time_point now = SteadyClock::now();
  ServerTiming t;
  // Launch-code expiry reads this clock, so moving `now` simulates time passing.
  t.hub.now = [&] { return now; };
  RPC rpc;
  auto server = LocalServer::listen(rpc, t);
  ASSERT_TRUE(server);
  auto code = [](const std::string& link) { return link.substr(link.find("?c=") + 3); };
  std::string a = code((*server)->launchURL());
  std::string b = code((*server)->launchURL());
  EXPECT_NE(a, b);
  EXPECT_TRUE((*server)->spendCode(a));
  EXPECT_FALSE((*server)->spendCode(a));
  // Advancing by exactly the default 120-second codeLife is already enough to expire b.
  now += std::chrono::seconds(120);
  EXPECT_FALSE((*server)->spendCode(b)) << "good only before its expiry";
  EXPECT_FALSE((*server)->spendCode(""));
}

}  // namespace
}  // namespace zq::app
