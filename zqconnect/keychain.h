// Secrets kept in the desktop's Secret Service (GNOME Keyring and the like)
// over D-Bus, as items of the user's login collection.
//
// Each secret is one item with the attributes "service" (the service name)
// and "username" (the secret's name), the convention other programs use too,
// so the user sees the items in the desktop's password manager. No item holds
// more than 1000 bytes: a longer value is split into parts "NAME#0",
// "NAME#1"... and the item NAME holds the head "parts:N". A short value that
// itself begins with "parts:" is stored as parts too, so that no stored value
// is ever mistaken for a head.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zqconnect/secrets.h"

namespace zq {

// The most bytes one item holds.
inline constexpr size_t kSecretPartBytes = 1000;
// A head names 1 to 999 parts; "parts:1000" and more read as plain values.
inline constexpr int kSecretMaxParts = 999;

// The number of parts when `value` is a head ("parts:" and a decimal n with
// 1 <= n <= 999), or nothing when it is a plain value.
std::optional<int> partsOf(std::string_view value);

class Keychain : public Secrets {
 public:
  Keychain() = default;
  explicit Keychain(std::string service) : Service(std::move(service)) {}

  // The service name every item carries; empty means "Zenquor".
  std::string Service;
  std::string svc() const;

  // Deleting a name that has no item succeeds.
  Result<void> Delete(const std::string& name) override;
  // ErrNothingSaved when the name has no item; "a saved secret is incomplete;
  // save it again" when a part of a long value is missing.
  Result<std::string> Get(const std::string& name) override;
  // Replaces whatever the name held. A value longer than 999 parts is
  // refused and the earlier value stays.
  Result<void> Set(const std::string& name, const std::string& value) override;
  // Every item of the service, parts ("NAME#0"...) included, from one search
  // that loads no secret and unlocks nothing. A listing is reused for
  // NamesLife: this object's own Set and Delete drop it at once, so only
  // changes made by other programs (or other Keychain objects) take up to
  // that long to show.
  Result<std::set<std::string>> Names() override;
  std::chrono::steady_clock::duration NamesLife = std::chrono::seconds(30);

 private:
  struct DropNamesAfter;
  void dropNames();

  std::mutex namesMu_;
  std::optional<std::set<std::string>> names_;
  std::chrono::steady_clock::time_point namesAt_;
  // Counts finished writes, so that a listing that overlapped one is not kept.
  uint64_t writes_ = 0;
};

}  // namespace zq
