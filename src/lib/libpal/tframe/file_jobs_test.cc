// Byte counting against a python3 count of the same file (both modes, uneven chunks), its
// counters text and table; pattern writes; the packed extent and record lists, including the
// malformed ones that must be refused before any I/O; writes that fail after others landed
// answer what landed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// A memory object that records every call.
struct mem_obj {
  std::vector<uint8_t> data;
  int calls = 0;
  std::vector<std::pair<int64_t, size_t>> writes;
};
int64_t mem_pread(void* u, void* buf, size_t len, int64_t off) {
  auto* o = static_cast<mem_obj*>(u);
  ++o->calls;
  if (off >= static_cast<int64_t>(o->data.size())) return 0;
  const size_t n = std::min(len, o->data.size() - static_cast<size_t>(off));
  memcpy(buf, o->data.data() + off, n);
  return static_cast<int64_t>(n);
}
int64_t mem_pwrite(void* u, const void* buf, size_t len, int64_t off) {
  auto* o = static_cast<mem_obj*>(u);
  ++o->calls;
  o->writes.emplace_back(off, len);
  if (o->data.size() < off + len) o->data.resize(off + len);
  memcpy(o->data.data() + off, buf, len);
  return static_cast<int64_t>(len);
}
void mem_vperror(void*, pl_errp* e) {
  ERRP_SET(e, -5, "no");
}

// A memory object that takes at most room bytes in all (a full disk: a write past it lands what
// fits, one with nothing left fails) and refuses outright, as a check before writing would, any
// write longer than whole.
struct full_obj {
  mem_obj o;
  size_t room;
  size_t whole = SIZE_MAX;
  size_t taken = 0;
  int checks = 0;
};
int64_t full_pwrite(void* u, const void* buf, size_t len, int64_t off) {
  auto* f = static_cast<full_obj*>(u);
  if (f->taken >= f->room) return -1;
  const size_t n = std::min(len, f->room - f->taken);
  f->taken += n;
  return mem_pwrite(&f->o, buf, n, off);
}
int full_check(void* u, size_t len, int64_t) {
  auto* f = static_cast<full_obj*>(u);
  ++f->checks;
  return len > f->whole ? -1 : 0;
}

struct bcount_closer {
  void operator()(file_bcount* h) const { file_bcount_close(h); }
};

TEST(FileBcount, CountsMatchPython) {
  qv_test::temp_dir dir;
  std::mt19937 rng(2);
  std::string data(300000, '\0');
  // Skewed values so that the counts differ widely.
  for (char& c : data) c = static_cast<char>(rng() % 7 == 0 ? rng() : rng() % 3);
  const std::string path = dir.sub("f");
  ASSERT_TRUE(qv_test::write_file(path, data));
  const std::string want = qv_test::run_capture(
      {qv_test::python3(), "-c",
       "import sys\nd=open(sys.argv[1],'rb').read()\nc=[0]*256\nfor b in d: c[b]+=1\n"
       "print(','.join('%x'%x for x in c),end='')",
       path});
  for (uint8_t pool_mode : {0, 1}) {
    SCOPED_TRACE(pool_mode ? "pool" : "single");
    os_file* f = os_file_open(path.c_str(), OS_PF_RO);
    ASSERT_NE(nullptr, f);
    pl_errp err{};
    file_bcount_param p{};
    p.user = f;
    p.block_size = 4096;
    p.pool_mode = pool_mode;
    std::unique_ptr<file_bcount, bcount_closer> h(file_bcount_open(&p, &err));
    ASSERT_NE(nullptr, h);
    // Chunks of 50000 bytes: the array is made for the first (13 blocks); a longer chunk is
    // refused.
    for (size_t off = 0; off < data.size(); off += 50000) {
      ASSERT_EQ(0, file_bcount_cal(h.get(), static_cast<int64_t>(off), 50000)) << err.msg;
    }
    EXPECT_EQ(-1, file_bcount_cal(h.get(), 0, 13 * 4096 + 1));
    EXPECT_EQ(-2, err.code);
    // Past the end of the file inside the range: -110.
    EXPECT_EQ(-1, file_bcount_cal(h.get(), 300000, 10));
    EXPECT_EQ(-110, err.code);
    std::vector<char> text(256 * 17);
    ASSERT_EQ(0, file_bcount_get_ctx(h.get(), text.data(), text.size()));
    EXPECT_EQ(want, text.data());
    // Resumed from the text, the counters go on from there.
    file_bcount_param q{};
    q.user = f;
    q.block_size = 4096;
    q.saved = text.data();
    std::unique_ptr<file_bcount, bcount_closer> r(file_bcount_open(&q, &err));
    ASSERT_NE(nullptr, r);
    std::vector<char> again(256 * 17);
    ASSERT_EQ(0, file_bcount_get_ctx(r.get(), again.data(), again.size()));
    EXPECT_STREQ(text.data(), again.data());
    (void)os_file_close(f);
  }
  uint64_t c[257];
  bcount_stats st;
  ASSERT_EQ(0, file_bcount_file(path.c_str(), 65536, c, &st));
  EXPECT_EQ(data.size(), c[256]);
  EXPECT_EQ(-1, file_bcount_file(dir.sub("missing").c_str(), 65536, c, &st));
}

// Whole files counted in chunks that are cut into several blocks (read and counted at once) or
// kept whole when they do not divide evenly; the last chunk ends in a short block.
TEST(FileBcount, WholeFileInChunks) {
  qv_test::temp_dir dir;
  std::mt19937 rng(5);
  std::string data((5u << 20) + 77, '\0');
  for (char& c : data) c = static_cast<char>(rng() % 5 == 0 ? rng() : 0x41);
  const std::string path = dir.sub("f");
  ASSERT_TRUE(qv_test::write_file(path, data));
  const std::string text = qv_test::run_capture(
      {qv_test::python3(), "-c",
       "import sys,collections\nc=collections.Counter(open(sys.argv[1],'rb').read())\n"
       "print(' '.join(str(c[b]) for b in range(256)),end='')",
       path});
  std::vector<uint64_t> want;
  for (std::istringstream in(text); !in.eof();) {
    uint64_t v;
    in >> v;
    want.push_back(v);
  }
  ASSERT_EQ(256u, want.size());
  for (uint32_t chunk : {65536u, 2u << 20, (2u << 20) + 1, 3u << 20, 8u << 20}) {
    SCOPED_TRACE(chunk);
    uint64_t c[257];
    bcount_stats st;
    ASSERT_EQ(0, file_bcount_file(path.c_str(), chunk, c, &st));
    EXPECT_EQ(want, std::vector<uint64_t>(c, c + 256));
    EXPECT_EQ(data.size(), c[256]);
  }
}

TEST(FileBcount, CountersTextAndTable) {
  mem_obj o{{0x00, 0x00, 0xFF}};
  pl_errp err{};
  file_bcount_param p{};
  p.user = &o;
  p.pread = mem_pread;
  p.vperror = mem_vperror;
  p.block_size = 4096;
  std::unique_ptr<file_bcount, bcount_closer> h(file_bcount_open(&p, &err));
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, file_bcount_cal(h.get(), 0, 3));
  char text[256 * 17];
  ASSERT_EQ(0, file_bcount_get_ctx(h.get(), text, sizeof(text)));
  std::string want = "2";
  for (int i = 0; i < 254; ++i) want += ",0";
  want += ",1";
  EXPECT_EQ(want, text);
  char small[100];
  EXPECT_EQ(-1, file_bcount_get_ctx(h.get(), small, sizeof(small)));
  EXPECT_EQ('\0', small[0]);

  uint64_t c[257];
  bcount_stats st;
  ASSERT_EQ(0, file_bcount_stats_str(text, c, &st));
  EXPECT_EQ(3u, c[256]);
  EXPECT_NEAR(66.67, st.max, 0.01);
  EXPECT_NEAR(33.33, st.max_nonzero, 0.01);
  EXPECT_EQ(0.0, st.min);
  char* table = file_bcount_report(text);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(0, strncmp(table, "Hex\tDec\tChr\tNo\t%\n00\t0\t.\t2\t66.67%\n", 33));
  EXPECT_NE(nullptr, strstr(table, "41\t65\tA\t0\t0.00%\n"));
  EXPECT_NE(nullptr, strstr(table, "FF\t255\t.\t1\t33.33%\n"));
  os_free(table);

  // A total of 0 prints 0.00%, not a division by zero.
  std::string zeros = "0";
  for (int i = 0; i < 255; ++i) zeros += ",0";
  table = file_bcount_report(zeros.c_str());
  ASSERT_NE(nullptr, table);
  EXPECT_NE(nullptr, strstr(table, "00\t0\t.\t0\t0.00%\n"));
  os_free(table);

  // Counters texts that are not 256 hex items are refused everywhere.
  const std::string bad[] = {want.substr(0, want.size() - 2), want + ",0", "", "x" + want.substr(1),
                             want.substr(0, want.size() - 1) + "10000000000000000"};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.size());
    EXPECT_EQ(nullptr, file_bcount_report(b.c_str()));
    EXPECT_EQ(-1, file_bcount_stats_str(b.c_str(), c, &st));
    p.saved = b.c_str();
    err = {};
    EXPECT_EQ(nullptr, file_bcount_open(&p, &err));
    EXPECT_EQ(-2, err.code);
  }
}

TEST(Pwritex, ConstantAndRandomFills) {
  mem_obj o;
  pl_errp err{};
  pwritex w{};
  w.pwrite = mem_pwrite;
  w.vperror = mem_vperror;
  w.errp = &err;
  ASSERT_EQ(0, pwritex_init(&w, &o, 0x5A, 4096));
  EXPECT_EQ(10000, pwritex_exec(&w, 10000, 100));
  ASSERT_EQ(3u, o.writes.size());
  EXPECT_EQ((std::pair<int64_t, size_t>{100, 4096}), o.writes[0]);
  EXPECT_EQ((std::pair<int64_t, size_t>{4196, 4096}), o.writes[1]);
  EXPECT_EQ((std::pair<int64_t, size_t>{8292, 1808}), o.writes[2]);
  EXPECT_EQ(std::vector<uint8_t>(10000, 0x5A),
            std::vector<uint8_t>(o.data.begin() + 100, o.data.end()));

  // The buffer grows for a larger write and is filled with the asked byte, not left zero.
  o = {};
  EXPECT_EQ(8192, pwritex_write(&w, &o, 0x11, 8192, 0));
  EXPECT_EQ(std::vector<uint8_t>(8192, 0x11), o.data);
  EXPECT_EQ(100, pwritex_write(&w, &o, 0, 100, 0));
  EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(o.data.begin(), o.data.begin() + 100));

  // A value that is neither a byte nor random leaves the buffer as it is.
  o = {};
  EXPECT_EQ(100, pwritex_write(&w, &o, 300, 100, 0));
  EXPECT_EQ(std::vector<uint8_t>(100, 0), o.data);

  // Random fill: fresh bytes for every piece.
  o = {};
  ASSERT_EQ(0, pwritex_init(&w, &o, 256, 4096));
  EXPECT_EQ(8192, pwritex_exec(&w, 8192, 0));
  EXPECT_NE(0, memcmp(o.data.data(), o.data.data() + 4096, 4096));
  pwritex_destroy(&w);
}

// A pattern write that meets a full object after some pieces landed answers their count, the
// reason in its record; one that lands nothing fails.
TEST(Pwritex, AFailureAfterPiecesLandedAnswersTheirCount) {
  full_obj f{.o = {}, .room = 2 * 4096};
  pl_errp err{};
  pwritex w{};
  w.pwrite = full_pwrite;
  w.vperror = mem_vperror;
  w.errp = &err;
  ASSERT_EQ(0, pwritex_init(&w, &f, 0x33, 4096));
  EXPECT_EQ(8192, pwritex_exec(&w, 5 * 4096, 0));
  EXPECT_EQ(-5, err.code);
  EXPECT_EQ(std::vector<uint8_t>(8192, 0x33), f.o.data);
  err = {};
  EXPECT_EQ(-1, pwritex_exec(&w, 4096, 8192));
  EXPECT_EQ(-5, err.code);
  pwritex_destroy(&w);
}

// Packed lists. Builders for the little-endian layouts.
void put_u64(std::vector<uint8_t>* v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put_i32(std::vector<uint8_t>* v, int32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
}
int32_t get_i32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

TEST(FileChain, ReadLists) {
  mem_obj o;
  for (int i = 0; i < 15; ++i) o.data.push_back(static_cast<uint8_t>('a' + i));
  const file_chain_io io{mem_pread, mem_pwrite, mem_vperror};
  std::vector<uint8_t> res(64, 0xEE);
  pl_errp err{};

  std::vector<uint8_t> base_only;
  put_u64(&base_only, 0);
  EXPECT_EQ(0, file_chain_cpread_buf(&o, &io, base_only.data(), 8, res.data(), 64, &err));

  // {0, 10} and {10, 20} over 15 bytes: 10 bytes, then 5 and a stop.
  std::vector<uint8_t> two;
  put_u64(&two, 0);
  put_i32(&two, 0);
  put_i32(&two, 10);
  put_i32(&two, 10);
  put_i32(&two, 20);
  ASSERT_EQ(23, file_chain_cpread_buf(&o, &io, two.data(), 24, res.data(), 64, &err));
  EXPECT_EQ(10, get_i32(&res[0]));
  EXPECT_EQ(0, memcmp(&res[4], "abcdefghij", 10));
  EXPECT_EQ(5, get_i32(&res[14]));
  EXPECT_EQ(0, memcmp(&res[18], "klmno", 5));
  // Sizing without I/O: each slot holds the length.
  EXPECT_EQ(38, file_chain_cpread_buf(&o, nullptr, two.data(), 24, res.data(), 64, &err));
  EXPECT_EQ(20, get_i32(&res[14]));

  // Malformed lists, each refused before any read: the call count stays 0.
  struct row {
    const char* name;
    std::vector<uint8_t> list;
    int64_t result_size;
    const char* msg;
  };
  std::vector<uint8_t> stray = two;
  stray.resize(20);
  std::vector<uint8_t> negative = two;
  negative.resize(16);
  put_i32(&negative, 0);
  put_i32(&negative, -1);
  std::vector<uint8_t> before_zero;
  put_u64(&before_zero, 4);
  put_i32(&before_zero, 0);
  put_i32(&before_zero, 1);
  put_i32(&before_zero, -8);
  put_i32(&before_zero, 1);
  std::vector<uint8_t> huge;
  put_u64(&huge, 0);
  for (int i = 0; i < 3; ++i) {
    put_i32(&huge, 0);
    put_i32(&huge, 0x7fffffff);
  }
  const row rows[] = {
      {"short", {1, 2, 3}, 64, "invalid param lbs=3 <8"},
      {"stray bytes", stray, 64, "invalid param lbs=20 <8"},
      {"negative length", negative, 64, "invalid extent len=-1"},
      {"before position 0", before_zero, 64, "invalid extent len=1"},
      {"result too small", two, 37, "Data may be incorrect"},
      {"sums past 32 bits", huge, 64, "Data may be incorrect"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    o.calls = 0;
    err = {};
    EXPECT_EQ(-1, file_chain_cpread_buf(&o, &io, r.list.data(), static_cast<int64_t>(r.list.size()),
                                        res.data(), r.result_size, &err));
    EXPECT_STREQ(r.msg, err.msg);
    EXPECT_EQ(0, o.calls);
  }
}

TEST(FileChain, WriteLists) {
  mem_obj o;
  const file_chain_io io{mem_pread, mem_pwrite, mem_vperror};
  std::vector<uint8_t> res(16, 0xEE);
  pl_errp err{};
  std::vector<uint8_t> two;
  put_u64(&two, 10);
  put_i32(&two, 0);
  put_i32(&two, 3);
  two.insert(two.end(), {'a', 'b', 'c'});
  put_i32(&two, -5);
  put_i32(&two, 2);
  two.insert(two.end(), {'x', 'y'});
  ASSERT_EQ(8, file_chain_cpwrite_buf(&o, &io, two.data(), static_cast<int64_t>(two.size()),
                                      res.data(), 16, &err));
  EXPECT_EQ(3, get_i32(&res[0]));
  EXPECT_EQ(2, get_i32(&res[4]));
  EXPECT_EQ(0, memcmp(o.data.data() + 5, "xy", 2));
  EXPECT_EQ(0, memcmp(o.data.data() + 10, "abc", 3));

  std::vector<uint8_t> past = two;
  past.pop_back();  // the second payload reaches past the list
  std::vector<uint8_t> tail = two;
  tail.insert(tail.end(), {1, 2, 3});
  std::vector<uint8_t> negative;
  put_u64(&negative, 0);
  put_i32(&negative, 0);
  put_i32(&negative, -4);
  struct row {
    const char* name;
    std::vector<uint8_t> list;
    int64_t result_size;
    const char* msg;
    const char* log;
  };
  const row rows[] = {
      {"second slot missing", two, 7, "Data may be incorrect", "olen=7 error: Data may be incorrect"},
      {"payload past the list", past, 16, "invalid extent len=2", nullptr},
      {"stray tail", tail, 16, "invalid param lbs=3 <8", nullptr},
      {"negative length", negative, 16, "invalid extent len=-4", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    o = {};
    err = {};
    EXPECT_EQ(-1, file_chain_cpwrite_buf(&o, &io, r.list.data(),
                                         static_cast<int64_t>(r.list.size()), res.data(),
                                         r.result_size, &err));
    EXPECT_STREQ(r.msg, err.msg);
    if (r.log != nullptr) {
      EXPECT_TRUE(logs.has(r.log));
    }
    EXPECT_EQ(0, o.calls);
  }
}

// A record list is written whole or answers what landed: every record is checked before the
// first write, so a record the object refuses changes nothing; a record that meets a full
// object after others landed ends the list with the count it wrote (0 when nothing), the
// reason logged; a list whose first write fails (after empty records, which land nothing)
// fails whole.
TEST(FileChain, WriteListsChangeNothingOrCountWhatLanded) {
  const file_chain_io io{mem_pread, full_pwrite, mem_vperror, full_check};
  // Base 0: 4 bytes at 0, 6 bytes at 100, 2 bytes at 200; the second list leads with an empty
  // record at 0.
  std::vector<uint8_t> lists[2];
  for (int empty_first = 0; empty_first < 2; ++empty_first) {
    std::vector<uint8_t>& list = lists[empty_first];
    put_u64(&list, 0);
    if (empty_first != 0) {
      put_i32(&list, 0);
      put_i32(&list, 0);
    }
    for (auto [off, text] : {std::pair<int32_t, const char*>{0, "abcd"}, {100, "efghij"},
                             {200, "kl"}}) {
      put_i32(&list, off);
      put_i32(&list, static_cast<int32_t>(strlen(text)));
      list.insert(list.end(), text, text + strlen(text));
    }
  }
  struct row {
    const char* name;
    bool empty_first;
    size_t room;   // bytes the object takes in all
    size_t whole;  // the longest write the check takes whole
    int checks;    // records checked (empty ones are not): all, or up to the one refused
    int64_t ret;
    std::vector<int32_t> counts;
    const char* msg;  // errp after a failure
    bool logged;      // the reason of a failure after a change
  };
  const row rows[] = {
      {"every record lands", false, SIZE_MAX, SIZE_MAX, 3, 12, {4, 6, 2}, "", false},
      {"the check refuses the second record", false, SIZE_MAX, 5, 2, -1, {}, "no", false},
      {"the second record lands in part", false, 6, SIZE_MAX, 3, 8, {4, 2}, "", false},
      {"the third record finds no room", false, 10, SIZE_MAX, 3, 12, {4, 6, 0}, "", true},
      {"the first record finds no room", false, 0, SIZE_MAX, 3, -1, {}, "no", false},
      {"an empty record lands nothing", true, 0, SIZE_MAX, 3, -1, {}, "no", false},
      {"after an empty record", true, 10, SIZE_MAX, 3, 16, {0, 4, 6, 0}, "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t>& list = lists[r.empty_first ? 1 : 0];
    log_capture logs;
    full_obj f{.o = {}, .room = r.room, .whole = r.whole};
    std::vector<uint8_t> res(16, 0xEE);
    pl_errp err{};
    EXPECT_EQ(r.ret, file_chain_cpwrite_buf(&f, &io, list.data(),
                                            static_cast<int64_t>(list.size()), res.data(), 16,
                                            &err));
    EXPECT_STREQ(r.msg, err.msg);
    EXPECT_EQ(r.checks, f.checks);
    std::vector<int32_t> counts;
    for (int64_t i = 0; r.ret > 0 && i < r.ret; i += 4) counts.push_back(get_i32(&res[i]));
    EXPECT_EQ(r.counts, counts);
    if (r.ret < 0 && r.whole != SIZE_MAX) {
      EXPECT_EQ(0, f.o.calls);
    }
    EXPECT_EQ(r.logged, logs.has("write failed after the records before it landed: no"));
  }
}

}  // namespace
