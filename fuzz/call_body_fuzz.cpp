// Call bodies from the page: any bytes give one of the known answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connect/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zq::app::App app(nullptr);
  static const zq::app::RPC rpc = zq::app::newRPC(app);
  auto reply = zq::app::serveCall(rpc, std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply.status != 200 && reply.status != 400 && reply.status != 404) std::abort();
  if (!zq::parseJSON(reply.body)) std::abort();
  return 0;
}
