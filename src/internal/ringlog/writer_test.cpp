/*
 * These tests run a ring log writer against real files in a temporary directory and check the
 * outcome from the file itself: its size, its header, single slots and the order of the visible
 * records. A typical case places or omits an old file, opens the writer, appends numbered records
 * and reads the bytes back through the reader code. Records wait in a queue until 1024 are there,
 * so a case has to append a full batch, or call Flush or Close, before it looks for them on disk.
 * Time comes from a fake clock, which lets the header timestamps be compared exactly.
 */
#include "internal/ringlog/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ringlog/reader.h"
#include "internal/ringlog/testutil.h"
#include "internal/testing/fake_clock.h"

namespace lumo::ringlog {

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::MakeHeader;
using testing::NumberedRecord;
using testing::Numbers;
using testing::Seq;

// The clock's starting point in Unix seconds. A header created before any Advance must carry
// exactly this as CreateTime, and later stamps are this plus the seconds advanced.
constexpr int64_t kStartUnix = 1700000000;

// GoogleTest builds a new fixture for each test, so no file or clock position carries over between
// tests. Cases looped inside one test do share the path and have to overwrite or remove the file
// themselves.
class RingLogWriterTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.Path("exceed_ring.log"); }

  // A failed open is recorded without stopping the test and comes back as nullptr, so callers must
  // assert on the pointer before they use it.
  std::unique_ptr<RingLogWriter> Open(int64_t dataSize) {
    auto w = NewRingLogWriter(path(), dataSize, clock_);
    EXPECT_TRUE(w.has_value()) << w.error();
    return w ? std::move(*w) : nullptr;
  }

  // An existing file whose slot k holds record k for k below filledSlots.
  void PlaceFile(const FileHeader& h, int64_t filledSlots) {
    // The header is stored as given. The caller has to keep WriteOffset and Wrapped in step with
    // filledSlots, unless the mismatch is what it wants to test.
    testing::WriteBytes(path(), testing::RingFileBytes(h, filledSlots));
  }

  // Writes the numbers first to first + count - 1. A failed ASSERT leaves only this helper, not
  // the calling test. Whatever does not complete a batch of 1024 is still queued on return.
  void AppendRecords(RingLogWriter& w, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
      auto st = w.WriteRecord(NumberedRecord(first + i));
      ASSERT_TRUE(st.has_value()) << st.error();
    }
  }

  // Reads the stored header, which can lag behind the writer's own Header(): after 1023 appends to
  // a new ring that one counts 1023 records while the file still says 0. An unreadable header
  // fails the test and yields a default one.
  FileHeader HeaderOnDisk() {
    auto bytes = testing::ReadBytes(path());
    auto h = DeserializeFileHeader(bytes);
    EXPECT_TRUE(h.has_value());
    return h ? *h : FileHeader{};
  }

  // The visible records of the file on disk, oldest first.
  std::vector<uint32_t> RecordsOnDisk() {
    // Goes through the same header and record reading that a consumer of the file would use, so
    // wrapping is resolved here and queued records do not show up.
    auto bytes = testing::ReadBytes(path());
    MemoryReader r(bytes);
    auto h = ReadFileHeader(r);
    EXPECT_TRUE(h.has_value()) << h.error();
    if (!h) {
      return {};
    }
    auto recs = ReadAllRecords(r, *h);
    EXPECT_TRUE(recs.has_value());
    return recs ? Numbers(*recs) : std::vector<uint32_t>{};
  }

  // Looks at a physical slot without regard to ring order. Slot 5 starts at byte 64 + 5 * 64 =
  // 384. The slot must lie inside the file, because subspan does not check its offset.
  uint32_t SlotOnDisk(int64_t slot) {
    auto bytes = testing::ReadBytes(path());
    Record r;
    EXPECT_TRUE(
        DeserializeRecordInto(&r, std::span(bytes).subspan(HeaderSize + slot * RecordSize)).has_value());
    return r.Stage0TsKey;
  }

  testing::TempDir dir_;
  // The writer consults this clock again on later flushes, so it must outlive the writer. It does,
  // since the tests hold their writers in locals that are destroyed before the fixture.
  FakeClock clock_{SysTime(std::chrono::seconds(kStartUnix))};
};

TEST_F(RingLogWriterTest, CreatesAFileOfFullLength) {
  auto w = Open(100 * RecordSize);
  ASSERT_TRUE(w);
  // The file gets its final length at creation, 64 + 100 * 64 = 6464 bytes, before a single record
  // exists.
  EXPECT_EQ(testing::FileSize(path()), HeaderSize + 100 * RecordSize);
  FileHeader h = HeaderOnDisk();
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.DataSize, 100 * RecordSize);
  EXPECT_EQ(h.WriteOffset, 0);
  EXPECT_EQ(h.Wrapped, 0);
  EXPECT_EQ(h.TotalWritten, 0u);
  EXPECT_EQ(h.CreateTime, kStartUnix);
  // Zero means never flushed; creating the file does not count as a flush.
  EXPECT_EQ(h.LastFlushTime, 0);
  EXPECT_EQ(w->Header(), h);
}

TEST_F(RingLogWriterTest, AdoptsAValidFileUnchanged) {
  // A wrapped ring whose next write goes to slot 5, so its oldest record is in slot 5 and its
  // newest in slot 4. The size equals the one requested below, which rules out a migration.
  FileHeader h = MakeHeader(2048 * RecordSize, 5 * RecordSize, true);
  h.TotalWritten = 77777;
  h.CreateTime = 123;
  h.LastFlushTime = 456;
  // A nonzero reserved field shows whether header rewrites carry along content the writer has no
  // use for.
  h.Reserved1 = 9;
  PlaceFile(h, 2048);
  auto before = testing::ReadBytes(path());

  auto w = Open(2048 * RecordSize);
  ASSERT_TRUE(w);
  // Adopting a file must not write to it at all, not even a new timestamp.
  EXPECT_EQ(testing::ReadBytes(path()), before);
  EXPECT_EQ(w->Header(), h);

  // New records continue at the stored write position.
  AppendRecords(*w, 100000, 1024);
  // The 1024 appended records form one batch and are on disk without a Flush. They cover slots 5
  // to 1028, and slot 4 just before them must keep its old record.
  EXPECT_EQ(SlotOnDisk(4), 4u);
  EXPECT_EQ(SlotOnDisk(5), 100000u);
  EXPECT_EQ(SlotOnDisk(5 + 1023), 101023u);
  FileHeader now = HeaderOnDisk();
  EXPECT_EQ(now.WriteOffset, (5 + 1024) * RecordSize);
  EXPECT_EQ(now.TotalWritten, 77777u + 1024);
  EXPECT_EQ(now.CreateTime, 123);
  EXPECT_EQ(now.Reserved1, 9);
}

TEST_F(RingLogWriterTest, ReplacesUnusableFilesWithAnEmptyRing) {
  const int64_t dataSize = 64 * RecordSize;
  // A header that would be adopted as it stands. Each header case below changes one field of it,
  // so a replacement can only be due to that field.
  FileHeader good = MakeHeader(dataSize, 3 * RecordSize, false);
  auto bytesWith = [&](auto change) {
    FileHeader h = good;
    change(h);
    return testing::RingFileBytes(h, 3);
  };
  std::vector<uint8_t> shortFile = testing::RingFileBytes(good, 3);
  // Shorter than the 64 header bytes, so not even the header can be decoded.
  shortFile.resize(40);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The bad write positions test separate checks: 100 is inside the area but no multiple of 64,
  // -64 is a multiple but negative, and dataSize + 64 is one slot too far. A position exactly at
  // the end is valid and has its own test.
  const Case cases[] = {
      {"wrong magic", bytesWith([](FileHeader& h) { h.Magic = 0x11111111; })},
      {"version 1", bytesWith([](FileHeader& h) { h.Version = 1; })},
      {"record size 40", bytesWith([](FileHeader& h) { h.RecordSize = 40; })},
      {"shorter than a header", shortFile},
      {"empty", {}},
      {"write position off a slot boundary", bytesWith([](FileHeader& h) { h.WriteOffset = 100; })},
      {"write position before the data area", bytesWith([](FileHeader& h) { h.WriteOffset = -64; })},
      {"write position past the end of the area",
       bytesWith([&](FileHeader& h) { h.WriteOffset = dataSize + RecordSize; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the ring that the previous case left at the same path, so each case starts from
    // its own bytes.
    testing::WriteBytes(path(), c.bytes);
    auto w = Open(dataSize);
    ASSERT_TRUE(w);
    EXPECT_EQ(testing::FileSize(path()), HeaderSize + dataSize);
    FileHeader h = HeaderOnDisk();
    EXPECT_TRUE(h.IsValid());
    EXPECT_EQ(h.WriteOffset, 0);
    EXPECT_EQ(h.TotalWritten, 0u);
    EXPECT_EQ(h.CreateTime, kStartUnix);
    // The three records of the old file must be gone too; a fresh header alone would not prove
    // that they are no longer visible.
    EXPECT_THAT(RecordsOnDisk(), IsEmpty());
  }
}

// A header stored with WriteOffset at the end of the area (a full ring not yet wrapped) keeps
// its records and continues at slot 0, as the writer itself does after an exact fill.
TEST_F(RingLogWriterTest, WritePositionAtTheEndOfTheAreaWrapsToTheStart) {
  struct Case {
    const char* name;
    int64_t dataSize;
    bool wrapped;
  };
  // In the last case the area is 4136 bytes but its last whole slot ends at 4096. The end
  // therefore has to be judged by whole slots, not by comparing WriteOffset with DataSize.
  const Case cases[] = {
      {"exact fill, not yet marked wrapped", 64 * RecordSize, false},
      {"exact fill of a wrapped ring", 64 * RecordSize, true},
      {"area with a remainder below one record", 64 * RecordSize + 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = MakeHeader(c.dataSize, 64 * RecordSize, c.wrapped);
    h.TotalWritten = 500;
    PlaceFile(h, 64);
    auto w = Open(c.dataSize);
    ASSERT_TRUE(w);
    // The position is corrected while opening, before any record is written, and the ring counts
    // as wrapped from then on.
    EXPECT_EQ(w->Header().WriteOffset, 0);
    EXPECT_EQ(w->Header().Wrapped, 1);
    EXPECT_EQ(w->Header().TotalWritten, 500u);
    AppendRecords(*w, 1000, 2);
    ASSERT_TRUE(w->Flush().has_value());
    // The two new records take slots 0 and 1, leaving 2 to 63 as the oldest survivors. Seq takes a
    // first number and a count, hence 62.
    std::vector<uint32_t> want = Seq(2, 62);
    want.push_back(1000);
    want.push_back(1001);
    EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(want));
  }
}

TEST_F(RingLogWriterTest, MigrationKeepsTheNewestRecordsInOrder) {
  // 3000 records go into 2048 slots, so the oldest 952 are dropped and 952 to 2999 remain.
  FileHeader old = MakeHeader(4000 * RecordSize, 3000 * RecordSize, false);
  old.TotalWritten = 5000;
  old.CreateTime = 42;
  PlaceFile(old, 3000);
  // Moves the clock away from its start, so the new file's CreateTime can be told apart from both
  // the start time and the old file's 42.
  clock_.Advance(std::chrono::seconds(10));

  auto w = Open(2048 * RecordSize);
  ASSERT_TRUE(w);
  EXPECT_EQ(testing::FileSize(path()), HeaderSize + 2048 * RecordSize);
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(Seq(3000 - 2048, 2048)));
  FileHeader h = HeaderOnDisk();
  // The lifetime count is carried over as stored and is not reduced to the number of records
  // copied.
  EXPECT_EQ(h.TotalWritten, 5000u);
  EXPECT_EQ(h.CreateTime, kStartUnix + 10);
  // A migration stamps the flush time, unlike a plain creation, which leaves it at 0.
  EXPECT_EQ(h.LastFlushTime, kStartUnix + 10);
  // 2048 records fill the new area exactly.
  EXPECT_EQ(h.WriteOffset, 0);
  EXPECT_EQ(h.Wrapped, 1);
}

// A ring file as agents wrote it before IPv6 records existed, built from that layout byte by
// byte (not through EncodeRecord): slot k holds the IPv4 record NumberedRecord(k).
std::vector<uint8_t> preIPv6File(int64_t dataSize, uint32_t records) {
  // The ring is laid out unwrapped from slot 0, so records must stay below the number of slots in
  // dataSize.
  FileHeader h = MakeHeader(dataSize, records * RecordSize, false);
  h.TotalWritten = records;
  std::vector<uint8_t> out(static_cast<size_t>(HeaderSize + dataSize));
  auto hb = h.Serialize();
  std::copy(hb.begin(), hb.end(), out.begin());
  for (uint32_t k = 0; k < records; k++) {
    const Record r = NumberedRecord(k);
    uint8_t* p = out.data() + HeaderSize + k * RecordSize;
    const uint8_t key[] = {10, 0, 0, 1, 0x1F, 0x90, 10, 0, 0, 2, 0x00, 0x50};  // 10.0.0.1:8080->10.0.0.2:80
    std::copy(std::begin(key), std::end(key), p);
    // The ports above have their high byte first, but these numbers are stored low byte first.
    // Shifting byte by byte gives the same file on any host.
    for (int i = 0; i < 4; i++) {
      p[12 + i] = static_cast<uint8_t>(r.Stage0TsKey >> (8 * i));
      p[36 + i] = static_cast<uint8_t>(r.Stage2TsKey >> (8 * i));
    }
    for (int i = 0; i < 8; i++) {
      p[16 + i] = static_cast<uint8_t>(r.Stage0Localtime >> (8 * i));
      p[40 + i] = static_cast<uint8_t>(r.Stage2Localtime >> (8 * i));
    }
    p[48] = r.StageCount;
    p[49] = r.TriggerStageInterval;
  }
  // Bytes 24 to 35 and 50 to 63 of each record were never assigned and keep the zeros the vector
  // was created with.
  return out;
}

// An upgraded agent keeps the records of the file its predecessor wrote, whether it adopts the
// file or migrates it to another size, and adds IPv6 records after them; the old records stay
// byte for byte what they were.
TEST_F(RingLogWriterTest, FileOfAnEarlierVersionIsCarriedOver) {
  constexpr uint32_t kOld = 40;
  // 40 old and 3 new records fit into 64 slots as well as 128. Neither case wraps, which is why
  // the old records can be compared at the same offsets in both.
  const std::vector<uint8_t> before = preIPv6File(64 * RecordSize, kOld);
  struct Case {
    const char* name;
    int64_t dataSize;
  } cases[] = {{"same size: adopted", 64 * RecordSize}, {"other size: migrated", 128 * RecordSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBytes(path(), before);
    auto w = Open(c.dataSize);
    ASSERT_TRUE(w);
    for (uint32_t n = 100; n < 103; n++) {
      ASSERT_TRUE(w->WriteRecord(testing::NumberedRecord6(n)).has_value());
    }
    // Three records are far from a full batch; closing is what brings them to the file.
    ASSERT_TRUE(w->Close().has_value());

    auto bytes = testing::ReadBytes(path());
    EXPECT_TRUE(std::equal(before.begin() + HeaderSize, before.begin() + HeaderSize + kOld * RecordSize,
                           bytes.begin() + HeaderSize));
    MemoryReader r(bytes);
    auto h = ReadFileHeader(r);
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(h->TotalWritten, kOld + 3);
    auto recs = ReadAllRecords(r, *h);
    ASSERT_TRUE(recs.has_value()) << recs.error();
    std::vector<Record> want;
    for (uint32_t k = 0; k < kOld; k++) {
      want.push_back(NumberedRecord(k));
    }
    for (uint32_t n = 100; n < 103; n++) {
      want.push_back(testing::NumberedRecord6(n));
    }
    // Compares whole records rather than their numbers, so a wrongly decoded IPv4 or IPv6 key
    // would show as well.
    EXPECT_EQ(*recs, want);
    std::filesystem::remove(path());
  }
}

TEST_F(RingLogWriterTest, MigrationOfAWrappedFileIntoALargerOne) {
  // The oldest record is in slot 30, so the reading order is 30 to 99 and then 0 to 29.
  FileHeader old = MakeHeader(100 * RecordSize, 30 * RecordSize, true);
  old.TotalWritten = 1234;
  PlaceFile(old, 100);
  auto w = Open(500 * RecordSize);
  ASSERT_TRUE(w);
  std::vector<uint32_t> want = Seq(30, 70);
  for (uint32_t k = 0; k < 30; k++) {
    want.push_back(k);
  }
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(want));
  FileHeader h = HeaderOnDisk();
  // The copy is laid out oldest first from slot 0. The ring is thus no longer wrapped, and writing
  // goes on at slot 100 in the free space.
  EXPECT_EQ(h.WriteOffset, 100 * RecordSize);
  EXPECT_EQ(h.Wrapped, 0);
  EXPECT_EQ(h.TotalWritten, 1234u);
}

TEST_F(RingLogWriterTest, MigrationOfACutOffFileKeepsTheNewestOfWhatWasRead) {
  // The header still promises 3000 records although the file is cut after 2560. The migration has
  // to succeed with what is there and keep 512 to 2559.
  FileHeader old = MakeHeader(4000 * RecordSize, 3000 * RecordSize, false);
  auto bytes = testing::RingFileBytes(old, 3000);
  bytes.resize(static_cast<size_t>(HeaderSize + 2560 * RecordSize));  // 10 whole batches survive
  testing::WriteBytes(path(), bytes);
  auto w = Open(2048 * RecordSize);
  ASSERT_TRUE(w);
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(Seq(2560 - 2048, 2048)));
}

// The new file is written beside the old one and renamed into place: a reader that has the
// old file open keeps a whole old ring, and a partial copy left by an interrupted migration is
// neither kept nor in the way.
TEST_F(RingLogWriterTest, MigrationReplacesTheOldFileOnlyWhenComplete) {
  // Oldest first this ring reads 1000 to 2999, then 0 to 999. Dropping the oldest 952 leaves 1952
  // to 2999 followed by 0 to 999.
  FileHeader old = MakeHeader(3000 * RecordSize, 1000 * RecordSize, true);
  old.TotalWritten = 9000;
  PlaceFile(old, 3000);
  auto oldBytes = testing::ReadBytes(path());
  testing::WriteBytes(path() + std::string(MigrationSuffix), {1, 2, 3});
  // Opened before the migration, this descriptor stays bound to the old file even after another
  // one is renamed over its path.
  int reader = open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  auto w = Open(2048 * RecordSize);
  ASSERT_TRUE(w);
  // The writer must report the final path, not the temporary name it wrote the copy under.
  EXPECT_EQ(w->Path(), path());
  std::vector<uint32_t> want = Seq(3000 - 2048 + 1000, 2048 - 1000);
  for (uint32_t k = 0; k < 1000; k++) {
    want.push_back(k);
  }
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(want));
  EXPECT_EQ(HeaderOnDisk().TotalWritten, 9000u);
  EXPECT_FALSE(std::filesystem::exists(path() + std::string(MigrationSuffix)));

  // One byte of extra room makes growth visible: if the old file had become longer, pread would
  // return more than its former size.
  std::vector<uint8_t> seen(oldBytes.size() + 1);
  ssize_t n = pread(reader, seen.data(), seen.size(), 0);
  close(reader);
  ASSERT_EQ(n, static_cast<ssize_t>(oldBytes.size()));
  seen.resize(oldBytes.size());
  EXPECT_TRUE(seen == oldBytes) << "the old file changed under its reader";

  // Records written after the migration land in the renamed file.
  AppendRecords(*w, 50000, 1);
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(RecordsOnDisk().back(), 50000u);
}

TEST_F(RingLogWriterTest, RecordsReachTheFileInBatchesOf1024) {
  auto w = Open(4096 * RecordSize);
  ASSERT_TRUE(w);
  auto created = testing::ReadBytes(path());
  // One record short of a batch. The file must stay identical byte for byte while the header in
  // memory already counts the records.
  AppendRecords(*w, 0, 1023);
  EXPECT_EQ(testing::ReadBytes(path()), created);
  EXPECT_EQ(w->QueuedRecords(), 1023);
  EXPECT_EQ(w->Header().TotalWritten, 1023u);

  AppendRecords(*w, 1023, 1);
  EXPECT_EQ(w->QueuedRecords(), 0);
  FileHeader h = HeaderOnDisk();
  EXPECT_EQ(h.WriteOffset, 1024 * RecordSize);
  EXPECT_EQ(h.TotalWritten, 1024u);
  EXPECT_EQ(h.LastFlushTime, 0);  // a batch write is not a flush
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(Seq(0, 1024)));
}

TEST_F(RingLogWriterTest, BatchSplitAtTheEndOfTheArea) {
  // 500 slots are free up to the end of the area, so a batch of 1024 splits into 500 records there
  // and 524 from slot 0 on.
  PlaceFile(MakeHeader(1500 * RecordSize, 1000 * RecordSize, false), 1000);
  auto w = Open(1500 * RecordSize);
  ASSERT_TRUE(w);
  AppendRecords(*w, 5000, 1024);
  FileHeader h = HeaderOnDisk();
  EXPECT_EQ(h.WriteOffset, 524 * RecordSize);
  EXPECT_EQ(h.Wrapped, 1);
  EXPECT_EQ(SlotOnDisk(1000), 5000u);
  EXPECT_EQ(SlotOnDisk(1499), 5499u);
  EXPECT_EQ(SlotOnDisk(0), 5500u);
  EXPECT_EQ(SlotOnDisk(523), 6023u);
  EXPECT_EQ(SlotOnDisk(524), 524u);  // oldest survivor of the first pass
}

TEST_F(RingLogWriterTest, ExactFillWrapsAtOnce) {
  auto w = Open(2048 * RecordSize);
  ASSERT_TRUE(w);
  // The second batch ends exactly at the last slot. The position goes back to 0 with that write,
  // not with the next one, so the stored header never points past the data.
  AppendRecords(*w, 0, 2048);
  FileHeader h = HeaderOnDisk();
  EXPECT_EQ(h.WriteOffset, 0);
  EXPECT_EQ(h.Wrapped, 1);
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(Seq(0, 2048)));
}

TEST_F(RingLogWriterTest, RemainderBelowOneRecordIsNeverWritten) {
  auto w = Open(1000);  // 15 slots and 40 spare bytes
  ASSERT_TRUE(w);
  // Fewer than a batch but more than the 15 slots, so a single flush has to go round the ring.
  // Records 15 to 19 replace 0 to 4, and 5 to 19 survive.
  AppendRecords(*w, 0, 20);
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(testing::FileSize(path()), 1064);
  FileHeader h = HeaderOnDisk();
  EXPECT_EQ(h.WriteOffset, 5 * RecordSize);
  EXPECT_EQ(h.Wrapped, 1);
  std::vector<uint32_t> want = Seq(5, 15);
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(want));
  auto bytes = testing::ReadBytes(path());
  // The 15 slots take 960 bytes. What follows up to the end of the file is the remainder of 40
  // bytes, which must still be zero.
  for (size_t i = HeaderSize + 960; i < bytes.size(); i++) {
    EXPECT_EQ(bytes[i], 0) << "offset " << i;
  }
}

TEST_F(RingLogWriterTest, FlushStampsTimeEvenWhenNothingIsQueued) {
  auto w = Open(64 * RecordSize);
  ASSERT_TRUE(w);
  clock_.Advance(std::chrono::seconds(90));
  ASSERT_TRUE(w->Flush().has_value());
  // An idle flush still updates the header, so the stamp shows when the writer last flushed, not
  // when it last had data.
  EXPECT_EQ(HeaderOnDisk().LastFlushTime, kStartUnix + 90);

  AppendRecords(*w, 0, 3);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(w->Flush().has_value());
  FileHeader h = HeaderOnDisk();
  EXPECT_EQ(h.LastFlushTime, kStartUnix + 91);
  EXPECT_EQ(h.WriteOffset, 3 * RecordSize);
  EXPECT_EQ(w->QueuedRecords(), 0);
}

TEST_F(RingLogWriterTest, ClosedWriterRefusesWork) {
  auto w = Open(64 * RecordSize);
  ASSERT_TRUE(w);
  AppendRecords(*w, 0, 2);
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_THAT(RecordsOnDisk(), ElementsAreArray(Seq(0, 2)));  // Close flushed them

  auto st = w->WriteRecord(NumberedRecord(9));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "writer is closed");
  auto fl = w->Flush();
  ASSERT_FALSE(fl.has_value());
  EXPECT_EQ(fl.error().message(), "writer is closed");
  // Closing twice is allowed and reports success, unlike writing or flushing after the close.
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(RingLogWriterTest, CreateFailureIsReported) {
  std::string bad = dir_.Path("missing/exceed_ring.log");
  // Calls the factory directly because Open would count the expected error as a test failure. The
  // parent directory does not exist and the writer does not create it.
  auto w = NewRingLogWriter(bad, 64 * RecordSize, clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "create file " + bad + ": open " + bad + ": no such file or directory");
}

// A link planted at the ring path is refused by name, and its target is never written.
TEST_F(RingLogWriterTest, LinkAtThePathIsRefused) {
  std::string target = dir_.Path("target");
  const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
  testing::WriteBytes(target, precious);
  struct Case {
    const char* name;
    std::vector<uint8_t> targetBytes;
  };
  // A valid ring of another size as the target would be migrated; plain bytes would be replaced.
  const Case cases[] = {
      {"plain file", precious},
      {"ring file of another size", testing::RingFileBytes(MakeHeader(8 * RecordSize, RecordSize, false), 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBytes(target, c.targetBytes);
    // Removes the link of the previous case, not its target; create_symlink fails if the path is
    // already taken.
    std::filesystem::remove(path());
    std::filesystem::create_symlink(target, path());
    auto w = NewRingLogWriter(path(), 64 * RecordSize, clock_);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(),
              "create file " + path() + ": open " + path() + ": is a symbolic link, refusing to follow it");
    EXPECT_EQ(testing::ReadBytes(target), c.targetBytes);
  }
}

// While the file fails, the queue keeps at most 64 batches, dropping the oldest; once the
// file works again the newest records arrive in order.
TEST_F(RingLogWriterTest, QueueIsBoundedWhileTheFileFails) {
  // More slots than the 65536 records the queue can hold, so the limit seen below comes from the
  // queue and not from the ring overwriting itself.
  const int64_t slots = 70000;
  auto w = Open(slots * RecordSize);
  ASSERT_TRUE(w);
  int fd = RingLogWriterTestPeer::Fd(*w);
  int saved = dup(fd);
  int readOnly = open(path().c_str(), O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(readOnly, 0);
  // Puts a read-only descriptor under the number the writer uses, so its writes fail with a bad
  // descriptor. The saved duplicate keeps the writable file open for restoring it later.
  ASSERT_GE(dup2(readOnly, fd), 0);

  const uint32_t total = static_cast<uint32_t>(RingLogWriter::maxQueuedRecords) + 5000;
  int failures = 0;
  std::string firstError;
  for (uint32_t i = 0; i < total; i++) {
    auto st = w->WriteRecord(NumberedRecord(i));
    if (!st) {
      if (failures++ == 0) {
        firstError = st.error().message();
      }
    }
    ASSERT_LE(w->QueuedRecords(), RingLogWriter::maxQueuedRecords);
  }
  // The first 1023 calls only queue. From the 1024th on, each call tries to write and fails, yet
  // its record stays queued, so an error does not mean that this record was lost.
  EXPECT_EQ(failures, static_cast<int>(total - 1023));
  EXPECT_EQ(firstError, "write data at offset 64: write " + path() + ": bad file descriptor");
  // Taking the count also resets it, so the second call returns 0.
  EXPECT_EQ(w->TakeDroppedRecords(), 5000u);
  EXPECT_EQ(w->TakeDroppedRecords(), 0u);
  // Dropped records are counted as written too; the total covers everything handed to the writer.
  EXPECT_EQ(w->Header().TotalWritten, total);

  ASSERT_GE(dup2(saved, fd), 0);
  close(saved);
  close(readOnly);
  // With the descriptor restored, one flush drains the whole queue: records 5000 to 70535, behind
  // which the 5000 dropped ones are missing.
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_THAT(RecordsOnDisk(),
              ElementsAreArray(Seq(5000, static_cast<uint32_t>(RingLogWriter::maxQueuedRecords))));
  EXPECT_EQ(HeaderOnDisk().TotalWritten, total);
}

}  // namespace
}  // namespace lumo::ringlog
