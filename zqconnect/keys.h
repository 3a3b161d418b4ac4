// The key manager: makes and imports SSH keys, keeps their public halves in
// the site store and their private halves (and, when asked, passphrases) in
// the secret store, and opens them as signers for public-key sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zqconnect/error.h"
#include "zqconnect/model.h"
#include "zqconnect/pubkey.h"
#include "zqconnect/secrets.h"
#include "zqconnect/store.h"

// libssh's key type; only keys.cpp and the SSH code include libssh itself.
struct ssh_key_struct;

namespace zq {

// An opened private key, ready to sign in with (libssh's
// ssh_userauth_publickey takes handle()). It owns the libssh key.
class Signer {
 public:
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  const PublicKey& publicKey() const { return public_; }
  // The libssh key; it stays owned by the signer.
  ssh_key_struct* handle() const { return key_.get(); }

  // Takes ownership of a private libssh key and reads its public half.
  static Result<Signer> fromKey(ssh_key_struct* key);

 private:
  struct KeyFree {
    void operator()(ssh_key_struct* key) const;
  };
  Signer(std::unique_ptr<ssh_key_struct, KeyFree> key, PublicKey pub);

  std::unique_ptr<ssh_key_struct, KeyFree> key_;
  PublicKey public_;
};

// What a private key file gives, as far as it can be opened.
struct PrivateKeyFile {
  PublicKey publicKey;
  // The file needs a passphrase to open.
  bool encrypted = false;
  // Absent only for an encrypted OpenSSH key read without its passphrase:
  // that container shows its public key without opening.
  std::optional<zq::Signer> signer;
};

// Reads the first PEM block of `text` as a private key ("OPENSSH PRIVATE
// KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY" or an
// unencrypted "PRIVATE KEY"). An encrypted key without a passphrase gives
// ErrNeedsPassphrase, except in the OpenSSH container (see PrivateKeyFile);
// with a passphrase that does not open it, ErrBadPassphrase. Anything else
// that can't be read gives a message for the user.
Result<PrivateKeyFile> readPrivateKey(std::string_view text, const std::string& passphrase);

class KeyManager {
 public:
  KeyManager(std::shared_ptr<Store> store, std::shared_ptr<Secrets> secrets);

  // Makes a new key pair: type "rsa" (bits 3072 or 4096; 0 means 4096),
  // "ecdsa" (P-256) or "ed25519" (also for ""), and saves it. A non-empty
  // passphrase encrypts the private key.
  Result<zq::Key> Generate(std::string_view name, std::string_view type, int64_t bits, std::string_view comment,
                           const std::string& passphrase, bool remember);
  // Saves an existing private key file, encrypted keys staying encrypted.
  Result<zq::Key> Import(std::string_view name, std::string_view contents, const std::string& passphrase,
                         bool remember);
  // The common last step of both: the record to the store, the private text
  // (and, when asked, the passphrase) to the secret store. A refused private
  // text takes the record out again.
  Result<zq::Key> save(std::string_view name, std::string_view comment, const PublicKey& publicKey,
                       const std::string& privateText, bool encrypted, const std::string& passphrase, bool remember);

  // Opens a saved key for signing. An empty passphrase falls back to the
  // remembered one; `remember` saves a passphrase that opened the key.
  Result<zq::Signer> Signer(std::string_view id, const std::string& passphrase, bool remember);
  Result<void> ForgetPassphrase(std::string_view id);
  // The stored private key text, as generated or imported.
  Result<std::string> ExportPrivate(std::string_view id);
  // Removes the record and then its secrets; a key that a host signs in
  // with is refused by the store and keeps everything.
  Result<void> Delete(std::string_view id);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Secrets> secrets_;
};

}  // namespace zq
