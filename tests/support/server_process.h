// The real server for end-to-end tests: a copy of the built executable
// started in a folder of its own on a free port, with its stdout and stderr
// kept in files beside it, killed when the test is done.
//
//   const int port = test_support::FreePort();
//   test_support::ServerProcess server(dir, {"-p", std::to_string(port)});
//   ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A TCP port on the loopback interface that was free a moment ago.
int FreePort();

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// The server executable the tests copy: build/<preset>/dadared.
std::filesystem::path ServerExecutable();

// A user to run the server as (a test running as root cannot see what a
// user without root's rights meets).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// The user to run the server as where a test needs file permissions to
// hold: nobody when the test runs as root (root may write any file), none
// (the test's own user) otherwise.
std::optional<RunAs> UserBoundByPermissions();

// How a server process is started beyond its arguments and environment.
struct StartOptions {
  std::optional<RunAs> user = std::nullopt;  // run as this user, when given
  int maxDescriptors = 0;     // its limit of open files, when above 0 (it then
                              // inherits no descriptor but its output)
};

// One server process started from a copy of the executable in `dir` (unless
// one is there already), with `env` added to its environment.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                const std::vector<std::pair<std::string, std::string>>& env = {}, const StartOptions& options = {});
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the process has announced that it listens on the port and
  // the port accepts connections; false when the process ended (or did not
  // listen within test_support::kPatience).
  bool WaitForPort(int port);
  // The exit status once the process ended by itself (-1 when it has not
  // within test_support::kPatience).
  int WaitExit();
  // Kills the process (SIGKILL, as the server has no shutdown path).
  void Stop();
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

 private:
  bool Exited();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace test_support
