// Unicode-aware text helpers on UTF-8 strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zq {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Every code point mapped to its lower case.
std::string toLower(std::string_view s);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// The number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);

}  // namespace zq
