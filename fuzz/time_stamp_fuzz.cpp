// Time stamps read from files: a parsed time is written back as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = zq::Time::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto back = zq::Time::parse(t->format());
  if (!back || *back != *t || back->offset() != t->offset()) std::abort();
  return 0;
}
