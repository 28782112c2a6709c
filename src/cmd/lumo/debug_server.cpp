/*
 * Serves CPU profiles, memory figures and the thread list over HTTP from inside the running
 * process. ServeDebug binds the port, ties the stop token to the server and then blocks in the
 * accept loop; accepted connections go to a BoundedPool, whose workers run the handlers. A profile
 * request occupies its worker for the whole sampling time, while the heap and thread handlers
 * answer from the current state. Stopping ends the accept loop, and the pool finishes its queued
 * jobs before its threads are joined.
 */
#include "cmd/lumo/debug_server.h"

#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/utils/socket_options.h"
#include "internal/utils/stream.h"

namespace lumo::agent {
namespace {

// The file's content, or nothing when it cannot be read.
std::string readFile(const std::string& path) { return utils::ReadWholeFile(path).value_or(""); }

// One CPU profile at a time: the profiler is process-wide.
std::mutex profileMu;

void cpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    try {
      // stoi throws when the text has no leading number or the value does not fit an int, and both
      // end as a 400. A value that parses is clamped further down: 0 becomes 1 and 1000 becomes
      // 300.
      seconds = std::stoi(req.get_param_value("seconds"));
    } catch (const std::exception&) {
      res.status = 400;
      res.set_content("seconds must be a number\n", "text/plain");
      return;
    }
  }
  seconds = std::clamp(seconds, 1, 300);
  // Trying instead of waiting gives a second request its 409 at once; waiting could hold another
  // worker for up to 300 seconds. The lock stays held until the file has been read and removed.
  std::unique_lock lock(profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 409;
    res.set_content("a profile is already being taken\n", "text/plain");
    return;
  }
  // A fresh private file: a fixed name in /tmp could be planted as a link by another user.
  std::string path = "/tmp/lumo-cpu-XXXXXX";
  // mkstemp fills in the X's in place, so path names the new file from here on. The descriptor can
  // be closed because the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd >= 0) {
    ::close(fd);
  }
  if (fd < 0 || ProfilerStart(path.c_str()) == 0) {
    if (fd >= 0) {
      std::filesystem::remove(path);
    }
    res.status = 500;
    res.set_content("could not start the CPU profiler\n", "text/plain");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes the collected samples out to the file, so it has to come before the read.
  ProfilerStop();
  res.set_content(readFile(path), "application/octet-stream");
  std::filesystem::remove(path);
}

void heap(const httplib::Request&, httplib::Response& res) {
  struct mallinfo2 mi = mallinfo2();
  std::string out = fmt::format("arena: {}\nin_use: {}\nfree: {}\nmmap: {}\nreleasable: {}\n", mi.arena, mi.uordblks,
                                mi.fordblks, mi.hblkhd, mi.keepcost);
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += line + "\n";
    }
  }
  res.set_content(out, "text/plain");
}

void threads(const httplib::Request&, httplib::Response& res) {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = readFile(entry.path() / "comm");
    // The kernel ends comm with a newline, which also ends this entry's line.
    out += entry.path().filename().string() + " " + comm;
  }
  res.set_content(out, "text/plain");
}

// The server's connection pool with a bounded queue. Each queued task owns an accepted socket,
// so the queue may not grow with the number of clients: when it is full, enqueue blocks the
// accepting thread and further connections wait in the kernel's listen queue.
class BoundedPool : public httplib::TaskQueue {
 public:
  // Both sizes are raised to at least 1: with no queue slot enqueue would wait until shutdown, and
  // with no worker nothing would empty the queue.
  BoundedPool(size_t workers, size_t queued) : maxQueued_(std::max<size_t>(queued, 1)) {
    for (size_t i = 0; i < std::max<size_t>(workers, 1); i++) {
      threads_.emplace_back([this] { work(); });
    }
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    // The shutdown_ test releases an accepting thread that is blocked on a full queue.
    space_.wait(lock, [&] { return jobs_.size() < maxQueued_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      // The flag changes under the mutex so that a thread which has just found its wait condition
      // false cannot miss the notification.
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        // Past the wait, an empty queue means shutdown. Jobs still queued at that point are run
        // first, so the sockets they own are dealt with.
        if (jobs_.empty()) {
          return;
        }
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        // The slot is free once the job is taken, not once it is done, so jobs running and jobs
        // queued count separately.
        space_.notify_one();
      }
      // Runs outside the lock; otherwise one slow request would stall the other workers and the
      // accepting thread.
      fn();
    }
  }

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Status ServeDebug(const std::string& host, int port, const std::function<void()>& onListening,
                  std::stop_token stop, const DebugServerLimits& limits) {
  httplib::Server server;
  server.set_socket_options(utils::ReuseAddressOnly);
  server.new_task_queue = [limits] { return new BoundedPool(limits.workers, limits.queued); };
  server.set_read_timeout(limits.idle);
  server.set_write_timeout(limits.idle);
  server.set_keep_alive_timeout(limits.idle.count());
  server.Get("/debug/pprof/profile", cpuProfile);
  server.Get("/debug/pprof/heap", heap);
  server.Get("/debug/pprof/threads", threads);
  if (!server.bind_to_port(host, port)) {
    return std::unexpected(Errorf("listen tcp {}:{}: cannot bind (port taken or address not available)", host, port));
  }
  // Declared after server, so it is destroyed first; its destructor waits for a callback running
  // on another thread, which therefore cannot touch a dead server.
  std::stop_callback stopServer(stop, [&server] { server.stop(); });
  if (onListening) {
    onListening();
  }
  if (!server.listen_after_bind()) {
    return std::unexpected(Errorf("serve {}:{} stopped", host, port));
  }
  return {};
}

}  // namespace lumo::agent
