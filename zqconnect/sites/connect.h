// What a failed connect leaves for the user's answer: the host key a server
// offered and the certificate an FTPS server showed, kept until the user
// trusts them or the program ends.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zqconnect/pubkey.h"

namespace zq::sites {

// Offered host keys by dialled address ("host:port", as the check reported it).
// A newer key for the same address replaces the older one.
class PendingHostKeys {
 public:
  void put(const std::string& address, PublicKey key);
  // Takes the key out of the table.
  std::optional<PublicKey> take(const std::string& address);

 private:
  std::mutex mu_;
  std::map<std::string, PublicKey> keys_;
};

// Fingerprints of unverified FTPS certificates by the site's address.
class PendingCerts {
 public:
  void put(const std::string& address, std::string fingerprint);
  std::optional<std::string> take(const std::string& address);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> certs_;
};

}  // namespace zq::sites
