#include "zqconnect/secrets.h"

#include "zqconnect/text.h"

namespace zq {

std::string secretPanelToken(std::string_view host) { return "panel/" + toLower(host) + "/token"; }

Result<void> SetHostPassword(Secrets& secrets, std::string_view id, const std::string& password) {
  if (password.empty()) return secrets.Delete(secretHostPassword(id));
  return secrets.Set(secretHostPassword(id), password);
}

bool HasHostPassword(Secrets& secrets, std::string_view id) { return secrets.Get(secretHostPassword(id)).has_value(); }

Result<std::set<std::string>> HostsWithPassword(Secrets& secrets) {
  auto names = secrets.Names();
  if (!names) return fail(names.error());
  constexpr std::string_view head = "host/", tail = "/password";
  std::set<std::string> ids;
  for (const auto& name : *names) {
    if (name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail)) {
      ids.insert(name.substr(head.size(), name.size() - head.size() - tail.size()));
    }
  }
  return ids;
}

Result<void> ForgetHost(Secrets& secrets, std::string_view id) { return secrets.Delete(secretHostPassword(id)); }

}  // namespace zq
