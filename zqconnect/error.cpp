/*
 * Builds Error values as immutable shared nodes whose address is their identity: copies of an
 * Error share one node, so is() compares node pointers along the cause chain rather than texts.
 * wrap puts context in front of the cause's text and links the cause, and sysError formats a
 * failed call with the system's wording for errno.
 */
#include "zqconnect/error.h"

#include <cstring>

namespace zq {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, nullptr})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(std::move(cause)), nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const void> payload, const std::type_info* type,
             std::shared_ptr<const Error> cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::move(payload), type})) {}

Error Error::sentinel(std::string text) { return Error(std::move(text)); }

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Pointer equality, so a separate Error with the same text never matches, while a copy of the
    // target does.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  // For example wrap("open /tmp/x", ErrNotFound) yields "open /tmp/x: not found" with ErrNotFound
  // as its cause.
  return Error(std::move(text), cause);
}

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s;
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(code);
  return Error(std::move(text));
}

const Error ErrNotFound = Error::sentinel("not found");
const Error ErrNothingSaved = Error::sentinel("nothing saved");
const Error ErrNeedsPassphrase = Error::sentinel("this key needs its passphrase");
const Error ErrBadPassphrase = Error::sentinel("the passphrase is not right");
const Error ErrNeedsPassword = Error::sentinel("this host needs its password");

}  // namespace zq
