// The process logger: one line per message on standard error, prefixed with
// the local date and time ("2024/01/02 15:04:05 message"), no level tags.
//
// Like the standard logger of our reference runtime, a message that already
// ends in a line feed gets no second one. Safe to call from any thread; lines
// never interleave.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

// Writes one message.
void LogLine(std::string_view message);

// Ends the process with exit status 1 after flushing standard output and
// standard error. Static destructors and atexit handlers do not run.
[[noreturn]] void FatalExit();

// Formats with {fmt} and logs, like log.Printf.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs, then ends the process with status 1, like log.Fatalf.
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
  FatalExit();
}

// Calls `fn`, logging what it throws as "`what`：<message>" instead of
// letting it through: for callbacks run one after another, none of which
// may keep the others from running.
template <class F>
void CallLogged(std::string_view what, F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    Logf("{}：{}", what, e.what());
  } catch (...) {
    Logf("{}：unknown exception", what);
  }
}

// Sends every finished line (prefix and line feed included) to `output`
// instead of standard error; an empty function restores standard error.
// `output` is called under the logger's lock, one line at a time.
void SetLogOutput(std::function<void(std::string_view line)> output);

// For tests: collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, concatenated.
  std::string text() const;
  // The lines so far without their "YYYY/MM/DD HH:MM:SS " prefix and line feed.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace platform
