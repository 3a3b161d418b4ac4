// The site store: saved hosts and keys in hosts.json in the application folder.
//
// Every operation first reads the file again when it changed on disk, so
// edits by another running copy or by hand are seen at the next call; the
// last writer's whole file wins. Writes go through a temporary file in the
// same folder, fsync and rename, so a crash never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/model.h"

namespace zq {

// The contents of hosts.json. A list that never held an entry is written as
// null, one that was emptied as [], so the lists keep that difference.
struct StoreFile {
  int64_t Version = 0;
  std::optional<std::vector<Host>> Hosts;
  std::optional<std::vector<Key>> Keys;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, StoreFile>
void describe(S& f, F&& field) {
  field("version", f.Version);
  field("hosts", f.Hosts);
  field("keys", f.Keys);
}

// hosts.json as written: two blanks per level, no line end after the last brace.
std::string encodeStoreFile(const StoreFile& file);
// Parses hosts.json; the error reads "hosts.json can't be read: " and the reason.
Result<StoreFile> decodeStoreFile(std::string_view text);

class Store {
 public:
  // Opens the store of hosts.json in `dir`, creating the folder (0700) when
  // missing. A missing file is an empty store; an unreadable one is an error.
  static Result<std::shared_ptr<Store>> Open(const std::string& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file again if it changed.
  Result<void> Reload();

  // Listings answer from memory when the file can't be read.
  std::vector<zq::Host> Hosts();
  Result<zq::Host> Host(std::string_view id);
  std::vector<zq::Host> Search(std::string_view query);
  std::vector<Group> Groups();

  Result<zq::Host> SaveHost(zq::Host host);
  Result<void> DeleteHost(std::string_view id);
  Result<void> Touch(std::string_view id);

  std::vector<zq::Key> Keys();
  Result<zq::Key> Key(std::string_view id);
  Result<void> RenameKey(std::string_view id, std::string_view name);

  // Used by the key manager, which keeps the private halves.
  Result<zq::Key> addKey(zq::Key key);
  Result<void> removeKey(std::string_view id);

 private:
  // What tells one version of the file from another. The modification time
  // alone can repeat when two writes fall into one clock tick, so the inode
  // (new on every rename) and the size count too.
  struct Stamp {
    int64_t sec = 0;
    int64_t nsec = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool valid = false;
    bool operator==(const Stamp&) const = default;
  };

  explicit Store(std::string path);

  Result<void> loadLocked();
  Result<void> writeLocked();
  // The hosts in listing order with their lower-cased search texts, kept
  // until the hosts change so that listing and searching thousands of hosts
  // does not sort and lower-case them on every call.
  struct Index {
    uint64_t generation = ~uint64_t{0};
    std::vector<size_t> order;
    std::vector<std::string> text;  // by position in the file
  };
  const Index& indexLocked();
  // Called whenever the hosts in memory change.
  void hostsChangedLocked() { ++generation_; }

  std::string path_;
  std::mutex mu_;
  StoreFile data_;
  Stamp mod_;
  uint64_t generation_ = 0;
  Index index_;
};

inline Result<std::shared_ptr<Store>> OpenStore(const std::string& dir) { return Store::Open(dir); }

}  // namespace zq
