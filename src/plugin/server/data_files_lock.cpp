#include "plugin/server/data_files_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"

namespace plugin::server {

namespace {

// The process ID written in the lock file, or "" when there is none.
std::string holderPID(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return {};
  const std::string_view read(text, static_cast<std::size_t>(n));
  return std::string(read.substr(0, read.find_first_not_of("0123456789")));
}

}  // namespace

platform::Result<DataFilesLock> DataFilesLock::Acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "dadared.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    platform::Logf("[启动] ⚠️ 无法打开锁文件 {}：{}；不能防止第二个服务同时使用这些数据文件", path.string(),
                   std::generic_category().message(errno));
    return DataFilesLock(-1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string pid = holderPID(fd);
      ::close(fd);
      return platform::Errorf("另一个 Dadared 进程{}正在使用 {} 和 {}，两个服务不能同时使用同一组数据文件",
                              pid.empty() ? std::string() : fmt::format("（PID {}）", pid),
                              (dir / "nvdata.db").string(), (dir / "data.db").string());
    }
    ::close(fd);
    platform::Logf("[启动] ⚠️ 无法锁定 {}：{}；不能防止第二个服务同时使用这些数据文件", path.string(),
                   std::generic_category().message(err));
    return DataFilesLock(-1);
  }
  // Ours now: the holder's process ID, for a second server's message.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // A failure costs only the process ID in a refused second server's message.
  [[maybe_unused]] const bool written =
      ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  return DataFilesLock(fd);
}

DataFilesLock::~DataFilesLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace plugin::server
