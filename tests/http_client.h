// A small HTTP/1.1 client over a raw loopback socket, for tests that must
// send exactly the bytes they choose: slow or oversized headers, malformed
// requests, several requests on one connection, event streams.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

class HttpConn {
 public:
  // Connects to "127.0.0.1:port"; throws on failure.
  explicit HttpConn(const std::string& addr);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Sends the bytes as they are; false when the peer refused them.
  bool send(std::string_view raw);
  // One whole response (by Content-Length, chunks, or the connection's end);
  // nullopt when the connection ended or the time ran out before a head.
  std::optional<HttpResponse> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Only the head of a response whose body keeps coming (an event stream).
  std::optional<HttpResponse> readHead(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next chunk of a chunked body: its data, "" for the last chunk,
  // nullopt when nothing came in time or the connection ended.
  std::optional<std::string> readChunk(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer closes the connection within the limit.
  bool waitClosed(std::chrono::milliseconds limit);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// The text of a request: request line, Host (when `host` is not empty), the
// headers, Content-Length when there is a body, and the body.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const Headers& headers = {}, std::string_view body = "");

// One request on a connection of its own.
HttpResponse fetch(const std::string& addr, std::string_view method, std::string_view target,
                   const Headers& headers = {}, std::string_view body = "");

}  // namespace zq::testing
