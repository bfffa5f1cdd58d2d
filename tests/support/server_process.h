// The real server for end-to-end tests: a copy of the executable started in
// a folder of the test's own on a free port, its output kept in files there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A TCP port that was free a moment ago.
int freePort();

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// One server process started from a copy of the executable in `dir`
// (copied once); standard output and error go to stdout.txt and stderr.txt
// there. Killed when the object goes.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the port accepts connections; false when the process ended.
  bool WaitForPort(int port);
  // The exit status once the process ended by itself (waits up to 15 s).
  int WaitExit();
  // Kills the process and waits for it.
  void Stop();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool Exited();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace test_support
