// hosts.json as someone else may have left it: parse, and when it parses,
// write it again and parse that to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = zq::decodeStoreFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  std::string once = zq::encodeStoreFile(*file);
  auto again = zq::decodeStoreFile(once);
  if (!again || zq::encodeStoreFile(*again) != once) std::abort();
  return 0;
}
