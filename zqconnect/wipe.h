// Wiping secrets held in memory once they are no longer needed.
#pragma once

#include <string>
#include <utility>

namespace zq {

// Overwrites the string's bytes with zeros in a way the compiler keeps.
void wipe(std::string& s);

// A string that wipes itself when it goes away, for passwords, passphrases
// and key material on their way through.
struct Wiped {
  std::string s;
  Wiped() = default;
  explicit Wiped(std::string v) : s(std::move(v)) {}
  Wiped(Wiped&& other) noexcept : s(std::move(other.s)) {}
  Wiped& operator=(Wiped&&) = delete;
  ~Wiped() { wipe(s); }
};

}  // namespace zq
