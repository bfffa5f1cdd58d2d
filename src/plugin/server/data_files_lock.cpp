#include "plugin/server/data_files_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_access.h"

namespace plugin::server {

namespace {

// The process ID that holds a flock on the file open as `fd`, read from the
// kernel's list of locks (/proc/locks: "1: FLOCK  ADVISORY  WRITE 1234
// 08:01:5678 0 EOF"), or "" when it is not there. Matched by inode number:
// the device numbers there and in stat() differ on overlay file systems.
std::string holderPID(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string ordinal, kind, mode, access, pid, where;
    in >> ordinal >> kind;
    // "->" marks a process waiting for a lock, not its holder.
    if (kind != "FLOCK" || !(in >> mode >> access >> pid >> where)) continue;
    const auto colon = where.rfind(':');
    if (colon == std::string::npos || where.substr(colon + 1) != std::to_string(st.st_ino)) continue;
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
  }
  return {};
}

}  // namespace

platform::Result<DataFilesLock> DataFilesLock::Acquire(const std::filesystem::path& dir, Failure* why) {
  const std::filesystem::path path = dir / "nvdata.db";
  auto unavailable = [&](int err) {
    if (why) *why = Failure::kUnavailable;
    return platform::Errorf("无法锁定 {}：{}；不能确保没有第二个服务同时使用这些数据文件", path.string(),
                            std::generic_category().message(err));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    // Most often the folder is not the server's user's to write (or on a
    // read-only file system): say that, not that a second server might run.
    if ((err == EACCES || err == EPERM || err == EROFS) && ::access(dir.c_str(), W_OK | X_OK) != 0) {
      const int folderErr = errno;
      if (why) *why = Failure::kUnavailable;
      return platform::Errorf("文件夹 {} 不能写入：{}；nvdata.db 和 data.db 建在可执行文件所在的这个文件夹里，"
                              "运行服务的用户必须能写它",
                              dir.string(), std::generic_category().message(folderErr));
    }
    // Or the file is not (a copy made as another user, say): say whose it is.
    if (const std::string owner = platform::WhyNotWritable(path); !owner.empty()) {
      if (why) *why = Failure::kUnavailable;
      return platform::Errorf("无法以写入方式打开 {}：{}；它{}", path.string(), std::generic_category().message(err),
                              owner);
    }
    return unavailable(err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return unavailable(err);
    }
    const std::string pid = holderPID(fd);
    ::close(fd);
    if (why) *why = Failure::kHeld;
    return platform::Errorf("另一个 Dadared 进程{}正在使用 {} 和 {}，两个服务不能同时使用同一组数据文件",
                            pid.empty() ? std::string() : fmt::format("（PID {}）", pid), path.string(),
                            (dir / "data.db").string());
  }
  return DataFilesLock(fd);
}

DataFilesLock::~DataFilesLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace plugin::server
