#include "zqconnect/pubkey.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace zq {

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data");
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) {
      return fail("illegal base64 data");
    }
  }
  // Padding only at the end, two signs at most.
  auto firstPad = text.find('=');
  if (firstPad != std::string_view::npos &&
      (firstPad + 2 < text.size() || text.find_first_not_of('=', firstPad) != std::string_view::npos)) {
    return fail("illegal base64 data");
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes; take them off again.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string PublicKey::Fingerprint() const {
  std::string b64 = base64Encode(sha256(blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string PublicKey::AuthorizedKey() const { return type + " " + base64Encode(blob); }

Result<PublicKey> PublicKey::FromBlob(std::string blob) {
  if (blob.size() < 4) return fail("ssh: short read");
  uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
  if (len == 0 || len > blob.size() - 4 || len > 64) return fail("ssh: short read");
  PublicKey key;
  key.type = blob.substr(4, len);
  key.blob = std::move(blob);
  return key;
}

Result<PublicKey> PublicKey::FromAuthorizedKey(std::string_view line) {
  auto blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) return fail("ssh: no key found");
  std::string_view type = line.substr(0, blank);
  std::string_view rest = line.substr(blank);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = base64Decode(b64);
  if (!blob) return fail("ssh: no key found");
  auto key = FromBlob(std::move(*blob));
  if (!key) return key;
  if (key->type != type) return fail("ssh: key type does not match its data");
  return key;
}

}  // namespace zq
