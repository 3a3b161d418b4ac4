#include "zqconnect/files.h"
#include "zqconnect/knownhosts.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "zqconnect/paths.h"

namespace zq {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
constexpr uint32_t kHostCert = 2;  // SSH2_CERT_TYPE_HOST

// ---- Reading lines and fields ----

// Calls `each(lineNumber, line)` for every line of `text` ("\n" ends a
// line, a "\r" before it is dropped) until `each` returns false.
template <class F>
void forEachLine(std::string_view text, F&& each) {
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(++number, line)) return;
  }
}

// The next blank-separated field of `rest`, taken off its front; "" at the end.
std::string_view nextField(std::string_view& rest) {
  size_t start = rest.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

bool isCommentOrBlank(std::string_view line) {
  size_t start = line.find_first_not_of(kBlanks);
  return start == std::string_view::npos || line[start] == '#';
}

// Glob matching with "*" (any run of bytes) and "?" (one byte). Iterative,
// so that hostile patterns cost linear-times-pattern work, not exponential.
bool wildMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<HostPattern> parsePattern(std::string_view item) {
  HostPattern out;
  if (item.front() == '!') {
    out.negated = true;
    item.remove_prefix(1);
    if (item.empty()) return fail("negation without a host name");
  }
  if (item.front() == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos || close == 1 || close + 2 >= item.size() || item[close + 1] != ':') {
      return fail(fmt::format("malformed host pattern {}", item));
    }
    out.host = item.substr(1, close - 1);
    out.port = item.substr(close + 2);
  } else {
    out.host = item;
    out.port = "22";
  }
  return out;
}

Result<void> parseHosts(std::string_view hosts, KnownHostLine& line) {
  if (hosts.front() == '|') {
    // OpenSSH's hashed form: "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)).
    constexpr std::string_view kMagic = "|1|";
    const auto bad = [] { return fail("a hashed host name must read |1|salt|hash"); };
    if (!hosts.starts_with(kMagic)) return bad();
    std::string_view rest = hosts.substr(kMagic.size());
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return bad();
    auto salt = base64Decode(rest.substr(0, bar));
    auto hash = base64Decode(rest.substr(bar + 1));
    if (!salt || !hash || salt->empty() || hash->size() != 20) return bad();
    line.hashed = true;
    line.salt = std::move(*salt);
    line.hash = std::move(*hash);
    return {};
  }
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view item = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    if (item.empty()) continue;  // "a,,b" is read as "a,b", as OpenSSH does
    auto pattern = parsePattern(item);
    if (!pattern) return fail(pattern.error());
    line.patterns.push_back(std::move(*pattern));
  }
  if (line.patterns.empty()) return fail("missing host patterns");
  return {};
}

// One entry line (neither blank nor a comment); the error is the reason.
Result<KnownHostLine> parseLine(std::string_view text) {
  KnownHostLine line;
  std::string_view rest = text;
  std::string_view field = nextField(rest);
  if (field.starts_with('@')) {
    if (field == "@cert-authority") {
      line.marker = Marker::CertAuthority;
    } else if (field == "@revoked") {
      line.marker = Marker::Revoked;
    } else {
      return fail(fmt::format("unknown marker {}", field));
    }
    field = nextField(rest);
    if (field.empty()) return fail("missing host patterns");
  }
  line.hosts = field;
  std::string_view type = nextField(rest);
  if (type.empty()) return fail("missing key type");
  std::string_view data = nextField(rest);
  if (data.empty()) return fail("missing key");
  if (auto r = parseHosts(line.hosts, line); !r) return fail(r.error());
  auto blob = base64Decode(data);
  if (!blob) return fail("the key is not valid base64");
  auto key = PublicKey::FromBlob(std::move(*blob));
  if (!key) return fail(key.error());
  if (key->type != type) return fail(fmt::format("the key type {} does not match the key ({})", type, key->type));
  line.key = std::move(*key);
  return line;
}

std::string malformed(std::string_view path, int number, const Error& reason) {
  return fmt::format("knownhosts: {}:{}: {}", path, number, reason.text());
}

// ---- Host certificates ----

// A bounds-checked reader of the SSH wire encoding.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  bool u32(uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = out << 8 | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
    rest_.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t& out) {
    uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    out = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  bool str(std::string_view& out) {
    uint32_t len = 0;
    if (!u32(len) || len > rest_.size()) return false;
    out = rest_.substr(0, len);
    rest_.remove_prefix(len);
    return true;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

std::string wireString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
  return out;
}

bool isCertificate(std::string_view type) { return type.ends_with(kCertSuffix); }

// The plain key type a certificate type certifies.
std::string plainTypeOf(std::string_view certType) {
  std::string base(certType.substr(0, certType.size() - kCertSuffix.size()));
  if (base.starts_with("sk-")) base += "@openssh.com";
  return base;
}

// How many strings (or mpints) the public part of a key type holds.
std::optional<int> keyFieldCount(std::string_view plainType) {
  if (plainType == "ssh-ed25519") return 1;
  if (plainType.starts_with("ecdsa-sha2-")) return 2;
  if (plainType == "ssh-rsa") return 2;
  if (plainType == "ssh-dss") return 4;
  if (plainType == "sk-ssh-ed25519@openssh.com") return 2;
  if (plainType == "sk-ecdsa-sha2-nistp256@openssh.com") return 3;
  return std::nullopt;
}

struct HostCert {
  PublicKey plain;  // the certified key
  uint32_t certType = 0;
  std::vector<std::string_view> principals;
  uint64_t validAfter = 0, validBefore = 0;
  std::string_view criticalOptions;
  std::string_view signatureKey;
  std::string_view signature;
  std::string_view signedPart;  // everything the signature covers
};

Result<HostCert> parseCert(const PublicKey& key) {
  const auto bad = [] { return fail("the certificate cannot be read"); };
  HostCert cert;
  WireReader r(key.blob);
  std::string_view type, nonce;
  if (!r.str(type) || !r.str(nonce)) return bad();
  const std::string plainType = plainTypeOf(type);
  auto fields = keyFieldCount(plainType);
  if (!fields) return fail(fmt::format("unknown certificate type {}", type));
  std::string_view before = r.rest();
  for (int i = 0; i < *fields; ++i) {
    std::string_view ignored;
    if (!r.str(ignored)) return bad();
  }
  std::string_view keyFields = before.substr(0, before.size() - r.rest().size());
  cert.plain = PublicKey{plainType, wireString(plainType) + std::string(keyFields)};

  uint64_t serial = 0;
  std::string_view keyID, principals, extensions, reserved;
  if (!r.u64(serial) || !r.u32(cert.certType) || !r.str(keyID) || !r.str(principals) || !r.u64(cert.validAfter) ||
      !r.u64(cert.validBefore) || !r.str(cert.criticalOptions) || !r.str(extensions) || !r.str(reserved) ||
      !r.str(cert.signatureKey)) {
    return bad();
  }
  cert.signedPart = std::string_view(key.blob).substr(0, key.blob.size() - r.rest().size());
  if (!r.str(cert.signature) || !r.rest().empty()) return bad();
  WireReader names(principals);
  while (!names.rest().empty()) {
    std::string_view name;
    if (!names.str(name)) return bad();
    cert.principals.push_back(name);
  }
  return cert;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<PkeyPtr> pkeyFromParams(const char* kind, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  if (!params) return fail("out of memory");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return fail("the signing key cannot be used");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail("the signing key cannot be used");
  }
  return PkeyPtr(raw, EVP_PKEY_free);
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// An SSH mpint that must be positive.
Result<BnPtr> positiveMpint(std::string_view bytes) {
  if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) return fail("bad number in the key");
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
           BN_free);
  if (!bn) return fail("out of memory");
  return bn;
}

struct Verifier {
  PkeyPtr key{nullptr, EVP_PKEY_free};
  const EVP_MD* md = nullptr;  // none for Ed25519
  std::string signature;       // in the form OpenSSL verifies
};

Result<Verifier> ed25519Verifier(WireReader& key, std::string_view sigType, std::string_view sig) {
  std::string_view pk;
  if (!key.str(pk) || pk.size() != 32 || sigType != "ssh-ed25519" || sig.size() != 64) {
    return fail("the signature cannot be read");
  }
  Verifier v;
  v.key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()),
                                          pk.size()));
  if (!v.key) return fail("the signing key cannot be used");
  v.signature = sig;
  return v;
}

Result<Verifier> ecdsaVerifier(std::string_view keyType, WireReader& key, std::string_view sigType,
                               std::string_view sig) {
  std::string_view curve, point;
  if (!key.str(curve) || !key.str(point) || sigType != keyType) return fail("the signature cannot be read");
  const char* group = nullptr;
  Verifier v;
  if (keyType == "ecdsa-sha2-nistp256" && curve == "nistp256") {
    group = "P-256";
    v.md = EVP_sha256();
  } else if (keyType == "ecdsa-sha2-nistp384" && curve == "nistp384") {
    group = "P-384";
    v.md = EVP_sha384();
  } else if (keyType == "ecdsa-sha2-nistp521" && curve == "nistp521") {
    group = "P-521";
    v.md = EVP_sha512();
  } else {
    return fail(fmt::format("unsupported signing key {}", keyType));
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return fail("out of memory");
  }
  auto pkey = pkeyFromParams("EC", bld.get());
  if (!pkey) return fail(pkey.error());
  v.key = std::move(*pkey);
  // SSH carries (r, s) as two mpints; OpenSSL wants them DER-encoded.
  WireReader rs(sig);
  std::string_view rBytes, sBytes;
  if (!rs.str(rBytes) || !rs.str(sBytes) || !rs.rest().empty()) return fail("the signature cannot be read");
  auto r = positiveMpint(rBytes);
  auto s = positiveMpint(sBytes);
  if (!r || !s) return fail("the signature cannot be read");
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecsig(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!ecsig || ECDSA_SIG_set0(ecsig.get(), r->get(), s->get()) != 1) return fail("out of memory");
  (void)r->release();  // now owned by ecsig
  (void)s->release();
  int len = i2d_ECDSA_SIG(ecsig.get(), nullptr);
  if (len <= 0) return fail("the signature cannot be read");
  v.signature.resize(static_cast<size_t>(len));
  auto* out = reinterpret_cast<unsigned char*>(v.signature.data());
  if (i2d_ECDSA_SIG(ecsig.get(), &out) != len) return fail("the signature cannot be read");
  return v;
}

Result<Verifier> rsaVerifier(WireReader& key, std::string_view sigType, std::string_view sig) {
  std::string_view eBytes, nBytes;
  if (!key.str(eBytes) || !key.str(nBytes)) return fail("the signature cannot be read");
  Verifier v;
  // SHA-1 signatures ("ssh-rsa") are refused for certificates, as OpenSSH does.
  if (sigType == "rsa-sha2-256") {
    v.md = EVP_sha256();
  } else if (sigType == "rsa-sha2-512") {
    v.md = EVP_sha512();
  } else {
    return fail(fmt::format("unsupported signature algorithm {}", sigType));
  }
  auto e = positiveMpint(eBytes);
  auto n = positiveMpint(nBytes);
  if (!e || !n) return fail("the signing key cannot be used");
  if (BN_num_bits(n->get()) < 1024) return fail("the signing key is too small");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) != 1) {
    return fail("out of memory");
  }
  auto pkey = pkeyFromParams("RSA", bld.get());
  if (!pkey) return fail(pkey.error());
  v.key = std::move(*pkey);
  v.signature = sig;
  return v;
}

// Checks an SSH signature blob made by the key with wire form `keyBlob`.
Result<void> verifySignature(std::string_view keyBlob, std::string_view sigBlob, std::string_view data) {
  WireReader key(keyBlob), sig(sigBlob);
  std::string_view keyType, sigType, sigData;
  if (!key.str(keyType) || !sig.str(sigType) || !sig.str(sigData)) return fail("the signature cannot be read");
  Result<Verifier> v = fail("unsupported signing key " + std::string(keyType));
  if (keyType == "ssh-ed25519") {
    v = ed25519Verifier(key, sigType, sigData);
  } else if (keyType.starts_with("ecdsa-sha2-")) {
    v = ecdsaVerifier(keyType, key, sigType, sigData);
  } else if (keyType == "ssh-rsa") {
    v = rsaVerifier(key, sigType, sigData);
  }
  if (!v) return fail(v.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, v->md, nullptr, v->key.get()) != 1) {
    return fail("the signing key cannot be used");
  }
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(v->signature.data()), v->signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail("the signature is not valid");
  }
  return {};
}

// Whether `cert` may stand for `host` now; the error is the reason it may not.
Result<void> checkCert(const HostCert& cert, std::string_view host, int64_t now) {
  if (cert.certType != kHostCert) return fail("it is not a host certificate");
  if (!cert.principals.empty() &&
      std::find(cert.principals.begin(), cert.principals.end(), host) == cert.principals.end()) {
    return fail(fmt::format("it is not valid for {}", host));
  }
  const uint64_t t = now < 0 ? 0 : static_cast<uint64_t>(now);
  if (t < cert.validAfter) return fail("it is not valid yet");
  if (t >= cert.validBefore) return fail("it has expired");
  // No critical option is defined for host certificates; an unknown one must refuse.
  if (!cert.criticalOptions.empty()) return fail("it has critical options");
  if (isCertificate(PublicKey::FromBlob(std::string(cert.signatureKey)).value_or(PublicKey{}).type)) {
    return fail("it is signed by another certificate");
  }
  return verifySignature(cert.signatureKey, cert.signature, cert.signedPart);
}

bool onRevokedLine(const std::vector<KnownHostLine>& lines, std::string_view blob) {
  for (const auto& line : lines) {
    if (line.marker == Marker::Revoked && line.key.blob == blob) return true;
  }
  return false;
}

// A host name fit to stand first on a line that this program writes: a
// blank, a comma or a line break would split or add entries, and a leading
// marker, hash or negation sign or a wildcard would change what it means.
bool writableHost(std::string_view host) {
  if (host.empty() || host.front() == '#' || host.front() == '@' || host.front() == '|' || host.front() == '!') {
    return false;
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == ',' || c == '*' || c == '?') return false;
  }
  return true;
}

}  // namespace

// ---- Format ----

std::string HostKeyError::text() const {
  if (Changed) {
    return fmt::format("the host key of {} has changed (now {}): if you didn't change it, someone may be listening in",
                       Address, Fingerprint);
  }
  return fmt::format("the host key of {} isn't known yet ({} {})", Address, KeyType, Fingerprint);
}

HostAndPort splitAddress(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close != std::string_view::npos) {
      std::string_view host = address.substr(1, close - 1);
      std::string_view rest = address.substr(close + 1);
      if (rest.empty()) return {std::string(host), "22"};
      if (rest.size() > 1 && rest.front() == ':') return {std::string(host), std::string(rest.substr(1))};
    }
    return {std::string(address), "22"};
  }
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    std::string_view port = address.substr(colon + 1);
    return {std::string(address.substr(0, colon)), port.empty() ? "22" : std::string(port)};
  }
  return {std::string(address), "22"};
}

std::string normalizeAddress(std::string_view address) {
  auto [host, port] = splitAddress(address);
  if (port == "22") return host;
  return "[" + host + "]:" + port;
}

std::string hashHostName(std::string_view name, std::string_view salt) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), digest, &len) == nullptr) {
    return {};
  }
  return "|1|" + base64Encode(salt) + "|" + base64Encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

bool KnownHostLine::matches(std::string_view host, std::string_view port) const {
  if (hashed) {
    std::string name = port == "22" ? std::string(host) : fmt::format("[{}]:{}", host, port);
    return hashHostName(name, salt) == hosts;
  }
  bool any = false;
  for (const auto& p : patterns) {
    if (wildMatch(p.host, host) && wildMatch(p.port, port)) {
      if (p.negated) return false;
      any = true;
    }
  }
  return any;
}

Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text, std::string_view path) {
  std::vector<KnownHostLine> lines;
  std::optional<Error> err;
  forEachLine(text, [&](int number, std::string_view line) {
    if (line.size() > kMaxKnownHostsLine) {
      err = Error(malformed(path, number, Error("the line is longer than 64 KiB")));
      return false;
    }
    if (isCommentOrBlank(line)) return true;
    auto parsed = parseLine(line);
    if (!parsed) {
      err = Error(malformed(path, number, parsed.error()));
      return false;
    }
    parsed->line = number;
    lines.push_back(std::move(*parsed));
    return true;
  });
  if (err) return fail(std::move(*err));
  return lines;
}

std::vector<KnownHostLine> readKnownHostsLeniently(std::string_view text) {
  std::vector<KnownHostLine> lines;
  forEachLine(text, [&](int number, std::string_view line) {
    if (line.size() > kMaxKnownHostsLine) return false;
    if (isCommentOrBlank(line)) return true;
    auto parsed = parseLine(line);
    if (!parsed) return false;
    parsed->line = number;
    lines.push_back(std::move(*parsed));
    return true;
  });
  return lines;
}

Result<void> checkHostKey(const std::vector<KnownHostLine>& lines, std::string_view address, const PublicKey& key,
                          int64_t now) {
  std::optional<HostCert> cert;
  if (isCertificate(key.type)) {
    if (auto c = parseCert(key)) cert = std::move(*c);
  }
  if (onRevokedLine(lines, key.blob) ||
      (cert && (onRevokedLine(lines, cert->plain.blob) || onRevokedLine(lines, cert->signatureKey)))) {
    return fail(fmt::format("the host key of {} is marked as revoked", address));
  }
  const auto [host, port] = splitAddress(address);

  std::optional<Error> certError;
  if (cert) {
    for (const auto& line : lines) {
      if (line.marker != Marker::CertAuthority || line.key.blob != cert->signatureKey || !line.matches(host, port)) {
        continue;
      }
      auto ok = checkCert(*cert, host, now);
      if (ok) return {};
      certError = Error(fmt::format("the host certificate of {} is not valid: {}", address, ok.error().text()));
      break;
    }
  }

  HostKeyError unknown{std::string(address), key, key.type, key.Fingerprint(), false, {}};
  for (const auto& line : lines) {
    if (line.marker != Marker::None || !line.matches(host, port)) continue;
    if (line.key == key) return {};
    unknown.Old.push_back(line.key.Fingerprint());
  }
  // A certificate from an authority the user trusts for this host is not a
  // question to put to the user when it fails its checks.
  if (certError) return fail(std::move(*certError));
  unknown.Changed = !unknown.Old.empty();
  return fail(Error::typed(std::move(unknown)));
}

Result<std::string> dropHostLines(std::string_view text, std::string_view host, std::string_view path) {
  std::string out;
  out.reserve(text.size());
  std::optional<Error> err;
  forEachLine(text, [&](int number, std::string_view line) {
    if (line.size() > kMaxRewriteLine) {
      err = Error(malformed(path, number, Error("the line is longer than 1 MiB")));
      return false;
    }
    std::string_view rest = line;
    std::string_view first = nextField(rest);
    bool drop = false;
    // Hashed names, markers and comments are never dropped: they are the
    // user's own and can't be told apart reliably by name.
    if (!first.empty() && !nextField(rest).empty() && first.front() != '#' && first.front() != '@' &&
        first.front() != '|') {
      std::string_view items = first;
      while (!drop && !items.empty()) {
        size_t comma = items.find(',');
        drop = items.substr(0, comma) == host;
        items.remove_prefix(comma == std::string_view::npos ? items.size() : comma + 1);
      }
    }
    if (!drop) {
      out.append(line);
      out.push_back('\n');
    }
    return true;
  });
  if (err) return fail(std::move(*err));
  return out;
}

// ---- The keeper ----

Result<std::shared_ptr<KnownHosts>> KnownHosts::Open(const std::string& dir) {
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
  std::shared_ptr<KnownHosts> kh(new KnownHosts(joinPath(dir, "known_hosts")));
  std::lock_guard lock(kh->mu_);
  int fd = ::open(kh->path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", kh->path_, errno));
  ::close(fd);
  return kh;
}

Result<HostKeyCheck> KnownHosts::Callback() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto read = readFileText(path_);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  auto lines = parseKnownHosts(text, path_);
  if (!lines) return fail(lines.error());
  auto snapshot = std::make_shared<const std::vector<KnownHostLine>>(std::move(*lines));
  return HostKeyCheck([snapshot](std::string_view address, std::string_view remote, const PublicKey& key) {
    return checkHostKey(*snapshot, address.empty() ? remote : address, key, static_cast<int64_t>(std::time(nullptr)));
  });
}

Result<void> KnownHosts::Trust(std::string_view address, const PublicKey& key) {
  const std::string host = normalizeAddress(address);
  if (!writableHost(host)) return fail(fmt::format("{} can't be written to the known hosts", address));
  auto own = PublicKey::FromBlob(key.blob);
  if (!own || own->type != key.type) return fail("the host key cannot be read");
  std::lock_guard lock(mu_);
  return rewriteLocked(host, host + " " + key.AuthorizedKey() + "\n");
}

Result<void> KnownHosts::Forget(std::string_view address) {
  const std::string host = normalizeAddress(address);
  std::lock_guard lock(mu_);
  return removeLocked(host);
}

Result<std::vector<Entry>> KnownHosts::List() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto read = readFileText(path_);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  std::vector<Entry> out;
  for (auto& line : readKnownHostsLeniently(text)) {
    out.push_back(Entry{std::move(line.hosts), line.key.type, line.key.Fingerprint()});
  }
  return out;
}

Result<void> KnownHosts::rewriteLocked(std::string_view host, std::string_view append) {
  auto text = readFileText(path_);
  if (!text) return fail(text.error());
  auto kept = dropHostLines(*text, host, path_);
  if (!kept) return fail(kept.error());
  kept->append(append);
  if (*kept == *text) return {};
  return replaceFile(path_, *kept, 0600, ".known_hosts-", ".tmp");
}

}  // namespace zq
