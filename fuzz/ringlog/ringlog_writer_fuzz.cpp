// Arbitrary existing files handed to the ring writer. Input: 2 bytes of data size in slots,
// 1 byte of extra bytes, 2 bytes of records to write, 1 flag byte (bit 0: no file at all),
// then the existing file's bytes. Whatever the file held, the writer never writes past
// 64 + dataSize bytes, never crashes, and leaves a file whose header the reader accepts.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/ringlog/reader.h"
#include "internal/ringlog/writer.h"

namespace {

using namespace lumo;

// A private directory, removed when the fuzzer exits normally.
struct WorkDir {
  WorkDir() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    path = base + "/lumo_ringlog_fuzz.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
      __builtin_trap();
    }
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::string& workDir() {
  static WorkDir dir;
  return dir.path;
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> out(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) {
    return 0;
  }
  int64_t slots = 1 + (data[0] | (data[1] << 8)) % 512;
  int64_t dataSize = slots * 64 + data[2] % 64;
  int records = (data[3] | (data[4] << 8)) % 5000;
  bool noFile = (data[5] & 1) != 0;
  std::vector<uint8_t> existing(data + 6, data + size);

  std::string path = workDir() + "/exceed_ring.log";
  std::filesystem::remove(path);
  if (!noFile) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(existing.data()), static_cast<std::streamsize>(existing.size()));
  }
  int64_t limit = 64 + dataSize;
  {
    auto w = ringlog::NewRingLogWriter(path, dataSize);
    if (!w) {
      __builtin_trap();  // a writable directory always allows a new file
    }
    for (int i = 0; i < records; i++) {
      ringlog::Record rec;
      rec.Stage0TsKey = static_cast<uint32_t>(i);
      if (!(*w)->WriteRecord(rec)) {
        __builtin_trap();
      }
    }
    if (!(*w)->Close()) {
      __builtin_trap();
    }
  }
  std::vector<uint8_t> after = readAll(path);
  int64_t allowed = noFile ? limit : std::max<int64_t>(limit, static_cast<int64_t>(existing.size()));
  if (static_cast<int64_t>(after.size()) > allowed) {
    __builtin_trap();
  }
  // Bytes past the ring of an adopted longer file are never touched.
  if (!noFile && static_cast<int64_t>(existing.size()) > limit &&
      static_cast<int64_t>(after.size()) > limit) {
    if (std::memcmp(after.data() + limit, existing.data() + limit,
                    after.size() - static_cast<size_t>(limit)) != 0) {
      __builtin_trap();
    }
  }
  ringlog::MemoryReader r(after);
  auto header = ringlog::ReadFileHeader(r);
  if (!header || header->DataSize != dataSize || header->WriteOffset < 0 || header->WriteOffset % 64 != 0 ||
      header->WriteOffset + 64 > dataSize) {
    __builtin_trap();
  }
  return 0;
}
