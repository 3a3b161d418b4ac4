#include "zqconnect/sites/sites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "zqconnect/files.h"
#include "zqconnect/keychain.h"
#include "zqconnect/keys.h"
#include "zqconnect/panel.h"
#include "zqconnect/paths.h"
#include "zqconnect/sshcmd.h"
#include "zqconnect/text.h"
#include "zqconnect/wipe.h"

#include "zqconnect/knownhosts.h"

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
  std::vector<HostView> out;
  for (auto& h : st_->Search(query)) {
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
      v.HasPassword = HasHostPassword(*sec_, h.ID);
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

std::vector<Key> Sites::Keys() { return st_->Keys(); }

Result<void> Sites::RenameKey(std::string id, std::string name) { return st_->RenameKey(id, name); }

Result<void> Sites::CopyPublicKey(std::string id) {
  auto key = st_->Key(id);
  if (!key) return fail(key.error());
  auto win = window();
  if (!win) return fail("There is no window to reach the clipboard through.");
  return win->SetClipboard(key->PublicKey);
}

Result<void> Sites::AcceptCertificate(std::string id) {
  auto host = st_->Host(id);
  if (!host) return fail(host.error());
  // Only the certificate the user was shown is accepted from now on.
  auto fingerprint = pendingCerts_.take(host->Address);
  if (!fingerprint) return fail("Connect again to see the certificate.");
  host->FTPInsecureTLS = true;
  host->FTPCertFingerprint = *fingerprint;
  auto saved = st_->SaveHost(*host);
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace zq::sites

namespace zq::sites {

Result<std::vector<Entry>> Sites::KnownHosts() { return kh_->List(); }

Result<void> Sites::ForgetKnownHost(std::string hosts) { return kh_->Forget(hosts); }

Result<void> Sites::TrustHostKey(std::string address) {
  // The key leaves the table even when trusting it fails: the user connects
  // again and is shown the key again.
  auto key = pendingKeys_.take(address);
  if (!key) return fail("Connect again to see the host key.");
  return kh_->Trust(address, *key);
}

}  // namespace zq::sites

namespace zq::sites {
namespace {

// The largest file taken as a private key.
constexpr size_t kMaxKeyFile = 65536;

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a key file the user chose: a regular file of at most kMaxKeyFile
// bytes. Reading stops after one byte more, so a file that grows after the
// size check, or a device with no size, is still refused as too big.
Result<std::string> readKeyFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return fail("That file can't be opened.");
  std::unique_ptr<int, void (*)(int*)> fd(&raw, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) return fail("That file can't be opened.");
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFile) return fail("That file is too big to be a private key.");
  std::string data;
  char buf[8192];
  while (data.size() <= kMaxKeyFile) {
    ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMaxKeyFile) return fail("That file is too big to be a private key.");
  return data;
}

}  // namespace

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

Result<Key> Sites::GenerateKey(std::string name, std::string type, int64_t bits, std::string comment,
                               std::string passphrase) {
  // The page never asks to remember a passphrase when a key is made.
  return keys_->Generate(name, type, bits, comment, passphrase, false);
}

std::string Sites::ChooseKeyFile() {
  auto win = window();
  if (!win) return "";
  auto path = win->OpenFile("Choose a private key file");
  return path ? *path : "";  // a failed dialog is treated like a cancelled one
}

Result<Key> Sites::ImportKeyFile(std::string name, std::string path, std::string passphrase) {
  if (trimSpace(path).empty()) return fail("Choose the key file first.");
  if (path.starts_with('~')) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') path = home + path.substr(1);
  }
  auto data = readKeyFile(path);
  if (!data) return fail(data.error());
  if (trimSpace(name).empty()) {
    name = baseName(path);
    if (name.ends_with(".pem")) name.resize(name.size() - 4);
  }
  auto key = keys_->Import(name, *data, passphrase, false);
  wipe(*data);
  if (!key && is(key.error(), ErrNeedsPassphrase)) return fail("This key has a passphrase: type it to import the key.");
  if (!key && is(key.error(), ErrBadPassphrase)) return fail("That passphrase doesn't open the key.");
  return key;
}

Result<void> Sites::DeleteKey(std::string id) { return keys_->Delete(id); }

Result<std::string> Sites::ExportKey(std::string id) {
  auto key = st_->Key(id);
  if (!key) return fail(key.error());
  auto text = keys_->ExportPrivate(id);
  if (!text) return fail(text.error());
  std::string suggested = key->Name;
  std::replace(suggested.begin(), suggested.end(), ' ', '_');
  auto win = window();
  auto path = win ? win->SaveFile("Save the private key", suggested) : Result<std::string>(std::string());
  if (!path || path->empty()) return std::string();  // cancelled, or no dialog to show
  // A new file of mode 0600 replaces whatever was there, so the key never sits
  // in a file that others can read, even when the chosen file was such a one.
  auto written = replaceFile(*path, *text, 0600, ".zq-export-", ".tmp");
  wipe(*text);
  if (!written) return fail(written.error());
  return *path;
}

}  // namespace zq::sites

namespace zq::sites {

Result<ParsedCommand> Sites::ParseCommand(std::string line) {
  auto command = ParseSSHCommand(line);
  if (!command) return fail(command.error());
  ParsedCommand out{HostFromCommand(*command), command->Identity};
  if (!command->Jump.empty()) {
    // The jump text names a saved host by name or address: "user@host:port".
    std::string_view jump = command->Jump;
    if (auto at = jump.find('@'); at != std::string_view::npos) jump.remove_prefix(at + 1);
    jump = jump.substr(0, jump.find(':'));
    for (const auto& h : st_->Hosts()) {
      if (equalFold(h.Name, jump) || equalFold(h.Address, jump)) out.host.JumpID = h.ID;  // the last match wins
    }
    if (out.host.JumpID.empty()) {
      return fail("Save the jump host \u201c" + command->Jump + "\u201d first, then paste the command again.");
    }
  }
  return out;
}

Result<PanelImport> Sites::ImportFromPanel(std::string address, std::string token, std::string server) {
  auto base = PanelAPIBase(address);
  if (!base) return fail(base.error());
  Wiped secret{std::move(token)};
  auto outcome = zq::ImportFromPanel(context(), *st_, *sec_, *base, secret.s, server);
  if (outcome.Err) return fail(*outcome.Err);
  return outcome.Import;
}

}  // namespace zq::sites
