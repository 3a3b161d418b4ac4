#include "zqconnect/json.h"

#include <sstream>

namespace zq {

std::string dumpJSON(const Json& value, int indent) {
  // Invalid UTF-8 cannot come from parsed input; replace it rather than throw
  // should it ever come from elsewhere.
  std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // These bytes occur only inside strings in JSON text, so a pass over the
    // whole text is safe.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // Line and paragraph separators end a line in script text.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(jsonErrorText(e));
  }
}

Result<Json> parseFirstJSON(std::string_view text) {
  Json out;
  bool ok = true;
  std::string error;
  try {
    // The stream form stops after the first value, where the strict form
    // would reject what follows.
    std::istringstream in{std::string(text)};
    in >> out;
  } catch (const Json::exception& e) {
    ok = false;
    error = jsonErrorText(e);
  }
  if (!ok) return fail(error);
  return out;
}

namespace detail {

std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "the number " + j.dump();
    default: return "a number";
  }
}

Error typeError(std::string_view want, const Json& got) {
  return Error("expected " + std::string(want) + ", got " + kindOf(got));
}

}  // namespace detail
}  // namespace zq
