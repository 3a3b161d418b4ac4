// SSH wire encoding, PEM blocks and the OpenSSH private key container
// ("openssh-key-v1"), as OpenSSH reads and writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zqconnect/error.h"

namespace zq {

// Reads SSH wire data without ever looking past its end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  Result<uint32_t> u32();
  // A length-prefixed string of at most `max` bytes.
  Result<std::string_view> string(size_t max = kMaxString);
  // `n` raw bytes.
  Result<std::string_view> raw(size_t n);

  size_t remaining() const { return data_.size() - pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

  static constexpr size_t kMaxString = 1 << 20;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Builds SSH wire data.
class WireWriter {
 public:
  ~WireWriter();
  WireWriter& u32(uint32_t v);
  WireWriter& string(std::string_view s);
  // A non-negative integer given as big-endian magnitude bytes, written as
  // an SSH mpint: leading zeros dropped, one zero byte added when the top
  // bit is set, nothing at all for zero.
  WireWriter& mpint(std::string_view magnitude);
  WireWriter& raw(std::string_view s);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// One PEM block: "-----BEGIN TYPE-----", optional "Name: value" headers and a
// blank line, base64, "-----END TYPE-----".
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;      // the decoded body
  std::string_view text;  // the block itself, from its BEGIN line to its END line
};

// The first PEM block of `text`, or an error when there is none or it is
// damaged (no END line, bad base64).
Result<PemBlock> firstPemBlock(std::string_view text);

// An OpenSSH private key container, read as far as it goes without the
// passphrase.
struct OpenSSHContainer {
  std::string cipher;      // "none", "aes256-ctr", ...
  std::string kdf;         // "none" or "bcrypt"
  std::string kdfOptions;  // bcrypt: salt and rounds
  std::string publicBlob;  // the public key in wire form
  std::string sealed;      // the private section, encrypted unless cipher is "none"

  bool encrypted() const { return cipher != "none"; }
};

// Reads the decoded body of an "OPENSSH PRIVATE KEY" block. Only containers
// with one key are accepted, as OpenSSH itself writes and reads them.
Result<OpenSSHContainer> parseOpenSSHContainer(std::string_view bytes);

// Writes a private key in the OpenSSH container as PEM text (70-column
// base64 lines, like ssh-keygen). `privateFields` is the key's private wire
// form (its type name and fields). With a passphrase the private section is
// sealed with aes256-ctr under a key from bcrypt_pbkdf (fresh 16-byte salt,
// 16 rounds); without one, cipher and kdf are "none".
Result<std::string> encodeOpenSSHPrivateKey(std::string_view publicBlob, std::string_view privateFields,
                                            std::string_view comment, std::string_view passphrase);

// The key size shown for a public key in wire form: the modulus length of an
// RSA key, the curve size of an ECDSA key, 0 for every other kind.
int64_t keyBits(std::string_view publicBlob);

}  // namespace zq
