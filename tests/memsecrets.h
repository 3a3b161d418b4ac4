// Secrets kept in memory, for tests where the keyring is not what is tested.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "zqconnect/secrets.h"

namespace zq::testing {

class MemorySecrets : public Secrets {
 public:
  Result<void> Delete(const std::string& name) override;
  Result<std::string> Get(const std::string& name) override;
  Result<void> Set(const std::string& name, const std::string& value) override;
  Result<std::set<std::string>> Names() override;

  // Makes every later operation fail with `error` (or succeed again with nullopt).
  void failWith(std::optional<std::string> error);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::optional<std::string> error_;
};

}  // namespace zq::testing
