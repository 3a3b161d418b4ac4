// Typed addresses such as sftp://deploy@203.0.113.10/var/www: reading one into
// a host that is not saved yet, and finding the saved host that stands for it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/model.h"

namespace zq {

// A quick-connect address read into a site.
struct ParsedURL {
  // "ssh", "sftp", "ftp" or "ftps" (scp:// reads as sftp, ftpes:// as ftps).
  std::string Scheme;
  // Address, Port (0 for the protocol's default), User, Protocol and Auth
  // "password"; everything else empty.
  zq::Host Host;
  // The directory to open, or empty. "~/www" is relative to the user's home.
  std::string Path;
  // The password written in the address, or empty.
  std::string Password;
};

// Reads a typed address; a bare user@host opens files over SFTP. The error's
// text is for the user.
Result<ParsedURL> ParseURL(std::string_view text);

// The first of `hosts` that stands for `host`: same protocol (the SSH family
// counts as one), address equal ignoring case, same port once a 0 port is
// read as its protocol's default, and exactly the same user.
std::optional<Host> MatchHost(const std::vector<Host>& hosts, const Host& host);

// The parts of an absolute URL, as the library's URL parser reads it. Shared
// with the panel import so that both read addresses the same way.
struct URLParts {
  std::string Scheme;  // lower case
  bool HasUser = false;
  std::string User;      // percent-escapes decoded
  std::string Password;  // percent-escapes decoded
  std::string Host;      // without the brackets of an IPv6 address; "%zone" kept
  std::string Port;      // decimal digits as written, or empty when none
  std::string Path;      // percent-escapes decoded; "/" when the URL has none
};

enum class URLError {
  Malformed,  // not an absolute URL with a host part
  BadPort,    // the port is not a number from 0 to 65535
};

// Splits an absolute URL (RFC 3986) of any scheme into its parts.
std::expected<URLParts, URLError> splitURL(std::string_view text);

}  // namespace zq
