// An FTPS server certificate that did not verify.
#pragma once

#include <string>

#include "zqconnect/error.h"

namespace zq {

struct CertError {
  std::string Host;         // the site's address
  std::string Fingerprint;  // SHA-256 of the certificate's DER form, lowercase hex
  Error Err;                // the TLS reason

  std::string text() const { return "the certificate of " + Host + " is not trusted: " + Err.text(); }
};

// A CertError that keeps the TLS reason in its chain.
inline Error certError(std::string host, std::string fingerprint, Error reason) {
  return Error::typed(CertError{std::move(host), std::move(fingerprint), reason}, reason);
}

}  // namespace zq
