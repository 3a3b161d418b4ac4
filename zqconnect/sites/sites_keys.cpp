// The sites service's keys, known hosts, pasted commands and panel import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zqconnect/files.h"
#include "zqconnect/keys.h"
#include "zqconnect/knownhosts.h"
#include "zqconnect/panel.h"
#include "zqconnect/sites/sites.h"
#include "zqconnect/sshcmd.h"
#include "zqconnect/text.h"
#include "zqconnect/wipe.h"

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

std::vector<Key> Sites::Keys() { return st_->Keys(); }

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

Result<void> Sites::RenameKey(std::string id, std::string name) { return st_->RenameKey(id, name); }

Result<void> Sites::CopyPublicKey(std::string id) {
  auto key = st_->Key(id);
  if (!key) return fail(key.error());
  auto win = window();
  if (!win) return fail("There is no window to reach the clipboard through.");
  return win->SetClipboard(key->PublicKey);
}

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

Result<std::vector<Entry>> Sites::KnownHosts() { return kh_->List(); }

Result<void> Sites::ForgetKnownHost(std::string hosts) { return kh_->Forget(hosts); }

Result<PanelImport> Sites::ImportFromPanel(std::string address, std::string token, std::string server) {
  auto base = PanelAPIBase(address);
  if (!base) return fail(base.error());
  Wiped secret{std::move(token)};
  auto outcome = zq::ImportFromPanel(context(), *st_, *sec_, *base, secret.s, server);
  if (outcome.Err) return fail(*outcome.Err);
  return outcome.Import;
}

}  // namespace zq::sites
