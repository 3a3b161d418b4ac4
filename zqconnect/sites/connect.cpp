#include "zqconnect/sites/connect.h"

namespace zq::sites {

void PendingHostKeys::put(const std::string& address, PublicKey key) {
  std::lock_guard lock(mu_);
  keys_[address] = std::move(key);
}

std::optional<PublicKey> PendingHostKeys::take(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(address);
  if (it == keys_.end()) return std::nullopt;
  PublicKey key = std::move(it->second);
  keys_.erase(it);
  return key;
}

void PendingCerts::put(const std::string& address, std::string fingerprint) {
  std::lock_guard lock(mu_);
  certs_[address] = std::move(fingerprint);
}

std::optional<std::string> PendingCerts::take(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = certs_.find(address);
  if (it == certs_.end()) return std::nullopt;
  std::string fp = std::move(it->second);
  certs_.erase(it);
  return fp;
}

}  // namespace zq::sites
