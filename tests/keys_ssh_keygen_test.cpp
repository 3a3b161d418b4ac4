// The key manager against OpenSSH's own ssh-keygen: keys we write must open
// in it, and keys it writes (in every format it offers) must import here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/memsecrets.h"
#include "tests/process.h"
#include "tests/testutil.h"
#include "zqconnect/keys.h"

namespace zq {
namespace {

using testing::MemorySecrets;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

std::string errorOf(const auto& result) { return result ? std::string("(success)") : result.error().text(); }

class KeysSshKeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir.path() + "/app");
    ASSERT_TRUE(s) << s.error().text();
    keys = std::make_unique<KeyManager>(*s, secrets);
  }

  testing::Finished keygen(std::vector<std::string> args) {
    args.insert(args.begin(), kSshKeygen);
    return runProgram(args, {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
  }

  // Writes a private key file as the program exports it (mode 0600, which
  // ssh-keygen insists on).
  std::string writeKeyFile(const std::string& name, const std::string& text) {
    std::string path = dir / name;
    writeFile(path, text);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // "bits SHA256:... comment (TYPE)" from ssh-keygen -l.
  struct Listing {
    int64_t bits = -1;
    std::string fingerprint;
  };
  Listing list(const std::string& path) {
    auto r = keygen({"-l", "-E", "sha256", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    auto blank = r.out.find(' ');
    if (r.status != 0 || blank == std::string::npos) return l;
    l.bits = std::stoll(r.out.substr(0, blank));
    l.fingerprint = r.out.substr(blank + 1, r.out.find(' ', blank + 1) - blank - 1);
    return l;
  }

  // The public key line that ssh-keygen -y reads out of a private key file.
  std::string publicOf(const std::string& path, const std::string& passphrase) {
    auto r = keygen({"-y", "-P", passphrase, "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::unique_ptr<KeyManager> keys;
};

TEST_F(KeysSshKeygenTest, OpensshReadsEveryKeyWeGenerate) {
  struct Case {
    const char* type;
    int64_t bits;
    const char* passphrase;
  };
  const Case cases[] = {
      {"ed25519", 0, ""}, {"ed25519", 0, "pass phrase"},       {"ecdsa", 0, ""}, {"ecdsa", 0, "p"},
      {"rsa", 3072, ""},  {"rsa", 3072, "\u00e9t\u00e9 2026"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " with passphrase \"" + c.passphrase + "\"");
    std::string name = "key" + std::to_string(++n);
    auto k = keys->Generate(name, c.type, c.bits, " " + name + "@zq ", c.passphrase, false);
    ASSERT_TRUE(k) << errorOf(k);
    auto pem = keys->ExportPrivate(k->ID);
    ASSERT_TRUE(pem);
    std::string path = writeKeyFile(name, *pem);

    // ssh-keygen -y opens the private key (decrypting it: our bcrypt_pbkdf
    // and aes256-ctr agree with OpenSSH's) and prints the public key with
    // the comment it found inside.
    EXPECT_EQ(publicOf(path, c.passphrase), k->PublicKey);
    auto listing = list(path);
    EXPECT_EQ(listing.fingerprint, k->Fingerprint);
    EXPECT_EQ(listing.bits, k->Bits != 0 ? k->Bits : 256);  // ssh-keygen lists Ed25519 as 256 bits

    if (*c.passphrase != '\0') {
      auto wrong = keygen({"-y", "-P", std::string(c.passphrase) + "x", "-f", path});
      EXPECT_NE(wrong.status, 0);
    }
  }
}

TEST_F(KeysSshKeygenTest, ImportsWhatSshKeygenWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* pemType;
    const char* passphrase;
    const char* sshType;
    int64_t bits;
  };
  const Case cases[] = {
      {"openssh ed25519", {"-t", "ed25519"}, "OPENSSH", "", "ssh-ed25519", 0},
      {"openssh ed25519 with passphrase", {"-t", "ed25519"}, "OPENSSH", "kodiak", "ssh-ed25519", 0},
      {"openssh ecdsa 521", {"-t", "ecdsa", "-b", "521"}, "OPENSSH", "", "ecdsa-sha2-nistp521", 521},
      {"openssh rsa with passphrase", {"-t", "rsa", "-b", "2048"}, "OPENSSH", "kodiak", "ssh-rsa", 2048},
      {"pkcs1 rsa", {"-t", "rsa", "-b", "3072", "-m", "PEM"}, "RSA", "", "ssh-rsa", 3072},
      {"sec1 ecdsa", {"-t", "ecdsa", "-b", "384", "-m", "PEM"}, "EC", "", "ecdsa-sha2-nistp384", 384},
      {"encrypted pkcs1 rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "RSA", "kodiak", "ssh-rsa", 2048},
      {"encrypted sec1 ecdsa", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, "EC", "kodiak", "ecdsa-sha2-nistp256", 256},
      {"pkcs1 dsa", {"-t", "dsa", "-m", "PEM"}, "DSA", "", "ssh-dss", 0},
      {"pkcs8 rsa", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "", "", "ssh-rsa", 2048},
      {"pkcs8 ecdsa", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8"}, "", "", "ecdsa-sha2-nistp256", 256},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / ("made" + std::to_string(++n));
    auto args = c.args;
    for (const char* a : {"-q", "-C", "made-by-ssh-keygen", "-N", c.passphrase, "-f"}) args.emplace_back(a);
    args.push_back(path);
    auto made = keygen(args);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string text = readFile(path);
    ASSERT_NE(text.find(std::string("-----BEGIN ") + c.pemType + (*c.pemType ? " " : "") + "PRIVATE KEY-----"),
              std::string::npos)
        << text.substr(0, 40);
    const bool encrypted = *c.passphrase != '\0';
    const std::string expectedPublic = publicOf(path, c.passphrase);
    const auto listing = list(path);
    // Type and key, without the comment that only the OpenSSH container keeps.
    const std::string expectedLine = expectedPublic.substr(0, expectedPublic.find(' ', expectedPublic.find(' ') + 1));

    if (encrypted) {
      auto wrong = keys->Import(c.name, text, "grizzly", false);
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(is(wrong.error(), ErrBadPassphrase)) << wrong.error().text();
      auto without = keys->Import(c.name, text, "", false);
      if (std::string(c.pemType) == "OPENSSH") {
        // The container shows its public key without the passphrase.
        ASSERT_TRUE(without) << errorOf(without);
        EXPECT_TRUE(without->Encrypted);
        EXPECT_EQ(without->PublicKey, expectedLine);
        EXPECT_EQ(without->Fingerprint, listing.fingerprint);
        auto signer = keys->Signer(without->ID, c.passphrase, false);
        ASSERT_TRUE(signer) << errorOf(signer);
        EXPECT_EQ(signer->publicKey().AuthorizedKey(), expectedLine);
        ASSERT_TRUE(keys->Delete(without->ID));
      } else {
        ASSERT_FALSE(without);
        EXPECT_TRUE(is(without.error(), ErrNeedsPassphrase)) << without.error().text();
      }
    }

    auto k = keys->Import(c.name, text, c.passphrase, false);
    ASSERT_TRUE(k) << errorOf(k);
    EXPECT_EQ(k->Type, c.sshType);
    EXPECT_EQ(k->Bits, c.bits);
    EXPECT_EQ(k->Encrypted, encrypted);
    EXPECT_EQ(k->Fingerprint, listing.fingerprint);
    EXPECT_EQ(k->PublicKey, expectedLine);  // imported keys carry no comment
    EXPECT_EQ(k->Comment, "");
    EXPECT_EQ(keys->ExportPrivate(k->ID).value_or(""), text);

    auto signer = keys->Signer(k->ID, c.passphrase, false);
    ASSERT_TRUE(signer) << errorOf(signer);
    EXPECT_EQ(signer->publicKey().Fingerprint(), listing.fingerprint);
  }
}

TEST_F(KeysSshKeygenTest, PublicKeysAndCertificatesAreNotPrivateKeys) {
  const std::string notAKey = "This file is not a private key ZQ can read (OpenSSH, PEM or PKCS#8).";
  std::string ca = dir / "ca", user = dir / "user";
  for (const auto& path : {ca, user}) {
    auto r = keygen({"-q", "-t", "ed25519", "-N", "", "-f", path});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto signed_ = keygen({"-q", "-s", ca, "-I", "someone", "-n", "someone", user + ".pub"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  // An encrypted PKCS#8 file is a private key, but not a kind that can be read.
  std::string pkcs8 = dir / "pkcs8";
  auto r = keygen({"-q", "-t", "rsa", "-b", "2048", "-m", "PKCS8", "-N", "kodiak", "-f", pkcs8});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& path : {user + ".pub", user + "-cert.pub", pkcs8}) {
    EXPECT_EQ(errorOf(keys->Import("k", readFile(path), "", false)), notAKey) << path;
  }
}

}  // namespace
}  // namespace zq
