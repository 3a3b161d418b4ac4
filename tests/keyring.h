// A private desktop secret service for tests: its own D-Bus session bus and a
// GNOME Keyring daemon with an unlocked login collection, in a temporary folder
// that nothing else uses.
//
// libsecret connects to the session bus once per process and keeps that
// connection, so a process gets one keyring for its whole life:
//
//   auto keyring = zq::testing::Keyring::shared();
//   ASSERT_TRUE(keyring) << keyring.error().text();
//   zq::Keychain chain;  // now talks to the private keyring
//
// The first call starts the daemons and points DBUS_SESSION_BUS_ADDRESS of
// this process at the private bus; later calls return the same keyring (or the
// same start-up error). Call it before any code of the process uses libsecret,
// from the test's main thread (the daemons are tied to the thread that started
// them and die with it, so a crashed test leaves nothing running). The daemons
// are stopped when the process exits, or earlier by stop(). Binaries with
// their own main can register KeyringEnvironment instead.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/testutil.h"
#include "zqconnect/error.h"

namespace zq::testing {

class Keyring {
 public:
  // The keyring of this process, started at the first call.
  static Result<Keyring*> shared();

  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The private bus, as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& busAddress() const { return bus_; }
  // An environment for programs that should use this keyring: PATH, HOME,
  // the XDG folders inside the keyring's temporary folder and the bus.
  std::vector<std::string> env() const;
  // Runs secret-tool (libsecret's command-line tool) against this keyring,
  // with `input` on its standard input (what `secret-tool store` saves).
  Finished secretTool(const std::vector<std::string>& args, const std::string& input = "") const;

  // Stops both daemons; later operations on the keyring fail. Idempotent.
  void stop();

 private:
  Keyring() = default;
  Result<void> start();
  Result<void> startBus();
  Result<void> startKeyring();
  Result<void> waitForService();

  TempDir dir_;
  std::string bus_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

// For test binaries with their own main:
//   ::testing::AddGlobalTestEnvironment(new zq::testing::KeyringEnvironment);
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace zq::testing
