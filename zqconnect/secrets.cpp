#include "zqconnect/secrets.h"

#include "zqconnect/text.h"

namespace zq {

std::string secretPanelToken(std::string_view host) { return "panel/" + toLower(host) + "/token"; }

Result<void> SetHostPassword(Secrets& secrets, std::string_view id, const std::string& password) {
  if (password.empty()) return secrets.Delete(secretHostPassword(id));
  return secrets.Set(secretHostPassword(id), password);
}

bool HasHostPassword(Secrets& secrets, std::string_view id) { return secrets.Get(secretHostPassword(id)).has_value(); }

Result<void> ForgetHost(Secrets& secrets, std::string_view id) { return secrets.Delete(secretHostPassword(id)); }

}  // namespace zq
