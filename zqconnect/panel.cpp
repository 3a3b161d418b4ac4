#include "zqconnect/panel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <re2/re2.h>

#include "zqconnect/json.h"
#include "zqconnect/quickurl.h"
#include "zqconnect/text.h"

namespace zq {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr long kTimeoutMillis = 30000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxAccountTags = 5;

constexpr std::string_view kAddressMessage = "Type your ZQ Panel's address, e.g. panel.example.com";
constexpr std::string_view kUserAgent = "Zenquor-Connect/1.0";

const RE2& tokenPattern() {
  static const RE2 re("^zq_[0-9a-f]{48}$");
  return re;
}

std::string tokenMessage() {
  return "An ZQ Panel API token starts with " + std::string(kPanelTokenPrefix) +
         " and has 48 more characters (Server Admin \u203a Settings \u203a API tokens).";
}

// The part of an error's text after its last ": ", which drops the layers of
// context (URL, operation) that mean nothing to the user.
std::string shortReason(std::string_view text) {
  const size_t cut = text.rfind(": ");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 2));
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// HTTP/2 answers carry no reason phrase; these are the standard ones.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// ---- one HTTPS GET through libcurl ----

void curlGlobalInit() {
  // curl_global_init is not safe to race with itself on every platform.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The header list carries the token: wipe libcurl's copies before freeing them.
struct HeaderListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};

struct Exchange {
  const Context* ctx = nullptr;
  std::string status;  // "404 Not Found"
  std::string body;
  bool bodyStarted = false;
  bool truncated = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each answer of a redirect chain starts anew; the last one counts.
    ex->body.clear();
    ex->bodyStarted = false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(sp2 + 1));
    if (reason.empty() && code.size() == 3) reason = reasonPhrase(std::atoi(std::string(code).c_str()));
    ex->status = std::string(code);
    if (!reason.empty()) ex->status += " " + std::string(reason);
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->bodyStarted = true;
  const size_t room = kPanelAnswerLimit - ex->body.size();
  if (n > room) {
    // Keep what fits and stop reading: the rest of the answer is never read.
    ex->body.append(data, room);
    ex->truncated = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ex = static_cast<const Exchange*>(user);
  return ex->ctx->done() ? 1 : 0;
}

// A reason that reads well after "Could not reach ZQ Panel: ".
std::string curlReason(CURLcode code, const char* errbuf, const Context& ctx) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: {
      std::string reason = ctx.reason();
      return reason.empty() ? "cancelled" : reason;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    default:
      return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
}

struct HTTPAnswer {
  std::string status;
  std::string body;
};

// A connection lost while the body was arriving is a failure to read the
// answer rather than a failure to reach the server.
struct HTTPFailure {
  Error error;
  bool reading = false;
};

std::expected<HTTPAnswer, HTTPFailure> httpsGet(const Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers) {
  curlGlobalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return std::unexpected(HTTPFailure{Error("can't start an HTTPS request")});
  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (grown == nullptr) return std::unexpected(HTTPFailure{Error("can't start an HTTPS request")});
    (void)list.release();
    list.reset(grown);
  }

  Exchange ex;
  ex.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h.get(), option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, kTimeoutMillis);
  // The token travels only over TLS, redirects included. libcurl drops the
  // Authorization header itself when a redirect leads to another host.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &ex);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  // OpenSSL's own programs honour these; libcurl only reads its built-in
  // bundle path, so they are passed on. Unset, libcurl's system store applies.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(CURLOPT_CAINFO, file);
    set(CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAPATH, dir);
  }
  if (rc != CURLE_OK) {
    return std::unexpected(HTTPFailure{Error(std::string("can't set up the HTTPS request: ") + curl_easy_strerror(rc))});
  }

  if (ctx.done()) return std::unexpected(HTTPFailure{Error("GET " + url + ": " + ctx.reason())});
  rc = curl_easy_perform(h.get());
  if (rc == CURLE_WRITE_ERROR && ex.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    const bool reading = ex.bodyStarted && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                                            rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_HTTP2_STREAM);
    return std::unexpected(HTTPFailure{Error("GET " + url + ": " + curlReason(rc, errbuf, ctx)), reading});
  }
  return HTTPAnswer{std::move(ex.status), std::move(ex.body)};
}

// ---- the panel's answer ----

struct Envelope {
  bool OK = false;
  Json Data;
  std::string Error;
};

template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Envelope>
void describe(S& e, F&& field) {
  field("ok", e.OK);
  field("data", e.Data);
  field("error", e.Error);
}

std::string panelHostOf(std::string_view apiHost) {
  return std::string(apiHost.starts_with("api.") ? apiHost.substr(4) : apiHost);
}

}  // namespace

Result<std::string> PanelAPIBase(std::string_view address) {
  std::string text(trimSpace(address));
  if (text.empty()) return fail(std::string(kAddressMessage));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parts = splitURL(text);
  if (!parts) return fail(std::string(kAddressMessage));
  if (parts->Scheme != "https") return fail("ZQ Panel's API is reached over https only.");
  std::string_view path = parts->Path;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty() && path != "/v1") return fail(std::string(kAddressMessage));
  std::string host = toLower(parts->Host);
  // "api." can't go in front of an IPv6 address: what came out would be no
  // host name and no address, and no URL could carry it. A "%" (an escaped
  // one, or a zone) would not read back as the same host either.
  if (host.find_first_of(":%") != std::string::npos) return fail(std::string(kAddressMessage));
  if (!host.starts_with("api.")) host = "api." + host;
  if (!parts->Port.empty()) host += ":" + parts->Port;
  return "https://" + host + "/v1";
}

bool validPanelToken(std::string_view token) { return RE2::FullMatch(trimSpace(token), tokenPattern()); }

Result<std::vector<PanelAccount>> parsePanelAnswer(std::string_view status, std::string_view body) {
  const std::string unlike = "This address doesn't answer like ZQ Panel's API (HTTP " + std::string(status) + ").";
  auto json = parseJSON(body);
  if (!json) return fail(Error(unlike, json.error()));
  Envelope envelope;
  if (auto r = decode(*json, envelope); !r) return fail(Error(unlike, r.error()));
  if (envelope.OK) {
    std::vector<PanelAccount> accounts;
    if (auto r = decode(envelope.Data, accounts); !r) {
      return fail(Error("ZQ Panel's answer can't be read: " + r.error().text(), r.error()));
    }
    return accounts;
  }
  const std::string said = envelope.Error.empty() ? "HTTP " + std::string(status) : envelope.Error;
  return fail("ZQ Panel said: " + said);
}

Result<std::vector<PanelAccount>> ListPanelAccounts(const Context& ctx, std::string_view base, std::string_view token) {
  if (!validPanelToken(token)) return fail(tokenMessage());
  const Context limited = ctx.withTimeout(kTimeout);

  std::string url(base);
  if (url.ends_with('/')) url.pop_back();
  url += "/accounts";
  if (!splitURL(url)) return fail("The panel's API address " + url + " isn't a usable URL.");

  std::vector<std::string> headers = {"Authorization: Bearer " + std::string(trimSpace(token)),
                                      "Accept: application/json"};
  auto answer = httpsGet(limited, url, headers);
  wipe(headers.front());
  if (!answer) {
    const HTTPFailure& f = answer.error();
    if (f.reading) return fail(Error(shortReason(f.error.text()), f.error));
    return fail(Error("Could not reach ZQ Panel: " + shortReason(f.error.text()), f.error));
  }
  return parsePanelAnswer(answer->status, answer->body);
}

Host panelAccountHost(const PanelAccount& account, std::string_view apiHost, std::string_view server) {
  const std::string panelHost = panelHostOf(apiHost);
  Host h;
  h.Name = account.Username;
  if (std::string_view chosen = trimSpace(server); !chosen.empty()) {
    h.Address = std::string(chosen);
  } else if (account.Server.find('.') != std::string::npos) {
    h.Address = account.Server;
  } else {
    h.Address = panelHost;
  }
  h.User = account.Username;
  h.Protocol = kSSH;
  h.Auth = kAuthPassword;
  h.Group = "ZQ Panel \u00b7 " + panelHost;
  const size_t tags = std::min(account.Domains.size(), kMaxAccountTags);
  h.Tags.assign(account.Domains.begin(), account.Domains.begin() + static_cast<std::ptrdiff_t>(tags));
  h.Source = "zqpanel:" + std::string(apiHost);
  return h;
}

PanelImportOutcome ImportFromPanel(const Context& ctx, Store& store, Secrets& secrets, std::string_view base,
                                   std::string_view token, std::string_view server) {
  PanelImportOutcome out;
  auto accounts = ListPanelAccounts(ctx, base, token);
  if (!accounts) {
    out.Err = accounts.error();
    return out;
  }
  auto parts = splitURL(base);
  if (!parts) {
    out.Err = Error("The panel's API address " + std::string(base) + " isn't a usable URL.");
    return out;
  }
  const std::string apiHost = parts->Host;
  const std::string panelHost = panelHostOf(apiHost);

  std::string trimmed(trimSpace(token));
  // The token is kept for a later import; the import does not depend on it.
  (void)secrets.Set(secretPanelToken(apiHost), trimmed);
  wipe(trimmed);

  // Made once, before saving: two accounts of one name in the same answer are
  // both imported, the second under the longer name.
  const std::string source = "zqpanel:" + apiHost;
  std::set<std::string> imported;
  for (const auto& h : store.Hosts()) {
    if (h.Source == source) imported.insert(toLower(h.User));
  }

  for (const auto& account : *accounts) {
    if (account.Username.empty() || imported.contains(toLower(account.Username))) {
      ++out.Import.Skipped;
      continue;
    }
    Host host = panelAccountHost(account, apiHost, server);
    auto saved = store.SaveHost(host);
    // A taken name gets the panel's name after it; tags that can't be saved
    // are left out. Each fix is tried once, in whichever order the store's
    // errors ask for them.
    bool renamed = false;
    bool untagged = false;
    while (!saved) {
      if (!renamed && saved.error().text().find("already exists") != std::string::npos) {
        host.Name = account.Username + " (" + panelHost + ")";
        renamed = true;
      } else if (!untagged) {
        host.Tags.clear();
        untagged = true;
      } else {
        break;
      }
      saved = store.SaveHost(host);
    }
    if (!saved) {
      out.Err = Error("Could not save \u201c" + account.Username + "\u201d: " + saved.error().text(), saved.error());
      return out;
    }
    out.Import.Added.push_back(std::move(*saved));
  }
  return out;
}

}  // namespace zq
