#include "connect/bindings.h"

namespace zq::app {

RPC newRPC(App& app) {
  RPC rpc;
  rpc.reg("main.App.Version", &app, &App::Version);
  return rpc;
}

}  // namespace zq::app
