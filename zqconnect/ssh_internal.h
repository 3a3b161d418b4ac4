// The connection behind a Client: the libssh session and the one thread
// that calls libssh for it. Only the SSH code includes this header.
#pragma once

#include <libssh/libssh.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/fd.h"
#include "zqconnect/ssh.h"

namespace zq {

class Connection {
 public:
  // Takes over a connected, signed-in session and its socket.
  Connection(ssh_session session, UniqueFd socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Switches the session to non-blocking mode and starts the I/O thread.
  Result<void> start();

  // Work for the I/O thread: `step` runs there after every turn of the loop
  // until it returns true; `fail` answers instead if the connection ends.
  struct Op;
  // False when the connection has ended (nothing was queued).
  bool post(Op op);
  // The same for a global request, which waits for those queued before it.
  bool postGlobal(Op op);
  template <class T>
  Result<T> call(std::function<std::optional<Result<T>>()> step);

  void wake();
  void close();
  Error wait();
  bool ended() const;
  Error endReason();

  // The session, for steps that run on the I/O thread.
  ssh_session session() const { return session_; }
  // Called on the I/O thread.
  void adopt(const std::shared_ptr<Channel::State>& s);
  Result<UniqueFd> joinBridge(ssh_channel ch);

 private:
  struct Bridge;
  static int onWake(int fd, int revents, void* user);
  void run();
  bool busy() const;
  bool alive() const;
  void runCommands();
  static void stepOps(std::list<Op>& ops);
  void stepGlobal();
  void pumpChannels();
  static void release(Channel::State& s);
  bool pump(Channel::State& s);
  bool drain(Channel::State& s, bool* emptied);
  bool flush(Channel::State& s);
  void pumpBridges();
  void freeBridge(Bridge& b);
  void finish(const Error& reason);

  ssh_session session_ = nullptr;
  UniqueFd socket_;  // closed after the session is freed
  ssh_event event_ = nullptr;
  UniqueFd wake_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards commands_, closing_, ended_
  std::condition_variable endedCv_;
  std::deque<Op> commands_;
  bool closing_ = false;
  std::optional<Error> ended_;

  // The I/O thread's own.
  std::list<Op> ops_;
  std::deque<Op> globals_;
  std::vector<std::shared_ptr<Channel::State>> channels_;
  std::list<Bridge> bridges_;
  std::unique_ptr<char[]> scratch_;  // what one read may take, the largest room so far
  size_t scratchSize_ = 0;
  // Set when this pass wrote to the socket: libssh may have read the answer
  // (a terminal's echo, say) into its own buffers while writing, where no
  // socket event would announce it, so the next pass looks without waiting.
  bool again_ = false;
};

struct Connection::Op {
  std::function<bool()> step;
  std::function<void(const Error&)> fail;
};

}  // namespace zq
