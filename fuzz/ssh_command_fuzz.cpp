// Pasted ssh command lines. The word splitter must read back what it split
// once each word is quoted again, and a parsed command must name a host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/sshcmd.h"

namespace {

// Single quotes keep everything but a single quote, which goes in double quotes.
std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> words = zq::splitShell(text);
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + quote(w);
  if (zq::splitShell(joined) != words) std::abort();

  auto cmd = zq::ParseSSHCommand(text);
  if (!cmd) {
    if (cmd.error().text().empty()) std::abort();
    return 0;
  }
  const std::string& host = cmd->Host;
  if (host.empty() || host.front() == '[' || host.front() == ']' || host.back() == '[' || host.back() == ']') {
    std::abort();
  }
  if (cmd->Port < 0 || cmd->Port > 65535) std::abort();
  if (cmd->Jump.find(',') != std::string::npos) std::abort();
  const zq::Host h = zq::HostFromCommand(*cmd);
  if (h.Address != host || h.Name != host || h.Port != cmd->Port || h.User != cmd->User || h.Protocol != "ssh") {
    std::abort();
  }
  return 0;
}
