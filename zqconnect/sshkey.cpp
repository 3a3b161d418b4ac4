#include "zqconnect/sshkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "zqconnect/bcrypt_pbkdf.h"
#include "zqconnect/pubkey.h"
#include "zqconnect/random.h"

namespace zq {
namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);
constexpr std::string_view kBeginMark = "-----BEGIN ";
constexpr std::string_view kEndMark = "-----END ";
constexpr std::string_view kDashes = "-----";

// What ssh-keygen uses for new keys since OpenSSH 7.8.
constexpr std::string_view kCipher = "aes256-ctr";
constexpr size_t kCipherKeyLen = 32;
constexpr size_t kCipherIvLen = 16;
constexpr size_t kCipherBlock = 16;
constexpr uint32_t kRounds = 16;
constexpr size_t kSaltLen = 16;
// Blocks of the "none" cipher, which OpenSSH pads to as well.
constexpr size_t kPlainBlock = 8;
constexpr size_t kBase64Line = 70;

// Private key files are small: a 16384-bit RSA key is under 13 KiB of PEM.
constexpr size_t kMaxPemBody = 256 * 1024;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Splits off the next line of `rest` (without its line end).
std::string_view nextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

Result<void> aes256ctr(std::string& data, const unsigned char* key, const unsigned char* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("can't make a cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1) return fail("can't start aes256-ctr");
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int outLen = 0;
  if (EVP_EncryptUpdate(ctx.get(), p, &outLen, p, static_cast<int>(data.size())) != 1 ||
      static_cast<size_t>(outLen) != data.size()) {
    return fail("aes256-ctr failed");
  }
  return {};
}

}  // namespace

Result<uint32_t> WireReader::u32() {
  auto b = raw(4);
  if (!b) return fail(b.error());
  const auto* p = reinterpret_cast<const unsigned char*>(b->data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Result<std::string_view> WireReader::string(size_t max) {
  auto len = u32();
  if (!len) return fail(len.error());
  if (*len > max) return fail("string too long");
  return raw(*len);
}

Result<std::string_view> WireReader::raw(size_t n) {
  if (n > remaining()) return fail("unexpected end of data");
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

WireWriter::~WireWriter() { OPENSSL_cleanse(out_.data(), out_.size()); }

WireWriter& WireWriter::u32(uint32_t v) {
  out_ += static_cast<char>(v >> 24);
  out_ += static_cast<char>(v >> 16);
  out_ += static_cast<char>(v >> 8);
  out_ += static_cast<char>(v);
  return *this;
}

WireWriter& WireWriter::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

WireWriter& WireWriter::mpint(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0;
  u32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_ += '\0';
  out_.append(magnitude);
  return *this;
}

WireWriter& WireWriter::raw(std::string_view s) {
  out_.append(s);
  return *this;
}

Result<PemBlock> firstPemBlock(std::string_view text) {
  size_t begin = 0;
  for (;;) {
    begin = text.find(kBeginMark, begin);
    if (begin == std::string_view::npos) return fail("no PEM block");
    if (begin == 0 || text[begin - 1] == '\n') break;
    begin += kBeginMark.size();
  }
  std::string_view rest = text.substr(begin);
  std::string_view first = trimLine(nextLine(rest));
  if (first.size() <= kBeginMark.size() + kDashes.size() || !first.ends_with(kDashes)) {
    return fail("bad PEM BEGIN line");
  }
  PemBlock block;
  block.type = first.substr(kBeginMark.size(), first.size() - kBeginMark.size() - kDashes.size());
  const std::string endLine = std::string(kEndMark) + block.type + std::string(kDashes);

  // Headers come first, each with a colon, and end at a blank line.
  std::string body;
  bool inHeaders = true;
  for (;;) {
    if (rest.empty()) return fail("PEM block without END line");
    const char* lineStart = rest.data();
    std::string_view line = trimLine(nextLine(rest));
    if (line.starts_with(kEndMark)) {
      if (line != endLine) return fail("PEM END line does not match");
      const size_t lineAt = static_cast<size_t>(lineStart - text.data());
      const size_t lineEnd = std::min(text.find('\n', lineAt), text.size());
      block.text = text.substr(begin, lineEnd - begin);
      while (block.text.ends_with('\r')) block.text.remove_suffix(1);
      break;
    }
    auto colon = line.find(':');
    if (inHeaders && colon != std::string_view::npos) {
      block.headers.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                 std::string(trimLine(line.substr(colon + 1))));
      continue;
    }
    inHeaders = false;
    if (line.empty()) continue;
    body.append(line);
    if (body.size() > kMaxPemBody) return fail("PEM block too large");
  }
  auto bytes = base64Decode(body);
  if (!bytes) return fail("bad base64 in PEM block");
  block.bytes = std::move(*bytes);
  return block;
}

Result<OpenSSHContainer> parseOpenSSHContainer(std::string_view bytes) {
  WireReader r(bytes);
  auto magic = r.raw(kMagic.size());
  if (!magic || *magic != kMagic) return fail("not an openssh-key-v1 container");
  auto cipher = r.string(64);
  auto kdf = r.string(64);
  auto kdfOptions = r.string(1024);
  auto count = r.u32();
  if (!cipher || !kdf || !kdfOptions || !count) return fail("damaged openssh-key-v1 header");
  if (*count != 1) return fail("an openssh-key-v1 container must hold one key");
  auto pub = r.string(64 * 1024);
  auto sealed = r.string();
  if (!pub || !sealed) return fail("damaged openssh-key-v1 container");

  OpenSSHContainer c{std::string(*cipher), std::string(*kdf), std::string(*kdfOptions), std::string(*pub),
                     std::string(*sealed)};
  if (c.cipher.empty() || c.publicBlob.empty() || c.sealed.empty()) return fail("damaged openssh-key-v1 container");
  if (!c.encrypted()) {
    if (c.kdf != "none" || !c.kdfOptions.empty()) return fail("unencrypted key with a key derivation");
    if (c.sealed.size() % kPlainBlock != 0) return fail("damaged private section");
    // What OpenSSH checks first: equal check words, and a private key of the
    // public key's type.
    WireReader section(c.sealed);
    auto check1 = section.u32();
    auto check2 = section.u32();
    auto privateType = section.string(64);
    auto publicType = WireReader(c.publicBlob).string(64);
    if (!check1 || !check2 || *check1 != *check2 || !privateType || !publicType || *privateType != *publicType) {
      return fail("damaged private section");
    }
    return c;
  }
  if (c.kdf != "bcrypt") return fail("unknown key derivation " + c.kdf);
  WireReader opts(c.kdfOptions);
  auto salt = opts.string(1024);
  auto rounds = opts.u32();
  if (!salt || salt->empty() || !rounds || *rounds == 0) return fail("damaged bcrypt options");
  return c;
}

Result<std::string> encodeOpenSSHPrivateKey(std::string_view publicBlob, std::string_view privateFields,
                                            std::string_view comment, std::string_view passphrase) {
  const bool encrypt = !passphrase.empty();
  // Two equal random words open the private section: a wrong passphrase
  // shows as a mismatch instead of as garbage key material.
  std::array<unsigned char, 4> check{};
  randomBytes(check);
  const uint32_t checkWord =
      (uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) | (uint32_t{check[2]} << 8) | uint32_t{check[3]};
  WireWriter section;
  section.u32(checkWord).u32(checkWord).raw(privateFields).string(comment);
  const size_t block = encrypt ? kCipherBlock : kPlainBlock;
  std::string sealed = section.take();
  for (unsigned char pad = 1; sealed.size() % block != 0; ++pad) sealed += static_cast<char>(pad);

  WireWriter kdfOptions;
  if (encrypt) {
    std::array<unsigned char, kSaltLen> salt{};
    randomBytes(salt);
    kdfOptions.string(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())).u32(kRounds);
    std::array<unsigned char, kCipherKeyLen + kCipherIvLen> keyIv{};
    auto derived = bcryptPbkdf(passphrase, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                               kRounds, keyIv);
    Result<void> sealedOk = derived ? aes256ctr(sealed, keyIv.data(), keyIv.data() + kCipherKeyLen) : derived;
    OPENSSL_cleanse(keyIv.data(), keyIv.size());
    if (!sealedOk) {
      OPENSSL_cleanse(sealed.data(), sealed.size());
      return fail(sealedOk.error());
    }
  }

  WireWriter container;
  container.raw(kMagic)
      .string(encrypt ? kCipher : "none")
      .string(encrypt ? "bcrypt" : "none")
      .string(kdfOptions.bytes())
      .u32(1)
      .string(publicBlob)
      .string(sealed);
  OPENSSL_cleanse(sealed.data(), sealed.size());

  std::string b64 = base64Encode(container.bytes());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += kBase64Line) {
    pem.append(b64, i, kBase64Line);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

int64_t keyBits(std::string_view publicBlob) {
  WireReader r(publicBlob);
  auto type = r.string(64);
  if (!type) return 0;
  if (*type == "ssh-rsa") {
    auto e = r.string();
    auto n = r.string();
    if (!e || !n) return 0;
    std::string_view m = *n;
    while (!m.empty() && m.front() == '\0') m.remove_prefix(1);
    if (m.empty()) return 0;
    int64_t bits = static_cast<int64_t>(m.size() - 1) * 8;
    for (auto top = static_cast<unsigned char>(m.front()); top != 0; top >>= 1) ++bits;
    return bits;
  }
  if (*type == "ecdsa-sha2-nistp256") return 256;
  if (*type == "ecdsa-sha2-nistp384") return 384;
  if (*type == "ecdsa-sha2-nistp521") return 521;
  return 0;
}

}  // namespace zq
