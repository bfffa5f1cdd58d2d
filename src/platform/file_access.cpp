#include "platform/file_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

// The name of user `uid`, or its number when it has none.
std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16 * 1024);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::string WhyNotWritable(const std::filesystem::path& path) {
  // The effective user and groups decide, as they do for open().
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  if (err == EROFS) return "在只读的文件系统上";
  struct stat st {};
  if ((err == EACCES || err == EPERM) && ::stat(path.c_str(), &st) == 0) {
    return fmt::format("属于用户 {}（权限 {:04o}），服务以用户 {} 运行", UserName(st.st_uid), st.st_mode & 07777,
                       UserName(::geteuid()));
  }
  return fmt::format("不能写入（{}）", std::generic_category().message(err));
}

}  // namespace platform
