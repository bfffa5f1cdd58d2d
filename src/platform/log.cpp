/*
 * Sends each message through one process-wide spdlog logger, whose single sink formats it and
 * writes it to standard error or to a replaceable callback. Setting the callback and calling it
 * hold the same sink mutex, so a callback must not log or replace the output itself. A capture
 * installs such a callback and gathers the lines under a lock of its own.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace platform {
namespace {

// Writes formatted lines to standard error, or to the output set for tests.
class Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetOutput(std::function<void(std::string_view)> output) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = std::move(output);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (output_) {
      output_(std::string_view(line.data(), line.size()));
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  void flush_() override { std::fflush(stderr); }

 private:
  std::function<void(std::string_view)> output_;
};

struct Logger {
  // Declared before `logger`, whose initializer uses it.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  spdlog::logger logger{"dadared", sink};

  Logger() {
    logger.set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger.set_level(spdlog::level::trace);
  }
};

// Never destroyed, so that code running during static destruction may log.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

}  // namespace

void LogLine(std::string_view message) {
  // Only one line feed goes, since the formatter adds its own: "a\n\n" still leaves a blank line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  TheLogger().logger.log(spdlog::level::info, message);
}

void FatalExit() {
  TheLogger().logger.flush();
  // _Exit does not flush stdio buffers, so it is done here.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetLogOutput(std::function<void(std::string_view line)> output) { TheLogger().sink->SetOutput(std::move(output)); }

LogCapture::LogCapture() {
  SetLogOutput([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(line);
  });
}

// Waits on the sink's mutex for a line being delivered, so the callback never outlives `this`.
// Standard error returns, not an earlier capture.
LogCapture::~LogCapture() { SetLogOutput(nullptr); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

std::vector<std::string> LogCapture::messages() const {
  const std::string all = text();
  std::vector<std::string> out;
  // 20 bytes, without the terminating NUL; must match the logger's pattern.
  constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view line(all.data() + start, end - start);
    out.emplace_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace platform
