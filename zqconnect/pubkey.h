// An SSH public key in its wire form, as servers offer and files hold it.
#pragma once

#include <string>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

struct PublicKey {
  std::string type;  // the algorithm's SSH name, e.g. "ssh-ed25519"
  std::string blob;  // the SSH wire form (which starts with the type again)

  bool empty() const { return blob.empty(); }
  // "SHA256:" and the unpadded standard base64 of the SHA-256 of the wire form.
  std::string Fingerprint() const;
  // The type, a blank and the base64 of the wire form.
  std::string AuthorizedKey() const;

  // Reads the type from the wire form itself; the error says why it can't.
  static Result<PublicKey> FromBlob(std::string blob);
  // Reads "type base64 [comment]" (the comment, if any, is dropped).
  static Result<PublicKey> FromAuthorizedKey(std::string_view line);

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// Standard base64 with padding, and its inverse (which rejects anything else).
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
// The SHA-256 digest of `bytes` (32 raw bytes).
std::string sha256(std::string_view bytes);

}  // namespace zq
