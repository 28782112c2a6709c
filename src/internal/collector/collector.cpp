#include "internal/collector/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/utils/format.h"
#include "internal/utils/stream.h"
#ifdef LUMO_HAVE_EBPF
#include "internal/collector/ebpf/source.h"
#include "internal/utils/cgroup2.h"
#endif

namespace lumo::collector {

void DebugStat::Clear() {
  validBlocks.store(0);
  sentBlocks.store(0);
  skippedBytes.store(0);
  incompleteBlocks.store(0);
}

void DebugStat::Print(int64_t round, const log::LoggerPtr& logger) const {
  uint64_t valid = validBlocks.load();
  logger->Infof("===============round {}===========", round);
  logger->Infof("  有效总字节数: {}MB", valid * BlockSizeDelta / 1048576);
  logger->Infof("  有效数据块: {}", valid);
  logger->Infof("  发送数据块: {}", sentBlocks.load());
  logger->Infof("  跳过字节数: {}", skippedBytes.load());
  logger->Infof("  不完整块数: {}", incompleteBlocks.load());
  logger->Infof("============================");
}

namespace {

Conf confFrom(const config::Collector& section) {
  Conf c;
  c.stopCollect = section.StopCollect;
  c.watchDir = section.WatchDir;
  c.intervalSec = std::chrono::minutes(section.IntervalMin > 0 ? section.IntervalMin : 1);
  c.blocksPerCycle = section.BlocksPerCycle;
  c.restTimeSec = restTime;
  return c;
}

// The settings that only a restart applies, as one text for comparing and logging.
std::string sourceSettings(const config::Collector& section) {
  std::string source = section.Source.empty() ? std::string(SourceModule) : section.Source;
  if (source == SourceModule) {
    return fmt::format("source={}", source);
  }
  return fmt::format("source={} ebpf.cgroup_path={} ebpf.ringbuf_kb={} ebpf.send_path={}", source,
                     section.EbpfCgroupPath.empty() ? "(default)" : section.EbpfCgroupPath,
                     section.EbpfRingBufferKB, section.EbpfSendPath.empty() ? "auto" : section.EbpfSendPath);
}

config::Collector& sectionOf(config::Config& config) {
  if (!config.Collector) {
    config.Collector.emplace();
  }
  return *config.Collector;
}

}  // namespace

void validateCollectorConfig(config::Collector& section) {
  if (section.IntervalMin < config::MinCollectorIntervalMin ||
      section.IntervalMin > config::MaxCollectorIntervalMin) {
    section.IntervalMin = config::DefaultCollectorIntervalMin;
  }
  if (section.BlocksPerCycle <= 0) {
    section.BlocksPerCycle = DefaultBlocksPerCycle;
  }
  section.WatchDir = config::EffectiveWatchDir(section.WatchDir);
}

Status ParseRawLogLineInto(std::span<const uint8_t> bytes, models::QuadInfo* out) {
  if (bytes.size() < 2 || bytes[0] != models::recordStartMarker) {
    return std::unexpected(Error("invalid block header"));
  }
  if (bytes[1] == models::RelayVersionDelta6) {
    if (bytes.size() < models::BlockSizeDelta6) {
      return std::unexpected(Errorf("delta block too short: {}", bytes.size()));
    }
    return models::parseRawLogLineDelta6Into(bytes.data(), out);
  }
  if (bytes[1] != models::RelayVersionDelta) {
    return std::unexpected(Errorf("unsupported relay version: {} (only v102 delta supported)", bytes[1]));
  }
  if (bytes.size() < BlockSizeDelta) {
    return std::unexpected(Errorf("delta block too short: {}", bytes.size()));
  }
  return models::parseRawLogLineDeltaInto(bytes.data(), out);
}

Collector::Collector(config::Config& config, config::GlobalEntityPtr entity, Clock& clock)
    : entity_(std::move(entity)), clock_(clock) {
  auto& section = sectionOf(config);
  validateCollectorConfig(section);
  globalConf_ = config;
  conf_ = confFrom(section);
  startSourceSettings_ = seenSourceSettings_ = sourceSettings(section);
}

Result<std::unique_ptr<Collector>> NewCollector(config::Config& config, config::GlobalEntityPtr entity,
                                                Clock& clock) {
  if (auto st = sectionOf(config).ValidateAndSetDefaults(); !st) {
    return std::unexpected(st.error());
  }
  auto collector = std::make_unique<Collector>(config, std::move(entity), clock);
  const auto& section = *config.Collector;
  const config::SourceChoice choice = config::ChooseSource(section);
  if (section.Source == SourceAuto) {
    collector->logger()->Infof("collector: source auto chose {}: {}", choice.Source, choice.Why);
  }
  if (choice.Source == SourceModule) {
    return collector;
  }
  auto failed = [&section, &choice](const Error& err) {
    if (section.Source == SourceAuto) {
      return Wrapf(err, "source auto ({}): ebpf source: {}", choice.Why, err);
    }
    return Wrapf(err, "ebpf source: {}", err);
  };
#ifdef LUMO_HAVE_EBPF
  ebpf::Options options;
  if (!section.EbpfCgroupPath.empty()) {
    options.cgroupPath = section.EbpfCgroupPath;
  }
  if (section.EbpfRingBufferKB > 0) {
    options.ringBufferKB = section.EbpfRingBufferKB;
  }
  auto sendPath = ebpf::ParseSendPath(section.EbpfSendPath);
  if (!sendPath) {
    return std::unexpected(failed(sendPath.error()));
  }
  options.sendPath = *sendPath;
  auto source = ebpf::Source::Open(options);
  if (!source) {
    return std::unexpected(failed(source.error()));
  }
  ebpf::Source* probes = source->get();
  collector->logger()->Infof("ebpf source: probes attached, send path on cgroup {}, ring buffers {} x {} KiB",
                             probes->CgroupDescription(), probes->Rings().rings,
                             probes->Rings().bytesEach / 1024);
  collector->logger()->Infof("ebpf stages: {}", probes->GetPlan().Summary());
  if (std::string scope =
          utils::Cgroup2ScopeWarning(utils::Cgroup2ScopeOf(probes->CgroupId()), probes->CgroupDescription());
      !scope.empty()) {
    collector->logger()->Warnf("ebpf source: {}", scope);
  }
  collector->SetSource(std::move(*source), [probes]() -> Result<models::SourceCounters> {
    // Counters() and CounterKeys are both indexed by enum lumo_counter.
    const auto values = probes->Counters();
    models::SourceCounters out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); i++) {
      out.push_back({std::string(ebpf::CounterKeys[i]), values[i]});
    }
    return out;
  });
  return collector;
#else
  return std::unexpected(failed(
      Error("not built into this agent (the build machine lacked clang, bpftool, libbpf or kernel BTF)")));
#endif
}

Status Collector::UpdateConfig(config::Config& config, config::GlobalEntityPtr entity) {
  std::unique_lock lock(mu_);
  auto& section = sectionOf(config);
  validateCollectorConfig(section);
  globalConf_ = config;
  conf_.stopCollect = section.StopCollect;
  conf_.watchDir = section.WatchDir;
  conf_.intervalSec = std::chrono::minutes(section.IntervalMin > 0 ? section.IntervalMin : 1);
  conf_.blocksPerCycle = section.BlocksPerCycle;
  entity_ = std::move(entity);
  std::string wanted = sourceSettings(section);
  if (wanted != seenSourceSettings_) {
    seenSourceSettings_ = wanted;
    if (wanted != startSourceSettings_) {
      entity_->Logger()->Infof("collector: {} takes effect after a restart (running with {})", wanted,
                               startSourceSettings_);
    }
  }
  return {};
}

bool Collector::GetStopCollect() const {
  std::shared_lock lock(mu_);
  return conf_.stopCollect;
}

std::chrono::nanoseconds Collector::GetInterval() const {
  std::shared_lock lock(mu_);
  return conf_.intervalSec;
}

std::chrono::nanoseconds Collector::GetRestTime() const {
  std::shared_lock lock(mu_);
  return conf_.restTimeSec;
}

int64_t Collector::getBlocksPerCycle() const {
  std::shared_lock lock(mu_);
  return conf_.blocksPerCycle;
}

std::string Collector::getWatchDir() const {
  std::shared_lock lock(mu_);
  return conf_.watchDir;
}

bool Collector::GetDebug() const {
  std::shared_lock lock(mu_);
  return globalConf_.Global && globalConf_.Global->Debug;
}

log::LoggerPtr Collector::logger() const {
  config::GlobalEntityPtr entity;
  {
    std::shared_lock lock(mu_);
    entity = entity_;
  }
  return entity->Logger();
}

Result<RecordSources> Collector::ListSources() const {
  if (source_) {
    return RecordSources{source_};
  }
  auto paths = ListFiles();
  if (!paths) {
    return std::unexpected(paths.error());
  }
  return FileSources(*paths);
}

Result<std::vector<std::string>> Collector::ListFiles() const {
  std::string dir = getWatchDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      break;
    }
    std::string_view name(e->d_name);
    if (!name.starts_with(recordFilePrefix)) {
      continue;
    }
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) {
      names.emplace_back(name);
    }
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    return std::unexpected(SysError("readdirent", dir, readErr));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) {
    paths.push_back((std::filesystem::path(dir) / name).lexically_normal().string());
  }
  return paths;
}

void Collector::ResetForNewRound() {
  if (roundCtx_) {
    roundCtx_->Cancel();
  }
  roundCtx_ = Context::WithCancel(Context::Background(clock_));
}

Status Collector::openSources(const RecordSources& sources,
                              std::vector<std::unique_ptr<fileReader>>& readers) const {
  readers.reserve(sources.size());
  for (const auto& source : sources) {
    auto reader = fileReader::Open(source, readBufferSize_, readSize_);
    if (!reader) {
      Error err = reader.error();
      // Files opened so far are closed and reported like at any other end of a round.
      auto log = logger();
      for (auto& r : readers) {
        r->close();
        log->Debugf("File {} processed: valid={}, sent={}, skipped={}, incomplete={}", r->path(),
                    r->stats.validBlocks, r->stats.sentBlocks, r->stats.skippedBytes,
                    r->stats.incompleteBlocks);
      }
      readers.clear();
      return std::unexpected(err);
    }
    readers.push_back(std::move(*reader));
  }
  return {};
}

Status Collector::finishRound(std::vector<std::unique_ptr<fileReader>>& readers, uint64_t valid,
                              Status result) {
  debugStat_.validBlocks.store(valid);
  auto log = logger();
  for (auto& r : readers) {
    r->close();
    debugStat_.sentBlocks.fetch_add(r->stats.sentBlocks);
    debugStat_.skippedBytes.fetch_add(r->stats.skippedBytes);
    debugStat_.incompleteBlocks.fetch_add(r->stats.incompleteBlocks);
    log->Debugf("File {} processed: valid={}, sent={}, skipped={}, incomplete={}", r->path(),
                r->stats.validBlocks, r->stats.sentBlocks, r->stats.skippedBytes, r->stats.incompleteBlocks);
  }
  readers.clear();
  return result;
}

const uint8_t* Collector::peekShort(fileReader& reader) const {
  // The data has just run out, so what is buffered is handled without reading again; bytes
  // that arrive meanwhile are picked up by the next pass.
  while (reader.buffered() > 0) {
    uint8_t first = reader.data()[0];
    if (first == models::lineFeed) {
      reader.consume(1);
      continue;
    }
    if (first == models::recordStartMarker) {
      reader.stats.incompleteBlocks++;
      logger()->Debugf("incomplete data block at the end of the file, {} bytes buffered", reader.buffered());
      return nullptr;
    }
    reader.consume(1);
    reader.stats.skippedBytes++;
  }
  return nullptr;
}

const uint8_t* Collector::peekRecord6(fileReader& reader) const {
  const uint8_t* p = reader.data();
  // A head that is invalid already is returned as it is, so the caller drops its 40 bytes
  // without waiting for the rest.
  if (p[deltaOptionOffset] != models::LUMOOptionNone ||
      p[models::endMarkerOffset] != models::recordEndMarker) {
    return p;
  }
  if (reader.fill(models::BlockSizeDelta6) < models::BlockSizeDelta6) {
    reader.stats.incompleteBlocks++;
    logger()->Debugf("incomplete data block at the end of the file, {} bytes buffered", reader.buffered());
    return nullptr;
  }
  return reader.data();
}

Collector::scanResult Collector::scanRecords(fileReader& reader, std::span<models::DeltaRecordView> out,
                                             int maxItems) const {
  scanResult r;
  const std::array<uint8_t, 4> skipOf = {
      static_cast<uint8_t>(models::GetSkipSize(models::LUMOOptionNone, is64Bit_)),
      static_cast<uint8_t>(models::GetSkipSize(models::LUMOOptionRTO, is64Bit_)),
      static_cast<uint8_t>(models::GetSkipSize(models::LUMOOptionTcpMsgSize, is64Bit_)),
      static_cast<uint8_t>(models::GetSkipSize(models::LUMOOptionBoth, is64Bit_)),
  };
  // A record with the longest option data: while that much is buffered, taking the next record
  // needs no read, so the loop runs on local pointers and counters. The option data is skipped
  // behind a branch: the next record's position then does not wait for this record's option
  // byte to load (a table lookup in its place chains every record to the one before).
  constexpr size_t scanAhead = BlockSizeDelta + models::RTOAlignedSize + models::TcpMsgSizeAlignedSize64;
  const uint8_t* const begin = reader.data();
  const size_t buffered = reader.buffered();
  const uint8_t* p = begin;
  // Kept in locals, not in r: stores through out could otherwise alias them. The items are the
  // records taken and the invalid ones, so one bound on the records taken ends the loop at
  // either limit; an invalid record spends an item and lowers it.
  size_t records = 0;
  int invalid = 0;
  models::DeltaRecordView* const views = out.data();
  const size_t maxRecords = out.size();
  size_t recordLimit = std::min(static_cast<size_t>(maxItems), maxRecords);
  uint64_t skipped = 0;
  constexpr uint16_t recordStart = models::recordStartMarker | (models::RelayVersionDelta << 8);
  constexpr uint16_t recordStart6 = models::recordStartMarker | (models::RelayVersionDelta6 << 8);
  const uint8_t* const end = begin + buffered;
  // A version-106 record whose 80 bytes are buffered: its option byte must be 0 and both end
  // markers in place. A failed marker is logged as for version 102.
  auto valid6 = [this](const uint8_t* rec) {
    if (rec[deltaOptionOffset] != models::LUMOOptionNone) {
      return false;
    }
    if (auto checked = models::checkDelta6EndMarkers(rec); !checked) {
      logParseFailure(checked.error());
      return false;
    }
    return true;
  };
  if (buffered >= scanAhead) {
    const uint8_t* const last = begin + (buffered - scanAhead);
    while (records < recordLimit && p <= last) {
      if (models::LoadLE16(p) != recordStart) {
        if (models::LoadLE16(p) == recordStart6) [[unlikely]] {
          // An IPv6 record is taken here only when all of it is buffered; otherwise the item
          // by item path below takes it (and may read).
          if (static_cast<size_t>(end - p) < models::BlockSizeDelta6) {
            break;
          }
          if (!valid6(p)) {
            invalid++;
            recordLimit = std::min(static_cast<size_t>(maxItems - invalid), maxRecords);
            p += BlockSizeDelta;
            continue;
          }
          views[records++] = models::DeltaRecordView{p};
          p += models::BlockSizeDelta6;
          continue;
        }
        skipped += p[0] != models::lineFeed ? 1 : 0;
        p++;
        continue;
      }
      const uint8_t option = p[deltaOptionOffset];
      const bool optionValid = models::IsValidOption(option);
      if (!optionValid || p[models::endMarkerOffset] != models::recordEndMarker) [[unlikely]] {
        if (optionValid) {
          logParseFailure(models::checkDeltaEndMarker(p).error());
        }
        invalid++;
        recordLimit = std::min(static_cast<size_t>(maxItems - invalid), maxRecords);
        p += BlockSizeDelta;
        continue;
      }
      views[records++] = models::DeltaRecordView{p};
      p += BlockSizeDelta;
      if (option != models::LUMOOptionNone) {
        skipped += skipOf[option];
        p += skipOf[option];
      }
    }
  }
  const int items = static_cast<int>(records) + invalid;
  reader.consume(static_cast<size_t>(p - begin));
  reader.stats.skippedBytes += skipped;
  reader.stats.incompleteBlocks += static_cast<uint64_t>(invalid);
  r.items = items;
  r.records = records;
  r.progress = items > 0;
  if (records > 0 || items == maxItems) {
    return r;
  }

  // One record taken item by item: finding it and its option data may read.
  r.items++;
  const uint8_t* block = peekRecord(reader);
  if (block == nullptr) {
    r.dry = true;
    return r;
  }
  if (block[models::versionOffset] == models::RelayVersionDelta6) [[unlikely]] {
    // peekRecord has all 80 bytes buffered, or only the first 40 when they show the record
    // invalid already: valid6 then decides from them (it reads byte 79 only after byte 38 was
    // found to be 'E').
    r.progress = true;
    if (!valid6(block)) {
      reader.stats.incompleteBlocks++;
      reader.consume(BlockSizeDelta);
      return r;
    }
    out[r.records++] = models::DeltaRecordView{block};
    reader.consume(models::BlockSizeDelta6);
    return r;
  }
  const uint8_t option = block[deltaOptionOffset];
  if (!models::IsValidOption(option)) {
    reader.stats.incompleteBlocks++;
    reader.consume(BlockSizeDelta);
    r.progress = true;
    return r;
  }
  if (auto checked = models::checkDeltaEndMarker(block); !checked) {
    reader.consume(BlockSizeDelta);
    reader.stats.incompleteBlocks++;
    logParseFailure(checked.error());
    r.progress = true;
    return r;
  }
  const size_t skip = skipOf[option];
  if (skip > 0 && reader.fill(BlockSizeDelta + skip) < BlockSizeDelta + skip) {
    // The record is taken only together with all of its option data; when the module has not
    // finished writing it, the record stays buffered for a later pass.
    r.status = optionDataShort(reader);
    r.dry = true;
    return r;
  }
  // The fill may have moved the buffer: the view is taken after it.
  out[r.records++] = models::DeltaRecordView{reader.data()};
  reader.consume(BlockSizeDelta + skip);
  reader.stats.skippedBytes += skip;
  r.progress = true;
  return r;
}

Result<bool> Collector::discardBytes(fileReader& reader, size_t n) const {
  if (n == 0) {
    return true;
  }
  size_t done = 0;
  while (done < n) {
    size_t have = reader.buffered();
    if (have == 0) {
      have = reader.fill(std::min(n - done, readBufferSize_));
      if (have == 0) {
        if (reader.readErrno() != 0) {
          return std::unexpected(SysError("read", reader.path(), reader.readErrno()));
        }
        reader.stats.incompleteBlocks++;
        logger()->Debugf("incomplete option data, expected {} bytes but discarded {}", n, done);
        return false;
      }
    }
    size_t take = std::min(have, n - done);
    reader.consume(take);
    done += take;
  }
  reader.stats.skippedBytes += n;
  return true;
}

Status Collector::optionDataShort(fileReader& reader) const {
  if (reader.readErrno() != 0) {
    Error cause = SysError("read", reader.path(), reader.readErrno());
    return std::unexpected(Wrapf(cause, "failed to skip option data: {}", cause));
  }
  reader.stats.incompleteBlocks++;
  logger()->Debugf("incomplete data block at the end of the file, {} bytes buffered", reader.buffered());
  return {};
}

void Collector::logParseFailure(const Error& err) const {
  logger()->Debugf("parse raw log line failed: {}", err);
}

void Collector::logLimitReached(int64_t limit) const {
  logger()->Debugf("reached blocksPerCycle limit: {}, cancel round", limit);
}

void Collector::waitForData(const ContextPtr& ctx, std::vector<std::unique_ptr<fileReader>>& readers,
                            int dryWaits) const {
  using namespace std::chrono;
  Clock& clock = ctx->clock();
  nanoseconds remaining = nanoseconds::max();
  if (auto deadline = ctx->Deadline()) {
    remaining = duration_cast<nanoseconds>(*deadline - clock.Now());
    if (remaining <= nanoseconds::zero()) {
      return;
    }
  }
  // A file that poll() called ready but whose reads since then brought nothing always
  // reports ready (regular files, streams without poll support): poll cannot wait for it, so
  // it is left out and read after each wait.
  // Record files are few; the arrays live on the stack so a wait allocates nothing.
  constexpr size_t kMaxPolled = 64;
  std::array<pollfd, kMaxPolled> fds;
  std::array<fileReader*, kMaxPolled> polled;
  size_t nfds = 0;
  for (auto& r : readers) {
    if (r->pollReady && !r->alwaysReady && r->bytesRead() == r->bytesAtPoll &&
        r->emptyReads() > r->emptyReadsAtPoll) {
      r->alwaysReady = true;
    }
    r->pollReady = false;
    if (!r->alwaysReady && nfds < kMaxPolled && r->fd() >= 0) {
      fds[nfds] = {r->fd(), POLLIN, 0};
      polled[nfds] = r.get();
      nfds++;
    }
  }
  // The same steps whether the wait is a poll() or a sleep: poll() may not report what a file
  // has (see below), so its timeout too bounds the delay of a record.
  nanoseconds step = std::min<nanoseconds>(dryWaitMin * (int64_t{1} << std::min(dryWaits, 16)), dryWaitMax);
  step = std::min(step, remaining);
  if (nfds == 0) {
    clock.SleepFor(step);
    return;
  }
  // poll() only ends the wait early: the next pass reads every file whatever it reported, as
  // a record file may signal less than it has (only completed chunks, say). A quiet file thus
  // costs one empty read per wait.
  int n = poll_(std::span<pollfd>(fds.data(), nfds), step);
  for (size_t i = 0; i < nfds; i++) {
    fileReader* r = polled[i];
    if (n > 0 && fds[i].revents != 0) {
      r->pollReady = true;
      r->bytesAtPoll = r->bytesRead();
      r->emptyReadsAtPoll = r->emptyReads();
    }
  }
}

int PollFiles(std::span<pollfd> fds, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
              static_cast<long>(timeout.count() % 1000000000)};
  return ::ppoll(fds.data(), fds.size(), &ts, nullptr);
}

}  // namespace lumo::collector
