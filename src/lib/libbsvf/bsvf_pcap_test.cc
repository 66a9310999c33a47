// Tests of pcap files of binary records: the header bytes, link types, timestamps and lengths as
// capinfos and tshark read them, appending (also the refusal of a foreign file), big-endian files,
// and the size trim checked against a shadow list of the records written.
#include "libbsvf/bsvf_pcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libpal/memory/memory.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;

class BsvfPcap : public testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.sub(name); }

  // A log record with the given time and a message of n bytes.
  static std::vector<uint8_t> record(uint64_t sec, uint32_t usec, size_t n, int type = 1) {
    uint8_t rec[BSV_LOG_BUF_SIZE];
    const int len = bsv_log_build(rec, 6, "pal", "t.cc", 1, "f", std::string(n, 'm').c_str());
    const int swap = type == 2 ? 1 : 0;
    mem_set_u64(swap, rec, 0, sec);
    mem_set_u32(swap, rec, 8, usec);
    return std::vector<uint8_t>(rec, rec + len);
  }

  qv_test::temp_dir dir_;
};

TEST_F(BsvfPcap, LinkTypeIsRecordTypePlus146) {
  EXPECT_EQ(bsvf_type_2_dlt(1), 147);
  EXPECT_EQ(bsvf_type_2_dlt(15), 161);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsvf_type_2_dlt(0), -1);
  EXPECT_EQ(bsvf_type_2_dlt(16), -1);
  EXPECT_EQ(bsvf_pcap_create(path("x.pcap").c_str(), 16), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("type=16 error"), std::string::npos);
}

TEST_F(BsvfPcap, CaptureToolsReadRecordsWithTheirTimesAndLengths) {
  const std::string f = path("log.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 1);
  ASSERT_NE(w, nullptr);
  const auto r1 = record(1700000000, 250000, 10);
  const auto r2 = record(1700000001, 999999, 200);
  ASSERT_EQ(bsvf_pcap_write(w, r1.data(), r1.size()), 0);
  ASSERT_EQ(bsvf_pcap_write(w, r2.data(), r2.size()), 0);
  ASSERT_EQ(bsvf_pcap_flush(w), 0);
  EXPECT_EQ(bsvf_pcap_close(w), 0);

  const auto bytes = read_file(f);
  ASSERT_GE(bytes.size(), 24u);
  const uint8_t head[] = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof(head)), 0);
  EXPECT_EQ(mem_get_u32(0, bytes.data(), 16), 65536u);
  EXPECT_EQ(mem_get_u32(0, bytes.data(), 20), 147u);
  EXPECT_EQ(bytes.size(), 24 + 16 + (r1.size() - 12) + 16 + (r2.size() - 12));
  // The captured bytes are the record from its pid field on.
  EXPECT_EQ(std::memcmp(bytes.data() + 40, r1.data() + 12, r1.size() - 12), 0);

  const std::string info = run_capture({"capinfos", "-c", "-E", f});
  EXPECT_NE(info.find("Number of packets:   2"), std::string::npos) << info;
  const std::string fields =
      run_capture({"tshark", "-r", f, "-T", "fields", "-e", "frame.time_epoch", "-e", "frame.len",
                   "-e", "frame.cap_len", "-E", "separator=,"});
  char want[256];
  std::snprintf(want, sizeof(want), "1700000000.250000000,%zu,%zu", r1.size() - 12, r1.size() - 12);
  EXPECT_NE(fields.find(want), std::string::npos) << fields;
  std::snprintf(want, sizeof(want), "1700000001.999999000,%zu,%zu", r2.size() - 12, r2.size() - 12);
  EXPECT_NE(fields.find(want), std::string::npos) << fields;
  // Link type 147 is the first private-use type, "USER 0".
  const std::string dlt = run_capture({"capinfos", "-E", f});
  EXPECT_NE(dlt.find("USER 0"), std::string::npos) << dlt;
}

TEST_F(BsvfPcap, BigEndianFileForType2) {
  const std::string f = path("be.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 2);
  ASSERT_NE(w, nullptr);
  const auto r = record(1700000005, 5, 30, 2);
  ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
  EXPECT_EQ(bsvf_pcap_close(w), 0);
  const auto bytes = read_file(f);
  const uint8_t head[] = {0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x02, 0x00, 0x04};
  ASSERT_GE(bytes.size(), 40u);
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof(head)), 0);
  EXPECT_EQ(mem_get_u32(1, bytes.data(), 20), 148u);
  EXPECT_EQ(mem_get_u32(1, bytes.data(), 24), 1700000005u);
  const std::string info = run_capture({"capinfos", "-S", "-a", "-E", "-z", "-c", f});
  EXPECT_NE(info.find("USER 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Number of packets:   1"), std::string::npos) << info;
  EXPECT_NE(info.find("First packet time:   1700000005.000005"), std::string::npos) << info;
  EXPECT_NE(info.find("Average packet size: " + std::to_string(r.size() - 12) + ".00 bytes"),
            std::string::npos)
      << info;
}

TEST_F(BsvfPcap, AppendAddsRecordsBehindAMatchingHeaderOnly) {
  const std::string f = path("app.pcap");
  const auto r = record(1700000000, 1, 20);
  for (int i = 0; i < 2; ++i) {
    bsvf_pcap* w = bsvf_pcap_append(f.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
    EXPECT_EQ(bsvf_pcap_close(w), 0);
  }
  EXPECT_EQ(read_file(f).size(), 24 + 2 * (16 + r.size() - 12));
  EXPECT_NE(run_capture({"capinfos", "-c", f}).find("Number of packets:   2"), std::string::npos);

  // Another link type, another byte order, or no capture file at all: left untouched.
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsvf_pcap_append(f.c_str(), 3), nullptr);
  EXPECT_EQ(bsvf_pcap_append(f.c_str(), 2), nullptr);
  const std::string text = path("notes.txt");
  { std::ofstream(text) << "plain text that is no capture file\n"; }
  EXPECT_EQ(bsvf_pcap_append(text.c_str(), 1), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("header mismatch"), std::string::npos) << log;
  EXPECT_EQ(read_file(f).size(), 24 + 2 * (16 + r.size() - 12));
  EXPECT_EQ(read_file(text).size(), 35u);
}

TEST_F(BsvfPcap, EmptyAndTooShortRecords) {
  const std::string f = path("s.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(bsvf_pcap_write(w, nullptr, 0), 0);
  testing::internal::CaptureStderr();
  uint8_t tiny[12] = {};
  EXPECT_EQ(bsvf_pcap_write(w, tiny, sizeof(tiny)), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("expr[len > 12]: chk_assert failed"),
            std::string::npos);
  EXPECT_EQ(bsvf_pcap_pipe_reset(w), -1);
  EXPECT_EQ(bsvf_pcap_pipe_cancel(w, 10), -1);
  EXPECT_EQ(bsvf_pcap_close(w), 0);
  const auto bytes = read_file(f);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_TRUE(mem_is_filled(bytes.data() + 24, 0, 16));
}

// After every write the file is trimmed at 4096 bytes; its records must always be the newest
// records written, starting at the first record boundary at or past 2048 of the untrimmed file.
TEST_F(BsvfPcap, TrimKeepsTheNewestRecordsFromAFullRecordBoundary) {
  const std::string f = path("trim.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 1);
  ASSERT_NE(w, nullptr);
  std::vector<std::vector<uint8_t>> shadow;  // records the file holds, oldest first
  int trims = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const auto r = record(1700000000 + static_cast<uint64_t>(i), 0, 50 + (i * 37) % 300);
    ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
    shadow.push_back(r);
    ASSERT_EQ(bsvf_pcap_set_fsize(w, 4096), 0);
    ASSERT_EQ(bsvf_pcap_flush(w), 0);
    size_t total = 24;
    for (const auto& s : shadow) total += 16 + s.size() - 12;
    if (total >= 4096) {
      size_t at = 24;
      size_t drop = 0;
      while (true) {
        at += 16 + shadow[drop].size() - 12;
        ++drop;
        if (at >= 2048) break;
      }
      shadow.erase(shadow.begin(), shadow.begin() + static_cast<long>(drop));
      ++trims;
    }
    const auto bytes = read_file(f);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_LT(bytes.size(), 4096u);
    EXPECT_EQ(mem_get_u32(0, bytes.data(), 20), 147u);
    size_t at = 24;
    for (const auto& s : shadow) {
      ASSERT_LE(at + 16 + s.size() - 12, bytes.size());
      EXPECT_EQ(mem_get_u32(0, bytes.data(), at), mem_get_u64(0, s.data(), 0));
      EXPECT_EQ(std::memcmp(bytes.data() + at + 16, s.data() + 12, s.size() - 12), 0);
      at += 16 + s.size() - 12;
    }
    EXPECT_EQ(at, bytes.size());
  }
  EXPECT_GE(trims, 3);
  EXPECT_EQ(bsvf_pcap_close(w), 0);
  EXPECT_NE(run_capture({"capinfos", "-c", f}).find("Number of packets:"), std::string::npos);
}

// A trim finding a record that runs past the file's end keeps the file and says so.
TEST_F(BsvfPcap, InconsistentFileIsNotTrimmed) {
  const std::string f = path("bad.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 1);
  ASSERT_NE(w, nullptr);
  const auto r = record(1700000000, 0, 100);
  ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
  mpcap_pkthdr h{1, 2, 100000, 100000};  // claims more bytes than follow
  ASSERT_EQ(pcap_dump(w->dumper, &h, std::vector<uint8_t>(100000).data()), 0);
  ASSERT_EQ(bsvf_pcap_flush(w), 0);
  const auto before = read_file(f);
  ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(before.size() - 50000)), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsvf_pcap_set_fsize(w, 4096), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("file error offset="), std::string::npos);
  EXPECT_EQ(read_file(f).size(), before.size() - 50000);
  EXPECT_EQ(bsvf_pcap_close(w), 0);
}

}  // namespace

namespace {

// A trim whose reopen fails leaves the writer without a file: later writes are skipped, not
// written through a missing stream.
TEST_F(BsvfPcap, FailedReopenDuringTrimLeavesNoStream) {
  const std::string f = path("gone.pcap");
  bsvf_pcap* w = bsvf_pcap_create(f.c_str(), 1);
  ASSERT_NE(w, nullptr);
  const auto r = record(1700000000, 0, 500);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
  ASSERT_EQ(bsvf_pcap_flush(w), 0);
  ASSERT_EQ(unlink(f.c_str()), 0);
  ASSERT_EQ(mkdir(f.c_str(), 0700), 0);  // the path can no longer be opened as a file
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsvf_pcap_set_fsize(w, 4096), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fopen error: "), std::string::npos);
  EXPECT_EQ(w->dumper->fp, nullptr);
  EXPECT_EQ(bsvf_pcap_write(w, r.data(), r.size()), -1);
  EXPECT_EQ(bsvf_pcap_flush(w), -1);
  EXPECT_EQ(bsvf_pcap_set_fsize(w, 4096), -1);
  EXPECT_EQ(bsvf_pcap_close(w), 0);
}

}  // namespace
