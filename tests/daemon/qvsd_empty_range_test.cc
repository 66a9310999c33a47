// Hashing and byte counting through every entry that offers them: the job itself over a local
// file, the block layer on a local file and on a file a qvsd instance serves (the service's job
// sub-commands reached through the client library), and the client's own calls. Every entry
// gives the same answer for the same range. Over an empty file, and over an empty range inside
// and at the end of a file that has bytes, each running digest is what the outside tool gives
// for an empty file, and the 256 counters are all 0. A range with bytes gives the tool's digest
// of those bytes, each algorithm alone and all together; a range that runs past the end in its
// last block covers the bytes up to the end; a range that starts at or past the end fails. A
// chunk before the job's open is refused with the kind's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_service_fixture.h"
#include "libbd_qvsd/bd_qvsd.h"
#include "libblock/bd.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/file_job.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "support/digest_tool.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;
using qv_test::tool_digest;
using qv_test::write_file;

// One running digest and the tool that gives it for a file.
struct algo {
  const char* name;
  uint32_t bit;
  size_t size;
  std::vector<std::string> tool;
};

const algo kAlgos[] = {
    {"crc32c", FILE_HASH_CRC32C, 4, {"rhash", "--crc32c"}},
    {"md5", FILE_HASH_MD5, 16, {"md5sum"}},
    {"sha1", FILE_HASH_SHA1, 20, {"sha1sum"}},
    {"sha256", FILE_HASH_SHA256, 32, {"sha256sum"}},
    {"sha512", FILE_HASH_SHA512, 64, {"sha512sum"}},
    {"sm3", FILE_HASH_SM3, 32, {"openssl", "dgst", "-sm3", "-r"}},
    {"xxh3", FILE_HASH_XXH3, 16, {"xxhsum", "-H2"}},
};

// The digest text of result bytes: CRC-32C is a number in the machine's byte order, the others
// are byte strings.
std::string digest_text(const algo& a, const uint8_t* p) {
  if (a.bit != FILE_HASH_CRC32C) return qv_test::hex(p, a.size);
  uint32_t v = 0;
  memcpy(&v, p, 4);
  char t[9];
  snprintf(t, sizeof t, "%08x", v);
  return t;
}

// The result bytes of every algorithm of kAlgos, in its order.
using results = std::vector<std::vector<uint8_t>>;

// Every running algorithm of kAlgos.
uint32_t all_bits() {
  uint32_t bits = 0;
  for (const algo& a : kAlgos) bits |= a.bit;
  return bits;
}

// An entry: hashes [off, off + len) of path with the algorithms of bits into out (in kAlgos'
// order), and counts the bytes of that range into counters (the 256 hexadecimal counters text).
// false with the reason in why.
struct entry {
  const char* name;
  std::function<bool(const std::string& path, int64_t off, uint32_t len, uint32_t bits,
                     results* out, std::string* why)>
      hash;
  std::function<bool(const std::string& path, int64_t off, uint32_t len, std::string* counters,
                     std::string* why)>
      count;
};

struct range_file_closer {
  void operator()(os_file* f) const { (void)os_file_close(f); }
};
struct range_dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
struct hash_closer {
  void operator()(file_hash* h) const { (void)file_hash_close(h); }
};
struct count_closer {
  void operator()(file_bcount* h) const { (void)file_bcount_close(h); }
};

// The job over a local file, sized by its first chunk as the service's are.
bool job_hash(const std::string& path, int64_t off, uint32_t len, uint32_t bits, results* out,
              std::string* why) {
  std::unique_ptr<os_file, range_file_closer> f(os_file_open(path.c_str(), OS_PF_RO));
  if (!f) return *why = "open", false;
  pl_errp e{};
  file_hash_param p{};
  p.flags = bits;
  p.user = f.get();
  p.obj_size = os_file_size(f.get());
  p.block_size = 4096;
  std::unique_ptr<file_hash, hash_closer> h(file_hash_open(&p, &e));
  if (!h) return *why = errp_get_msg(&e), false;
  if (file_hash_cal(h.get(), off, len) != 0) return *why = errp_get_msg(&e), false;
  for (const algo& a : kAlgos) {
    if (!(bits & a.bit)) continue;
    std::vector<uint8_t> r(a.size);
    if (file_hash_final(h.get(), a.bit, r.data(), r.size()) != 0) {
      return *why = std::string("no result of ") + a.name, false;
    }
    out->push_back(r);
  }
  return true;
}

bool job_count(const std::string& path, int64_t off, uint32_t len, std::string* counters,
               std::string* why) {
  std::unique_ptr<os_file, range_file_closer> f(os_file_open(path.c_str(), OS_PF_RO));
  if (!f) return *why = "open", false;
  pl_errp e{};
  file_bcount_param p{};
  p.user = f.get();
  std::unique_ptr<file_bcount, count_closer> h(file_bcount_open(&p, &e));
  char text[256 * 17 + 1];
  if (!h || file_bcount_cal(h.get(), off, len) != 0 ||
      file_bcount_get_ctx(h.get(), text, sizeof text) != 0) {
    return *why = errp_get_msg(&e), false;
  }
  *counters = text;
  return true;
}

// The block layer's calls on the device that url opens.
bool dev_hash(const std::string& url, int64_t off, uint32_t len, uint32_t bits, results* out,
              std::string* why) {
  pl_errp e{};
  std::unique_ptr<bd_dev, range_dev_closer> d(
      bd_open2s(url.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &e));
  if (!d) return *why = errp_get_msg(&e), false;
  const bd_hash_param p{bits, 4096, 0, 0, nullptr};
  char state[4096];
  if (bd_hash_open(d.get(), &p) != 0 || bd_hash_cal(d.get(), off, len, state, sizeof state) != 0) {
    return *why = bd_last_error(d.get()), false;
  }
  for (const algo& a : kAlgos) {
    if (!(bits & a.bit)) continue;
    std::vector<uint8_t> r(a.size);
    if (bd_hash_final(d.get(), a.bit, r.data(), r.size()) != 0) {
      return *why = bd_last_error(d.get()), false;
    }
    out->push_back(r);
  }
  return true;
}

bool dev_count(const std::string& url, int64_t off, uint32_t len, std::string* counters,
               std::string* why) {
  pl_errp e{};
  std::unique_ptr<bd_dev, range_dev_closer> d(
      bd_open2s(url.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &e));
  if (!d) return *why = errp_get_msg(&e), false;
  const bd_count_param p{4096, 0, 0, nullptr};
  char text[256 * 17 + 1];
  if (bd_count_open(d.get(), &p) != 0 ||
      bd_count_cal(d.get(), off, len, text, sizeof text) != 0) {
    return *why = bd_last_error(d.get()), false;
  }
  *counters = text;
  return true;
}

class EmptyRange : public qv_test::ServiceDaemon {
 protected:
  static void SetUpTestSuite() {
    ServiceDaemon::SetUpTestSuite();
    pl_errp e{};
    ASSERT_EQ(0, bd_qvsd_init(&e)) << errp_get_msg(&e);
  }

  std::string remote(const std::string& path) const {
    return std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" + std::to_string(qvp_) +
           path;
  }

  // The client's calls on one connection and one handle of the file.
  bool client_hash(const std::string& path, int64_t off, uint32_t len, uint32_t bits,
                   results* out, std::string* why) {
    return with_file(path, why, [&](qvsd_cli_file* f) {
      char state[4096];
      if (qvsd_cli_hash_init(f, bits, 4096, 0, nullptr) != 0 ||
          qvsd_cli_hash_cal(f, off, len, state, sizeof state) < 0) {
        return false;
      }
      for (const algo& a : kAlgos) {
        if (!(bits & a.bit)) continue;
        std::vector<uint8_t> r(a.size);
        if (qvsd_cli_hash_get(f, a.bit, r.data(), static_cast<int>(r.size())) < 0) return false;
        out->push_back(r);
      }
      return true;
    });
  }
  bool client_count(const std::string& path, int64_t off, uint32_t len, std::string* counters,
                    std::string* why) {
    return with_file(path, why, [&](qvsd_cli_file* f) {
      char text[256 * 17 + 1];
      if (qvsd_cli_bcount_init(f, 0, 4096, 0, nullptr) != 0 ||
          qvsd_cli_bcount_cal(f, off, len, text, sizeof text) < 0) {
        return false;
      }
      *counters = text;
      return true;
    });
  }

  std::vector<entry> entries() {
    return {
        {"job", job_hash, job_count},
        {"block layer, local file", dev_hash, dev_count},
        {"block layer, remote file",
         [this](const std::string& p, int64_t o, uint32_t n, uint32_t b, results* out,
                std::string* w) { return dev_hash(remote(p), o, n, b, out, w); },
         [this](const std::string& p, int64_t o, uint32_t n, std::string* c, std::string* w) {
           return dev_count(remote(p), o, n, c, w);
         }},
        {"client calls",
         [this](const std::string& p, int64_t o, uint32_t n, uint32_t b, results* out,
                std::string* w) { return client_hash(p, o, n, b, out, w); },
         [this](const std::string& p, int64_t o, uint32_t n, std::string* c, std::string* w) {
           return client_count(p, o, n, c, w);
         }},
    };
  }

  temp_dir dir_;

 private:
  template <class Body>
  bool with_file(const std::string& path, std::string* why, Body body) {
    qv_test::cli_session s(remote("/"), path, OS_PF_RO);
    const bool ok = s.f != nullptr && body(s.f);
    if (!ok) *why = errp_get_msg(&s.e);
    return ok;
  }
};

TEST_F(EmptyRange, DigestsAndCountsOfNoBytes) {
  const std::string empty = dir_.sub("empty"), some = dir_.sub("some");
  ASSERT_TRUE(write_file(empty, ""));
  ASSERT_TRUE(write_file(some, std::string(1000, 'q')));
  struct range {
    const char* name;
    std::string path;
    int64_t off;
  };
  const range ranges[] = {{"an empty file", empty, 0},
                          {"inside a file", some, 100},
                          {"at the end of a file", some, 1000}};
  const std::string zeros = [] {
    std::string s = "0";
    for (int i = 1; i < 256; ++i) s += ",0";
    return s;
  }();
  std::vector<std::string> want;
  for (const algo& a : kAlgos) {
    std::vector<std::string> args = a.tool;
    args.push_back(empty);
    want.push_back(tool_digest(args));
  }
  for (const entry& en : entries()) {
    for (const range& r : ranges) {
      SCOPED_TRACE(std::string(en.name) + ", " + r.name);
      results got;
      std::string why;
      ASSERT_TRUE(en.hash(r.path, r.off, 0, all_bits(), &got, &why)) << why;
      ASSERT_EQ(std::size(kAlgos), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(want[i], digest_text(kAlgos[i], got[i].data())) << kAlgos[i].name;
      }
      std::string counters;
      ASSERT_TRUE(en.count(r.path, r.off, 0, &counters, &why)) << why;
      EXPECT_EQ(zeros, counters);
    }
  }
}

// A chunk of either job before its open is refused with the kind's text, through every entry.
TEST_F(EmptyRange, ChunksWithoutAJobAreRefused) {
  const std::string path = dir_.sub("data");
  ASSERT_TRUE(write_file(path, std::string(4096, 'q')));
  struct kind {
    const char* text;
    file_job_kind job;
    int (*dev_cal)(bd_dev*, int64_t, int64_t, char*, size_t);
    int (*cli_cal)(qvsd_cli_file*, int64_t, uint32_t, char*, int);
  };
  const kind kinds[] = {
      {"no hashing job", FILE_JOB_HASH, bd_hash_cal, qvsd_cli_hash_cal},
      {"no byte-count job", FILE_JOB_BCOUNT, bd_count_cal, qvsd_cli_bcount_cal},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.text);
    char text[256 * 17 + 1];
    {
      SCOPED_TRACE("job slot");
      file_job slot{};
      pl_errp e{};
      EXPECT_FALSE(file_job_ready(&slot, k.job, &e));
      EXPECT_EQ(VERR_INVALID_PARAMETER, e.code);
      EXPECT_STREQ(k.text, errp_get_msg(&e));
    }
    for (const std::string& url : {path, remote(path)}) {
      SCOPED_TRACE(url);
      pl_errp e{};
      std::unique_ptr<bd_dev, range_dev_closer> d(
          bd_open2s(url.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &e));
      ASSERT_TRUE(d) << errp_get_msg(&e);
      EXPECT_EQ(-1, k.dev_cal(d.get(), 0, 4096, text, sizeof text));
      EXPECT_EQ(VERR_INVALID_PARAMETER, bd_last_errno(d.get()));
      EXPECT_NE(nullptr, strstr(bd_last_error(d.get()), k.text)) << bd_last_error(d.get());
    }
    {
      SCOPED_TRACE("client calls");
      qv_test::cli_session s(remote("/"), path, OS_PF_RO);
      ASSERT_EQ(s.why, "");
      EXPECT_LT(k.cli_cal(s.f, 0, 4096, text, sizeof text), 0);
      EXPECT_EQ(VERR_INVALID_PARAMETER, s.e.code);
      EXPECT_NE(nullptr, strstr(errp_get_msg(&s.e), k.text)) << errp_get_msg(&s.e);
    }
  }
}

// The counters text of the bytes of s, as the jobs write it.
std::string counters_of(const std::string& s) {
  uint64_t n[256] = {};
  for (const char c : s) ++n[static_cast<uint8_t>(c)];
  std::string out;
  char item[24];
  for (int v = 0; v < 256; ++v) {
    snprintf(item, sizeof item, v ? ",%lx" : "%lx", static_cast<unsigned long>(n[v]));
    out += item;
  }
  return out;
}

TEST_F(EmptyRange, RangesWithBytesAndPastTheEnd) {
  // 10000 bytes: two whole 4096-byte blocks and a short one.
  std::string bytes(10000, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  const std::string path = dir_.sub("data");
  ASSERT_TRUE(write_file(path, bytes));
  struct range {
    const char* name;
    int64_t off;
    uint32_t len;
    bool ok;  // else the chunk fails
  };
  const range ranges[] = {
      {"inside, several blocks", 100, 9000, true},
      {"inside, less than a block", 4096, 17, true},
      {"past the end inside the last block", 8000, 4096, true},
      {"from the start past the end", 0, 20000, true},
      {"at the end", 10000, 1, false},
      {"past the end", 12000, 4096, false},
  };
  // Each algorithm alone, the two the caller hashes as it reads, and all of them.
  std::vector<uint32_t> bit_sets;
  for (const algo& a : kAlgos) bit_sets.push_back(a.bit);
  bit_sets.push_back(FILE_HASH_CRC32C | FILE_HASH_XXH3);
  bit_sets.push_back(all_bits());
  const std::vector<entry> all = entries();
  for (const range& r : ranges) {
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(bytes.size()), r.off + r.len);
    const std::string cut = r.ok ? bytes.substr(static_cast<size_t>(r.off),
                                                static_cast<size_t>(end - r.off))
                                 : std::string();
    const std::string cut_path = dir_.sub("cut");
    ASSERT_TRUE(write_file(cut_path, cut));
    std::vector<std::string> want;
    for (const algo& a : kAlgos) {
      std::vector<std::string> args = a.tool;
      args.push_back(cut_path);
      want.push_back(tool_digest(args));
    }
    for (const entry& en : all) {
      for (const uint32_t bits : bit_sets) {
        SCOPED_TRACE(std::string(en.name) + ", " + r.name + ", " + file_hash_flag_str(bits));
        results got;
        std::string why;
        const bool done = en.hash(path, r.off, r.len, bits, &got, &why);
        ASSERT_EQ(r.ok, done) << why;
        if (!done) continue;
        size_t i = 0;
        for (size_t k = 0; k < std::size(kAlgos); ++k) {
          if (!(bits & kAlgos[k].bit)) continue;
          ASSERT_LT(i, got.size());
          EXPECT_EQ(want[k], digest_text(kAlgos[k], got[i++].data())) << kAlgos[k].name;
        }
        EXPECT_EQ(i, got.size());
      }
      SCOPED_TRACE(std::string(en.name) + ", " + r.name + ", counting");
      std::string counters, why;
      const bool done = en.count(path, r.off, r.len, &counters, &why);
      ASSERT_EQ(r.ok, done) << why;
      if (done) {
        EXPECT_EQ(counters_of(cut), counters);
      }
    }
  }
}

}  // namespace
