// Named text secrets (passwords, private keys, passphrases, tokens), kept in
// the desktop secret service and never in hosts.json.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

// What every user of secrets holds. Get of a name that has no secret fails
// with ErrNothingSaved; Delete of such a name succeeds.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Result<void> Delete(const std::string& name) = 0;
  virtual Result<std::string> Get(const std::string& name) = 0;
  virtual Result<void> Set(const std::string& name, const std::string& value) = 0;
  // The names that hold something, read without reading any value (and
  // without asking the user to unlock anything). A store that splits long
  // values may list its parts' own names beside the value's name.
  virtual Result<std::set<std::string>> Names() = 0;
};

// The names under which the program files its secrets.
inline std::string secretHostPassword(std::string_view id) { return "host/" + std::string(id) + "/password"; }
inline std::string secretKeyPrivate(std::string_view id) { return "key/" + std::string(id) + "/private"; }
inline std::string secretKeyPassphrase(std::string_view id) { return "key/" + std::string(id) + "/passphrase"; }
// The panel's API host is lower-cased.
std::string secretPanelToken(std::string_view host);

// Saves a non-empty password; an empty one deletes the saved one.
Result<void> SetHostPassword(Secrets& secrets, std::string_view id, const std::string& password);
// True when a password (even an empty one) is saved for the host.
bool HasHostPassword(Secrets& secrets, std::string_view id);
// The ids of every host with a saved password, from one listing of names:
// what HasHostPassword tells of many hosts at once.
Result<std::set<std::string>> HostsWithPassword(Secrets& secrets);
Result<void> ForgetHost(Secrets& secrets, std::string_view id);

}  // namespace zq
