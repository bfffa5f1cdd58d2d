/*
 * Starts a server as a child process and follows it through pid_, its output files and its exit
 * status. The constructor forks, prepares output, limits, user and environment in the child, then
 * replaces it with the executable. Waiting works by polling Exited(), which reaps the child and
 * sets pid_ to -1, so Stop() and later polls leave a finished process alone.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/wait.h"

namespace test_support {

namespace fs = std::filesystem;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which lets the kernel pick the port; getsockname then reads back its
  // choice.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<RunAs> UserBoundByPermissions() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody to run the server as");
  return RunAs{nobody->pw_uid, nobody->pw_gid};
}

// Two levels above the test binary: build/debug/tests/unit gives build/debug/dadared.
fs::path ServerExecutable() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dadared"; }

ServerProcess::ServerProcess(const fs::path& dir, std::vector<std::string> args,
                             const std::vector<std::pair<std::string, std::string>>& env, const StartOptions& options)
    : dir_(dir) {
  if (!fs::exists(dir / "dadared")) fs::copy_file(ServerExecutable(), dir / "dadared");
  pid_ = fork();
  if (pid_ == 0) {
    // Opened before the user changes below, so the files are created with the test's own rights.
    const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (options.maxDescriptors > 0) {
      // Lowering the limit closes nothing already open, so inherited descriptors go first. With a
      // limit of 20 the server keeps 0 to 2 and has 17 left.
      close_range(3, ~0U, 0);
      const rlimit limit{static_cast<rlim_t>(options.maxDescriptors), static_cast<rlim_t>(options.maxDescriptors)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    const auto& user = options.user;
    // Order matters: after setuid gives up root, the groups could no longer be changed.
    if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) _exit(126);
    setenv("HYPERLINK", "0", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Set last, so a test's own values replace the two defaults above.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    const std::string bin = (dir / "dadared").string();
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

bool ServerProcess::WaitForPort(int port) {
  // A sanitizer build on a busy machine can take many seconds to start.
  // The port is this server's once its banner names it: until then, a
  // process of another test that took the port meanwhile may be the one
  // that answers (this server then fails to listen and ends).
  const std::string banner = "监听端口: " + std::to_string(port);
  bool listening = false;
  WaitUntil([&] {
    // An ended process stops the wait early, with listening still false.
    if (Exited()) return true;
    if (Stdout().find(banner) == std::string::npos) return false;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return listening;
  });
  return listening;
}

int ServerProcess::WaitExit() {
  WaitUntil([&] { return Exited(); });
  return exitCode_;
}

void ServerProcess::Stop() {
  if (pid_ > 0 && !Exited()) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so no zombie remains.
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool ServerProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG, 0 means the child still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Death by a signal has no exit status and is kept as -1.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return true;
}

}  // namespace test_support
