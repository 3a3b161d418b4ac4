// The file of SSH server keys that the user has trusted, in the OpenSSH
// known_hosts format, and the host-key check that every SSH dial runs.
//
// The file can be read and edited by hand and by other SSH tools: markers
// (@cert-authority, @revoked), negated and wildcard patterns, hashed names
// and bracketed ports are all understood. What this program writes is
// always a plain line "host type base64".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/json.h"
#include "zqconnect/pubkey.h"

namespace zq {

// The error of the host-key check for a key that is not on file. Trusting
// `Key` for `Address` (KnownHosts::Trust) makes the next dial accept it.
struct HostKeyError {
  std::string Address;  // host and port exactly as the dial passed them
  PublicKey Key;        // the key the server offered
  std::string KeyType;
  std::string Fingerprint;
  bool Changed = false;          // the file holds other keys for this host
  std::vector<std::string> Old;  // their fingerprints, in file order

  std::string text() const;
};

// One entry of the file as the known-hosts screen shows it.
struct Entry {
  std::string Hosts;  // the host patterns as they stand in the file
  std::string KeyType;
  std::string Fingerprint;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Entry>
void describe(S& e, F&& field) {
  field("hosts", e.Hosts);
  field("keyType", e.KeyType);
  field("fingerprint", e.Fingerprint);
}

// The check the SSH client calls during each hop's handshake with the
// dialled address ("host:port", IPv6 in brackets), the remote network
// address (used only when the dialled one is empty) and the offered key.
using HostKeyCheck =
    std::function<Result<void>(std::string_view address, std::string_view remote, const PublicKey& key)>;

// ---- The file format, for the keeper below, its tests and the fuzzer ----

enum class Marker { None, CertAuthority, Revoked };

// One host pattern of a line: wildcards allowed in both parts.
struct HostPattern {
  std::string host;
  std::string port;  // "22" for a pattern without brackets
  bool negated = false;
};

// One entry line of a known_hosts file.
struct KnownHostLine {
  int line = 0;  // from 1
  Marker marker = Marker::None;
  std::string hosts;  // the first field as written
  // Either a hashed name (salt and HMAC-SHA1 digest, raw bytes) or patterns.
  bool hashed = false;
  std::string salt, hash;
  std::vector<HostPattern> patterns;
  PublicKey key;

  // True when the line names `host` on `port` (port as decimal text).
  bool matches(std::string_view host, std::string_view port) const;
};

// Lines longer than this fail the reading of the file.
inline constexpr size_t kMaxKnownHostsLine = 64 * 1024;
// The rewriting of the file keeps lines up to this size and refuses beyond.
inline constexpr size_t kMaxRewriteLine = 1024 * 1024;

// Every entry line of `text`; the first malformed line fails with
// "knownhosts: PATH:LINE: reason".
Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text, std::string_view path);

// The entries before the first line that cannot be read, for listing.
std::vector<KnownHostLine> readKnownHostsLeniently(std::string_view text);

// Host and port of a dialled address: "[h]:p", "h:p", or a bare host
// (which includes a bare IPv6 address) meaning port 22.
struct HostAndPort {
  std::string host;
  std::string port;
};
HostAndPort splitAddress(std::string_view address);

// The form the file uses for an address: the host alone on port 22, else
// "[host]:port". Brackets around the host are removed first.
std::string normalizeAddress(std::string_view address);

// The "|1|salt|hash" name that OpenSSH writes for `name` with `salt`.
std::string hashHostName(std::string_view name, std::string_view salt);

// The check against a snapshot of the file, at time `now` (seconds since
// the epoch, for host certificates).
Result<void> checkHostKey(const std::vector<KnownHostLine>& lines, std::string_view address,
                          const PublicKey& key, int64_t now);

// `text` without the plain lines that name `host` exactly, ending in one
// "\n" unless empty. Lines longer than kMaxRewriteLine fail it.
Result<std::string> dropHostLines(std::string_view text, std::string_view host, std::string_view path);

// ---- The keeper ----

class KnownHosts {
 public:
  // Opens (creating if missing, mode 0600) `dir`/known_hosts.
  static Result<std::shared_ptr<KnownHosts>> Open(const std::string& dir);

  const std::string& Path() const { return path_; }

  // Reads the file now and returns a check that works on that snapshot.
  Result<HostKeyCheck> Callback();
  // Records `key` as the one key of `address`, replacing its plain lines.
  Result<void> Trust(std::string_view address, const PublicKey& key);
  // Removes the plain lines that name `address`.
  Result<void> Forget(std::string_view address);
  // The entries in file order, up to the first line that cannot be read.
  Result<std::vector<Entry>> List();

 private:
  explicit KnownHosts(std::string path) : path_(std::move(path)) {}
  // Rewrites the file without the plain lines naming `host`, adding
  // `append` (a whole line or nothing) at the end. The caller holds mu_.
  Result<void> rewriteLocked(std::string_view host, std::string_view append);
  Result<void> removeLocked(std::string_view host) { return rewriteLocked(host, ""); }

  const std::string path_;
  std::mutex mu_;
};

inline Result<std::shared_ptr<KnownHosts>> OpenKnownHosts(const std::string& dir) { return KnownHosts::Open(dir); }

}  // namespace zq
