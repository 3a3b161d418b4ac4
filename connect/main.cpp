// ZQ Connect: a desktop client for SSH terminals, port forwarding and file
// transfer over SFTP, FTP and FTPS.
#include <cstdio>
#include <string>
#include <vector>

#include "connect/app.h"
#include "zqconnect/sites/sites.h"

namespace {

void logError(std::string_view message) {
  std::string line = zq::app::logLine(message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto sites = zq::sites::Sites::New();
  if (!sites) {
    logError("ZQ Connect can't open its settings: " + sites.error().text());
    return 1;
  }

  zq::app::App app(*sites);
  if (auto r = zq::app::openWindow(app, args); !r) {
    logError(r.error().text());
    return 1;
  }
  return 0;
}
