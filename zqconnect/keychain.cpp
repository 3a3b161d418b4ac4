#include "zqconnect/keychain.h"
#include "zqconnect/wipe.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>
#include <vector>

namespace zq {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

constexpr const char* kDefaultService = "Zenquor";
constexpr const char* kIncomplete = "a saved secret is incomplete; save it again";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr std::string_view kHeadPrefix = "parts:";

// Matching by attributes alone finds the items that other programs wrote
// under the same service and user name, whatever schema they declared.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// The service's own words, unchanged.
Error serviceError(const GErrorPtr& err) { return Error(err && err->message ? err->message : "secret service failed"); }

std::string partName(const std::string& name, int i) { return name + "#" + std::to_string(i); }

// The item's value; nothing when there is no such item.
Result<std::optional<std::string>> lookup(const std::string& service, const std::string& name) {
  GError* raw = nullptr;
  SecretValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", service.c_str(),
                                                          "username", name.c_str(), nullptr));
  GErrorPtr err(raw);
  if (err) return fail(serviceError(err));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

// Removes every item of the name, ours or another program's.
Result<void> clear(const std::string& service, const std::string& name) {
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "username", name.c_str(), nullptr);
  GErrorPtr err(raw);
  if (err) return fail(serviceError(err));
  return {};
}

// A collection that does not exist is reported as an unknown object or
// method (GNOME Keyring) or as the Secret Service's NoSuchObject error.
bool noSuchCollection(const GErrorPtr& err) {
  return g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(err.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
}

Result<void> storeInto(const char* collection, const std::string& service, const std::string& name,
                       SecretValue* value, GErrorPtr& err) {
  const std::string label = "Password for '" + name + "' on '" + service + "'";
  GError* raw = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), collection, label.c_str(), value, nullptr, &raw, "service",
                                                  service.c_str(), "username", name.c_str(), nullptr);
  err.reset(raw);
  if (!ok) return fail(serviceError(err));
  return {};
}

// Writes one item. The service replaces only an item with exactly the same
// attributes, and items of other programs carry another schema attribute, so
// clearing first is what keeps one item per name.
Result<void> store(const std::string& service, const std::string& name, std::string_view bytes) {
  if (auto r = clear(service, name); !r) return r;
  // secret_value_new copies into memory that is wiped when released.
  SecretValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType));
  GErrorPtr err;
  auto r = storeInto(kLoginCollection, service, name, value.get(), err);
  if (!r && noSuchCollection(err)) r = storeInto(SECRET_COLLECTION_DEFAULT, service, name, value.get(), err);
  return r;
}

}  // namespace

std::optional<int> partsOf(std::string_view value) {
  if (!value.starts_with(kHeadPrefix)) return std::nullopt;
  std::string_view digits = value.substr(kHeadPrefix.size());
  if (digits.empty()) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > kSecretMaxParts) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::string Keychain::svc() const { return Service.empty() ? kDefaultService : Service; }

// Drops the listing of names when a write has finished, on every way out.
struct Keychain::DropNamesAfter {
  Keychain& chain;
  ~DropNamesAfter() { chain.dropNames(); }
};

Result<void> Keychain::Delete(const std::string& name) {
  DropNamesAfter drop{*this};
  const std::string service = svc();
  auto head = lookup(service, name);
  if (!head) return fail(head.error());
  if (!*head) return {};
  Wiped value{std::move(**head)};
  if (auto n = partsOf(value.s)) {
    // A part that can't be removed only leaves an unreachable item behind.
    for (int i = 0; i < *n; ++i) (void)clear(service, partName(name, i));
  }
  return clear(service, name);
}

Result<std::string> Keychain::Get(const std::string& name) {
  const std::string service = svc();
  auto head = lookup(service, name);
  if (!head) return fail(head.error());
  if (!*head) return fail(ErrNothingSaved);
  auto n = partsOf(**head);
  if (!n) return std::move(**head);
  std::string joined;
  joined.reserve(static_cast<size_t>(*n) * kSecretPartBytes);
  for (int i = 0; i < *n; ++i) {
    auto part = lookup(service, partName(name, i));
    if (!part) {
      OPENSSL_cleanse(joined.data(), joined.size());
      return fail(Error(kIncomplete, part.error()));
    }
    if (!*part) {
      OPENSSL_cleanse(joined.data(), joined.size());
      return fail(kIncomplete);
    }
    Wiped piece{std::move(**part)};
    joined += piece.s;
  }
  return joined;
}

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr size_t kReadsAtOnce = 64;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The attribute reads of one listing, answered on a main context of the
// listing's own.
struct AttributeReads {
  size_t pending = 0;
  std::set<std::string> names;
  GErrorPtr first;
};

void onAttributes(GObject* source, GAsyncResult* res, gpointer data) {
  auto* reads = static_cast<AttributeReads*>(data);
  --reads->pending;
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
  GErrorPtr err(raw);
  if (err) {
    // An item deleted since the search is simply gone.
    if (!g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
        !g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) && !reads->first) {
      reads->first = std::move(err);
    }
    return;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr attrs(boxed);
  const char* user = nullptr;
  if (g_variant_is_of_type(attrs.get(), G_VARIANT_TYPE("a{ss}")) &&
      g_variant_lookup(attrs.get(), "username", "&s", &user)) {
    reads->names.emplace(user);
  }
}

// libsecret's own search builds a proxy per item, one after another. Here
// the service is asked for the matching paths, then for the items'
// attributes with many reads in flight, so the round trips overlap.
Result<std::set<std::string>> listNames(const std::string& service) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr err(raw);
  if (err) return fail(serviceError(err));
  std::unique_ptr<GDBusConnection, void (*)(gpointer)> busRef(bus, g_object_unref);

  GVariantBuilder query;
  g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&query, "{ss}", "service", service.c_str());
  VariantPtr found(g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/secrets",
                                               "org.freedesktop.Secret.Service", "SearchItems",
                                               g_variant_new("(a{ss})", &query), G_VARIANT_TYPE("(aoao)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  err.reset(raw);
  if (err) return fail(serviceError(err));

  std::vector<std::string> paths;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(found.get(), "(aoao)", &unlocked, &locked);
  for (GVariantIter* list : {unlocked, locked}) {
    const char* path = nullptr;
    while (g_variant_iter_next(list, "&o", &path)) paths.emplace_back(path);
    g_variant_iter_free(list);
  }

  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  AttributeReads reads;
  for (size_t next = 0; next < paths.size() || reads.pending > 0;) {
    // A bus refuses a connection more than a limited number of unanswered
    // calls (128 by default), so only so many are out at once.
    for (; next < paths.size() && reads.pending < kReadsAtOnce; ++next) {
      ++reads.pending;
      g_dbus_connection_call(bus, kBusName, paths[next].c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onAttributes, &reads);
    }
    g_main_context_iteration(ctx, TRUE);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (reads.first) return fail(serviceError(reads.first));
  return std::move(reads.names);
}

}  // namespace

Result<std::set<std::string>> Keychain::Names() {
  uint64_t writes = 0;
  {
    std::lock_guard lock(namesMu_);
    if (names_ && std::chrono::steady_clock::now() - namesAt_ < NamesLife) return *names_;
    writes = writes_;
  }
  const auto at = std::chrono::steady_clock::now();
  auto names = listNames(svc());
  if (!names) return names;
  std::lock_guard lock(namesMu_);
  if (writes == writes_) {
    names_ = *names;
    namesAt_ = at;
  }
  return names;
}

void Keychain::dropNames() {
  std::lock_guard lock(namesMu_);
  names_.reset();
  ++writes_;
}

Result<void> Keychain::Set(const std::string& name, const std::string& value) {
  DropNamesAfter drop{*this};
  // A head can't count more parts; refusing keeps the earlier value instead
  // of writing one that would read back as its own head.
  if (value.size() > kSecretMaxParts * kSecretPartBytes) {
    return fail("the secret is too long to save (" + std::to_string(kSecretMaxParts * kSecretPartBytes) +
                " bytes at most)");
  }
  if (auto r = Delete(name); !r) return r;
  const std::string service = svc();
  if (value.size() <= kSecretPartBytes && !value.starts_with(kHeadPrefix)) return store(service, name, value);
  // The head goes last, so a reader never finds a head whose parts are not
  // all written; after a failure here the name reads as not saved.
  int n = 0;
  for (size_t at = 0; at < value.size(); at += kSecretPartBytes, ++n) {
    std::string_view piece = std::string_view(value).substr(at, kSecretPartBytes);
    if (auto r = store(service, partName(name, n), piece); !r) return r;
  }
  return store(service, name, std::string(kHeadPrefix) + std::to_string(n));
}

}  // namespace zq
