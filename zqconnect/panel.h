// Importing the hosting accounts of a ZQ Panel as saved SSH hosts, through
// the panel's HTTPS API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/context.h"
#include "zqconnect/error.h"
#include "zqconnect/model.h"
#include "zqconnect/secrets.h"
#include "zqconnect/store.h"

namespace zq {

// Every API token starts with this, followed by 48 lowercase hexadecimal digits.
inline constexpr std::string_view kPanelTokenPrefix = "zq_";
// The most of an answer that is read; the rest is left unread.
inline constexpr size_t kPanelAnswerLimit = 16 * 1024 * 1024;

// The panel's API base URL for an address typed by the user, such as
// panel.example.com, https://panel.example.com/ or api.panel.example.com:8443:
// "https://api." + host [":" port] + "/v1". The error's text is for the user.
Result<std::string> PanelAPIBase(std::string_view address);

// True when `token` (trimmed) has the form of an API token.
bool validPanelToken(std::string_view token);

// Asks the panel at `base` for its hosting accounts. The request ends with
// `ctx` and after 30 seconds at most. A token of the wrong form is refused
// before anything is sent.
Result<std::vector<PanelAccount>> ListPanelAccounts(const Context& ctx, std::string_view base, std::string_view token);

// Reads the panel's answer to the account listing; `status` is the status
// line's text such as "404 Not Found".
Result<std::vector<PanelAccount>> parsePanelAnswer(std::string_view status, std::string_view body);

// The host made of one account: `apiHost` is the API base's host name
// ("api.panel.example.com"), `server` the address the user asked for, if any.
Host panelAccountHost(const PanelAccount& account, std::string_view apiHost, std::string_view server);

// What an import did. `Import` holds the hosts saved, also when the import
// stopped part-way; `Err` says why it stopped.
struct PanelImportOutcome {
  PanelImport Import;
  std::optional<Error> Err;
};

// Lists the panel's accounts and saves one SSH host per account not imported
// before; keeps the token in `secrets` under secretPanelToken(API host).
// Nothing is saved, not even the token, when the listing fails.
PanelImportOutcome ImportFromPanel(const Context& ctx, Store& store, Secrets& secrets, std::string_view base,
                                   std::string_view token, std::string_view server);

}  // namespace zq
