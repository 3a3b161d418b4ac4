/*
 * Runs an HTTPS test server as a Python child process and talks to it only through files in a
 * temporary directory. The constructor writes the route table, makes a CA and a server certificate
 * with openssl, then spawns the script and waits for it to write its port file. route() updates
 * the in-memory route list and rewrites routes.json, which the script rereads for each request.
 * requests() parses requests.jsonl, which the script appends to under a lock. The destructor sends
 * SIGTERM to the child, if one was started and not yet reaped, and waits for it.
 */
#include "tests/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/process.h"
#include "zqconnect/json.h"
#include "zqconnect/text.h"

namespace zq::testing {
namespace {

// Absolute paths, so neither program is looked up through the PATH of the test's environment.
constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";

// The server: routes come from routes.json (read again for each request, so
// the test may change them at any time); each request is appended to
// requests.jsonl before it is answered.
constexpr const char* kServerScript = R"PY(
import json, os, ssl, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root = sys.argv[1]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        record = {"method": self.command, "target": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        with open(os.path.join(root, "routes.json")) as f:
            routes = json.load(f)
        r = routes.get(self.path.split("?", 1)[0])
        if r is None:
            r = {"status": 404, "reason": "Not Found", "type": "text/plain", "body": "no such page\n"}
        if r.get("delay"):
            time.sleep(r["delay"])
        body = r.get("body", "").encode()
        if r.get("pad"):
            body = body.replace(b"@PAD@", r.get("padWith", "x").encode() * r["pad"])
        try:
            self.send_response(r["status"], r.get("reason"))
            self.send_header("Content-Type", r.get("type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            for k, v in r.get("headers", []):
                self.send_header(k, v)
            self.end_headers()
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what some tests do

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
srv = Server(("127.0.0.1", 0), Handler)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
with open(os.path.join(root, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
srv.serve_forever()
)PY";

// Settings for the self-signed CA: no prompts, a fixed subject, and CA:TRUE with keyCertSign so
// that clients accept it as an issuer. The server's request step reuses this file and gives its
// own name with -subj.
constexpr const char* kCAConfig = R"(
[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca
[dn]
CN = ZQ Connect Test CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
)";

constexpr const char* kServerExtensions = R"(
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:api.localhost, DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
)";

// Both openssl and the server run with only this environment, not the test's own.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};

}  // namespace

// Scans the headers in recorded order, so the first of several headers with that name wins. An
// absent header and an empty one both give "", and only count() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Counts every header whose name matches without regard to case, so a test can see duplicates that
// header() hides.
size_t RecordedRequest::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += equalFold(k, name) ? 1 : 0;
  return n;
}

// Routes are written first so that routes.json exists before the server can answer its first
// request. start() runs only when every openssl step succeeded; otherwise port_ stays 0, ok() is
// false and error_ says why.
HttpsServer::HttpsServer() {
  writeRoutes();
  if (makeCertificates()) start();
}

// pid_ is -1 when spawning failed or when start() already reaped the child, so only a running
// child gets SIGTERM. waitpid blocks until it exits, so no zombie outlives the object.
HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Runs three openssl steps in order: a self-signed P-256 CA valid for two days, a server key and
// request for api.localhost, and that request signed by the CA with the server extensions. Each
// step needs the files of the one before, so the first failure stops the run.
bool HttpsServer::makeCertificates() {
  writeFile(dir_ / "ca.cnf", kCAConfig);
  writeFile(dir_ / "server.ext", kServerExtensions);
  const std::vector<std::vector<std::string>> steps = {
      {kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir_ / "ca.key", "-out", dir_ / "ca.pem", "-days", "2", "-config", dir_ / "ca.cnf"},
      {kOpenSSL, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir_ / "server.key", "-out", dir_ / "server.csr", "-subj", "/CN=api.localhost", "-config", dir_ / "ca.cnf"},
      {kOpenSSL, "x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
       "-set_serial", "2", "-days", "2", "-out", dir_ / "server.pem", "-extfile", dir_ / "server.ext"},
  };
  for (const auto& argv : steps) {
    Finished f = runProgram(argv, kEnv);
    if (f.status != 0) {
      // argv[1] is the openssl subcommand, so the message names req or x509 and carries that
      // step's stderr.
      error_ = "openssl " + argv[1] + " failed: " + f.err;
      return false;
    }
  }
  return true;
}

// Spawns python3 on the script with the temporary directory as its argument, then polls every 20
// ms for up to 20 seconds for the port file. Only a port counts as success; an early exit or the
// timeout fails with the text of server.log in error_.
bool HttpsServer::start() {
  writeFile(dir_ / "server.py", kServerScript);
  const std::string log = dir_ / "server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // fd 2 becomes a copy of the log opened on fd 1, so tracebacks and other output land in one
  // file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string script = dir_ / "server.py";
  std::vector<std::string> argv = {kPython, script, dir_.path()};
  std::vector<char*> args;
  // The strings are copied into vectors so that data() yields the mutable char* that posix_spawn
  // takes; the vectors must outlive the call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = kEnv;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn uses kPython as the path it is given and does not search PATH.
  const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Marks that there is no child, so the destructor signals nothing.
    pid_ = -1;
    error_ = "can't start " + std::string(kPython);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The script writes port.tmp and renames it to port, so a non-empty read holds the whole
    // number; an empty read is treated as not written yet.
    const std::string text = readFile(dir_ / "port");
    if (!text.empty()) {
      port_ = std::stoi(text);
      return true;
    }
    int status = 0;
    // With WNOHANG, waitpid returns pid_ only once the child has exited. It is reaped here, and
    // pid_ becomes -1 so the destructor will not signal a process id that may have been reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the test server stopped: " + readFile(log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ is still set here, so the destructor stops the child that never reported a port.
  error_ = "the test server did not start: " + readFile(log);
  return false;
}

// A path that is already known gets its route replaced in place; a new path is appended. The whole
// table is then rewritten, so the next request sees the change. The script strips the query before
// the lookup, so a path containing '?' never matches.
void HttpsServer::route(const std::string& path, const Route& route) {
  bool replaced = false;
  for (auto& [p, r] : routes_) {
    if (p == path) {
      r = route;
      replaced = true;
    }
  }
  if (!replaced) routes_.emplace_back(path, route);
  writeRoutes();
}

void HttpsServer::writeRoutes() {
  Json table = Json::object();
  for (const auto& [path, r] : routes_) {
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    // Every field is written even at its default. pad 0 and delay 0 are false in the script, so it
    // skips padding and sleeping. For example, body "[@PAD@]" with pad 3 and padWith 'y' is sent
    // as "[yyy]" with Content-Length 5.
    table[path] = Json{{"status", r.status}, {"reason", r.reason},     {"type", r.contentType},
                       {"body", r.body},     {"pad", r.pad}, {"padWith", std::string(1, r.padWith)}, {"delay", r.delaySeconds},
                       {"headers", headers}};
  }
  // The server reads the table while the test may be writing it: replace it whole.
  writeFile(dir_ / "routes.tmp", table.dump());
  std::filesystem::rename(dir_ / "routes.tmp", dir_ / "routes.json");
}

// Rereads requests.jsonl on each call, so the result holds everything the server has logged so
// far. Lines that fail to parse are skipped, and headers keep the order and duplicates that the
// server's parser listed.
std::vector<RecordedRequest> HttpsServer::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(readFile(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = parseJSON(line);
    if (!j) continue;
    RecordedRequest r;
    r.method = (*j)["method"].get<std::string>();
    r.target = (*j)["target"].get<std::string>();
    for (const auto& h : (*j)["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zq::testing
