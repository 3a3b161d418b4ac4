// The connection's I/O thread and the channels it serves. Dialing lives in
// ssh_dial.cpp.
#include "zqconnect/ssh.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, the one way to send that global request
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "zqconnect/ssh_internal.h"

namespace zq {

const Error ErrConnClosed = Error::sentinel("connection closed");
const Error ErrConnLost = Error::sentinel("connection lost");

namespace {

// How long the loop sleeps at most when nothing happens; a safety net, as
// every event that needs the thread wakes it.
constexpr int kPollMs = 1000;

// One byte queue with a moving start, so that taking from the front does
// not move the rest every time.
struct ByteQueue {
  std::string data;
  size_t head = 0;

  size_t size() const { return data.size() - head; }
  bool empty() const { return size() == 0; }
  void append(const char* p, size_t n) { data.append(p, n); }
  size_t take(char* out, size_t n) {
    n = std::min(n, size());
    std::copy_n(data.data() + head, n, out);
    drop(n);
    return n;
  }
  void drop(size_t n) {
    head += n;
    if (head == data.size()) {
      data.clear();
      head = 0;
    } else if (head > 64 * 1024 && head > data.size() / 2) {
      data.erase(0, head);
      head = 0;
    }
  }
  void clear() {
    data.clear();
    data.shrink_to_fit();
    head = 0;
  }
};

}  // namespace

// ---- Channel state, shared between the callers and the I/O thread ----

struct Channel::State {
  std::shared_ptr<Connection> conn;

  mutable std::mutex mu;
  std::condition_variable cv;
  size_t limit = kMinChannelBuffer;
  ByteQueue in[2];   // stdout, stderr
  bool inEnd = false;  // EOF or close: nothing more will arrive
  bool wantRoom = false;  // the I/O thread left data unread for lack of room
  ByteQueue out;
  bool eofQueued = false;
  bool closeQueued = false;
  bool closed = false;  // the channel is gone (either side closed it)
  std::optional<Error> lost;  // the connection ended before the channel
  ChannelExit exit;

  std::mutex requestMu;  // one channel request at a time

  // Touched only by the I/O thread.
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool eofSent = false;
  bool remoteClosed = false;
  bool requestPending = false;
};

namespace {

using ChannelState = Channel::State;

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* s = static_cast<ChannelState*>(user);
  std::lock_guard lock(s->mu);
  s->exit.ExitStatus = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                  void* user) {
  auto* s = static_cast<ChannelState*>(user);
  std::lock_guard lock(s->mu);
  s->exit.ExitSignal = signal != nullptr ? signal : "";
  s->exit.CoreDumped = core != 0;
  s->exit.ErrorMessage = errmsg != nullptr ? errmsg : "";
}

void onClose(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->remoteClosed = true; }

}  // namespace

// ---- The connection and its I/O thread ----

struct Connection::Bridge {
  ssh_channel ch = nullptr;
  UniqueFd fd;  // our end of the socket pair
  ssh_connector toChannel = nullptr;
  ssh_connector fromChannel = nullptr;
};

Connection::Connection(ssh_session session, UniqueFd socket) : session_(session), socket_(std::move(socket)) {}

Connection::~Connection() {
  close();
  // A thread that never started leaves the loop and the session to free here.
  if (event_ != nullptr) {
    if (wake_) ssh_event_remove_fd(event_, wake_.get());
    if (session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) ssh_free(session_);
}

Result<void> Connection::start() {
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return fail("can't make an eventfd: " + errnoText(errno));
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (event_ == nullptr) return fail("can't make an SSH event loop");
  if (ssh_event_add_session(event_, session_) != SSH_OK) return fail("can't watch the SSH session");
  if (ssh_event_add_fd(event_, wake_.get(), POLLIN, &Connection::onWake, this) != SSH_OK) {
    return fail("can't watch the wake-up descriptor");
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

int Connection::onWake(int fd, int, void*) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

bool Connection::post(Op op) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    commands_.push_back(std::move(op));
  }
  wake();
  return true;
}

void Connection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
}

Error Connection::endReason() {
  std::lock_guard lock(mu_);
  if (ended_) return *ended_;
  return ErrConnClosed;
}

void Connection::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  if (wake_) wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Error Connection::wait() {
  std::unique_lock lock(mu_);
  endedCv_.wait(lock, [&] { return ended_.has_value(); });
  return *ended_;
}

bool Connection::ended() const {
  std::lock_guard lock(mu_);
  return ended_.has_value();
}

void Connection::run() {
  std::optional<Error> reason;
  while (!reason) {
    ssh_event_dopoll(event_, again_ ? 0 : busy() ? 10 : kPollMs);
    again_ = false;
    runCommands();
    pumpChannels();
    stepOps(ops_);
    stepGlobal();
    pumpBridges();
    {
      std::lock_guard lock(mu_);
      if (closing_) reason = ErrConnClosed;
    }
    if (!reason) {
      int status = ssh_get_status(session_);
      if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session_) == 0) {
        std::string why = ssh_get_error(session_);
        if (why.empty()) why = "the server closed the connection";
        reason = Error("connection lost: " + why, ErrConnLost);
      }
    }
  }
  finish(*reason);
}

bool Connection::alive() const {
  return ssh_is_connected(session_) != 0 && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool Connection::busy() const { return !ops_.empty() || !globals_.empty(); }

void Connection::runCommands() {
  std::deque<Op> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(commands_);
  }
  for (auto& op : batch) ops_.push_back(std::move(op));
}

void Connection::stepOps(std::list<Op>& ops) {
  for (auto it = ops.begin(); it != ops.end();) {
    if (it->step()) {
      it = ops.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::stepGlobal() {
  while (!globals_.empty()) {
    if (!globals_.front().step()) return;
    globals_.pop_front();
  }
}

void Connection::finish(const Error& reason) {
  {
    std::lock_guard lock(mu_);
    ended_ = reason;
    closing_ = true;
  }
  // Commands posted while the loop was ending, ops in progress, queued
  // global requests: all are answered with the reason.
  runCommands();
  for (auto& op : ops_) op.fail(reason);
  ops_.clear();
  for (auto& op : globals_) op.fail(reason);
  globals_.clear();
  for (auto& s : channels_) {
    if (s->ch != nullptr) release(*s);
    std::lock_guard lock(s->mu);
    if (!s->closed) s->lost = reason;
    s->closed = true;
    s->inEnd = true;
    s->cv.notify_all();
  }
  channels_.clear();
  for (auto& b : bridges_) freeBridge(b);
  bridges_.clear();
  ssh_event_remove_fd(event_, wake_.get());
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  event_ = nullptr;
  if (is(reason, ErrConnClosed)) ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  socket_.reset();
  std::lock_guard lock(mu_);
  endedCv_.notify_all();
}

// ---- Channels on the I/O thread ----

void Connection::adopt(const std::shared_ptr<Channel::State>& s) {
  ssh_callbacks_init(&s->callbacks);
  s->callbacks.userdata = s.get();
  s->callbacks.channel_exit_status_function = onExitStatus;
  s->callbacks.channel_exit_signal_function = onExitSignal;
  s->callbacks.channel_close_function = onClose;
  ssh_set_channel_callbacks(s->ch, &s->callbacks);
  channels_.push_back(s);
}

// Gives the channel back to libssh, which may keep it until the server
// confirms the close; its callbacks must not reach the state after this.
void Connection::release(Channel::State& s) {
  ssh_remove_channel_callbacks(s.ch, &s.callbacks);
  ssh_channel_free(s.ch);
  s.ch = nullptr;
}

void Connection::pumpChannels() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (pump(**it)) {
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

// Moves data both ways and notices the end; true when the channel is done.
bool Connection::pump(Channel::State& s) {
  bool closeQueued;
  {
    std::lock_guard lock(s.mu);
    closeQueued = s.closeQueued;
  }
  if (closeQueued) {
    release(s);  // sends the close; libssh keeps it until the answer
    s.ch = nullptr;
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.inEnd = true;
    s.cv.notify_all();
    return true;
  }
  // The close follows the channel's last data, so a close seen before a
  // drain that emptied libssh's buffers means nothing is left to read.
  bool closedBefore = s.remoteClosed;
  bool emptied = false;
  bool failed = !drain(s, &emptied) || !flush(s);
  // A channel fails with its connection: finish() ends it with the
  // connection's reason rather than as a normal close.
  if (failed && !alive()) return false;
  bool eof = !failed && ssh_channel_is_eof(s.ch) != 0;
  // A request still waiting for its answer keeps the channel: the answer
  // is read by the request's next step, which may come after the close.
  bool done = failed || (closedBefore && emptied && !s.requestPending);
  if (eof || done) {
    std::lock_guard lock(s.mu);
    if (!s.inEnd) {
      s.inEnd = true;
      s.cv.notify_all();
    }
  }
  if (!done) return false;
  release(s);
  s.ch = nullptr;
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.cv.notify_all();
  return true;
}

// Reads what libssh holds into the channel's buffers, as far as they have
// room. Asking for the whole room lets libssh open the window that far.
bool Connection::drain(Channel::State& s, bool* emptied) {
  *emptied = true;
  for (int stream = 0; stream < 2; ++stream) {
    for (;;) {
      size_t room;
      {
        std::lock_guard lock(s.mu);
        room = s.limit > s.in[stream].size() ? s.limit - s.in[stream].size() : 0;
        if (room == 0) s.wantRoom = true;
      }
      if (room == 0) {
        *emptied = false;
        break;
      }
      // Left uninitialised: only the pages that data reaches cost memory.
      if (scratchSize_ < room) {
        scratch_.reset(new char[room]);
        scratchSize_ = room;
      }
      int n = ssh_channel_read_timeout(s.ch, scratch_.get(), static_cast<uint32_t>(room), stream, 0);
      if (n == SSH_ERROR) return false;
      if (n <= 0) break;
      std::lock_guard lock(s.mu);
      s.in[stream].append(scratch_.get(), static_cast<size_t>(n));
      s.cv.notify_all();
    }
  }
  return true;
}

// Writes queued data, at most what the server's window takes now.
bool Connection::flush(Channel::State& s) {
  for (;;) {
    std::string chunk;
    bool sendEof = false;
    {
      std::lock_guard lock(s.mu);
      if (s.out.empty()) {
        sendEof = s.eofQueued && !s.eofSent;
      } else {
        uint32_t window = ssh_channel_window_size(s.ch);
        size_t n = std::min<size_t>({s.out.size(), window, 256 * 1024});
        if (n == 0) return true;
        chunk.assign(s.out.data.data() + s.out.head, n);
      }
    }
    if (sendEof) {
      s.eofSent = true;
      again_ = true;
      return ssh_channel_send_eof(s.ch) != SSH_ERROR;
    }
    if (chunk.empty()) return true;
    int n = ssh_channel_write(s.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n == SSH_ERROR) return false;
    if (n > 0) again_ = true;
    std::lock_guard lock(s.mu);
    s.out.drop(static_cast<size_t>(n));
    s.cv.notify_all();
    if (static_cast<size_t>(n) < chunk.size()) return true;
  }
}

// ---- Bridges (a direct-tcpip channel joined to a socket pair) ----

void Connection::freeBridge(Bridge& b) {
  if (b.toChannel != nullptr) {
    ssh_event_remove_connector(event_, b.toChannel);
    ssh_connector_free(b.toChannel);
    b.toChannel = nullptr;
  }
  if (b.fromChannel != nullptr) {
    ssh_event_remove_connector(event_, b.fromChannel);
    ssh_connector_free(b.fromChannel);
    b.fromChannel = nullptr;
  }
  if (b.ch != nullptr) {
    ssh_channel_free(b.ch);
    b.ch = nullptr;
  }
  b.fd.reset();
}

void Connection::pumpBridges() {
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (ssh_channel_is_closed(it->ch) || ssh_channel_is_eof(it->ch)) {
      freeBridge(*it);
      it = bridges_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<UniqueFd> Connection::joinBridge(ssh_channel ch) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ssh_channel_free(ch);
    return fail("socketpair: " + errnoText(errno));
  }
  UniqueFd ours(fds[0]), theirs(fds[1]);
  Bridge b;
  b.ch = ch;
  b.fd = std::move(ours);
  b.toChannel = ssh_connector_new(session_);
  b.fromChannel = ssh_connector_new(session_);
  bool ok = b.toChannel != nullptr && b.fromChannel != nullptr;
  if (ok) {
    ssh_connector_set_in_fd(b.toChannel, b.fd.get());
    ssh_connector_set_out_fd(b.fromChannel, b.fd.get());
  }
  ok = ok && ssh_connector_set_out_channel(b.toChannel, ch, SSH_CONNECTOR_STDINOUT) == SSH_OK &&
            ssh_connector_set_in_channel(b.fromChannel, ch, SSH_CONNECTOR_STDINOUT) == SSH_OK &&
            ssh_event_add_connector(event_, b.toChannel) == SSH_OK &&
            ssh_event_add_connector(event_, b.fromChannel) == SSH_OK;
  if (!ok) {
    freeBridge(b);
    return fail("can't join the channel to a socket");
  }
  bridges_.push_back(std::move(b));
  return theirs;
}

// ---- Waiting for an answer from the I/O thread ----

namespace {

template <class T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;

  void set(Result<T> v) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  Result<T> get() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

std::string sessionError(ssh_session session, std::string_view what) {
  std::string why = ssh_get_error(session);
  return std::string(what) + (why.empty() ? "" : ": " + why);
}

}  // namespace

template <class T>
Result<T> Connection::call(std::function<std::optional<Result<T>>()> step) {
  auto answer = std::make_shared<Answer<T>>();
  Op op;
  op.step = [answer, step = std::move(step)] {
    auto r = step();
    if (!r) return false;
    answer->set(std::move(*r));
    return true;
  };
  op.fail = [answer](const Error& e) { answer->set(std::unexpected(e)); };
  if (!post(std::move(op))) return std::unexpected(endReason());
  return answer->get();
}

// ---- Client ----

Client::Client(std::shared_ptr<Connection> conn, std::string serverVersion)
    : conn_(std::move(conn)), serverVersion_(std::move(serverVersion)) {}

Client::~Client() { close(); }

void Client::close() { conn_->close(); }
Error Client::wait() { return conn_->wait(); }
bool Client::ended() const { return conn_->ended(); }

namespace {

// Opens a channel with `open` (called again while it answers SSH_AGAIN).
Result<std::shared_ptr<Channel>> openChannel(const std::shared_ptr<Connection>& conn,
                                             std::function<int(ssh_channel)> open, std::string what) {
  auto state = std::make_shared<Channel::State>();
  state->conn = conn;
  Connection* c = conn.get();
  auto r = c->call<bool>([c, state, open = std::move(open), what]() -> std::optional<Result<bool>> {
    if (state->ch == nullptr) {
      state->ch = ssh_channel_new(c->session());
      if (state->ch == nullptr) return Result<bool>(fail(sessionError(c->session(), "can't make a channel")));
    }
    int rc = open(state->ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      std::string why = sessionError(c->session(), what);
      ssh_channel_free(state->ch);
      state->ch = nullptr;
      return Result<bool>(fail(why));
    }
    c->adopt(state);
    return Result<bool>(true);
  });
  if (!r) return std::unexpected(r.error());
  return std::make_shared<Channel>(state);
}

}  // namespace

Result<std::shared_ptr<Channel>> Client::openSession() {
  return openChannel(conn_, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, "can't open a session");
}

Result<std::shared_ptr<Channel>> Client::openDirect(std::string_view host, int port, std::string_view originHost,
                                                    int originPort) {
  return openChannel(
      conn_,
      [host = std::string(host), port, origin = std::string(originHost), originPort](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, origin.c_str(), originPort);
      },
      "can't open a channel to " + std::string(host) + ":" + std::to_string(port));
}

void Client::bridgeAsync(std::string_view host, int port, std::function<void(Result<UniqueFd>)> done) {
  Connection* c = conn_.get();
  auto ch = std::make_shared<ssh_channel>(nullptr);
  auto cb = std::make_shared<std::function<void(Result<UniqueFd>)>>(std::move(done));
  Connection::Op op;
  op.step = [c, ch, cb, host = std::string(host), port]() {
    if (*ch == nullptr) {
      *ch = ssh_channel_new(c->session());
      if (*ch == nullptr) {
        (*cb)(fail(sessionError(c->session(), "can't make a channel")));
        return true;
      }
    }
    int rc = ssh_channel_open_forward(*ch, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string why = ssh_get_error(c->session());
      ssh_channel_free(*ch);
      *ch = nullptr;
      (*cb)(fail(why.empty() ? "the server refused the channel" : why));
      return true;
    }
    (*cb)(c->joinBridge(std::exchange(*ch, nullptr)));
    return true;
  };
  op.fail = [ch, cb](const Error& e) {
    if (*ch != nullptr) {
      ssh_channel_free(*ch);
      *ch = nullptr;
    }
    (*cb)(std::unexpected(e));
  };
  auto failCopy = op.fail;
  if (!conn_->post(std::move(op))) failCopy(conn_->endReason());
}

Result<UniqueFd> Client::bridge(std::string_view host, int port) {
  auto answer = std::make_shared<Answer<UniqueFd>>();
  bridgeAsync(host, port, [answer](Result<UniqueFd> r) { answer->set(std::move(r)); });
  return answer->get();
}

Result<bool> Client::keepAlive() {
  auto answer = std::make_shared<Answer<bool>>();
  Connection* c = conn_.get();
  auto sent = std::make_shared<bool>(false);
  Connection::Op op;
  // libssh 0.10 offers no generic global request: ssh_send_keepalive sends
  // "keepalive@openssh.com" with want-reply but drops the answer, leaving the
  // request pending in the session. Any later global-request call first
  // collects a pending request's answer instead of sending its own, so
  // cancel-tcpip-forward is called (it sends nothing then) to read it:
  // SSH_OK for success, SSH_ERROR for a failure answer or a broken
  // connection, SSH_AGAIN while no answer has come. That is also why global
  // requests must go one at a time.
  op.step = [c, sent, answer]() {
    if (!*sent) {
      *sent = true;
      ssh_send_keepalive(c->session());
    }
    int rc = ssh_channel_cancel_forward(c->session(), "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) {
      answer->set(true);
    } else if (ssh_is_connected(c->session()) != 0 &&
               (ssh_get_status(c->session()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
      answer->set(false);
    } else {
      answer->set(fail(sessionError(c->session(), "connection lost")));
    }
    return true;
  };
  op.fail = [answer](const Error& e) { answer->set(std::unexpected(e)); };
  if (!conn_->postGlobal(std::move(op))) return std::unexpected(conn_->endReason());
  return answer->get();
}

bool Connection::postGlobal(Op op) {
  // Queued as a command that moves it into the line of global requests.
  auto shared = std::make_shared<Op>(std::move(op));
  Op mover;
  mover.step = [this, shared] {
    globals_.push_back(std::move(*shared));
    return true;
  };
  mover.fail = [shared](const Error& e) {
    if (shared->fail) shared->fail(e);
  };
  return post(std::move(mover));
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<State> state) : s_(std::move(state)) {}

Channel::~Channel() { close(); }

namespace {

// Runs a channel request: `request` is called again while it answers SSH_AGAIN.
Result<void> channelRequest(const std::shared_ptr<Channel::State>& s, std::function<int(ssh_channel)> request,
                            std::string what) {
  std::lock_guard serial(s->requestMu);
  Connection* c = s->conn.get();
  auto r = c->call<bool>([c, s, request = std::move(request), what]() -> std::optional<Result<bool>> {
    if (s->ch == nullptr) return Result<bool>(fail("the channel is closed"));
    int rc = request(s->ch);
    s->requestPending = rc == SSH_AGAIN;
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return Result<bool>(fail(sessionError(c->session(), what)));
    return Result<bool>(true);
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<void> Channel::requestPty(std::string_view term, const WindowSize& size) {
  // libssh 0.10 sends the character size only: the pixel size goes out as 0
  // and the terminal modes as the server's defaults.
  return channelRequest(
      s_,
      [term = std::string(term), size](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), size.cols, size.rows);
      },
      "the server refused a terminal");
}

Result<void> Channel::shell() {
  return channelRequest(s_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); },
                        "the server refused a shell");
}

Result<void> Channel::exec(std::string_view command) {
  return channelRequest(
      s_, [command = std::string(command)](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
      "the server refused the command");
}

Result<void> Channel::subsystem(std::string_view name) {
  return channelRequest(
      s_, [name = std::string(name)](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
      "the server refused the subsystem " + std::string(name));
}

Result<void> Channel::windowChange(const WindowSize& size) {
  return channelRequest(
      s_, [size](ssh_channel ch) { return ssh_channel_change_pty_size(ch, size.cols, size.rows); },
      "can't send the window size");
}

namespace {

Result<size_t> readStream(Channel::State& s, int stream, char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.in[stream].empty() || s.inEnd || s.closed; });
  if (!s.in[stream].empty()) {
    size_t got = s.in[stream].take(buf, n);
    // Tell the I/O thread once half the buffer is free again.
    if (s.wantRoom && s.limit - s.in[stream].size() >= s.limit / 2) {
      s.wantRoom = false;
      lock.unlock();
      s.conn->wake();
    }
    return got;
  }
  if (s.lost) return std::unexpected(*s.lost);
  return 0;
}

}  // namespace

Result<size_t> Channel::read(char* buf, size_t n) { return readStream(*s_, 0, buf, n); }
Result<size_t> Channel::readStderr(char* buf, size_t n) { return readStream(*s_, 1, buf, n); }

Result<void> Channel::write(std::string_view data) {
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->out.size() < s_->limit || s_->closed; });
    if (s_->lost) return std::unexpected(*s_->lost);
    if (s_->closed) return fail("the channel is closed");
    if (s_->eofQueued) return fail("the channel's input is closed");
    s_->out.append(data.data(), data.size());
  }
  s_->conn->wake();
  return {};
}

Result<void> Channel::sendEof() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->lost) return std::unexpected(*s_->lost);
    if (s_->closed) return fail("the channel is closed");
    s_->eofQueued = true;
  }
  s_->conn->wake();
  return {};
}

void Channel::close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->closeQueued) return;
    s_->closeQueued = true;
    // Readers and writers return now rather than when the I/O thread acts.
    s_->inEnd = true;
    s_->cv.notify_all();
  }
  s_->conn->wake();
}

Result<ChannelExit> Channel::wait() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed; });
  if (s_->lost) return std::unexpected(*s_->lost);
  return s_->exit;
}

void Channel::setBufferSize(size_t bytes) {
  {
    std::lock_guard lock(s_->mu);
    s_->limit = std::max(bytes, kMinChannelBuffer);
  }
  s_->conn->wake();
}

size_t Channel::buffered() const {
  std::lock_guard lock(s_->mu);
  return s_->in[0].size() + s_->in[1].size();
}

}  // namespace zq
