// A source of records: a record file of the kernel module, or the eBPF probes' ring buffer.
//
// The collector holds its sources as objects and reads each through the same fileReader,
// peekRecord and parse path; a source only decides where the bytes come from. A record file
// hands over bytes as the module wrote them (a read may end inside a record); the eBPF ring
// hands over whole 40-byte records only, so everything the collector counts behaves as with
// a file that a writer fills record by record.
//
// Threading: Open, Close, Read, PollFd and DiscardPending belong to the round loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/models/models.h"
#include "internal/utils/error.h"

namespace lumo::collector {

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // The name logged for the source: a record file's path, or the ring's name.
  virtual const std::string& Name() const = 0;
  // Makes the source ready for one round's reads (a record file is opened). Error as the
  // system's open: "open <path>: <system error>".
  [[nodiscard]] virtual Status Open() { return {}; }
  // Ends one round's reads (a record file is closed: bytes it had handed over are gone, as
  // with any stream).
  virtual void Close() {}
  // Copies waiting bytes into dst (at most cap) and returns how many; 0 when nothing is
  // waiting, cap is too small for the source's unit, or the read failed (see ReadErrno). What
  // is copied is gone from the source.
  virtual size_t Read(uint8_t* dst, size_t cap) = 0;
  // The errno of the last Read when it failed, else 0.
  virtual int ReadErrno() const { return 0; }
  // A descriptor that poll() reports readable while records are waiting, -1 when closed. A
  // poll already waiting may be woken late (the eBPF source wakes its reader only when its
  // ring is a quarter full; some record files report ready always), so a reader waits on it
  // with a bounded timeout, as the collector's dry wait does.
  virtual int PollFd() const = 0;
  // Drops every record waiting now (the round start's "drop what is pending").
  [[nodiscard]] virtual Status DiscardPending() = 0;
  // Per interval the source fills, how it measures it ({Send2Ack, "trace"}, ...); empty when
  // the source does not say (a record file carries whatever the module measured).
  virtual std::vector<std::pair<models::Interval, std::string>> StageMethods() const { return {}; }
};

using RecordSources = std::vector<std::shared_ptr<RecordSource>>;

// One record file of the kernel module: a stream file opened for each round. DiscardPending
// opens it on its own; errors are the system's ("open <path>: no such file or directory").
class FileSource final : public RecordSource {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  ~FileSource() override { Close(); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& Name() const override { return path_; }
  [[nodiscard]] Status Open() override;
  void Close() override;
  size_t Read(uint8_t* dst, size_t cap) override;
  int ReadErrno() const override { return readErrno_; }
  int PollFd() const override { return fd_; }
  [[nodiscard]] Status DiscardPending() override;

 private:
  std::string path_;
  int fd_ = -1;
  int readErrno_ = 0;
};

// A FileSource for each path, in the same order.
RecordSources FileSources(const std::vector<std::string>& paths);

}  // namespace lumo::collector
