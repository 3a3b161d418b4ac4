// The key derivation that OpenSSH uses for passphrase-protected private keys:
// bcrypt_pbkdf, a PBKDF2-like construction over SHA-512 and the expensive key
// schedule of Blowfish ("eksblowfish"), with a non-linear spread of the output.
//
// OpenSSL 3 offers Blowfish only through its legacy provider, which may be
// missing, so the cipher core lives here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt with `rounds`
// rounds. Like OpenSSH, it refuses an empty passphrase, an empty salt and
// zero rounds.
Result<void> bcryptPbkdf(std::string_view passphrase, std::string_view salt, uint32_t rounds,
                         std::span<unsigned char> out);

// Plain Blowfish, exposed so that its tables and rounds can be checked
// against the cipher's published test vectors.
class Blowfish {
 public:
  // The state filled from the hexadecimal digits of pi, before any key.
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // The standard key schedule (4 to 56 bytes of key).
  void setKey(std::span<const unsigned char> key);
  // The bcrypt schedule: the key mixed with the salt, then the key alone.
  void expand(std::span<const unsigned char> salt, std::span<const unsigned char> key);
  void expand0(std::span<const unsigned char> key);
  void encrypt(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t f(uint32_t x) const;

  uint32_t p_[18];
  uint32_t s_[4][256];
};

}  // namespace zq
