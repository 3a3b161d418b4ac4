// Typed quick-connect addresses: whatever parses must make a host that passes
// the checks of a saved host and that finds itself among saved hosts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/quickurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zq::ParseURL(text);
  if (!parsed) {
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  const auto& s = parsed->Scheme;
  if (s != "ssh" && s != "sftp" && s != "ftp" && s != "ftps") std::abort();
  if (parsed->Path == "/" || parsed->Path.starts_with("/~")) std::abort();
  zq::Host host = parsed->Host;
  if (host.Port < 0 || host.Port > 65535 || host.Port == zq::DefaultPort(host.Protocol)) std::abort();
  host.Name = "fuzz";
  if (!host.Validate()) std::abort();
  if (host.Address != parsed->Host.Address) std::abort();
  if (!zq::MatchHost({parsed->Host}, parsed->Host)) std::abort();
  return 0;
}
