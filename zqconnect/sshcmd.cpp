#include "zqconnect/sshcmd.h"

#include <optional>
#include <utility>

#include "zqconnect/text.h"

namespace zq {
namespace {

// The option letters of ssh(1) that take a value.
constexpr std::string_view kValueOptions = "BbcDEeFIiJLlmOoPpQRSWw";

constexpr std::string_view kPortMessage = "The port must be from 1 to 65535.";
constexpr std::string_view kNoHostMessage = "The command doesn't name a host.";

// A port written as decimal digits, from 1 to 65535.
std::optional<int64_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int64_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string_view beforeComma(std::string_view s) { return s.substr(0, s.find(',')); }

// host:port or [host]:port split the way network addresses are, or nothing
// when the text is not of that form (a bare IPv6 address, or no port at all).
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t openEnd = 0;   // where a stray "[" may no longer appear
  size_t closeEnd = 0;  // where a stray "]" may no longer appear
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    openEnd = 1;
    closeEnd = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(openEnd).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(closeEnd).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{host, s.substr(colon + 1)};
}

// One -o setting: "Key=Value" or "Key Value".
void applySetting(std::string_view value, SSHCommand& cmd) {
  size_t cut = value.find('=');
  if (cut == std::string_view::npos) cut = value.find(' ');
  std::string_view key = value;
  std::string_view setting;
  if (cut != std::string_view::npos) {
    key = value.substr(0, cut);
    setting = value.substr(cut + 1);
  }
  const std::string name = toLower(trimSpace(key));
  setting = trimSpace(setting);
  if (name == "port") {
    // ssh itself refuses a bad port here; a pasted line that has one still
    // names a usable host, so the setting is simply left out.
    if (auto port = parsePort(setting)) cmd.Port = *port;
  } else if (name == "user") {
    cmd.User = std::string(setting);
  } else if (name == "proxyjump") {
    cmd.Jump = std::string(beforeComma(setting));
  } else if (name == "identityfile") {
    cmd.Identity = std::string(setting);
  }
}

bool isProgramName(std::string_view word) {
  return word == "ssh" || word.ends_with("/ssh") || equalFold(word, "ssh.exe");
}

}  // namespace

std::vector<std::string> splitShell(std::string_view text) {
  text = trimSpace(text);
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // a word has started, even if it is still empty ('')
  char quote = 0;
  // The separators and quotes are ASCII, and no byte of a multi-byte UTF-8
  // sequence is ASCII, so walking bytes splits exactly as walking code points.
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

Result<SSHCommand> ParseSSHCommand(std::string_view text) {
  const std::vector<std::string> words = splitShell(text);
  if (words.empty()) return fail("Paste an ssh command, e.g. ssh deploy@203.0.113.10");
  if (words.front().starts_with("ssh://")) {
    return parseTarget(std::string_view(words.front()).substr(6), SSHCommand{});
  }

  SSHCommand cmd;
  std::optional<std::string> target;
  size_t i = isProgramName(words.front()) ? 1 : 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with('-') || word == "-") {
      if (!target && !word.empty()) target = word;
      continue;
    }
    if (kValueOptions.find(word[1]) == std::string_view::npos) continue;  // a flag such as -v or -vt
    std::string value;
    if (word.size() == 2) {
      if (i + 1 >= words.size()) return fail("The option " + word + " needs a value.");
      value = words[++i];
    } else {
      value = word.substr(2);
    }
    switch (word[1]) {
      case 'l':
        cmd.User = value;
        break;
      case 'p': {
        auto port = parsePort(value);
        if (!port) return fail(std::string(kPortMessage));
        cmd.Port = *port;
        break;
      }
      case 'i':
        cmd.Identity = value;
        break;
      case 'J':
        cmd.Jump = std::string(beforeComma(value));
        break;
      case 'o':
        applySetting(value, cmd);
        break;
      default:
        break;  // the value belongs to an option that doesn't change the site
    }
  }
  if (!target) return fail(std::string(kNoHostMessage));
  return parseTarget(*target, std::move(cmd));
}

Result<SSHCommand> parseTarget(std::string_view target, SSHCommand command) {
  std::string_view hostPart = target;
  const size_t at = target.find('@');
  if (at != std::string_view::npos && target.find('@', at + 1) == std::string_view::npos) {
    hostPart = target.substr(at + 1);
    if (command.User.empty()) command.User = std::string(target.substr(0, at));
  }
  if (hostPart.ends_with('/')) hostPart.remove_suffix(1);
  if (auto split = splitHostPort(hostPart)) {
    auto port = parsePort(split->second);
    if (!port) return fail(std::string(kPortMessage));
    hostPart = split->first;
    if (command.Port == 0) command.Port = *port;
  }
  while (!hostPart.empty() && (hostPart.front() == '[' || hostPart.front() == ']')) hostPart.remove_prefix(1);
  while (!hostPart.empty() && (hostPart.back() == '[' || hostPart.back() == ']')) hostPart.remove_suffix(1);
  if (hostPart.empty()) return fail(std::string(kNoHostMessage));
  command.Host = std::string(hostPart);
  return command;
}

Host HostFromCommand(const SSHCommand& command) {
  Host h;
  h.Name = command.Host;
  h.Address = command.Host;
  h.Port = command.Port;
  h.User = command.User;
  h.Protocol = kSSH;
  h.Auth = kAuthPassword;
  return h;
}

}  // namespace zq
