#include "cmd/lumo_decode/decode.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/lumo_decode/output.h"
#include "cmd/lumo_decode/record_format.h"
#include "internal/ringlog/reader.h"
#include "internal/utils/error.h"
#include "internal/utils/flags.h"
#include "internal/utils/run_command.h"
#include "internal/utils/version.h"

extern char** environ;

namespace lumo::decode {

namespace {

constexpr size_t kStreamBuffer = 262144;
constexpr int64_t kHintAbove = 1024;

struct Options {
  std::string file;
  std::string format;
  std::string output;
  bool summary = false;
  int64_t tail = 0;
};

// The current output destination: standard output, the output file, or the pager's pipe.
struct Out {
  int fd;
  bool plainStdout;
  // Names the destination in a write error.
  std::string name;
};

// Flushes w and reports a write error: status 1 with a message, except for a reader that went
// away (a pager quit early, a closed pipe), which ends the output quietly.
int finishOutput(OutWriter& w, const Out& out, std::ostream& err) {
  (void)w.Flush();
  if (!w.Failed() || w.Err()->sysErrno() == EPIPE) {
    return 0;
  }
  err << "write output failed: " << SysError("write", out.name, w.Err()->sysErrno()) << "\n" << std::flush;
  return 1;
}

bool isTerminal(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

void printSummary(OutWriter& w, const std::string& path, const ringlog::FileHeader& h) {
  struct stat st {};
  int64_t fileSize = stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  w.Write("=== Ring Log File Summary ===\n");
  w.Write(fmt::format("文件路径:        {}\n", path));
  w.Write(fmt::format("文件大小:        {} bytes ({} MB)\n", fileSize,
                      formatFixed2(static_cast<double>(fileSize) / 1048576)));
  w.Write(fmt::format("格式版本:        {}\n", h.Version));
  w.Write(fmt::format("记录大小:        {} bytes\n", h.RecordSize));
  w.Write(fmt::format("数据区域大小:    {} bytes ({} MB)\n", h.DataSize,
                      formatFixed2(static_cast<double>(h.DataSize) / 1048576)));
  w.Write(fmt::format("最大记录容量:    {}\n", h.DataSize / ringlog::RecordSize));
  w.Write(fmt::format("总写入记录数:    {}\n", h.TotalWritten));
  w.Write(fmt::format("是否已环形覆盖:  {}\n", h.Wrapped != 0 ? "是" : "否"));
  w.Write(fmt::format("当前写入偏移:    {}\n", h.WriteOffset));
  w.Write(fmt::format("创建时间:        {}\n", formatUnixTime(h.CreateTime)));
  w.Write(fmt::format("最后Flush时间:   {}\n", formatUnixTime(h.LastFlushTime)));
}

void printTail(OutWriter& w, const std::vector<ringlog::Record>& recs, bool csv) {
  RecordFormatter f;
  if (csv) {
    w.Write(CSVHeader);
  } else {
    w.Write(fmt::format("# Ring Log (最近 {} 条记录, 从最新到最旧)\n", recs.size()));
  }
  for (const ringlog::Record& rec : recs) {
    char* p = w.Reserve(MaxLineBytes);
    w.Commit(csv ? f.CSVRow(p, rec) : f.Text(p, rec));
  }
}

// Streams every visible record, oldest first, into w. A write failure ends the output (w
// keeps it); only a read failure is returned.
Status streamRecords(const Out& out, OutWriter& w, ringlog::ReadSeeker& r, const ringlog::FileHeader& h,
                     bool csv, std::ostream& err) {
  int64_t count = ringlog::VisibleRecordCount(h);
  if (!csv && count > kHintAbove && out.plainStdout) {
    err << "hint: " << count << " records, use -tail N for recent or -output file for export\n" << std::flush;
  }
  if (csv) {
    w.Write(CSVHeader);
  } else {
    w.Write(fmt::format("# Ring Log ({} 条记录, 从最旧到最新)\n", count));
  }
  RecordFormatter f;
  Status walked = ringlog::WalkAllRecords(r, h, [&](const ringlog::Record& rec) {
    char* p = w.Reserve(MaxLineBytes);
    w.Commit(csv ? f.CSVRow(p, rec) : f.Text(p, rec));
    return !w.Failed();
  });
  return w.Failed() ? Status{} : walked;
}

int decodeRingLog(const Out& out, const Options& opts, std::ostream& err) {
  int fd = open(opts.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err << "open file failed: " << SysError("open", opts.file, errno) << "\n" << std::flush;
    return 1;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  ringlog::FileReader reader(fd);
  auto header = ringlog::ReadFileHeader(reader);
  if (!header) {
    err << "read ring log header failed: " << header.error() << "\n" << std::flush;
    return 1;
  }
  bool csv = opts.format == "csv";
  if (opts.summary) {
    OutWriter w(out.fd, kStreamBuffer);
    printSummary(w, opts.file, *header);
    return finishOutput(w, out, err);
  }
  if (opts.tail > 0) {
    auto recs = ringlog::ReadTailRecords(reader, *header, opts.tail);
    if (!recs) {
      err << "read ring log records failed: " << recs.error() << "\n" << std::flush;
      return 1;
    }
    OutWriter w(out.fd, kStreamBuffer);
    printTail(w, *recs, csv);
    return finishOutput(w, out, err);
  }
  OutWriter w(out.fd, kStreamBuffer);
  Status st = streamRecords(out, w, reader, *header, csv, err);
  if (int status = finishOutput(w, out, err); status != 0) {
    return status;
  }
  if (!st) {
    err << "read ring log records failed: " << st.error() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

// The pager's environment: this process's, with LESS=FRX when LESS is unset, so that less
// exits by itself when the text fits one screen, passes colours through and leaves the screen
// as it was. A LESS the user set, even an empty one, is kept.
std::vector<std::string> pagerEnvironment(const DecodeEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).starts_with("LESS=")) {
      continue;
    }
    out.emplace_back(*e);
  }
  const char* less = env.getenv("LESS");
  out.push_back(std::string("LESS=") + (less != nullptr ? less : "FRX"));
  return out;
}

// Runs decodeFn with `out` pointed at the pager's standard input and waits for the pager.
// When there is no pager to run, decodeFn writes to `out` unchanged.
int runWithPager(Out& out, const DecodeEnv& env, const std::function<int()>& decodeFn) {
  const char* pagerEnv = env.getenv("PAGER");
  std::string pager = (pagerEnv != nullptr && *pagerEnv != '\0') ? pagerEnv : "less";
  std::string path = LookPath(pager, env.getenv("PATH"));
  if (path.empty()) {
    return decodeFn();
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return decodeFn();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  if (out.fd != STDOUT_FILENO) {
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
  }
  // This process ignores SIGPIPE; the pager gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = pager;
  std::string arg1 = "-R";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::vector<std::string> envText = pagerEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envText) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return decodeFn();
  }

  Out saved = out;
  out = Out{fds[1], false, "pager " + pager};
  int status = decodeFn();
  out = saved;
  close(fds[1]);  // end of input for the pager
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args, const DecodeEnv& givenEnv) {
  DecodeEnv env = givenEnv;
  if (!env.getenv) {
    env.getenv = [](const char* name) -> const char* { return ::getenv(name); };
  }
  std::ostream& err = *env.err;
  Options opts;
  FlagSet flags("lumo_decode", err);
  flags.String("file", &opts.file, "", "环形日志文件路径（不指定时使用默认目录 /opt/lumo_agent/export）");
  flags.String("format", &opts.format, "text", "输出格式: text | csv");
  flags.String("output", &opts.output, "", "输出到文件（默认输出到终端）");
  flags.Bool("summary", &opts.summary, false, "仅输出摘要信息");
  flags.Int("tail", &opts.tail, 0, "仅输出最近 N 条记录（从最新到最旧，上限 1024）");
  std::ostringstream version;
  flags.Version(std::string("lumo_decode ") + Version, version);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      if (!version.str().empty()) {
        OutWriter w(env.stdoutFd, version.str().size());
        w.Write(version.str());
        (void)w.Flush();
      }
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  if (opts.file.empty()) {
    opts.file = (std::filesystem::path(env.defaultDir) / ringlog::FileName).lexically_normal().string();
    err << "no -file specified, using: " << opts.file << "\n" << std::flush;
  }
  bool usePager = opts.output.empty() && isTerminal(env.stdoutFd) && !opts.summary;

  Out out{env.stdoutFd, true, "standard output"};
  int outputFd = -1;
  if (!opts.output.empty()) {
    // Opened without truncating: an output that is the ring file itself (by another name or
    // through a link) is refused before a byte of it changes.
    outputFd = open(opts.output.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (outputFd < 0) {
      err << "create output file failed: " << SysError("open", opts.output, errno) << "\n" << std::flush;
      return 1;
    }
    struct stat outSt {};
    struct stat inSt {};
    bool outKnown = fstat(outputFd, &outSt) == 0;
    if (outKnown && stat(opts.file.c_str(), &inSt) == 0 && outSt.st_dev == inSt.st_dev &&
        outSt.st_ino == inSt.st_ino) {
      close(outputFd);
      err << "output file " << opts.output << " is the input file " << opts.file
          << ", refusing to overwrite it\n"
          << std::flush;
      return 1;
    }
    if (outKnown && S_ISREG(outSt.st_mode) && ftruncate(outputFd, 0) != 0) {
      err << "create output file failed: " << SysError("truncate", opts.output, errno) << "\n" << std::flush;
      close(outputFd);
      return 1;
    }
    out = Out{outputFd, false, opts.output};
  }

  auto decodeFn = [&] { return decodeRingLog(out, opts, err); };
  int status = usePager ? runWithPager(out, env, decodeFn) : decodeFn();
  // Some file systems report a failed write only when the file is closed.
  if (outputFd >= 0 && close(outputFd) != 0 && status == 0) {
    err << "write output failed: " << SysError("close", opts.output, errno) << "\n" << std::flush;
    status = 1;
  }
  return status;
}

}  // namespace lumo::decode
