/*
 * Generates new RSA, ECDSA P-256 and Ed25519 keys with OpenSSL and turns them into OpenSSH wire
 * blobs. It also reads private key files (OpenSSH containers and PEM forms) through libssh into a
 * Signer that owns the libssh key. KeyManager keeps each key's record in a Store and its private
 * text in Secrets, under names made from the record's ID, and can also keep the passphrase there.
 * save writes the record before the secret and takes the record back when the secret write fails.
 * Signer reads the text back using a given or remembered passphrase. Secret intermediate text is
 * held in Wiped values.
 */
#include "zqconnect/keys.h"

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include "zqconnect/sshkey.h"
#include "zqconnect/text.h"
#include "zqconnect/wipe.h"

namespace zq {
namespace {

// Returned for every unreadable case, including an oversized file and a failed import of an
// unencrypted key, so the user sees one message.
const char* const kNotAKey = "This file is not a private key ZQ can read (OpenSSH, PEM or PKCS#8).";
const char* const kPuTTY =
    "This is a PuTTY key (.ppk): export it in OpenSSH format first (PuTTYgen: Conversions \u203a Export OpenSSH key).";
// Far above any real key file; keeps a wrong choice of file out of the keyring.
constexpr size_t kMaxKeyFile = 1 << 20;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// BN_clear_free wipes the number's memory before freeing it, which matters for private parameters
// such as d, p and q.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct SshCharFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure never reports
// reasons left over from this one. With nothing queued, only `what` is returned.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The bytes are the number's big-endian magnitude with no leading zero bytes. A zero value gives
// an empty string.
Result<std::string> bnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return fail(opensslError("can't read the new key"));
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The two wire forms of a new key: public, and private for the container.
struct WireKey {
  std::string publicBlob;
  Wiped privateFields;
};

// Any parameter that cannot be read stops the whole conversion with its error. The public blob has
// e before n, as the ssh-rsa public format requires, while the private fields start with n.
Result<WireKey> rsaWire(const EVP_PKEY* pkey) {
  Wiped n, e, d, iqmp, p, q;
  const std::pair<const char*, Wiped*> params[] = {
      {OSSL_PKEY_PARAM_RSA_N, &n},       {OSSL_PKEY_PARAM_RSA_E, &e},
      {OSSL_PKEY_PARAM_RSA_D, &d},       {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &iqmp},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, &p}, {OSSL_PKEY_PARAM_RSA_FACTOR2, &q},
  };
  for (const auto& [name, out] : params) {
    auto v = bnParam(pkey, name);
    if (!v) return fail(v.error());
    out->s = std::move(*v);
  }
  WireKey k;
  k.publicBlob = WireWriter().string("ssh-rsa").mpint(e.s).mpint(n.s).take();
  // OpenSSH's order; its iqmp is q^-1 mod p, which is OpenSSL's first coefficient.
  k.privateFields.s =
      WireWriter().string("ssh-rsa").mpint(n.s).mpint(e.s).mpint(d.s).mpint(iqmp.s).mpint(p.s).mpint(q.s).take();
  return k;
}

Result<WireKey> ecdsaWire(const EVP_PKEY* pkey) {
  // 65 bytes is an uncompressed P-256 point: the 0x04 marker and two 32-byte coordinates. A
  // compressed point or any other length is refused.
  std::array<unsigned char, 65> point{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
      len != point.size() || point[0] != 0x04) {
    return fail(opensslError("can't read the new key"));
  }
  auto d = bnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return fail(d.error());
  Wiped scalar{std::move(*d)};
  const std::string_view q(reinterpret_cast<const char*>(point.data()), point.size());
  WireKey k;
  k.publicBlob = WireWriter().string("ecdsa-sha2-nistp256").string("nistp256").string(q).take();
  k.privateFields.s = WireWriter().string("ecdsa-sha2-nistp256").string("nistp256").string(q).mpint(scalar.s).take();
  return k;
}

// Both raw keys must be exactly 32 bytes. The stack copy of the seed is cleansed on both the
// failure and success paths.
Result<WireKey> ed25519Wire(const EVP_PKEY* pkey) {
  std::array<unsigned char, 32> pub{};
  std::array<unsigned char, 32> seed{};
  size_t pubLen = pub.size(), seedLen = seed.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pubLen) != 1 ||
      EVP_PKEY_get_raw_private_key(pkey, seed.data(), &seedLen) != 1 || pubLen != pub.size() ||
      seedLen != seed.size()) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return fail(opensslError("can't read the new key"));
  }
  const std::string_view pk(reinterpret_cast<const char*>(pub.data()), pub.size());
  // OpenSSH keeps the 32-byte seed followed by the public key as the secret.
  Wiped secret;
  secret.s.reserve(seed.size() + pk.size());
  secret.s.append(reinterpret_cast<const char*>(seed.data()), seed.size()).append(pk);
  OPENSSL_cleanse(seed.data(), seed.size());
  WireKey k;
  k.publicBlob = WireWriter().string("ssh-ed25519").string(pk).take();
  k.privateFields.s = WireWriter().string("ssh-ed25519").string(pk).string(secret.s).take();
  return k;
}

// Generates with OpenSSL's default generator, which draws from the
// operating system's random source.
Result<WireKey> generateWire(std::string_view type, int64_t bits) {
  Pkey pkey;
  // Any type other than "rsa" and "ecdsa", including an empty one, produces Ed25519. bits is used
  // only for RSA.
  if (type == "rsa") {
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  } else if (type == "ecdsa") {
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  } else {
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  if (!pkey) return fail(opensslError("key generation failed"));
  if (type == "rsa") return rsaWire(pkey.get());
  if (type == "ecdsa") return ecdsaWire(pkey.get());
  return ed25519Wire(pkey.get());
}

// These are the PEM labels for PKCS#1 RSA, SEC1 EC, DSA and unencrypted PKCS#8. "ENCRYPTED PRIVATE
// KEY" is not listed, so such a file gets kNotAKey.
bool isPemKeyType(std::string_view type) {
  return type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "DSA PRIVATE KEY" || type == "PRIVATE KEY";
}

// The public key of an encrypted OpenSSH container, checked to be a key
// that libssh knows.
Result<PublicKey> containerPublicKey(const std::string& blob) {
  auto pub = PublicKey::FromBlob(blob);
  if (!pub) return fail(pub.error());
  enum ssh_keytypes_e type = ssh_key_type_from_name(pub->type.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return fail("unknown key type " + pub->type);
  ssh_key raw = nullptr;
  const std::string b64 = base64Encode(blob);
  int rc = ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw);
  ssh_key_free(raw);
  if (rc != SSH_OK) return fail("damaged public key");
  return pub;
}

}  // namespace

void Signer::KeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

Signer::Signer(std::unique_ptr<ssh_key_struct, KeyFree> key, PublicKey pub)
    : key_(std::move(key)), public_(std::move(pub)) {}
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

// Ownership is taken before any check, so the key is freed on every failure. The public half is
// obtained by exporting it as base64 and decoding that back into a blob.
Result<Signer> Signer::fromKey(ssh_key_struct* key) {
  std::unique_ptr<ssh_key_struct, KeyFree> owned(key);
  if (key == nullptr || ssh_key_is_private(key) != 1) return fail("not a private key");
  char* raw = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || raw == nullptr) return fail("can't read the public key");
  std::unique_ptr<char, SshCharFree> b64(raw);
  auto blob = base64Decode(b64.get());
  if (!blob) return fail("can't read the public key");
  auto pub = PublicKey::FromBlob(std::move(*blob));
  if (!pub) return fail(pub.error());
  return Signer(std::move(owned), std::move(*pub));
}

Result<PrivateKeyFile> readPrivateKey(std::string_view text, const std::string& passphrase) {
  auto block = firstPemBlock(text);
  if (!block) return fail(kNotAKey);
  Wiped body{std::move(block->bytes)};
  bool encrypted = false;
  std::optional<PublicKey> containerPublic;
  if (block->type == "OPENSSH PRIVATE KEY") {
    // An OpenSSH block with PEM headers is refused.
    if (!block->headers.empty()) return fail(kNotAKey);
    auto container = parseOpenSSHContainer(body.s);
    if (!container) return fail(kNotAKey);
    Wiped sealed{std::move(container->sealed)};
    // A container's public key is stored unencrypted, so it can be returned below even when no
    // passphrase is given.
    encrypted = container->encrypted();
    if (encrypted) {
      auto pub = containerPublicKey(container->publicBlob);
      if (!pub) return fail(kNotAKey);
      containerPublic = std::move(*pub);
    }
  } else if (isPemKeyType(block->type)) {
    // Legacy PEM marks encryption with a Proc-Type header containing ENCRYPTED.
    for (const auto& [name, value] : block->headers) {
      if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) encrypted = true;
    }
  } else {
    return fail(kNotAKey);
  }

  // Without a passphrase, an encrypted container yields its public key with no signer. An
  // encrypted PEM has no readable public part, so the caller is asked for a passphrase.
  if (encrypted && passphrase.empty()) {
    if (!containerPublic) return fail(ErrNeedsPassphrase);
    return PrivateKeyFile{std::move(*containerPublic), true, std::nullopt};
  }
  // libssh gets only the block and always a passphrase, even an empty one:
  // without one it would let OpenSSL ask for it on the terminal.
  Wiped pem{std::string(block->text) + "\n"};
  ssh_key raw = nullptr;
  // An unencrypted file always gets "", even when the caller passed a passphrase.
  int rc = ssh_pki_import_privkey_base64(pem.s.c_str(), encrypted ? passphrase.c_str() : "", nullptr, nullptr, &raw);
  // A refused key leaves OpenSSL's reasons queued on this thread; they must
  // not be mistaken later for the reasons of another failure.
  ERR_clear_error();
  if (rc != SSH_OK || raw == nullptr) {
    ssh_key_free(raw);
    // A failed import of an encrypted key is blamed on the passphrase, since the file already
    // parsed this far.
    if (encrypted) return fail(ErrBadPassphrase);
    return fail(kNotAKey);
  }
  auto signer = Signer::fromKey(raw);
  if (!signer) return fail(signer.error());
  PublicKey pub = signer->publicKey();
  return PrivateKeyFile{std::move(pub), encrypted, std::move(*signer)};
}

KeyManager::KeyManager(std::shared_ptr<Store> store, std::shared_ptr<Secrets> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {}

Result<Key> KeyManager::Generate(std::string_view name, std::string_view type, int64_t bits, std::string_view comment,
                                 const std::string& passphrase, bool remember) {
  // bits 0 means RSA's default of 4096, and other sizes are refused. For the other types bits is
  // not checked, and an empty type is accepted and becomes Ed25519.
  if (type == "rsa") {
    if (bits != 0 && bits != 3072 && bits != 4096) return fail("An RSA key has 3072 or 4096 bits.");
    if (bits == 0) bits = 4096;
  } else if (type != "ecdsa" && type != "ed25519" && !type.empty()) {
    return fail("Unknown key type.");
  }
  auto wire = generateWire(type, bits);
  if (!wire) return fail(wire.error());
  const std::string trimmed(trimSpace(comment));
  // The trimmed comment goes both into the container and, through save, onto the public key line.
  // The key is recorded as encrypted exactly when a passphrase was given.
  auto pem = encodeOpenSSHPrivateKey(wire->publicBlob, wire->privateFields.s, trimmed, passphrase);
  if (!pem) return fail(pem.error());
  Wiped text{std::move(*pem)};
  auto pub = PublicKey::FromBlob(wire->publicBlob);
  if (!pub) return fail(pub.error());
  return save(name, trimmed, *pub, text.s, !passphrase.empty(), passphrase, remember);
}

Result<Key> KeyManager::Import(std::string_view name, std::string_view contents, const std::string& passphrase,
                               bool remember) {
  // The size is checked before anything is copied. Trimming then appending a newline turns "  TEXT
  // \n\n" into "TEXT\n", and that text is what gets stored.
  if (contents.size() > kMaxKeyFile) return fail(kNotAKey);
  Wiped text{std::string(trimSpace(contents)) + "\n"};
  // A PuTTY file is recognized by its marker text and gets its own message instead of kNotAKey.
  if (text.s.find("PuTTY-User-Key-File") != std::string::npos) return fail(kPuTTY);
  auto file = readPrivateKey(text.s, passphrase);
  if (!file) return fail(file.error());
  // A passphrase that the key does not need is never remembered.
  return save(name, "", file->publicKey, text.s, file->encrypted, passphrase, remember && file->encrypted);
}

// Key fields come from the public key; a non-empty comment is appended to the authorized-key line
// after a space. The secret is named from the ID that addKey returns, so the record must be added
// first.
Result<Key> KeyManager::save(std::string_view name, std::string_view comment, const PublicKey& publicKey,
                             const std::string& privateText, bool encrypted, const std::string& passphrase,
                             bool remember) {
  Key key;
  key.Name = std::string(name);
  key.Type = publicKey.type;
  key.Bits = keyBits(publicKey.blob);
  key.Fingerprint = publicKey.Fingerprint();
  key.PublicKey = publicKey.AuthorizedKey();
  if (!comment.empty()) key.PublicKey += " " + std::string(comment);
  key.Encrypted = encrypted;
  key.Comment = std::string(comment);
  auto saved = store_->addKey(std::move(key));
  if (!saved) return fail(saved.error());
  if (auto r = secrets_->Set(secretKeyPrivate(saved->ID), privateText); !r) {
    // Never leave a record whose private half is nowhere.
    (void)store_->removeKey(saved->ID);
    return fail(wrap("The keychain refused the key", r.error()));
  }
  if (remember && !passphrase.empty()) {
    // The key is saved either way; only the convenience is lost.
    (void)secrets_->Set(secretKeyPassphrase(saved->ID), passphrase);
  }
  return saved;
}

Result<Signer> KeyManager::Signer(std::string_view id, const std::string& passphrase, bool remember) {
  auto key = store_->Key(id);
  if (!key) return fail(key.error());
  auto stored = secrets_->Get(secretKeyPrivate(id));
  if (!stored) {
    return fail("The private key of \u201c" + key->Name + "\u201d is missing from the keychain: import it again.");
  }
  Wiped text{std::move(*stored)};
  // A key recorded as unencrypted is read with an empty passphrase.
  if (!key->Encrypted) {
    auto file = readPrivateKey(text.s, "");
    if (!file) return fail(file.error());
    // This covers a record marked unencrypted whose stored container turns out to be encrypted: it
    // parses but yields no signer.
    if (!file->signer) return fail(ErrNeedsPassphrase);
    return std::move(*file->signer);
  }
  Wiped pass{passphrase};
  if (pass.s.empty()) {
    // A failed lookup, such as nothing remembered, leaves pass empty and falls through to the
    // check below.
    if (auto saved = secrets_->Get(secretKeyPassphrase(id))) pass.s = std::move(*saved);
  }
  if (pass.s.empty()) return fail(ErrNeedsPassphrase);
  // Any failure here is the passphrase's, a remembered one included, so
  // that the user is asked for it again.
  auto file = readPrivateKey(text.s, pass.s);
  if (!file || !file->signer) return fail(ErrBadPassphrase);
  // This stores the passphrase that just worked, whether given or remembered, and only after it
  // has opened the key.
  if (remember) (void)secrets_->Set(secretKeyPassphrase(id), pass.s);
  return std::move(*file->signer);
}

Result<void> KeyManager::ForgetPassphrase(std::string_view id) { return secrets_->Delete(secretKeyPassphrase(id)); }

Result<std::string> KeyManager::ExportPrivate(std::string_view id) {
  // The record must exist, so an ID with no record fails even if a secret remains under its name.
  auto key = store_->Key(id);
  if (!key) return fail(key.error());
  return secrets_->Get(secretKeyPrivate(id));
}

Result<void> KeyManager::Delete(std::string_view id) {
  // The record goes first. Failures in removing the two secrets are ignored, so Delete succeeds
  // once the record is gone.
  if (auto r = store_->removeKey(id); !r) return r;
  (void)secrets_->Delete(secretKeyPrivate(id));
  (void)secrets_->Delete(secretKeyPassphrase(id));
  return {};
}

}  // namespace zq
