#include "zqconnect/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zq {
namespace {

// The next code point of s at i (advancing i); an invalid byte gives U+FFFD.
UChar32 next(std::string_view s, size_t& i) {
  UChar32 c;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

void append(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // A code point always fits in U8_MAX_LENGTH bytes.
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!u_isUWhiteSpace(next(s, i))) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    UChar32 c = next(s, i);
    if (i != end || !u_isUWhiteSpace(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case, without a table lookup
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    append(out, u_tolower(next(s, i)));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    UChar32 x = next(a, i), y = next(b, j);
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == a.size() && j == b.size();
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

}  // namespace zq
