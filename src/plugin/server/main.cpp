// The program entry of the Dadared server: reads the command line, takes the
// lock of the data files, opens the platform database beside the executable,
// builds the compiled-in plug-ins, assembles the server, listens, prints the
// banner and serves until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ServiceStartInfoPrinter/banner.h"
#include "core/build_all_handler.h"
#include "core/designer_hosts.h"
#include "core/platform_db.h"
#include "logx/logx.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "plugin/server/command_line.h"
#include "plugin/server/compiled_plugins.h"
#include "plugin/server/data_files_lock.h"
#include "zedu/database/connection.h"

namespace {

// Start-up failures with exit statuses of their own, so that a service
// manager can tell them from a crash and not start the server again and
// again (systemd: RestartPreventExitStatus=2 3 4). Every other failure ends
// with 1, a wrong command line with 2.
constexpr int kExitDataFilesInUse = 3;  // another server runs on the same nvdata.db and data.db
constexpr int kExitPortUnusable = 4;    // the port cannot be listened on (in use, not permitted)
// While it runs: a commit could not be made durable (a failed sync of a
// WAL), so what reached the disk is no longer known. It stops rather than
// answer later writes on top of it; started again, SQLite's recovery keeps
// exactly what reached the disk, so a service manager should start it again.
constexpr int kExitWritesStopped = 5;
// How long the replies of the failed group's members (their outcome is
// unknown) have to go out before the process ends.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Logs the reason and ends the process with `status`, as platform::Fatalf
// does with 1 (the log line is written at once; nothing else is flushed or
// destroyed).
template <class... Args>
[[noreturn]] void failStart(int status, fmt::format_string<Args...> f, Args&&... args) {
  platform::LogLine(fmt::format(f, std::forward<Args>(args)...));
  std::fflush(nullptr);
  std::_Exit(status);
}

// The directory of the running executable, or "." when its path cannot be
// read.
std::filesystem::path executableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  return exe.parent_path();
}

ServiceStartInfoPrinter::ServiceRunInfo serviceRunInfo(const core::Application& app) {
  ServiceStartInfoPrinter::ServiceRunInfo info;
  info.ServiceName = app.NameCN;
  info.ServiceEName = app.NameEN;
  for (const auto& [id, h] : app.Handlers) info.InterfaceInfos.push_back({h->NameCN, h->NameEN});
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const plugin::server::CommandLine cl = plugin::server::ParseCommandLine(argc > 0 ? argv[0] : "dadared", args);
  if (cl.startFailure) failStart(cl.exitCode, "{}", cl.message);
  if (cl.exit) {
    std::fputs(cl.message.c_str(), stderr);
    return cl.exitCode;
  }
  logx::Info.store(cl.options.info);
  zedu::database::SetWritesStoppedHandler([](const platform::Error& why) {
    platform::LogLine(fmt::format("Dadared 停止（退出状态 {}）：{}；已应答的写入都已在磁盘上，重新启动后由 SQLite 恢复",
                                  kExitWritesStopped, why.message()));
    std::thread([] {
      std::this_thread::sleep_for(kStopGrace);
      std::fflush(nullptr);
      std::_Exit(kExitWritesStopped);
    }).detach();
  });
  if (auto hosts = core::DesignerHosts::FromEnvironment(); !hosts) platform::Fatalf("Dadared 启动失败：{}", hosts.error());

  const std::filesystem::path dir = executableDir();
  // Held until the process ends, before anything opens the data files.
  plugin::server::DataFilesLock::Failure why{};
  auto lock = plugin::server::DataFilesLock::Acquire(dir, &why);
  if (!lock) {
    failStart(why == plugin::server::DataFilesLock::Failure::kHeld ? kExitDataFilesInUse : 1, "Dadared 启动失败：{}",
              lock.error());
  }
  auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
  if (!db) platform::Fatalf("{}", db.error());

  auto built = core::BuildAllHandler(*db, plugin::server::CompiledInPlugins());
  if (!built) platform::Fatalf("{}", built.error());
  core::App& app = *built->app;

  const int64_t port = cl.options.port < 1 ? 8080 : cl.options.port;
  // The server's threads run handlers holding `app` by reference: both are
  // locals of this frame, which lasts until the process exits (see
  // core/router_setup.h).
  std::optional<platform::HttpServer> server;
  try {
    server.emplace(built->handler);
  } catch (const std::exception& e) {  // too few descriptors left for its socket and event loops
    failStart(1, "Dadared 启动失败：无法创建网络服务：{}", e.what());
  }
  if (auto st = server->Listen(static_cast<int>(port)); !st) failStart(kExitPortUnusable, "Dadared 启动失败：{}", st.error());

  std::vector<ServiceStartInfoPrinter::ServiceRunInfo> running;
  {
    core::App::WriteLock lock(app);
    app.SetServiceStartedListener([port](const core::Application& a) {
      ServiceStartInfoPrinter::PrintService(serviceRunInfo(a), "", port);
    });
    app.SetServiceStoppedListener([](const core::Application& a) {
      ServiceStartInfoPrinter::PrintServiceStopped(a.NameCN, a.NameEN);
    });
    for (const core::ApplicationPtr& a : app.ListApplications()) {
      if (!a->Published || !a->IsRunning) continue;
      for (const auto& [id, h] : a->Handlers) {
        logx::Debugf("流程图直接访问：http://localhost:{}/frame/?applicationId={}&handlerId={}", port, a->ID, h->ID);
      }
      running.push_back(serviceRunInfo(*a));
    }
  }
  ServiceStartInfoPrinter::PrintInfo("", port, "");
  for (const auto& info : running) ServiceStartInfoPrinter::PrintService(info, "", port);

  auto st = server->Serve();
  platform::Fatalf("{}", st ? std::string("server stopped") : st.error().message());
}
