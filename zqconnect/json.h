// JSON helpers shared by every record that crosses the page or reaches disk.
//
// Records describe their fields once, in order, with a `describe` function
// found by argument-dependent lookup:
//
//   template <class S, class F> requires std::same_as<std::remove_const_t<S>, Group>
//   void describe(S& g, F&& field) { field("name", g.Name); field("count", g.Count); }
//
// `encode` turns such a record into an ordered object in field order, leaving
// out fields marked Omit::WhenEmpty that hold their zero value. `decode`
// follows the call wire's rules: unknown keys are ignored, absent or null keys
// keep the zero value, and a value of the wrong type is an error that names the
// field and what was expected.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqconnect/error.h"
#include "zqconnect/timestamp.h"

namespace zq {

using Json = nlohmann::ordered_json;

enum class Omit { Never, WhenEmpty };

// Compact JSON text with <, >, & (and U+2028, U+2029) escaped, as the page and
// hosts.json expect. indent < 0 means one line; otherwise that many blanks per level.
std::string dumpJSON(const Json& value, int indent = -1);

// Parses exactly one JSON text (nothing but white space may follow).
Result<Json> parseJSON(std::string_view text);

// Parses the first JSON value of `text` and ignores what follows it.
Result<Json> parseFirstJSON(std::string_view text);

// The text of a JSON reader's exception, without the library's bracketed tag.
std::string jsonErrorText(const std::exception& e);

namespace detail {

struct Probe {
  template <class T>
  void operator()(const char*, T&, Omit = Omit::Never) const {}
};

std::string kindOf(const Json& j);
Error typeError(std::string_view want, const Json& got);

}  // namespace detail

template <class T>
concept Record = requires(T& t) { describe(t, detail::Probe{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records and time stamps are never left out
  }
}

template <class T>
Json encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.format();
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encode(item));
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (IsStringMap<T>::value) {
    Json out = Json::object();
    for (const auto& [key, item] : v) out[key] = encode(item);
    return out;
  } else {
    static_assert(Record<const T>, "no JSON form for this type");
    Json out = Json::object();
    describe(v, [&out](const char* key, const auto& member, Omit omit = Omit::Never) {
      if (omit == Omit::WhenEmpty && isEmptyValue(member)) return;
      out[key] = encode(member);
    });
    return out;
  }
}

template <class T>
Result<void> decode(const Json& j, T& out) {
  if (j.is_null()) return {};  // null keeps the zero value
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(detail::typeError("true or false", j));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return fail("the number " + j.dump() + " is out of range");
      }
      out = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      auto s = j.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return fail("the number " + j.dump() + " is out of range");
      }
      out = static_cast<T>(s);
    } else {
      return fail(detail::typeError("a whole number", j));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail(detail::typeError("a number", j));
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(detail::typeError("a text", j));
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return fail(detail::typeError("a time stamp", j));
    auto t = Time::parse(j.get_ref<const std::string&>());
    if (!t) return fail(t.error());
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail(detail::typeError("a list", j));
    T items;
    items.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type item{};
      if (auto r = decode(element, item); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (auto r = decode(j, item); !r) return r;
    out = std::move(item);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return fail(detail::typeError("an object", j));
    T items;
    for (const auto& [key, element] : j.items()) {
      typename T::mapped_type item{};
      if (auto r = decode(element, item); !r) return r;
      items[key] = std::move(item);
    }
    out = std::move(items);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (!j.is_object()) return fail(detail::typeError("an object", j));
    Result<void> result;
    describe(out, [&](const char* key, auto& member, Omit = Omit::Never) {
      if (!result) return;
      auto it = j.find(key);
      if (it == j.end()) return;
      if (auto r = decode(*it, member); !r) {
        result = fail(Error("\"" + std::string(key) + "\": " + r.error().text(), r.error()));
      }
    });
    return result;
  }
  return {};
}

}  // namespace zq
