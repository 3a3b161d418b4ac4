// Private key files as a user may pick them: any bytes must be refused with
// an error, never crash, and a key that opens must show its own public key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/keys.h"
#include "zqconnect/sshkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zq::parseOpenSSHContainer(text);
  auto file = zq::readPrivateKey(text, "");
  if (!file && zq::is(file.error(), zq::ErrNeedsPassphrase)) file = zq::readPrivateKey(text, "fuzzpass");
  if (!file) return 0;
  if (file->publicKey.empty()) std::abort();
  if (file->signer && !(file->signer->publicKey() == file->publicKey)) std::abort();
  if (!file->signer && !file->encrypted) std::abort();
  return 0;
}
