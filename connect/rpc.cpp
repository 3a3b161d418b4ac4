/*
 * Dispatches page calls through the registry. call finds a method's adapter by its full name, and
 * tree groups the names into packages and types for the bridge. serveCall decodes one request body
 * into a CallWire, calls the method, and picks the status from the CallOutcome: 404, 400 or 200.
 */
#include "connect/rpc.h"

namespace zq::app {
namespace {

// The call wire: a method name and its arguments, each in its own JSON form.
struct CallWire {
  std::string name;
  std::vector<Json> args;
};

// Lists the wire's fields for the JSON decoder; the constraint admits both a const and a mutable
// CallWire.
template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, CallWire>
void describe(S& c, F&& field) {
  field("name", c.name);
  field("args", c.args);
}

}  // namespace

const Error ErrUnknownMethod = Error::sentinel("unknown method");

CallOutcome RPC::call(std::string_view name, const std::vector<Json>& args) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    CallOutcome out;
    out.callError = ErrUnknownMethod;
    return out;
  }
  return it->second(it->first, args);
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> RPC::tree() const {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  for (const auto& [full, adapter] : methods_) {
    auto first = full.find('.');
    auto second = first == std::string::npos ? first : full.find('.', first + 1);
    // Names with fewer than two dots are left out of the table; "a.b.c.d" puts method "c.d" under
    // package a, type b.
    if (second == std::string::npos) continue;
    // For "pkg.Obj.B", first is 3 and second is 7, giving package pkg, type Obj and method B.
    out[full.substr(0, first)][full.substr(first + 1, second - first - 1)].push_back(full.substr(second + 1));
  }
  // The map iterates names in byte order already, but the lists are sorted on
  // their own so that the order never depends on how names were registered.
  for (auto& [pkg, types] : out) {
    for (auto& [type, names] : types) std::sort(names.begin(), names.end());
  }
  return out;
}

std::vector<std::string> RPC::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, adapter] : methods_) out.push_back(name);
  return out;
}

const std::string* Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

void writeJSON(Reply& reply, int status, const Json& value) {
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.status = status;
  reply.body = dumpJSON(value);
  reply.body += '\n';
}

Reply serveCall(const RPC& rpc, std::string_view body) {
  Reply reply;
  auto badRequest = [&] {
    writeJSON(reply, 400, Json{{"error", "bad request"}});
    return reply;
  };
  if (body.size() > kMaxCallBody) return badRequest();
  auto json = parseFirstJSON(body);
  if (!json) return badRequest();
  CallWire wire;
  if (auto r = decode(*json, wire); !r) return badRequest();

  CallOutcome out = rpc.call(wire.name, wire.args);
  // ErrUnknownMethod is the only call error answered with 404; argument-count, decode and
  // exception errors fall to 400.
  if (out.callError && is(*out.callError, ErrUnknownMethod)) {
    writeJSON(reply, 404, Json{{"error", "unknown method " + wire.name}});
  } else if (out.callError) {
    writeJSON(reply, 400, Json{{"error", out.callError->text()}});
  } else if (out.methodError) {
    writeJSON(reply, 400, Json{{"error", out.methodError->text()}});
  } else {
    writeJSON(reply, 200, Json{{"result", std::move(out.result)}});
  }
  return reply;
}

}  // namespace zq::app
