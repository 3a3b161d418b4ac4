// known_hosts as a user or another tool may have left it: the strict reader
// and the lenient one agree on the entries they both read, every check
// against the file ends in an answer, and dropping a host's lines twice
// drops nothing more the second time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/knownhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = zq::parseKnownHosts(text, "known_hosts");
  auto lenient = zq::readKnownHostsLeniently(text);
  if (strict && strict->size() != lenient.size()) std::abort();

  // The first entry's own host name and key are a likely hit.
  zq::PublicKey offered{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519\0\0\0\x01x", 20)};
  std::string address = "a.example.com:2222";
  if (!lenient.empty()) {
    offered = lenient.front().key;
    // Dialled names are short; a 64 KiB one would only measure the matcher.
    if (!lenient.front().patterns.empty()) address = lenient.front().patterns.front().host.substr(0, 255);
  }
  for (std::string_view a : {std::string_view(address), std::string_view("[::1]:22"), std::string_view("host")}) {
    auto r = zq::checkHostKey(lenient, a, offered, 0);
    if (!r && r.error().text().empty()) std::abort();
  }

  auto once = zq::dropHostLines(text, zq::normalizeAddress(address), "known_hosts");
  if (once) {
    auto twice = zq::dropHostLines(*once, zq::normalizeAddress(address), "known_hosts");
    // Only a run of "\r" before a line's end may shrink again.
    auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    if (!twice || lines(*twice) != lines(*once)) std::abort();
  }
  return 0;
}
