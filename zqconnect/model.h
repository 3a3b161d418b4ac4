// Records for saved sites and keys, and the checks a site passes before it is saved.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/json.h"
#include "zqconnect/timestamp.h"

namespace zq {

// How a site is reached: "ssh", "sftp", "ftp", "ftps" (explicit TLS) or
// "ftps-implicit". Empty is read as "ssh".
using Protocol = std::string;
inline constexpr std::string_view kSSH = "ssh";
inline constexpr std::string_view kSFTP = "sftp";
inline constexpr std::string_view kFTP = "ftp";
inline constexpr std::string_view kFTPS = "ftps";
inline constexpr std::string_view kFTPSImplicit = "ftps-implicit";

// How a site signs in: "password", "key", "agent" or "none". Empty is read as "password".
using AuthKind = std::string;
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthKey = "key";
inline constexpr std::string_view kAuthAgent = "agent";
inline constexpr std::string_view kAuthNone = "none";

// The kind of key to generate: "ed25519" (also for empty), "rsa" or "ecdsa".
using KeyType = std::string;

// 21 for FTP with or without explicit TLS, 990 for implicit TLS, 22 otherwise.
int64_t DefaultPort(std::string_view protocol);

struct Host {
  std::string ID;
  std::string Name;
  std::string Address;  // kept without square brackets
  int64_t Port = 0;     // 0: the protocol's default
  std::string User;
  zq::Protocol Protocol;
  zq::AuthKind Auth;
  std::string KeyID;
  std::string JumpID;
  std::string Group;
  std::vector<std::string> Tags;
  std::string Notes;
  bool FTPNoEPSV = false;
  bool FTPInsecureTLS = false;
  // With FTPInsecureTLS: the SHA-256 (lowercase hex) of the one certificate the
  // user accepted; any other unverified certificate is asked about again.
  std::string FTPCertFingerprint;
  std::string Source;
  Time LastConnected;
  Time Created;
  Time Updated;

  bool IsSSH() const;
  // The address to dial: host:port, with IPv6 addresses in brackets.
  std::string HostPort() const;
  // Normalises the host in place and checks it; the error's text is for the user.
  Result<void> Validate();
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Host>
void describe(S& h, F&& field) {
  field("id", h.ID);
  field("name", h.Name);
  field("address", h.Address);
  field("port", h.Port);
  field("user", h.User);
  field("protocol", h.Protocol);
  field("auth", h.Auth);
  field("keyId", h.KeyID, Omit::WhenEmpty);
  field("jumpId", h.JumpID, Omit::WhenEmpty);
  field("group", h.Group, Omit::WhenEmpty);
  field("tags", h.Tags, Omit::WhenEmpty);
  field("notes", h.Notes, Omit::WhenEmpty);
  field("ftpNoEpsv", h.FTPNoEPSV, Omit::WhenEmpty);
  field("ftpInsecureTls", h.FTPInsecureTLS, Omit::WhenEmpty);
  field("ftpCertFingerprint", h.FTPCertFingerprint, Omit::WhenEmpty);
  field("source", h.Source, Omit::WhenEmpty);
  field("lastConnected", h.LastConnected);
  field("created", h.Created);
  field("updated", h.Updated);
}

struct Key {
  std::string ID;
  std::string Name;
  std::string Type;  // the SSH algorithm name, e.g. "ssh-ed25519"
  int64_t Bits = 0;
  std::string Fingerprint;
  std::string PublicKey;  // one authorized_keys line
  bool Encrypted = false;
  std::string Comment;
  Time Created;

  // "ED25519 key", "RSA key", "ECDSA key" or "Key".
  std::string Label() const;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Key>
void describe(S& k, F&& field) {
  field("id", k.ID);
  field("name", k.Name);
  field("type", k.Type);
  field("bits", k.Bits);
  field("fingerprint", k.Fingerprint);
  field("publicKey", k.PublicKey);
  field("encrypted", k.Encrypted);
  field("comment", k.Comment, Omit::WhenEmpty);
  field("created", k.Created);
}

struct Group {
  std::string Name;
  int64_t Count = 0;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Group>
void describe(S& g, F&& field) {
  field("name", g.Name);
  field("count", g.Count);
}

// One hosting account as the hosting panel's API describes it.
struct PanelAccount {
  std::string Username;
  std::string Email;
  std::string Status;
  std::vector<std::string> Domains;
  std::string Server;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, PanelAccount>
void describe(S& a, F&& field) {
  field("username", a.Username);
  field("email", a.Email);
  field("status", a.Status);
  field("domains", a.Domains);
  field("server", a.Server);
}

struct PanelImport {
  std::vector<Host> Added;
  int64_t Skipped = 0;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, PanelImport>
void describe(S& p, F&& field) {
  field("added", p.Added);
  field("skipped", p.Skipped);
}

// A new identifier for a host or key: 16 lowercase hexadecimal digits.
std::string newID();

// The name rule shared by hosts and keys: 1 to 80 characters, no control characters.
bool validName(std::string_view name);
// An IPv4 or IPv6 address, or a host name of ASCII letters, digits, dots and dashes.
bool validAddress(const std::string& address);
// At most 64 characters, none a control character, blank, "@" or ":".
bool validUser(std::string_view user);

}  // namespace zq
