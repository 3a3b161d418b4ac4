// The method registry: the page calls bound methods by full name
// ("main.App.Connect") with a list of JSON arguments.
//
// Each registered method is an adapter made from a member-function pointer:
// it checks the argument count, decodes each argument into a fresh value of
// the parameter's type, calls the method and maps what it returns (Result<T>,
// Result<void>, a plain value or nothing) to a JSON result or a method error.
// An exception escaping a method becomes a call error; the program goes on.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/json.h"

namespace zq::app {

// The call error for a name that no bound object has; the dispatch answers 404.
extern const Error ErrUnknownMethod;

struct CallOutcome {
  Json result;                       // null when the method has no result
  std::optional<Error> methodError;  // the method's own error
  std::optional<Error> callError;    // the call could not be made, or crashed
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

class RPC {
 public:
  using Adapter = std::function<CallOutcome(const std::string& name, const std::vector<Json>& args)>;

  // Registers `method` of `obj` under `name` ("package.Type.Method"). Only
  // exported (capitalised) methods belong here; a later entry of the same
  // name replaces the earlier one.
  template <class Obj, class R, class... A>
  void reg(std::string name, Obj* obj, R (Obj::*method)(A...)) {
    methods_[std::move(name)] = [obj, method](const std::string& n, const std::vector<Json>& args) {
      return invoke<R, A...>(n, args, [obj, method](auto&&... a) -> R { return (obj->*method)(std::forward<decltype(a)>(a)...); });
    };
  }
  template <class Obj, class R, class... A>
  void reg(std::string name, Obj* obj, R (Obj::*method)(A...) const) {
    methods_[std::move(name)] = [obj, method](const std::string& n, const std::vector<Json>& args) {
      return invoke<R, A...>(n, args, [obj, method](auto&&... a) -> R { return (obj->*method)(std::forward<decltype(a)>(a)...); });
    };
  }

  CallOutcome call(std::string_view name, const std::vector<Json>& args) const;

  // Package → type → sorted method names: the table the page's bridge is built from.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> tree() const;
  std::vector<std::string> names() const;

 private:
  template <class R, class... A, class F>
  static CallOutcome invoke(const std::string& name, const std::vector<Json>& args, F&& fn) {
    CallOutcome out;
    if (args.size() != sizeof...(A)) {
      out.callError = Error(fmt::format("{} takes {} arguments, not {}", name, sizeof...(A), args.size()));
      return out;
    }
    std::tuple<std::decay_t<A>...> values;
    if (auto err = decodeArgs(name, args, values, std::index_sequence_for<A...>{})) {
      out.callError = std::move(*err);
      return out;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(values));
      } else {
        R r = std::apply(fn, std::move(values));
        if constexpr (std::is_same_v<R, Result<void>>) {
          if (!r) out.methodError = std::move(r.error());
        } else if constexpr (IsResult<R>::value) {
          if (r) {
            out.result = encode(*r);
          } else {
            out.methodError = std::move(r.error());
          }
        } else {
          out.result = encode(r);
        }
      }
    } catch (const std::exception& e) {
      out = CallOutcome{};
      out.callError = Error(fmt::format("{} failed: {}", name, e.what()));
    } catch (...) {
      out = CallOutcome{};
      out.callError = Error(fmt::format("{} failed: unknown fault", name));
    }
    return out;
  }

  template <class Tuple, size_t... I>
  static std::optional<Error> decodeArgs(const std::string& name, const std::vector<Json>& args, Tuple& values,
                                         std::index_sequence<I...>) {
    std::optional<Error> err;
    // Stops at the first argument that does not decode; later ones are not read.
    ((err ? void() : decodeOne(name, I, args[I], std::get<I>(values), err)), ...);
    return err;
  }

  template <class T>
  static void decodeOne(const std::string& name, size_t index, const Json& arg, T& value, std::optional<Error>& err) {
    try {
      if (auto r = decode(arg, value); !r) {
        err = Error(fmt::format("{}: argument {}: {}", name, index + 1, r.error().text()), r.error());
      }
    } catch (const std::exception& e) {
      err = Error(fmt::format("{}: argument {}: {}", name, index + 1, e.what()));
    }
  }

  std::map<std::string, Adapter, std::less<>> methods_;
};

// One HTTP answer, independent of the server that sends it.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// Sets the JSON content type and no-store caching, the status, and the value
// as one JSON text (with <, > and & escaped) followed by a line feed.
void writeJSON(Reply& reply, int status, const Json& value);

// The largest call body that is read.
inline constexpr size_t kMaxCallBody = 16 << 20;

// Answers one call body: {"name": ..., "args": [...]}.
Reply serveCall(const RPC& rpc, std::string_view body);

}  // namespace zq::app
