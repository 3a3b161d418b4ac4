#include "zqconnect/keys.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/memsecrets.h"
#include "tests/testutil.h"
#include "zqconnect/pubkey.h"
#include "zqconnect/sshkey.h"

namespace zq {
namespace {

using testing::MemorySecrets;
using testing::TempDir;

const std::string kNotAKey = "This file is not a private key ZQ can read (OpenSSH, PEM or PKCS#8).";

std::string errorOf(const auto& result) { return result ? std::string("(success)") : result.error().text(); }

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir.path() + "/app");
    ASSERT_TRUE(s) << s.error().text();
    store = *s;
    keys = std::make_unique<KeyManager>(store, secrets);
  }

  Key generate(std::string name, std::string type = "ed25519", int64_t bits = 0, std::string pass = "",
               bool remember = false, std::string comment = "") {
    auto k = keys->Generate(name, type, bits, comment, pass, remember);
    EXPECT_TRUE(k) << errorOf(k);
    return k ? *k : Key{};
  }
  bool hasSecret(const std::string& name) { return secrets->Get(name).has_value(); }

  TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::unique_ptr<KeyManager> keys;
};

TEST_F(KeysTest, GenerateRefusesUnknownTypesAndRsaSizes) {
  struct Case {
    const char* type;
    int64_t bits;
    const char* error;
  };
  const Case cases[] = {
      {"rsa", 2048, "An RSA key has 3072 or 4096 bits."},
      {"rsa", 1024, "An RSA key has 3072 or 4096 bits."},
      {"rsa", -1, "An RSA key has 3072 or 4096 bits."},
      {"dsa", 0, "Unknown key type."},
      {"RSA", 3072, "Unknown key type."},
      {"Ed25519", 0, "Unknown key type."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(keys->Generate("k", c.type, c.bits, "", "", false)), c.error) << c.type << " " << c.bits;
  }
  EXPECT_TRUE(store->Keys().empty());
  EXPECT_EQ(secrets->size(), 0u);
}

// Each kind of key, read back by libssh from the container we wrote.
TEST_F(KeysTest, GenerateMakesEveryKindAndLibsshOpensIt) {
  struct Case {
    const char* type;
    int64_t bits;
    const char* sshType;
    int64_t keyBits;
  };
  const Case cases[] = {
      {"ed25519", 0, "ssh-ed25519", 0}, {"", 4096, "ssh-ed25519", 0}, {"ecdsa", 521, "ecdsa-sha2-nistp256", 256},
      {"rsa", 3072, "ssh-rsa", 3072},   {"rsa", 0, "ssh-rsa", 4096},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bits));
    Key k = generate("key " + std::to_string(++n), c.type, c.bits);
    EXPECT_EQ(k.Type, c.sshType);
    EXPECT_EQ(k.Bits, c.keyBits);
    EXPECT_FALSE(k.Encrypted);
    EXPECT_EQ(k.ID.size(), 16u);
    auto pub = PublicKey::FromAuthorizedKey(k.PublicKey);
    ASSERT_TRUE(pub);
    EXPECT_EQ(k.PublicKey, pub->AuthorizedKey());
    EXPECT_EQ(k.Fingerprint, pub->Fingerprint());
    EXPECT_TRUE(hasSecret(secretKeyPrivate(k.ID)));
    EXPECT_FALSE(hasSecret(secretKeyPassphrase(k.ID)));

    auto signer = keys->Signer(k.ID, "", false);
    ASSERT_TRUE(signer) << errorOf(signer);
    EXPECT_EQ(signer->publicKey(), *pub);
    ASSERT_NE(signer->handle(), nullptr);
    EXPECT_EQ(ssh_key_is_private(signer->handle()), 1);
  }
  EXPECT_EQ(store->Keys().size(), std::size(cases));
}

TEST_F(KeysTest, GeneratedCommentIsTrimmedAndEndsThePublicKeyLine) {
  Key k = generate("laptop", "ed25519", 0, "", false, "  me@laptop \t");
  EXPECT_EQ(k.Comment, "me@laptop");
  EXPECT_TRUE(k.PublicKey.ends_with(" me@laptop")) << k.PublicKey;
  auto pub = PublicKey::FromAuthorizedKey(k.PublicKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(k.PublicKey, pub->AuthorizedKey() + " me@laptop");

  Key bare = generate("bare");
  EXPECT_EQ(bare.Comment, "");
  EXPECT_EQ(std::count(bare.PublicKey.begin(), bare.PublicKey.end(), ' '), 1);
}

// The container as OpenSSH writes it: 70-column base64, one key, check
// words that agree, the comment, and padding 1, 2, 3... to the block size.
TEST_F(KeysTest, PlainContainerHasOpenSSHLayout) {
  Key k = generate("plain", "ecdsa", 0, "", false, "note");
  auto pem = keys->ExportPrivate(k.ID);
  ASSERT_TRUE(pem);
  ASSERT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(pem->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  std::vector<std::string> lines;
  std::string body = pem->substr(36, pem->size() - 36 - 34);
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u);
  EXPECT_LE(lines.back().size(), 70u);

  auto block = firstPemBlock(*pem);
  ASSERT_TRUE(block);
  auto c = parseOpenSSHContainer(block->bytes);
  ASSERT_TRUE(c) << errorOf(c);
  EXPECT_EQ(c->cipher, "none");
  EXPECT_EQ(c->kdf, "none");
  EXPECT_EQ(c->kdfOptions, "");
  EXPECT_EQ(base64Encode(c->publicBlob), k.PublicKey.substr(20, k.PublicKey.find(' ', 20) - 20));
  EXPECT_EQ(c->sealed.size() % 8, 0u);

  WireReader r(c->sealed);
  auto check1 = r.u32(), check2 = r.u32();
  ASSERT_TRUE(check1 && check2);
  EXPECT_EQ(*check1, *check2);
  auto type = r.string();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "ecdsa-sha2-nistp256");
  for (int field = 0; field < 3; ++field) ASSERT_TRUE(r.string());  // curve, point, scalar
  auto comment = r.string();
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, "note");
  std::string_view pad = r.rest();
  EXPECT_LT(pad.size(), 8u);
  for (size_t i = 0; i < pad.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(pad[i]), i + 1);
}

TEST_F(KeysTest, EncryptedContainerUsesAes256CtrAndBcrypt) {
  Key k = generate("sealed", "ed25519", 0, "correct horse");
  EXPECT_TRUE(k.Encrypted);
  auto pem = keys->ExportPrivate(k.ID);
  ASSERT_TRUE(pem);
  auto block = firstPemBlock(*pem);
  ASSERT_TRUE(block);
  auto c = parseOpenSSHContainer(block->bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cipher, "aes256-ctr");
  EXPECT_EQ(c->kdf, "bcrypt");
  WireReader opts(c->kdfOptions);
  auto salt = opts.string();
  auto rounds = opts.u32();
  ASSERT_TRUE(salt && rounds);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(*rounds, 16u);
  EXPECT_EQ(opts.remaining(), 0u);
  EXPECT_EQ(c->sealed.size() % 16, 0u);
  // Each key gets its own salt.
  Key other = generate("sealed too", "ed25519", 0, "correct horse");
  auto pem2 = keys->ExportPrivate(other.ID);
  ASSERT_TRUE(pem2);
  auto c2 = parseOpenSSHContainer(firstPemBlock(*pem2)->bytes);
  ASSERT_TRUE(c2);
  EXPECT_NE(c2->kdfOptions, c->kdfOptions);
}

TEST_F(KeysTest, SignerOfEncryptedKeyFollowsThePassphraseRules) {
  Key k = generate("sealed", "ecdsa", 0, "open sesame", /*remember=*/false);
  ASSERT_TRUE(k.Encrypted);
  // Not remembered when not asked.
  EXPECT_FALSE(hasSecret(secretKeyPassphrase(k.ID)));

  auto none = keys->Signer(k.ID, "", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNeedsPassphrase));
  EXPECT_EQ(none.error().text(), "this key needs its passphrase");

  auto wrong = keys->Signer(k.ID, "open sesame!", true);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(is(wrong.error(), ErrBadPassphrase));
  EXPECT_FALSE(hasSecret(secretKeyPassphrase(k.ID)));

  auto right = keys->Signer(k.ID, "open sesame", false);
  ASSERT_TRUE(right) << errorOf(right);
  EXPECT_EQ(right->publicKey().Fingerprint(), k.Fingerprint);
  EXPECT_FALSE(hasSecret(secretKeyPassphrase(k.ID)));

  // remember writes the passphrase; later calls need none.
  ASSERT_TRUE(keys->Signer(k.ID, "open sesame", true));
  EXPECT_EQ(secrets->Get(secretKeyPassphrase(k.ID)).value_or(""), "open sesame");
  auto remembered = keys->Signer(k.ID, "", false);
  ASSERT_TRUE(remembered) << errorOf(remembered);
  EXPECT_EQ(remembered->publicKey().Fingerprint(), k.Fingerprint);

  ASSERT_TRUE(keys->ForgetPassphrase(k.ID));
  EXPECT_FALSE(hasSecret(secretKeyPassphrase(k.ID)));
  auto forgotten = keys->Signer(k.ID, "", false);
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(is(forgotten.error(), ErrNeedsPassphrase));
  // Forgetting twice still succeeds.
  EXPECT_TRUE(keys->ForgetPassphrase(k.ID));

  // A stale remembered passphrase makes the user type a new one.
  ASSERT_TRUE(secrets->Set(secretKeyPassphrase(k.ID), "old passphrase"));
  auto stale = keys->Signer(k.ID, "", false);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is(stale.error(), ErrBadPassphrase));
  // A typed passphrase wins over the remembered one, and replaces it.
  ASSERT_TRUE(keys->Signer(k.ID, "open sesame", true));
  EXPECT_EQ(secrets->Get(secretKeyPassphrase(k.ID)).value_or(""), "open sesame");
}

TEST_F(KeysTest, GenerateRemembersThePassphraseWhenAsked) {
  Key k = generate("kept", "ed25519", 0, "pass phrase", /*remember=*/true);
  EXPECT_EQ(secrets->Get(secretKeyPassphrase(k.ID)).value_or(""), "pass phrase");
  EXPECT_TRUE(keys->Signer(k.ID, "", false));
  // A key without a passphrase remembers nothing even when asked.
  Key plain = generate("plain", "ed25519", 0, "", /*remember=*/true);
  EXPECT_FALSE(hasSecret(secretKeyPassphrase(plain.ID)));
}

TEST_F(KeysTest, SignerErrors) {
  Key k = generate("work laptop");
  ASSERT_TRUE(secrets->Delete(secretKeyPrivate(k.ID)));
  EXPECT_EQ(errorOf(keys->Signer(k.ID, "", false)),
            "The private key of \u201cwork laptop\u201d is missing from the keychain: import it again.");
  // The record stays.
  EXPECT_TRUE(store->Key(k.ID));

  auto unknown = keys->Signer("0123456789abcdef", "", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), ErrNotFound));

  // A damaged private text is reported as it is read.
  Key other = generate("other");
  ASSERT_TRUE(secrets->Set(secretKeyPrivate(other.ID), "garbage\n"));
  EXPECT_EQ(errorOf(keys->Signer(other.ID, "", false)), kNotAKey);
}

TEST_F(KeysTest, RefusedPrivateSecretTakesTheRecordOut) {
  secrets->failWith("the collection is locked");
  EXPECT_EQ(errorOf(keys->Generate("k", "ed25519", 0, "", "", false)),
            "The keychain refused the key: the collection is locked");
  EXPECT_TRUE(store->Keys().empty());
  secrets->failWith(std::nullopt);
  EXPECT_EQ(secrets->size(), 0u);
  // The name is free again.
  generate("k");
}

TEST_F(KeysTest, ExportAndDelete) {
  Key k = generate("gone", "ed25519", 0, "pass", /*remember=*/true);
  auto pem = keys->ExportPrivate(k.ID);
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, secrets->Get(secretKeyPrivate(k.ID)).value_or(""));

  auto missing = keys->ExportPrivate("0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound));

  // A key that a host signs in with stays, secrets and all.
  Host h;
  h.Name = "web";
  h.Address = "203.0.113.10";
  h.Auth = "key";
  h.KeyID = k.ID;
  auto host = store->SaveHost(h);
  ASSERT_TRUE(host) << errorOf(host);
  EXPECT_EQ(errorOf(keys->Delete(k.ID)),
            "\u201cweb\u201d signs in with this key: choose another sign-in for it first.");
  EXPECT_TRUE(hasSecret(secretKeyPrivate(k.ID)));
  EXPECT_TRUE(hasSecret(secretKeyPassphrase(k.ID)));
  EXPECT_TRUE(store->Key(k.ID));

  ASSERT_TRUE(store->DeleteHost(host->ID));
  ASSERT_TRUE(keys->Delete(k.ID));
  EXPECT_FALSE(store->Key(k.ID));
  EXPECT_EQ(secrets->size(), 0u);
  auto again = keys->Delete(k.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrNotFound));
}

TEST_F(KeysTest, ImportRefusesWhatIsNotAPrivateKey) {
  Key k = generate("source", "ed25519", 0, "", false, "me");
  const std::string cases[] = {
      "",
      "hello\n",
      k.PublicKey + "\n",
      "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29t me\n",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n-----END OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64!\n-----END OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n",
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
      "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
  };
  for (const auto& text : cases) EXPECT_EQ(errorOf(keys->Import("x", text, "", false)), kNotAKey) << text;

  // An OpenSSH key whose lines were cut short.
  std::string pem = keys->ExportPrivate(k.ID).value_or("");
  std::string cut = pem.substr(0, 36 + 70 + 1) + pem.substr(pem.size() - 34);
  EXPECT_EQ(errorOf(keys->Import("x", cut, "", false)), kNotAKey);
  EXPECT_EQ(store->Keys().size(), 1u);
}

TEST_F(KeysTest, ImportRefusesPuttyKeysWhateverElseTheyHold) {
  Key k = generate("source");
  std::string pem = keys->ExportPrivate(k.ID).value_or("");
  const std::string putty =
      "This is a PuTTY key (.ppk): export it in OpenSSH format first (PuTTYgen: Conversions \u203a Export OpenSSH "
      "key).";
  EXPECT_EQ(errorOf(keys->Import("p", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", "", false)), putty);
  EXPECT_EQ(errorOf(keys->Import("p", pem + "\nPuTTY-User-Key-File-2: ssh-rsa\n", "", false)), putty);
}

TEST_F(KeysTest, ImportOfOurOwnKeys) {
  Key plain = generate("plain", "ecdsa", 0, "", false, "c");
  Key sealed = generate("sealed", "ed25519", 0, "s3cret");
  std::string plainPem = keys->ExportPrivate(plain.ID).value_or("");
  std::string sealedPem = keys->ExportPrivate(sealed.ID).value_or("");

  // Saved already: the fingerprint and the name are both unique.
  EXPECT_EQ(errorOf(keys->Import("another", plainPem, "", false)), "This key is already saved as \u201cplain\u201d.");
  EXPECT_EQ(errorOf(keys->Import("PLAIN", "  \n" + sealedPem, "", false)), "A key with that name already exists.");

  TempDir other;
  auto otherStore = OpenStore(other.path());
  ASSERT_TRUE(otherStore);
  auto otherSecrets = std::make_shared<MemorySecrets>();
  KeyManager fresh(*otherStore, otherSecrets);

  // Surrounding blanks go; one line end is added. Imported keys carry no comment.
  auto a = fresh.Import(" plain ", "\n\n" + plainPem + "\n\n", "unneeded", true);
  ASSERT_TRUE(a) << errorOf(a);
  EXPECT_EQ(a->Name, "plain");
  EXPECT_EQ(a->Fingerprint, plain.Fingerprint);
  EXPECT_EQ(a->Type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(a->Bits, 256);
  EXPECT_FALSE(a->Encrypted);
  EXPECT_EQ(a->Comment, "");
  EXPECT_EQ(a->PublicKey + " c", plain.PublicKey);
  EXPECT_EQ(otherSecrets->Get(secretKeyPrivate(a->ID)).value_or(""), plainPem);
  EXPECT_FALSE(otherSecrets->Get(secretKeyPassphrase(a->ID)));

  // Encrypted OpenSSH without its passphrase: the public half is in the clear.
  auto b = fresh.Import("sealed", sealedPem, "", true);
  ASSERT_TRUE(b) << errorOf(b);
  EXPECT_TRUE(b->Encrypted);
  EXPECT_EQ(b->Fingerprint, sealed.Fingerprint);
  EXPECT_EQ(b->Bits, 0);
  auto later = fresh.Signer(b->ID, "s3cret", false);
  ASSERT_TRUE(later) << errorOf(later);
  EXPECT_EQ(later->publicKey().Fingerprint(), sealed.Fingerprint);
  ASSERT_TRUE(fresh.Delete(b->ID));

  // A wrong passphrase is refused; the right one is remembered when asked.
  auto wrong = fresh.Import("sealed", sealedPem, "s3cret?", true);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(is(wrong.error(), ErrBadPassphrase));
  auto c = fresh.Import("sealed", sealedPem, "s3cret", true);
  ASSERT_TRUE(c) << errorOf(c);
  EXPECT_TRUE(c->Encrypted);
  EXPECT_EQ(otherSecrets->Get(secretKeyPassphrase(c->ID)).value_or(""), "s3cret");
}

TEST(SshKeyTest, PemBlockReading) {
  auto block = firstPemBlock(
      "junk before\r\n-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00\r\n\r\n"
      "aGVs\r\nbG8=\r\n-----END RSA PRIVATE KEY-----\r\n-----BEGIN OTHER-----\n");
  ASSERT_TRUE(block) << errorOf(block);
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  ASSERT_EQ(block->headers.size(), 2u);
  EXPECT_EQ(block->headers[0].first, "Proc-Type");
  EXPECT_EQ(block->headers[0].second, "4,ENCRYPTED");
  EXPECT_EQ(block->bytes, "hello");
  EXPECT_TRUE(block->text.starts_with("-----BEGIN RSA"));
  EXPECT_TRUE(block->text.ends_with("-----END RSA PRIVATE KEY-----"));

  // BEGIN must start a line.
  EXPECT_FALSE(firstPemBlock("x -----BEGIN A-----\naGVs\n-----END A-----\n"));
  EXPECT_FALSE(firstPemBlock("-----BEGIN A-----\naGVs\n"));
}

TEST(SshKeyTest, MpintAndBits) {
  EXPECT_EQ(WireWriter().mpint(std::string("\0\0", 2)).bytes(), std::string("\0\0\0\0", 4));
  EXPECT_EQ(WireWriter().mpint(std::string("\0\x7f", 2)).bytes(), std::string("\0\0\0\1\x7f", 5));
  EXPECT_EQ(WireWriter().mpint("\x80").bytes(), std::string("\0\0\0\2\0\x80", 6));
  std::string n(384, '\xff');
  EXPECT_EQ(keyBits(WireWriter().string("ssh-rsa").mpint("\x01\x00\x01").mpint(n).bytes()), 3072);
  EXPECT_EQ(keyBits(WireWriter().string("ssh-rsa").mpint("\x01\x00\x01").mpint("\x01" + n).bytes()), 3073);
  EXPECT_EQ(keyBits(WireWriter().string("ecdsa-sha2-nistp384").bytes()), 384);
  EXPECT_EQ(keyBits(WireWriter().string("ssh-dss").bytes()), 0);
  EXPECT_EQ(keyBits("\xff"), 0);
}

}  // namespace
}  // namespace zq
