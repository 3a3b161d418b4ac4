// The error model of the connection library and the program.
//
// An Error is an immutable chain of nodes. Each node carries the text that
// callers show, an optional cause (the error it wraps), an identity for
// sentinels such as ErrNotFound, and an optional typed payload (HostKeyError,
// AuthError, CertError...). Sentinels and payloads are found anywhere in the
// chain, so wrapping an error with context never hides what it is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zq {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error with its own full text that keeps `cause` in its chain.
  Error(std::string text, Error cause);

  // A sentinel: compare against it with zq::is. Each call makes a new identity.
  static Error sentinel(std::string text);

  // A typed error: T must have `std::string text() const`. Found with zq::as<T>.
  template <class T>
  static Error typed(T value) {
    auto payload = std::make_shared<const T>(std::move(value));
    std::string text = payload->text();
    return Error(std::move(text), std::shared_ptr<const void>(payload), &typeid(T), nullptr);
  }
  // A typed error that wraps `cause`.
  template <class T>
  static Error typed(T value, Error cause) {
    auto payload = std::make_shared<const T>(std::move(value));
    std::string text = payload->text();
    return Error(std::move(text), std::shared_ptr<const void>(payload), &typeid(T),
                 std::make_shared<const Error>(std::move(cause)));
  }

  const std::string& text() const { return node_->text; }
  // The wrapped error, or nothing for the end of the chain.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  friend bool is(const Error& err, const Error& target);
  template <class T>
  friend const T* as(const Error& err);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  Error(std::string text, std::shared_ptr<const void> payload, const std::type_info* type,
        std::shared_ptr<const Error> cause);

  std::shared_ptr<const Node> node_;
};

// True when `target` (a sentinel or any other error value) is `err` or is
// anywhere in its cause chain. Identity, never text, decides.
bool is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->node_->type != nullptr && *e->node_->type == typeid(T)) {
      return static_cast<const T*>(e->node_->payload.get());
    }
  }
  return nullptr;
}

// "context: cause text", keeping the cause.
Error wrap(std::string_view context, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// The text of errno `code` as the operating system words it.
std::string errnoText(int code);
// An error for a failed system call on a path: "open /x/y: No such file or directory".
Error sysError(std::string_view op, std::string_view path, int code);

// Sentinels shared across the library. Their texts are reasons that follow a colon.
extern const Error ErrNotFound;         // "not found"
extern const Error ErrNothingSaved;     // "nothing saved"
extern const Error ErrNeedsPassphrase;  // "this key needs its passphrase"
extern const Error ErrBadPassphrase;    // "the passphrase is not right"
extern const Error ErrNeedsPassword;    // "this host needs its password"

}  // namespace zq
