#include "zqconnect/sites/sites.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <set>

#include "zqconnect/keychain.h"
#include "zqconnect/connector.h"
#include "zqconnect/keys.h"
#include "zqconnect/knownhosts.h"
#include "zqconnect/paths.h"

namespace zq::sites {

std::string ago(const Time& stamp, const Time& now) {
  if (stamp.isZero()) return "\u2014";
  const int64_t d = now.unix() - stamp.unix() - (now.nanos() < stamp.nanos() ? 1 : 0);
  constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  if (d < kMinute) return "Just now";
  if (d < kHour) return std::to_string(d / kMinute) + " min ago";
  if (d < 24 * kHour) return "Today";
  if (d < 48 * kHour) return "Yesterday";
  if (d < 7 * kDay) return std::to_string(d / kDay) + " days ago";
  if (d < 14 * kDay) return "Last week";
  if (d < 31 * kDay) return std::to_string(d / kDay / 7) + " weeks ago";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(stamp.unix());
  struct tm tm {};
  localtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900);
}

Sites::Sites(std::shared_ptr<Store> st, std::shared_ptr<Secrets> sec, std::shared_ptr<KeyManager> keys,
             std::shared_ptr<zq::KnownHosts> kh)
    : st_(std::move(st)), sec_(std::move(sec)), keys_(std::move(keys)), kh_(std::move(kh)) {}

void Sites::Start(Context ctx, std::shared_ptr<Window> win) {
  std::lock_guard lock(startMu_);
  ctx_ = std::move(ctx);
  win_ = std::move(win);
}

Result<std::shared_ptr<Sites>> Sites::New() {
  auto dir = SharedDir();
  if (!dir) return fail(dir.error());
  auto st = OpenStore(*dir);
  if (!st) return fail(st.error());
  auto kh = zq::KnownHosts::Open(*dir);
  if (!kh) return fail(kh.error());
  auto keys = std::make_shared<KeyManager>(*st, std::make_shared<Keychain>());
  return std::make_shared<Sites>(*st, std::make_shared<Keychain>(), std::move(keys), *kh);
}


std::shared_ptr<Connector> ConnectorOf(const Sites& sites) {
  auto c = std::make_shared<Connector>();
  c->Store = sites.StoreOf();
  c->Secrets = sites.SecretsOf();
  c->Keys = sites.KeysOf();
  c->KnownHosts = sites.KnownHostsOf();
  c->ClientName = "ZQ-Connect";
  return c;
}

std::shared_ptr<Window> Sites::window() const {
  std::lock_guard lock(startMu_);
  return win_;
}

Context Sites::context() const {
  std::lock_guard lock(startMu_);
  return ctx_;
}

std::vector<HostView> Sites::Hosts(std::string query) {
  (void)st_->Reload();
  std::map<std::string, Key> keys;
  for (auto& k : st_->Keys()) keys.emplace(k.ID, std::move(k));
  std::map<std::string, std::string> names;
  for (const auto& h : st_->Hosts()) names.emplace(h.ID, h.Name);

  const Time now = Time::now();
  auto found = st_->Search(query);
  // One listing of the keychain's names tells which hosts have a password;
  // asking per host costs a D-Bus round trip each. A keychain that can't be
  // listed marks none, as a failed lookup would.
  std::set<std::string> withPassword;
  if (std::ranges::any_of(found, [](const zq::Host& h) {
        return h.Auth != kAuthNone && h.Auth != kAuthAgent && h.Auth != kAuthKey;
      })) {
    if (auto ids = HostsWithPassword(*sec_)) withPassword = std::move(*ids);
  }
  std::vector<HostView> out;
  out.reserve(found.size());
  for (auto& h : found) {
    HostView v;
    if (!h.JumpID.empty()) {
      if (auto it = names.find(h.JumpID); it != names.end()) v.JumpName = it->second;
    }
    v.LastAgo = ago(h.LastConnected, now);
    if (h.Auth == kAuthNone) {
      v.AuthLabel = "None";
    } else if (h.Auth == kAuthAgent) {
      v.AuthLabel = "Agent";
    } else if (h.Auth == kAuthKey) {
      auto it = keys.find(h.KeyID);
      v.AuthLabel = it == keys.end() ? Key{}.Label() : it->second.Label();
    } else {
      v.AuthLabel = "Password";
      v.HasPassword = withPassword.contains(h.ID);
    }
    v.Host = std::move(h);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Group> Sites::Groups() { return st_->Groups(); }

Result<Host> Sites::SaveHost(zq::Host host, std::string password, bool remember) {
  auto saved = st_->SaveHost(std::move(host));
  if (!saved) return saved;
  if (!password.empty() && remember) {
    if (auto r = SetHostPassword(*sec_, saved->ID, password); !r) {
      return fail(wrap("The host was saved, but the keychain refused the password", r.error()));
    }
  }
  return saved;
}

Result<void> Sites::ForgetPassword(std::string id) { return SetHostPassword(*sec_, id, ""); }

Result<void> Sites::DeleteHost(std::string id) {
  if (auto r = st_->DeleteHost(id); !r) return r;
  return ForgetHost(*sec_, id);
}

}  // namespace zq::sites
