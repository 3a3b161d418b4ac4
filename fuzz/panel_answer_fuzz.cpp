// The panel's answer to the accounts request: any status and body give
// accounts or an error, never a crash, and every account becomes a host
// that passes the checks of a saved host or is refused by them cleanly.
#include <cstdint>
#include <string_view>

#include "zqconnect/panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the status, the rest the body.
  auto newline = input.find('\n');
  std::string_view status = newline == std::string_view::npos ? input : input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto accounts = zq::parsePanelAnswer(status, body);
  if (!accounts) return 0;
  for (const auto& a : *accounts) {
    zq::Host h = zq::panelAccountHost(a, "api.panel.example.com", "");
    (void)h.Validate();
  }
  return 0;
}
