// Saying why the process may not write a file, for the messages that name
// it: the operator reads there what to change (most often the owner, after a
// copy made as another user).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Why the process may not write the file at `path`, as a clause to follow
// the file's name: "属于用户 root（权限 0644），服务以用户 dadasvc 运行" when its
// owner and mode keep the process's user out, "在只读的文件系统上", or
// "不能写入（" and the system's text for another reason; "" when it may write
// it, or there is no such file.
std::string WhyNotWritable(const std::filesystem::path& path);

}  // namespace platform
