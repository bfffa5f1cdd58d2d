// The transport behind HttpServer: the listener, accepting connections and
// handing them to the event loops, the loops' threads and the watchdog,
// starting and stopping (see http_server_internal.h for the design).
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/log.h"

#include "platform/http_server_internal.h"
#include "platform/test_hooks.h"

#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#define DADARED_HAS_MIMALLOC_H 1
#endif

namespace platform {

using namespace http_internal;  // the transport's own names

namespace {

// The reserve descriptor (see ShedClient), or -1.
int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The system's text for an errno value, starting in lower case as network
// errors are usually quoted ("address already in use").
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The largest listen backlog the system allows (SOMAXCONN when it cannot
// be read).
int MaxListenBacklog() {
  const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SOMAXCONN;
  char text[32];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  long n = 0;
  if (got <= 0 || std::from_chars(text, text + got, n).ec != std::errc() || n <= 0) return SOMAXCONN;
  return static_cast<int>(std::min<long>(n, 1 << 30));
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    int port = ntohs(a6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, port);
    }
    inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a4.sin_port));
  }
  return "unknown";
}

}  // namespace

namespace http_internal {

// mimalloc keeps the pages a thread frees committed for a short delay
// (decommit_delay), so that a page freed and taken again soon costs no
// system call; it decommits them when that thread next takes or frees a
// page of the same segment once the delay is over. After a large request the
// server may go idle, and that never comes: the freed pages would stay
// resident, and no collection gives them back. So while a large request's
// handler runs, while its buffers are freed and while threads give memory
// back, the delay is 0 and freed pages go back at once. Not for good: under
// load that costs a decommit and a commit per page freed and taken again,
// several times slower. The option is the process's (other threads free
// eagerly meanwhile too): holds are counted, and the delay returns when the
// last one ends. mimalloc reads its options without locks; the store of one
// long is seen whole.
namespace {

std::mutex eager_mu;
int eager_holds = 0;    // under eager_mu
long normal_delay = 0;  // the delay to restore, under eager_mu

void SetEagerDecommit(bool eager) {
#ifdef DADARED_HAS_MIMALLOC_H
  using GetFn = long (*)(mi_option_t);
  using SetFn = void (*)(mi_option_t, long);
  static const auto get = reinterpret_cast<GetFn>(::dlsym(RTLD_DEFAULT, "mi_option_get"));
  static const auto set = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, "mi_option_set"));
  if (!get || !set) return;
  if (eager) {
    normal_delay = get(mi_option_decommit_delay);
    set(mi_option_decommit_delay, 0);
  } else {
    set(mi_option_decommit_delay, normal_delay);
  }
#else
  (void)eager;
#endif
}

}  // namespace

void EagerDecommit::Hold() {
  std::lock_guard lock(eager_mu);
  if (eager_holds++ == 0) SetEagerDecommit(true);
}

void EagerDecommit::Release() {
  std::lock_guard lock(eager_mu);
  if (--eager_holds == 0) SetEagerDecommit(false);
}

// Gives the memory the calling thread freed back to the system: the C
// library's free lists, or mimalloc's when the program runs with it (its
// collection is per thread, so each thread that served a large request
// calls this itself).
// Not in sanitizer builds: their allocators keep memory their own way, and
// glibc's trim, walking arenas the sanitizer does not expect, crashed there.
void GiveMemoryBack() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  return;
#endif
#endif
  using CollectFn = void (*)(bool);
  static const auto mi_collect = reinterpret_cast<CollectFn>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (mi_collect) {
    const EagerDecommit eager;
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace http_internal

// ---- Accepting ----

std::size_t HttpServer::Impl::ClientsWaiting() const {
  // For a listening socket the kernel reports the length of its accept
  // queue as tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return info.tcpi_unacked;
  }
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? 1 : 0;
}

// Which connections make room at the cap. Each client waiting in the listen
// queue needs one slot; those already being closed count. Candidates, in
// this order:
//   1. Connections idle between requests (a new one that has sent nothing
//      too) for kIdleGrace at least, longest idle first: closing them loses
//      nothing but a kept-alive socket. One whose next request has arrived
//      but not been read yet is passed over.
//   2. Connections whose request (header or body) has been arriving for
//      kSlowRequestGrace at least, slowest first (fewest bytes per second
//      so far): a client trickling its request holds its slot for little.
//      A connection's first request counts from its accept, so connecting
//      and waiting before the first byte earns no time.
// Never: a connection whose request runs or whose reply is being written.
// A client that waits while no candidate exists stays in the listen queue
// until one does or a connection closes; the loop looks again every
// kEvictRetry, as connections age into candidates.
//
// REQUIRES: mu held.
void HttpServer::Impl::EvictForCap(std::size_t need) {
  const auto now = Clock::now();
  const std::int64_t idle_before = Ticks(now - kIdleGrace);
  const std::int64_t request_before = Ticks(now - kSlowRequestGrace);
  idle_candidates.clear();
  slow_candidates.clear();
  for (const auto& [fd, c] : connections) {
    if (c->cap_eviction.load()) continue;
    const int phase = c->phase.load();
    const std::int64_t since = c->since.load(std::memory_order_relaxed);
    if (phase == Conn::kIdle) {
      if (since <= idle_before) idle_candidates.push_back({since, 0, c, c->epoch.load(), phase});
    } else if (phase == Conn::kReading && !c->waiting_budget.load()) {
      if (since <= request_before) {
        slow_candidates.push_back(
            {Ticks(now) - since, c->received.load(std::memory_order_relaxed), c, c->epoch.load(), phase});
      }
    }
  }
  const auto evict = [&](std::vector<Candidate>& list, auto&& before) {
    const std::size_t n = std::min(list.size(), need);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), before);
    for (std::size_t i = 0; i < n; ++i) {
      Candidate& cand = list[i];
      cand.conn->cap_eviction.store(true);
      ++evicting;
      --need;
      Loop& loop = cand.conn->loop;
      asio::post(loop.ctx, [this, conn = cand.conn, phase = cand.phase, epoch = cand.epoch] {
        InLoop(conn->loop, [&] { EvictIfStill(conn, phase, epoch); });
      });
    }
  };
  // Longest idle first.
  evict(idle_candidates, [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  if (need == 0) return;
  // Slowest first: bytes / age ascending (compared without dividing), then
  // the oldest.
  evict(slow_candidates, [](const Candidate& a, const Candidate& b) {
    const double lhs = static_cast<double>(a.bytes) * static_cast<double>(b.time);
    const double rhs = static_cast<double>(b.bytes) * static_cast<double>(a.time);
    return lhs != rhs ? lhs < rhs : a.time > b.time;
  });
}

void HttpServer::Impl::WakeAccepting() {
  std::uint64_t one = 1;
  // The counter cannot overflow: the accepting thread reads it before it
  // waits again.
  [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
}

void HttpServer::Impl::TakeWake() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof count);
}

// Out of descriptors, accept() fails and leaves the client in the listen
// queue: the listener stays readable, and the client and every one behind it
// would wait for a descriptor to come free. The reserve's place takes the
// client instead, which hears 503 at once; what it sent is read first, so
// that closing does not reset the connection before it reads the reply.
HttpServer::Impl::Shed HttpServer::Impl::ShedClient() {
  if (reserve_fd < 0) reserve_fd = OpenReserve();
  if (reserve_fd < 0) return Shed::kNoReserve;
  ::close(reserve_fd);
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    static const std::string reply =
        PlainReply(503, "503 Service Unavailable: too many open connections", "Retry-After: 1\r\n");
    [[maybe_unused]] ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char request[4096];
    [[maybe_unused]] ssize_t got = ::recv(fd, request, sizeof request, MSG_DONTWAIT);
    ::close(fd);
  }
  // Another thread may take the place first: then the next shedding
  // opens it again.
  reserve_fd = OpenReserve();
  return fd >= 0 ? Shed::kShed : Shed::kNone;
}

// The descriptor table is a cap of its own: a client that finds it full
// takes the place of a connection idle or slowly arriving (for their
// graces at least), as at max_connections, rather than hearing 503 while
// silent connections hold every descriptor until their idle timeout. Only
// when no connection can make room is the client shed.
bool HttpServer::Impl::MakeRoomForDescriptors() {
  std::lock_guard lock(mu);
  const std::size_t waiting = std::max<std::size_t>(ClientsWaiting(), 1);
  if (waiting > evicting) EvictForCap(waiting - evicting);
  return evicting > 0;
}

// ---- Loop threads ----

bool HttpServer::Impl::AddLoopThread(Loop& loop) {
  {
    std::lock_guard lock(threads_mu);
    if (loop_threads >= kMaxLoopThreads) return false;
    ++loop_threads;
  }
  // Free from now on, so that the watchdog does not add another meanwhile.
  loop.free_threads.fetch_add(1);
  try {
    std::thread([this, &loop] { RunLoop(loop); }).detach();
    return true;
  } catch (const std::exception& e) {
    Logf("http: cannot start a thread: {}", e.what());
    loop.free_threads.fetch_sub(1);
    std::lock_guard lock(threads_mu);
    --loop_threads;
    threads_cv.notify_all();
    return false;
  }
}

void HttpServer::Impl::RunLoop(Loop& loop) {
  pthread_setname_np(pthread_self(), "http-loop");  // as top -H, perf and bench/speed.sh show it
  for (;;) {
    try {
      loop.ctx.run();
      break;  // stopped
    } catch (const LeaveLoop&) {
      // What this thread's allocator held goes to the others when it ends:
      // the loop's threads give it back in the sweeps that follow.
      std::lock_guard lock(loop.mu);
      loop.give_back = true;
      break;
    } catch (const std::exception& e) {
      Logf("http: event loop: {}", e.what());
    }
  }
  loop.free_threads.fetch_sub(1);
  std::lock_guard lock(threads_mu);
  --loop_threads;
  threads_cv.notify_all();  // last use of this Impl by the thread
}

// Adds a thread to each loop whose threads have all been inside handlers
// for a whole look (no handler started there since the last one). Looks
// every kHandOver while handlers run; sleeps while none does.
namespace {

// The text of /proc/self/task/<tid>/<file> (its start), or "" when it
// cannot be read.
std::string_view ReadTaskFile(int tid, const char* file, std::span<char> text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, file);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  return n > 0 ? std::string_view(text.data(), static_cast<std::size_t>(n)) : std::string_view();
}

// How long thread `tid` of this process has waited for a core so far (the
// second figure of its schedstat: time runnable but not running), or 0 when
// it cannot be read.
std::chrono::nanoseconds ThreadCoreWait(int tid) {
  char text[128];
  const std::string_view schedstat = ReadTaskFile(tid, "schedstat", text);
  const std::size_t space = schedstat.find(' ');
  if (space == std::string_view::npos) return std::chrono::nanoseconds(0);
  std::int64_t ns = 0;
  std::from_chars(schedstat.data() + space + 1, schedstat.data() + schedstat.size(), ns);
  return std::chrono::nanoseconds(ns);
}

}  // namespace

void HttpServer::Impl::Watch() {
  struct Seen {
    bool busy = false;
    std::uint64_t started = 0;
    Clock::time_point since{};
    // When the handler was first found holding the loop's every thread at a
    // second look, and how long its thread had waited for a core by then.
    std::optional<std::pair<Clock::time_point, std::chrono::nanoseconds>> held;
  };
  pthread_setname_np(pthread_self(), "http-watchdog");
  std::vector<Seen> seen(loops.size());
  int idle_looks = 0;
  while (!watchdog_stop.load()) {
    bool any_busy = false;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      Loop& loop = *loops[i];
      if (loop.free_threads.load() > 0) {
        seen[i].busy = false;
        continue;
      }
      any_busy = true;
      const std::uint64_t started = loop.handlers_started.load(std::memory_order_relaxed);
      if (!seen[i].busy || seen[i].started != started) {
        seen[i] = {true, started, Clock::now(), std::nullopt};
        continue;
      }
      const int tid = loop.handler_tid.load(std::memory_order_relaxed);
      const auto now = Clock::now();
      if (!seen[i].held) seen[i].held.emplace(now, ThreadCoreWait(tid));
      // Held for kHandOverBusy, asleep (on a lock, a disk) or computing: the
      // loop gets a thread. A handler whose thread spent most of that time
      // waiting for a core (a busy machine) gets none: another thread would
      // only wait too. Shorter sleeps, such as a lock whose holder a busy
      // machine keeps off its core for a few milliseconds, add none either.
      if (now - seen[i].since < kHandOverBusy) continue;
      const auto& [at, waited] = *seen[i].held;
      if ((ThreadCoreWait(tid) - waited) * 2 >= now - at) continue;
      loop.held_at.store(Ticks(now), std::memory_order_relaxed);
      AddLoopThread(loop);
      seen[i].busy = false;
    }
    if (any_busy || ++idle_looks < kWatchdogIdleLooks) {
      if (any_busy) idle_looks = 0;
      std::this_thread::sleep_for(kHandOver);
      continue;
    }
    // Park. A handler that starts after this store sees it and wakes us;
    // one that started before is seen by the look below.
    const std::uint32_t wake = watchdog_wake.load();
    watchdog_parked.store(true);
    bool busy = watchdog_stop.load();
    for (const auto& loop : loops) busy = busy || loop->free_threads.load() == 0;
    if (!busy) watchdog_wake.wait(wake);
    watchdog_parked.store(false);
    idle_looks = 0;
  }
}

void HttpServer::Impl::WakeWatchdog() {
  if (!watchdog_parked.exchange(false)) return;
  watchdog_wake.fetch_add(1);
  watchdog_wake.notify_one();
}

HttpServer::Impl::Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {
  // Everything the server needs from the system but its port is made here,
  // so that a process short of descriptors fails before it listens, rather
  // than once it serves: the listening socket (bound by Listen; IPv6 with
  // IPv4 on the side where the host has it), the eventfd, the loops (an
  // epoll, the eventfd that wakes it and the timerfd of its timers each:
  // Asio's reactor makes all three), and last the reserve with room beyond
  // it for a connection.
  listen_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  v6 = listen_fd >= 0;
  if (!v6) listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd >= 0) wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    CloseDescriptors();
    throw std::system_error(err, std::generic_category(), listen_fd < 0 ? "socket" : "eventfd");
  }
  backlog = MaxListenBacklog();
  unsigned n = options.event_loops > 0 ? static_cast<unsigned>(options.event_loops) : std::thread::hardware_concurrency();
  n = std::clamp(n, 1u, 64u);
  try {
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  } catch (...) {
    CloseDescriptors();
    throw;
  }
  // A server that could take no connection would listen and never answer:
  // the descriptors a connection takes are tried now (and let go).
  reserve_fd = OpenReserve();
  std::array<int, kDescriptorsToServe> room;
  room.fill(-1);
  int left = reserve_fd >= 0 ? 1 : 0;  // descriptors the process could still open
  if (reserve_fd >= 0) {
    for (int& fd : room) {
      fd = ::fcntl(reserve_fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      ++left;
    }
  }
  const int err = errno;
  for (int fd : room) {
    if (fd >= 0) ::close(fd);
  }
  if (left < kDescriptorsToServe + 1) {
    CloseDescriptors();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    throw std::system_error(err, std::generic_category(),
                            fmt::format("文件描述符不够：进程最多打开 {} 个，只剩 {} 个，接收连接至少要 {} 个",
                                        limit.rlim_cur, left, kDescriptorsToServe + 1));
  }
  // The sweep comes often enough for the shortest time limit to be kept
  // within a quarter of itself.
  const auto shortest = std::min({options.idle_timeout, options.header_timeout, options.body_timeout_floor,
                                  options.rate_window, options.body_budget_wait});
  sweep_every = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

void HttpServer::Impl::StartLoops() {
  {
    WorkerPool& db = pools[static_cast<int>(Response::Lane::kDatabase)];
    std::lock_guard lock(db.mu);
    db.max = options.workers > 0 ? options.workers
                                 : std::max(kMinWorkers, static_cast<int>(std::thread::hardware_concurrency()));
    db.most = db.max * kThreadsPerWorker;
  }
  {
    WorkerPool& design = pools[static_cast<int>(Response::Lane::kDesign)];
    std::lock_guard lock(design.mu);
    design.max = kDesignWorkers;
    design.most = kDesignWorkers;
  }
  for (auto& loop : loops) ArmSweep(*loop);  // no thread runs the loop yet
  for (auto& loop : loops) AddLoopThread(*loop);
  watchdog = std::thread([this] { Watch(); });
}

void HttpServer::Impl::StopLoops() {
  // The watchdog first, so that it adds no thread to a loop that stops.
  watchdog_stop.store(true);
  watchdog_wake.fetch_add(1);
  watchdog_wake.notify_one();
  if (watchdog.joinable()) watchdog.join();
  // Every connection is closed, so no work is left; idle workers leave.
  StopWorkers();
  for (auto& loop : loops) {
    asio::post(loop->ctx, [&l = *loop] {
      {
        std::lock_guard lock(l.mu);
        l.sweep.cancel();
      }
      l.guard.reset();
      l.ctx.stop();
    });
  }
  std::unique_lock lock(threads_mu);
  threads_cv.wait(lock, [&] { return loop_threads == 0; });
}

Status HttpServer::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (!listening) return Errorf("http: Serve called before Listen");
    if (stopping) return Ok();
    serving = true;
    loops_running = true;
    StartLoops();
  }
  Status result = Ok();
  std::chrono::milliseconds backoff{0};
  // Clients shed for want of descriptors since the last line that said so.
  std::size_t shed = 0;
  Clock::time_point shed_said{};
  std::size_t next_loop = 0;
  for (;;) {
    // At the cap, wait for a free connection slot; the listen queue holds
    // the clients meanwhile. While clients wait there, connections are
    // closed to make room for them (see EvictForCap).
    bool full = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      full = connections.size() >= static_cast<std::size_t>(options.max_connections);
      if (full) {
        waiting = ClientsWaiting();
        if (waiting > evicting) EvictForCap(waiting - evicting);
      }
    }
    // Every wait below wakes for wake_fd (Stop among its reasons), reads it
    // and goes round to the test of `stopping` above.
    if (full) {
      // Wakes when a connection closes, when a client arrives (if none
      // waited), for Stop, or to look for candidates again.
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      const int r = ::poll(fds, waiting > 0 ? 1 : 2, waiting > 0 ? static_cast<int>(kEvictRetry.count()) : -1);
      if (r < 0 && errno != EINTR) {
        result = Errorf("http: poll: {}", ErrnoText(errno));
        break;
      }
      if (r > 0 && fds[0].revents != 0) TakeWake();
      continue;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Errorf("http: poll: {}", ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) {
      TakeWake();
      continue;
    }

    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    int fd = -1;
    if (TEST_FAILS("http.accept_out_of_descriptors")) {
      errno = EMFILE;
    } else {
      fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if ((err == EMFILE || err == ENFILE) && MakeRoomForDescriptors()) {
        // The client waits in the listen queue for the descriptor of a
        // connection being closed for it (looked at again every
        // kEvictRetry, or at once for Stop).
        pollfd wake{wake_fd, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kEvictRetry.count())) > 0) TakeWake();
        continue;
      }
      const Shed outcome = err == EMFILE || err == ENFILE ? ShedClient() : Shed::kNoReserve;
      if (outcome == Shed::kNone) continue;
      if (outcome == Shed::kShed) {
        // Said at once, then at most every kShedSaidEvery.
        ++shed;
        const auto now = Clock::now();
        if (shed_said == Clock::time_point{} || now - shed_said >= kShedSaidEvery) {
          Logf("http: Accept error: accept tcp: {}; answered 503 to {} new connection{} and closed {}",
               ErrnoText(err), shed, shed == 1 ? "" : "s", shed == 1 ? "it" : "them");
          shed = 0;
          shed_said = now;
        }
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors with no reserve to free (another thread took
        // its place), or out of memory, for now: wait a little and retry,
        // waking at once for Stop or a connection that closes.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        Logf("http: Accept error: accept tcp: {}; retrying in {}ms", ErrnoText(err), backoff.count());
        pollfd wake{wake_fd, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(backoff.count())) > 0) TakeWake();
        continue;
      }
      result = Errorf("accept tcp: {}", ErrnoText(err));
      break;
    }
    backoff = std::chrono::milliseconds(0);

    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Loop& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    auto conn = std::make_shared<Conn>(loop, loop.ctx, fd, FormatAddress(addr));
    error_code ec;
    conn->sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      Logf("http: cannot register a connection: {}", ec.message());
      ::close(fd);
      continue;
    }
    conn->req.remote_addr = conn->remote;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        conn->sock.close(ec);
        break;
      }
      connections.emplace(fd, conn);
    }
    asio::post(loop.ctx, [this, conn = std::move(conn)] { InLoop(conn->loop, [&] { StartConn(conn); }); });
  }
  std::lock_guard lock(mu);
  serving = false;
  cv.notify_all();
  return result;
}

void HttpServer::Impl::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  WakeAccepting();
  // Every connection not running a request is closed by its loop; a
  // running handler finishes, and its connection closes after the reply.
  for (auto& loop : loops) {
    asio::post(loop->ctx, [this, &l = *loop] {
      InLoop(l, [&] {
        std::vector<ConnPtr> open;
        for (const ConnPtr& c : l.conns) {
          if (c->phase.load() != Conn::kRunning) open.push_back(c);
        }
        for (const ConnPtr& c : open) Close(c);
      });
    });
  }
  cv.notify_all();
  cv.wait(lock, [&] { return !serving && connections.empty(); });
  const bool stop_loops = loops_running;
  loops_running = false;
  lock.unlock();
  if (stop_loops) StopLoops();
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

void HttpServer::Impl::CloseDescriptors() {
  for (int* fd : {&listen_fd, &wake_fd, &reserve_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

HttpServer::~HttpServer() {
  impl_->Stop();
  impl_->CloseDescriptors();
}

Status HttpServer::Listen(int port) {
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  if (impl_->listening) return Errorf("listen tcp :{}: already listening", port);
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", port);

  const int fd = impl_->listen_fd;
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (impl_->v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) < 0)
    return Errorf("listen tcp :{}: bind: {}", port, ErrnoText(errno));
  if (::listen(fd, impl_->backlog) < 0) return Errorf("listen tcp :{}: listen: {}", port, ErrnoText(errno));
  addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0) {
    port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  }
  impl_->port = port;
  impl_->listening = true;
  return Ok();
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::Serve() { return impl_->Serve(); }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace platform
