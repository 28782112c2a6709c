// Helpers shared by the ring log tests: temporary directories, ring files built byte by byte,
// and records that name the slot they were written for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ringlog/format.h"
#include "internal/ringlog/writer.h"
#include "internal/testing/temp_dir.h"

namespace lumo::ringlog {

// Lets a test swap the writer's descriptor for one that fails, and back.
struct RingLogWriterTestPeer {
  static int Fd(const RingLogWriter& w) { return w.fileDescriptor(); }
};

}  // namespace lumo::ringlog

namespace lumo::ringlog::testing {

using TempDir = lumo::TempDir;

// The address of a text of either family ("10.0.0.1", "fd00::1").
inline models::IPAddress AddressOf(const std::string& text) {
  uint8_t b[16] = {};
  if (text.find(':') != std::string::npos) {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1) << text;
    return models::IPAddress::FromIPv6(b);
  }
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), b), 1) << text;
  return models::IPAddress::FromIPv4(b);
}

inline models::QuadKey QuadKeyOf(const std::string& src, uint16_t srcPort, const std::string& dst,
                                 uint16_t dstPort) {
  return models::QuadKey{AddressOf(src), AddressOf(dst), srcPort, dstPort};
}

// A record whose Stage0TsKey carries n, so tests can tell which record landed where.
inline Record NumberedRecord(uint32_t n) {
  Record r;
  r.QuadKey = QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80);
  r.Stage0TsKey = n;
  r.Stage0Localtime = 1700000000000000000ULL + n;
  r.Stage2TsKey = n;
  r.Stage2Localtime = 1700000000000000000ULL + n + 1500000;
  r.StageCount = 2;
  r.TriggerStageInterval = StageIntervalIDSend2Ack;
  return r;
}

// NumberedRecord(n) of an IPv6 connection.
inline Record NumberedRecord6(uint32_t n) {
  Record r = NumberedRecord(n);
  r.QuadKey = QuadKeyOf("fd00::1", 8080, "2001:db8::2", 80);
  return r;
}

inline std::vector<uint32_t> Numbers(const std::vector<Record>& recs) {
  std::vector<uint32_t> out;
  for (const Record& r : recs) {
    out.push_back(r.Stage0TsKey);
  }
  return out;
}

// n, n+1, ..., n+count-1
inline std::vector<uint32_t> Seq(uint32_t from, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; i++) {
    out.push_back(from + i);
  }
  return out;
}

inline FileHeader MakeHeader(int64_t dataSize, int64_t writeOffset, bool wrapped) {
  FileHeader h = NewFileHeader(dataSize, 1700000000);
  h.WriteOffset = writeOffset;
  h.Wrapped = wrapped ? 1 : 0;
  return h;
}

// The bytes of a ring file of full length whose slot k holds NumberedRecord(k) for k below
// filledSlots; later slots are zero.
inline std::vector<uint8_t> RingFileBytes(const FileHeader& h, int64_t filledSlots) {
  std::vector<uint8_t> out(static_cast<size_t>(HeaderSize + h.DataSize));
  auto hb = h.Serialize();
  std::copy(hb.begin(), hb.end(), out.begin());
  for (int64_t k = 0; k < filledSlots; k++) {
    EncodeRecord(NumberedRecord(static_cast<uint32_t>(k)), out.data() + HeaderSize + k * RecordSize);
  }
  return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> out(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace lumo::ringlog::testing
