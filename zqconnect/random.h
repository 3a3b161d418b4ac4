// Identifiers and other values from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zq {

// Fills `out` from getrandom(2). The kernel's source does not fail once it
// is seeded; should it fail anyway the program cannot make identifiers safely
// and stops rather than hand out predictable ones.
void randomBytes(std::span<unsigned char> out);

// `bytes` random bytes as lowercase hexadecimal, two digits per byte in byte order.
std::string randomHex(size_t bytes);

}  // namespace zq
