#include "cmd/lumo/debug_server.h"

#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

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
      seconds = std::stoi(req.get_param_value("seconds"));
    } catch (const std::exception&) {
      res.status = 400;
      res.set_content("seconds must be a number\n", "text/plain");
      return;
    }
  }
  seconds = std::clamp(seconds, 1, 300);
  std::unique_lock lock(profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 409;
    res.set_content("a profile is already being taken\n", "text/plain");
    return;
  }
  // A fresh private file: a fixed name in /tmp could be planted as a link by another user.
  std::string path = "/tmp/lumo-cpu-XXXXXX";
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
    out += entry.path().filename().string() + " " + comm;
  }
  res.set_content(out, "text/plain");
}

}  // namespace

Status ServeDebug(const std::string& host, int port, const std::function<void()>& onListening,
                  std::stop_token stop) {
  httplib::Server server;
  // The library's default also sets SO_REUSEPORT, which lets a second agent bind the same port
  // and take half of the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/debug/pprof/profile", cpuProfile);
  server.Get("/debug/pprof/heap", heap);
  server.Get("/debug/pprof/threads", threads);
  if (!server.bind_to_port(host, port)) {
    return std::unexpected(Errorf("listen tcp {}:{}: cannot bind (port taken or address not available)", host, port));
  }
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
