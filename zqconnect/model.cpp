/*
 * Checks and normalises saved host records, builds their dial address and names key types.
 * Host::Validate trims the text fields and strips brackets from the address. It then fills an
 * empty protocol with ssh and an empty sign-in method with password, and runs its checks in a
 * fixed order, returning the first failing rule's message for the user. The regular expressions
 * are compiled once, on first use, as function-local statics shared by the validators. HostPort
 * and DefaultPort together turn a zero port into the protocol's default.
 */
#include "zqconnect/model.h"

#include <arpa/inet.h>

#include <algorithm>

#include <re2/re2.h>

#include "zqconnect/random.h"
#include "zqconnect/text.h"

namespace zq {
namespace {

// Counted repetitions of large Unicode classes ({1,80} of "anything but a
// control character") compile into automata too big for RE2's default memory,
// so the patterns below leave the length out and it is counted separately.

const RE2& namePattern() {
  // One or more characters, none a control character; validName checks the 80-character limit
  // separately with runeCount.
  static const RE2 re("^[^\\x00-\\x1f]+$");
  return re;
}

const RE2& hostNamePattern() {
  // Starts and ends with a letter or digit, with at most 251 characters between, so 253 at most;
  // the optional group lets "a" match, while "-bad.example" and "example.com." fail.
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
  return re;
}

const RE2& userPattern() {
  // \s in RE2 is the ASCII white space set: tab, line feed, form feed, carriage return, blank.
  static const RE2 re("^[^\\x00-\\x1f\\s@:]*$");
  return re;
}

const RE2& tagPattern() {
  // The first character must be a Unicode letter or number, so "-x" fails even though a dash is
  // allowed later.
  static const RE2 re("^[\\p{L}\\p{N}][\\p{L}\\p{N} ._-]*$");
  return re;
}

bool isIPAddress(const std::string& s) {
  // Sized for the larger IPv6 form so both parses can share it; only the return values are used.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Empty counts as SSH because IsSSH and HostPort may run on a host that Validate has not yet
// defaulted.
bool isSSHFamily(std::string_view protocol) { return protocol.empty() || protocol == kSSH || protocol == kSFTP; }

bool isProtocol(std::string_view p) {
  // Exact, case-sensitive comparison, so "SSH" is rejected.
  return p == kSSH || p == kSFTP || p == kFTP || p == kFTPS || p == kFTPSImplicit;
}

// Trims each tag and drops empty ones. Repeats are compared in lower case and keep the first
// spelling, so " web ", "Web", "", "db" becomes "web", "db". A repeat is skipped before its format
// is checked.
Result<std::vector<std::string>> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::vector<std::string> lowered;
  for (const auto& raw : tags) {
    std::string tag(trimSpace(raw));
    if (tag.empty()) continue;
    std::string lower = toLower(tag);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) continue;
    if (runeCount(tag) > 32 || !RE2::FullMatch(tag, tagPattern())) {
      return fail("A tag may have letters, numbers, spaces, dots, dashes and underscores (32 at most).");
    }
    kept.push_back(std::move(tag));
    lowered.push_back(std::move(lower));
  }
  // Counted after repeats are dropped, so 21 entries with one repeat still pass.
  if (kept.size() > 20) return fail("20 tags at most.");
  return kept;
}

}  // namespace

int64_t DefaultPort(std::string_view protocol) {
  // Anything else, including an unknown protocol such as "telnet", gets 22.
  if (protocol == kFTP || protocol == kFTPS) return 21;
  if (protocol == kFTPSImplicit) return 990;
  return 22;
}

bool Host::IsSSH() const { return isSSHFamily(Protocol); }

std::string Host::HostPort() const {
  const int64_t port = Port != 0 ? Port : DefaultPort(Protocol);
  // A colon can only come from an IPv6 literal, since host names may not contain one; brackets
  // keep the port separator unambiguous: "2001:db8::5" with port 0 gives "[2001:db8::5]:22".
  if (Address.find(':') != std::string::npos) return "[" + Address + "]:" + std::to_string(port);
  return Address + ":" + std::to_string(port);
}

bool validAddress(const std::string& address) {
  return !address.empty() && (isIPAddress(address) || RE2::FullMatch(address, hostNamePattern()));
}

bool validUser(std::string_view user) { return runeCount(user) <= 64 && RE2::FullMatch(user, userPattern()); }

bool validName(std::string_view name) { return runeCount(name) <= 80 && RE2::FullMatch(name, namePattern()); }

// Fields are rewritten before any check, so trimming and defaults stay even when a later check
// fails; only Tags waits for success.
Result<void> Host::Validate() {
  Name = std::string(trimSpace(Name));
  std::string_view addr = trimSpace(Address);
  // Each bracket is removed independently, then the address is trimmed again, so " [ ::1 ] "
  // becomes "::1".
  if (addr.starts_with('[')) addr.remove_prefix(1);
  if (addr.ends_with(']')) addr.remove_suffix(1);
  Address = std::string(trimSpace(addr));
  User = std::string(trimSpace(User));
  Group = std::string(trimSpace(Group));
  if (Protocol.empty()) Protocol = kSSH;
  if (Auth.empty()) Auth = kAuthPassword;

  if (!validName(Name)) return fail("Give the host a name (up to 80 characters).");
  if (!validAddress(Address)) return fail("Type a valid host name or IP address.");
  // Zero passes because it stands for the protocol's default port.
  if (Port < 0 || Port > 65535) return fail("The port must be from 1 to 65535.");
  if (!validUser(User)) return fail("The user name can't contain spaces, @ or :.");
  if (!isProtocol(Protocol)) return fail("Unknown protocol.");
  // The missing key is reported before the protocol, so FTP with key sign-in and no KeyID gets the
  // key message.
  if (Auth == kAuthKey) {
    if (KeyID.empty()) return fail("Choose the key to sign in with.");
    if (!isSSHFamily(Protocol)) return fail("FTP signs in with a password.");
  } else if (Auth == kAuthAgent) {
    if (!isSSHFamily(Protocol)) return fail("FTP signs in with a password.");
  } else if (Auth != kAuthPassword && Auth != kAuthNone) {
    return fail("Unknown sign-in method.");
  }
  if (!JumpID.empty() && (!isSSHFamily(Protocol) || JumpID == ID)) {
    return fail("A jump host works for SSH hosts only, and not through itself.");
  }
  if (runeCount(Group) > 40) return fail("The group name is too long (40 characters at most).");
  // Counted in bytes, and the notes are never trimmed.
  if (Notes.size() > 2000) return fail("The notes are too long.");
  auto tags = cleanTags(Tags);
  if (!tags) return fail(tags.error());
  Tags = std::move(*tags);
  return {};
}

std::string Key::Label() const {
  if (Type.find("ed25519") != std::string::npos) return "ED25519 key";
  if (Type.find("rsa") != std::string::npos) return "RSA key";
  if (Type.find("ecdsa") != std::string::npos) return "ECDSA key";
  return "Key";
}

std::string newID() { return randomHex(8); }

}  // namespace zq
