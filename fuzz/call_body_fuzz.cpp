// Call bodies from the page: any bytes give one of the known answers, and
// arguments of every shape are decoded without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connect/app.h"
#include "connect/rpc.h"
#include "zqconnect/model.h"

namespace {

// Methods with the argument types the bound methods use.
struct Shapes {
  zq::Host Save(zq::Host h, std::string password, bool remember) {
    h.Notes = password + (remember ? "!" : "");
    return h;
  }
  zq::Result<int64_t> Resize(std::string id, int64_t cols, int64_t rows) {
    if (id.empty()) return zq::fail("This session has ended.");
    return cols * rows;
  }
  std::vector<std::string> Tags(std::vector<std::string> tags) { return tags; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zq::app::App app(nullptr);
  static Shapes shapes;
  static const zq::app::RPC rpc = [] {
    zq::app::RPC r;
    r.reg("main.App.Version", &app, &zq::app::App::Version);
    r.reg("main.Shapes.Save", &shapes, &Shapes::Save);
    r.reg("main.Shapes.Resize", &shapes, &Shapes::Resize);
    r.reg("main.Shapes.Tags", &shapes, &Shapes::Tags);
    return r;
  }();
  auto reply = zq::app::serveCall(rpc, std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply.status != 200 && reply.status != 400 && reply.status != 404) std::abort();
  if (!zq::parseJSON(reply.body)) std::abort();
  return 0;
}
