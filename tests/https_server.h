// A small HTTPS server on the loopback address for tests of HTTPS clients.
//
// At start it makes a test CA and a server certificate signed by it (for
// api.localhost, localhost and 127.0.0.1) with the openssl program, then runs
// a Python http.server behind TLS on a free port. It answers each path from a
// table of routes that the test sets, and records every request it receives
// (method, target, headers) for the test to check.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testutil.h"

namespace zq::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (compared ignoring case), or "".
  std::string header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "application/json";
  // Every "@PAD@" in the body is replaced by `pad` bytes `padWith`, so that
  // large answers need not pass through the route table.
  std::string body;
  size_t pad = 0;
  char padWith = 'x';
  double delaySeconds = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the server could not be started; error() says why.
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // The PEM file of the test CA that signed the server's certificate.
  std::string caFile() const { return dir_ / "ca.pem"; }
  // The address of the server as "localhost:PORT".
  std::string address() const { return "localhost:" + std::to_string(port_); }

  // Answers requests for `path` (without query) with `route`. Paths without a
  // route get 404 Not Found in plain text.
  void route(const std::string& path, const Route& route);
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;

 private:
  bool makeCertificates();
  bool start();
  void writeRoutes();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
  std::vector<std::pair<std::string, Route>> routes_;
};

}  // namespace zq::testing
