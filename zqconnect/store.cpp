#include "zqconnect/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "zqconnect/files.h"
#include "zqconnect/json.h"
#include "zqconnect/paths.h"
#include "zqconnect/random.h"
#include "zqconnect/text.h"

namespace zq {
namespace {

constexpr int kMaxJumpHops = 5;
const std::vector<Key> kNoKeys;

}  // namespace

std::string encodeStoreFile(const StoreFile& file) { return dumpJSON(encode(file), 2); }

Result<StoreFile> decodeStoreFile(std::string_view text) {
  auto json = parseJSON(text);
  if (!json) return fail(wrap("hosts.json can't be read", json.error()));
  StoreFile file;
  if (auto r = decode(*json, file); !r) return fail(wrap("hosts.json can't be read", r.error()));
  if (file.Version == 0) file.Version = 1;
  return file;
}

Store::Store(std::string path) : path_(std::move(path)) { data_.Version = 1; }

Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
  std::shared_ptr<Store> store(new Store(joinPath(dir, "hosts.json")));
  std::lock_guard lock(store->mu_);
  if (auto r = store->loadLocked(); !r) return fail(r.error());
  return store;
}

Result<void> Store::Reload() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Result<void> Store::loadLocked() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("stat", path_, errno));
  }
  Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size, true};
  if (stamp == mod_) return {};
  auto text = readFileText(path_);
  if (!text) return fail(text.error());
  auto file = decodeStoreFile(*text);
  if (!file) return fail(file.error());
  data_ = std::move(*file);
  mod_ = stamp;
  hostsChangedLocked();
  return {};
}

Result<void> Store::writeLocked() {
  if (auto r = replaceFile(path_, encodeStoreFile(data_), 0600, ".hosts-", ".json"); !r) return r;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) mod_ = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size, true};
  return {};
}

const Store::Index& Store::indexLocked() {
  if (index_.generation == generation_) return index_;
  static const std::vector<zq::Host> kNone;
  const auto& hosts = data_.Hosts ? *data_.Hosts : kNone;
  std::vector<std::string> groups(hosts.size()), names(hosts.size());
  index_.text.assign(hosts.size(), {});
  index_.order.resize(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& h = hosts[i];
    groups[i] = toLower(h.Group);
    names[i] = toLower(h.Name);
    std::string text = h.Name + ' ' + h.Address + ' ' + h.User + ' ' + h.Group + ' ';
    for (size_t t = 0; t < h.Tags.size(); ++t) {
      if (t > 0) text += ' ';
      text += h.Tags[t];
    }
    index_.text[i] = toLower(text);
    index_.order[i] = i;
  }
  std::stable_sort(index_.order.begin(), index_.order.end(), [&](size_t a, size_t b) {
    if (hosts[a].Group == hosts[b].Group) return names[a] < names[b];
    return groups[a] < groups[b];
  });
  index_.generation = generation_;
  return index_;
}

std::vector<Host> Store::Hosts() {
  std::lock_guard lock(mu_);
  (void)loadLocked();  // listings answer from memory when the file can't be read
  const Index& index = indexLocked();
  std::vector<zq::Host> out;
  out.reserve(index.order.size());
  for (size_t i : index.order) out.push_back((*data_.Hosts)[i]);
  return out;
}

Result<Host> Store::Host(std::string_view id) {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  if (data_.Hosts) {
    for (const auto& h : *data_.Hosts) {
      if (h.ID == id) return h;
    }
  }
  return fail(ErrNotFound);
}

std::vector<Host> Store::Search(std::string_view query) {
  const std::string q = toLower(trimSpace(query));
  if (q.empty()) return Hosts();
  std::lock_guard lock(mu_);
  (void)loadLocked();
  const Index& index = indexLocked();
  std::vector<zq::Host> out;
  for (size_t i : index.order) {
    if (index.text[i].find(q) != std::string::npos) out.push_back((*data_.Hosts)[i]);
  }
  return out;
}

std::vector<Group> Store::Groups() {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  const Index& index = indexLocked();
  std::vector<Group> groups;
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i : index.order) {
    const zq::Host& h = (*data_.Hosts)[i];
    if (h.Group.empty()) continue;
    auto [it, fresh] = seen.try_emplace(h.Group, groups.size());
    if (fresh) {
      groups.push_back({h.Group, 1});
    } else {
      ++groups[it->second].Count;
    }
  }
  std::vector<std::pair<std::string, Group>> keyed;
  keyed.reserve(groups.size());
  for (auto& g : groups) keyed.emplace_back(toLower(g.Name), std::move(g));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Group> out;
  out.reserve(keyed.size());
  for (auto& [key, g] : keyed) out.push_back(std::move(g));
  return out;
}

Result<Host> Store::SaveHost(zq::Host host) {
  if (auto r = host.Validate(); !r) return fail(r.error());
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return fail(r.error());
  static const std::vector<zq::Host> kNone;
  const auto& hosts = data_.Hosts ? *data_.Hosts : kNone;

  std::optional<size_t> replace;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!host.ID.empty() && hosts[i].ID == host.ID) {
      replace = i;
    } else if (equalFold(hosts[i].Name, host.Name)) {
      return fail("A host with that name already exists.");
    }
  }
  if (!host.ID.empty() && !replace) return fail(ErrNotFound);

  if (host.Auth == kAuthKey && !host.KeyID.empty()) {
    const auto& keys = data_.Keys ? *data_.Keys : kNoKeys;
    if (std::none_of(keys.begin(), keys.end(), [&](const zq::Key& k) { return k.ID == host.KeyID; })) {
      return fail("That key isn't saved any more.");
    }
  }

  if (!host.JumpID.empty()) {
    std::unordered_set<std::string> seen{host.ID};
    std::string current = host.JumpID;
    for (int hops = 0; !current.empty(); ++hops) {
      if (hops >= kMaxJumpHops) return fail("Too many jump hosts in a row (5 at most).");
      if (!seen.insert(current).second) return fail("The jump hosts lead back to this host.");
      const zq::Host* jump = nullptr;
      for (const auto& h : hosts) {
        if (h.ID == current) jump = &h;  // the last one wins should several share an id
      }
      if (jump == nullptr) return fail("The jump host isn't saved any more.");
      if (!jump->IsSSH()) return fail("A jump host must be an SSH host.");
      current = jump->JumpID;
    }
  }

  const Time now = Time::now();
  host.Updated = now;
  hostsChangedLocked();
  if (replace) {
    auto& old = (*data_.Hosts)[*replace];
    host.Created = old.Created;
    host.LastConnected = old.LastConnected;
    old = host;
  } else {
    host.ID = newID();
    host.Created = now;
    if (!data_.Hosts) data_.Hosts.emplace();
    data_.Hosts->push_back(host);
  }
  if (auto r = writeLocked(); !r) return fail(r.error());
  return host;
}

Result<void> Store::DeleteHost(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return r;
  if (!data_.Hosts) return fail(ErrNotFound);
  auto& hosts = *data_.Hosts;
  auto it = std::find_if(hosts.begin(), hosts.end(), [&](const zq::Host& h) { return h.ID == id; });
  if (it == hosts.end()) return fail(ErrNotFound);
  // Copy the id: it may point into the record being erased.
  const std::string gone(id);
  std::erase_if(hosts, [&](const zq::Host& h) { return h.ID == gone; });
  for (auto& h : hosts) {
    if (h.JumpID == gone) h.JumpID.clear();
  }
  hostsChangedLocked();
  return writeLocked();
}

Result<void> Store::Touch(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return r;
  if (data_.Hosts) {
    for (auto& h : *data_.Hosts) {
      if (h.ID == id) {
        h.LastConnected = Time::now();
        return writeLocked();
      }
    }
  }
  return fail(ErrNotFound);
}

std::vector<Key> Store::Keys() {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  if (!data_.Keys) return {};
  std::vector<std::pair<std::string, zq::Key>> keyed;
  keyed.reserve(data_.Keys->size());
  for (const auto& k : *data_.Keys) keyed.emplace_back(toLower(k.Name), k);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<zq::Key> out;
  out.reserve(keyed.size());
  for (auto& [name, k] : keyed) out.push_back(std::move(k));
  return out;
}

Result<Key> Store::Key(std::string_view id) {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  if (data_.Keys) {
    for (const auto& k : *data_.Keys) {
      if (k.ID == id) return k;
    }
  }
  return fail(ErrNotFound);
}

Result<Key> Store::addKey(zq::Key key) {
  key.Name = std::string(trimSpace(key.Name));
  if (!validName(key.Name)) return fail("Give the key a name (up to 80 characters).");
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return fail(r.error());
  for (const auto& k : data_.Keys ? *data_.Keys : kNoKeys) {
    if (equalFold(k.Name, key.Name)) return fail("A key with that name already exists.");
    if (k.Fingerprint == key.Fingerprint) return fail("This key is already saved as \u201c" + k.Name + "\u201d.");
  }
  key.ID = newID();
  key.Created = Time::now();
  if (!data_.Keys) data_.Keys.emplace();
  data_.Keys->push_back(key);
  if (auto r = writeLocked(); !r) return fail(r.error());
  return key;
}

Result<void> Store::RenameKey(std::string_view id, std::string_view name) {
  const std::string newName(trimSpace(name));
  if (!validName(newName)) return fail("Give the key a name (up to 80 characters).");
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return r;
  zq::Key* target = nullptr;
  if (data_.Keys) {
    for (auto& k : *data_.Keys) {
      if (k.ID == id) target = &k;
    }
  }
  if (target == nullptr) return fail(ErrNotFound);
  for (const auto& k : *data_.Keys) {
    if (&k != target && equalFold(k.Name, newName)) return fail("A key with that name already exists.");
  }
  target->Name = newName;
  return writeLocked();
}

Result<void> Store::removeKey(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return r;
  if (!data_.Keys) return fail(ErrNotFound);
  auto& keys = *data_.Keys;
  auto it = std::find_if(keys.begin(), keys.end(), [&](const zq::Key& k) { return k.ID == id; });
  if (it == keys.end()) return fail(ErrNotFound);
  if (data_.Hosts) {
    for (const auto& h : *data_.Hosts) {
      if (h.Auth == kAuthKey && h.KeyID == it->ID) {
        return fail("\u201c" + h.Name + "\u201d signs in with this key: choose another sign-in for it first.");
      }
    }
  }
  keys.erase(it);
  return writeLocked();
}

}  // namespace zq
