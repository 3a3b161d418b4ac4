// The table of bound methods: every method the page may call, by full name.
#pragma once

#include "connect/app.h"
#include "connect/rpc.h"

namespace zq::app {

// Builds the registry over the bound objects. Only exported operations are
// listed; startup, shutdown and emit are never reachable from the page.
RPC newRPC(App& app, sites::Sites& sites);

}  // namespace zq::app
