#include "zqconnect/quickurl.h"

#include <arpa/inet.h>

#include <memory>

#include <curl/curl.h>
#include <re2/re2.h>

#include "zqconnect/text.h"

namespace zq {
namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part of the URL, or nullopt when the URL has none (or it can't be decoded).
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, decltype(&curl_free)> owned(raw, &curl_free);
  return std::string(owned.get());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. The URL parser's own decoding refuses every control
// character, which would turn "a user name with a tab" into "not an address";
// here only a broken escape or a NUL (which no C string can carry) is refused.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The URL parser reads "scheme:///x" as if "x" were the host; an address with
// an empty authority names no host, so that is refused before parsing.
bool hasSchemeAndAuthority(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return false;
  }
  std::string_view rest = text.substr(sep + 3);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}


struct SchemeAlias {
  std::string_view given;
  std::string_view scheme;
  std::string_view protocol;
};

constexpr SchemeAlias kSchemes[] = {
    {"ssh", "ssh", kSSH},   {"sftp", "sftp", kSFTP}, {"scp", "sftp", kSFTP},
    {"ftp", "ftp", kFTP},   {"ftps", "ftps", kFTPS}, {"ftpes", "ftps", kFTPS},
};

bool sshFamily(std::string_view protocol) { return protocol.empty() || protocol == kSSH || protocol == kSFTP; }

int64_t effectivePort(const Host& h) { return h.Port != 0 ? h.Port : DefaultPort(h.Protocol); }

}  // namespace

std::expected<URLParts, URLError> splitURL(std::string_view text) {
  if (!hasSchemeAndAuthority(text)) return std::unexpected(URLError::Malformed);
  URLHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(URLError::Malformed);
  const std::string input(text);
  // Any scheme is read (the callers decide which they open), and the path is
  // kept as written rather than having its dot segments resolved.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc == CURLUE_BAD_PORT_NUMBER) return std::unexpected(URLError::BadPort);
  if (rc != CURLUE_OK) return std::unexpected(URLError::Malformed);

  URLParts parts;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME, 0);
  // The parser has decoded the host already: decoding it again would read
  // "%253b" as ";".
  auto host = urlPart(url.get(), CURLUPART_HOST, 0);
  auto rawPath = urlPart(url.get(), CURLUPART_PATH, 0);
  auto path = rawPath ? percentDecode(*rawPath) : std::nullopt;
  if (!scheme || !host || host->empty() || !path) return std::unexpected(URLError::Malformed);
  parts.Scheme = toLower(*scheme);
  std::string_view h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    parts.Host = std::string(h);
    if (auto zone = urlPart(url.get(), CURLUPART_ZONEID, 0)) parts.Host += "%" + *zone;
  } else {
    parts.Host = std::string(h);
  }
  parts.Path = std::move(*path);
  if (auto port = urlPart(url.get(), CURLUPART_PORT, 0)) parts.Port = std::move(*port);

  if (auto user = urlPart(url.get(), CURLUPART_USER, 0)) {
    auto decoded = percentDecode(*user);
    if (!decoded) return std::unexpected(URLError::Malformed);
    parts.HasUser = true;
    parts.User = std::move(*decoded);
  }
  if (auto password = urlPart(url.get(), CURLUPART_PASSWORD, 0)) {
    auto decoded = percentDecode(*password);
    if (!decoded) return std::unexpected(URLError::Malformed);
    parts.Password = std::move(*decoded);
  }
  return parts;
}

Result<ParsedURL> ParseURL(std::string_view text) {
  std::string address(trimSpace(text));
  if (address.empty()) return fail("Type an address, e.g. sftp://deploy@203.0.113.10/var/www");
  if (address.find("://") == std::string::npos) address = "sftp://" + address;

  auto parts = splitURL(address);
  if (!parts) {
    if (parts.error() == URLError::BadPort) return fail("The port must be from 1 to 65535.");
    return fail("That isn't an address ZQ Connect can open, e.g. sftp://deploy@203.0.113.10");
  }

  ParsedURL out;
  const SchemeAlias* alias = nullptr;
  for (const auto& s : kSchemes) {
    if (s.given == parts->Scheme) alias = &s;
  }
  if (alias == nullptr) return fail("ZQ Connect opens ssh://, sftp://, ftp:// and ftps:// addresses.");
  out.Scheme = alias->scheme;
  out.Host.Protocol = alias->protocol;
  out.Host.Address = parts->Host;
  out.Host.Auth = kAuthPassword;

  if (!parts->Port.empty()) {
    // The parser hands over at most five digits, so this can't overflow.
    const int64_t port = std::stoll(parts->Port);
    if (port < 1 || port > 65535) return fail("The port must be from 1 to 65535.");
    if (out.Host.Protocol == kFTPS && port == 990) {
      out.Host.Protocol = kFTPSImplicit;
    } else if (port != DefaultPort(out.Host.Protocol)) {
      out.Host.Port = port;
    }
  }
  if (parts->HasUser) {
    out.Host.User = parts->User;
    out.Password = parts->Password;
  }
  if (!validAddress(out.Host.Address)) return fail("Type a valid host name or IP address.");
  if (!validUser(out.Host.User)) return fail("The user name can't contain spaces, @ or :.");

  std::string& path = parts->Path;
  if (path == "/") path.clear();
  if (path.starts_with("/~")) path.erase(0, 1);
  out.Path = std::move(path);
  return out;
}

std::optional<Host> MatchHost(const std::vector<Host>& hosts, const Host& host) {
  for (const auto& s : hosts) {
    const bool sameKind = s.Protocol == host.Protocol || (sshFamily(s.Protocol) && sshFamily(host.Protocol));
    if (sameKind && equalFold(s.Address, host.Address) && effectivePort(s) == effectivePort(host) && s.User == host.User) {
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace zq
