// Pasted ssh command lines ("ssh -p 2222 deploy@203.0.113.10") read into a
// site that is not saved yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/model.h"

namespace zq {

// What an ssh command line says about the site it reaches.
struct SSHCommand {
  std::string User;      // or empty
  std::string Host;      // host name or address, without brackets
  int64_t Port = 0;      // 0 for the default
  std::string Identity;  // the private key file as written (may begin with "~"), or empty
  std::string Jump;      // the first jump host as written ("user@host:port"), or empty
};

// Splits a command line into words the way a shell would for the simple
// cases: blanks, tabs and line feeds separate words, single and double quotes
// group, and nothing else (the backslash included) is special.
std::vector<std::string> splitShell(std::string_view text);

// Reads an ssh command line or an ssh:// address. The error's text is for the user.
Result<SSHCommand> ParseSSHCommand(std::string_view text);

// Fills the user, host and port of `command` from a target such as
// user@host:port or [2001:db8::5]:2222. A user or port already in `command`
// (from an option) wins over the one in the target.
Result<SSHCommand> parseTarget(std::string_view target, SSHCommand command);

// A new SSH site named after the command's host, signing in with a password.
Host HostFromCommand(const SSHCommand& command);

}  // namespace zq
