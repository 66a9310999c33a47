// The "smif" driver against images the real tools make at test time: every reader's bytes equal
// the raw source by SHA-256; EWF images written through the layer pass ewfverify, carry the
// header values and the MD5 of the data, replace an older image with all its segments and take
// data only at the tail; an image whose writer was killed is refused as incomplete; the access
// rules and the option check refuse what they must.
#include "libbd_smif/bd_smif.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "libblock/bd.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_conv_hex.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kR = OS_PF_RO | OS_PF_BDEV;
constexpr uint32_t kW = OS_PF_WO | OS_PF_CREAT | OS_PF_BDEV;

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

void init() {
  pl_errp e{};
  ASSERT_EQ(bd_smif_register(&e), 0) << e.msg;
}

// Random bytes with runs of zeros, so sparse formats have empty grains and data grains both.
std::string source_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    if ((i / 65536) % 5 == 3) continue;
    s[i] = static_cast<char>(rng());
  }
  return s;
}

std::string sha256_hex(const std::string& data) {
  pl_sha256_ctx c;
  pl_sha256_init(&c);
  pl_sha256_update(&c, data.data(), data.size());
  uint8_t d[32];
  pl_sha256_final(&c, d);
  char hex[80];
  (void)str_bin_encode_hex(d, 32, hex, sizeof hex);
  return hex;
}

std::string sha256_tool(const std::string& path) {
  return run_capture({"sha256sum", path}).substr(0, 64);
}

// Runs a tool (standard input on /dev/null), expecting exit status 0.
void tool(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += "'" + a + "' ";
  int st = -1;
  const std::string out = run_capture({"sh", "-c", line + "</dev/null"}, &st);
  ASSERT_EQ(st, 0) << line << "\n" << out;
}

// The whole device read through the layer in pieces of awkward size.
std::string read_all(bd_dev* d) {
  const int64_t size = bd_size(d);
  std::string out(static_cast<size_t>(size), '\0');
  for (int64_t off = 0; off < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(777777, size - off));
    const int64_t r = bd_pread(d, out.data() + off, n, off);
    if (r <= 0) {
      ADD_FAILURE() << "read at " << off << ": " << r << " " << bd_last_error(d);
      return "";
    }
    off += r;
  }
  return out;
}

std::string info_type(bd_dev* d) {
  bd_info info{};
  if (bd_get_info2(d, &info) != 0) return "<error>";
  return info.bd_type;
}

TEST(BdSmif, ReadersMatchTheRawSource) {
  init();
  temp_dir t;
  const std::string raw = t.sub("src.raw");
  const std::string src = source_bytes(3 * 1048576 + 3 * 512, 7);
  ASSERT_TRUE(write_file(raw, src));
  const std::string want = sha256_tool(raw);
  ASSERT_EQ(want, sha256_hex(src));
  struct maker {
    std::string name;  // the image file the driver opens
    std::vector<std::string> cmd;
    std::string type;  // bd_type
    bool size_follows_library;
  };
  auto qemu = [&](const std::string& fmt, const std::string& opt, const std::string& out) {
    std::vector<std::string> c = {"qemu-img", "convert", "-f", "raw", "-O", fmt};
    if (!opt.empty()) {
      c.push_back("-o");
      c.push_back(opt);
    }
    c.push_back(raw);
    c.push_back(t.sub(out));
    return c;
  };
  const std::vector<maker> makers = {
      {"sparse.vmdk", qemu("vmdk", "subformat=monolithicSparse", "sparse.vmdk"), "vmdk", false},
      {"stream.VMDK", qemu("vmdk", "subformat=streamOptimized", "stream.VMDK"), "vmdk", false},
      {"flat.vmdk", qemu("vmdk", "subformat=monolithicFlat", "flat.vmdk"), "vmdk", false},
      {"split.vmdk", qemu("vmdk", "subformat=twoGbMaxExtentSparse", "split.vmdk"), "vmdk", false},
      {"d.vhd", qemu("vpc", "", "d.vhd"), "vhdi", true},
      {"d.vhdx", qemu("vhdx", "", "d.vhdx"), "vhdi", false},
      {"d.qcow", qemu("qcow", "", "d.qcow"), "qcow", false},
      {"d.qcow2", qemu("qcow2", "", "d.qcow2"), "qcow", false},
      {"e6.E01",
       {"ewfacquire", "-u", "-f", "encase6", "-S", "1MiB", "-t", t.sub("e6"), raw},
       "ewf",
       false},
      {"sm.s01", {"ewfacquire", "-u", "-f", "smart", "-t", t.sub("sm"), raw}, "ewf", false},
      {"one.001",
       {"split", "-b", "1M", "-d", "-a", "3", "--numeric-suffixes=1", raw, t.sub("one.")},
       "smraw",
       false},
      {"zero.000",
       {"split", "-b", "1M", "-d", "-a", "3", "--numeric-suffixes=0", raw, t.sub("zero.")},
       "smraw",
       false},
  };
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    tool(m.cmd);
    if (m.name == "e6.E01") {
      ASSERT_TRUE(qv_test::exists_nofollow(t.sub("e6.E03")));
    }
    pl_errp e{};
    dev_ptr d(bd_open2s(t.sub(m.name).c_str(), kR, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_STREQ(bd_drv_name(d.get()), "smif");
    EXPECT_EQ(info_type(d.get()), m.type);
    os_file_info fi{};
    ASSERT_EQ(bd_get_file_info2(d.get(), &fi), 0);
    EXPECT_EQ(fi.type, 6u);
    std::string back = read_all(d.get());
    if (m.size_follows_library) {
      // The library's media size: qemu rounds the disk up to its geometry; the rest reads zero.
      ASSERT_GE(back.size(), src.size());
      EXPECT_EQ(back.find_first_not_of('\0', src.size()), std::string::npos);
      back.resize(src.size());
    } else {
      EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(src.size()));
    }
    EXPECT_EQ(sha256_hex(back), want);
    // The last byte alone and a read past the end.
    char c = 0;
    ASSERT_EQ(bd_pread(d.get(), &c, 1, static_cast<int64_t>(src.size()) - 1), 1);
    EXPECT_EQ(c, src.back());
    EXPECT_EQ(bd_pwrite(d.get(), "x", 1, 0), -1);
  }
}

// Opens go through the opener's confined open, one file at a time: every segment and extent.
TEST(BdSmif, EveryFileGoesThroughTheOpener) {
  init();
  temp_dir t;
  const std::string raw = t.sub("src.raw");
  const std::string src = source_bytes(2 * 1048576 + 4096, 9);
  ASSERT_TRUE(write_file(raw, src));
  tool({"split", "-b", "1M", "-d", "-a", "3", "--numeric-suffixes=1", raw, t.sub("p.")});
  tool({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat", raw,
        t.sub("f.vmdk")});
  static std::vector<std::string> seen;
  static std::string refuse;
  bd_caller caller{};
  caller.open_file = [](void*, const char* path, uint32_t flags, pl_errp* errp) -> os_file* {
    seen.emplace_back(path);
    if (!refuse.empty() && refuse == path) {
      ERRP_SET(errp, -13, "refused by the rules");
      return nullptr;
    }
    return os_file_open(path, flags);
  };
  pl_errp e{};
  {
    dev_ptr d(bd_open2s(t.sub("p.001").c_str(), kR, &caller, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(sha256_hex(read_all(d.get())), sha256_hex(src));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{t.sub("p.001"), t.sub("p.002"), t.sub("p.003")}));
  seen.clear();
  {
    dev_ptr d(bd_open2s(t.sub("f.vmdk").c_str(), kR, &caller, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(sha256_hex(read_all(d.get())), sha256_hex(src));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{t.sub("f.vmdk"), t.sub("f-flat.vmdk")}));
  // An EWF image being written: the library creates its segments in the directory the opener
  // opened.
  seen.clear();
  {
    dev_ptr d(bd_open2s(t.sub("w.e01").c_str(), kW, &caller, &e));
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), src.data(), 65536, 0), 65536) << bd_last_error(d.get());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{t.path()}));
  EXPECT_TRUE(qv_test::exists_nofollow(t.sub("w.E01")));
  const std::string out = run_capture({"ewfverify", "-q", t.sub("w.E01")});
  EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
  // A refused extent refuses the open with the opener's text.
  refuse = t.sub("f-flat.vmdk");
  EXPECT_EQ(bd_open2s(t.sub("f.vmdk").c_str(), kR, &caller, &e), nullptr);
  EXPECT_STREQ(e.msg, "refused by the rules");
  // So does a refused segment of a raw or an EWF set.
  for (const auto& [open, refused] : {std::pair{"p.001", "p.002"}, std::pair{"w.E01", "w.E01"}}) {
    SCOPED_TRACE(refused);
    refuse = t.sub(refused);
    e = pl_errp{};
    EXPECT_EQ(bd_open2s(t.sub(open).c_str(), kR, &caller, &e), nullptr);
    EXPECT_STREQ(e.msg, "refused by the rules");
  }
  // And a refused directory of an EWF image to be written, after the library's handle was made:
  // the open gives back all it took (the leak check at the program's end sees what it keeps).
  refuse = t.path();
  e = pl_errp{};
  EXPECT_EQ(bd_open2s(t.sub("w2.e01").c_str(), kW, &caller, &e), nullptr);
  EXPECT_STREQ(e.msg, "refused by the rules");
  refuse.clear();
}

// What an open device holds of descriptors is what its opener was told of: the files it opened
// through the opener and what the driver declared its library holds beside them (one a segment
// or extent of a library that reads through the driver's own, one more a file of a library that
// opens again by name). A declaration the opener refuses refuses the open, which gives back all.
TEST(BdSmif, DescriptorsHeldAreThoseTheOpenerWasToldOf) {
  init();
  temp_dir t;
  const std::string raw = t.sub("src.raw");
  ASSERT_TRUE(write_file(raw, source_bytes(2 * 1048576 + 4096, 5)));
  tool({"split", "-b", "1M", "-d", "-a", "3", "--numeric-suffixes=1", raw, t.sub("p.")});
  for (const auto& [fmt, sub, name] :
       {std::tuple{"vmdk", "subformat=monolithicFlat", "f.vmdk"}, {"vpc", "", "d.vhd"},
        {"qcow2", "", "d.qcow2"}}) {
    std::vector<std::string> args = {"qemu-img", "convert", "-f", "raw", "-O", fmt};
    if (*sub != '\0') args.insert(args.end(), {"-o", sub});
    args.insert(args.end(), {raw, t.sub(name)});
    tool(args);
  }
  {
    pl_errp e{};
    dev_ptr w(bd_open2s(t.sub("w.e01").c_str(), kW, nullptr, &e));
    ASSERT_TRUE(w) << e.msg;
    const std::string data(512, 'e');
    ASSERT_EQ(bd_pwrite(w.get(), data.data(), data.size(), 0), 512);
  }
  struct told {
    uint64_t opened = 0, held = 0;
    bool refuse = false;
  } tell;
  bd_caller caller{};
  caller.check_user = &tell;
  caller.open_file = [](void* u, const char* path, uint32_t flags, pl_errp*) -> os_file* {
    ++static_cast<told*>(u)->opened;
    return os_file_open(path, flags);
  };
  caller.hold_fds = [](void* u, uint64_t n, pl_errp* errp) -> int {
    auto* k = static_cast<told*>(u);
    if (k->refuse) {
      ERRP_SET(errp, -106, "no room");
      return -1;
    }
    k->held += n;
    return 0;
  };
  const auto fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  struct row {
    const char* name;
    uint64_t opened, held;
  };
  for (const row& r : {row{"p.001", 3, 0}, row{"f.vmdk", 2, 0}, row{"d.vhd", 1, 1},
                       row{"d.qcow2", 1, 1}, row{"w.E01", 1, 1}}) {
    SCOPED_TRACE(r.name);
    tell = told{};
    const auto before = fds();
    pl_errp e{};
    {
      dev_ptr d(bd_open2s(t.sub(r.name).c_str(), kR, &caller, &e));
      ASSERT_TRUE(d) << e.msg;
      EXPECT_EQ(tell.opened, r.opened);
      EXPECT_EQ(tell.held, r.held);
      EXPECT_EQ(fds(), before + static_cast<long>(r.opened + r.held));
    }
    EXPECT_EQ(fds(), before);
    if (r.held == 0) continue;
    tell = told{.refuse = true};
    EXPECT_EQ(bd_open2s(t.sub(r.name).c_str(), kR, &caller, &e), nullptr);
    EXPECT_STREQ(e.msg, "no room");
    EXPECT_EQ(fds(), before);
  }
  // An EWF image being written: the directory opened, and the segment the library writes.
  tell = told{};
  const auto before = fds();
  pl_errp e{};
  {
    dev_ptr d(bd_open2s(t.sub("x.e01").c_str(), kW, &caller, &e));
    ASSERT_TRUE(d) << e.msg;
    const std::string data(65536, 'x');
    ASSERT_EQ(bd_pwrite(d.get(), data.data(), data.size(), 0), 65536);
    EXPECT_EQ(fds(), before + static_cast<long>(tell.opened + tell.held));
    EXPECT_EQ(tell.opened + tell.held, 2u);
  }
  EXPECT_EQ(fds(), before);
}

// Writes src to path (an EWF URL) through the layer in tail order.
void ewf_write(const std::string& url, const std::string& src) {
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), kW, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  EXPECT_STREQ(bd_drv_name(d.get()), "smif");
  os_file_info fi{};
  ASSERT_EQ(bd_get_file_info2(d.get(), &fi), 0);
  EXPECT_EQ(fi.type, 2u);  // grows with writes: no read-modify-write on a write-only image
  for (size_t off = 0; off < src.size(); off += 100000) {
    const size_t n = std::min<size_t>(100000, src.size() - off);
    ASSERT_EQ(bd_pwrite(d.get(), src.data() + off, n, static_cast<int64_t>(off)),
              static_cast<int64_t>(n))
        << bd_last_error(d.get());
    if (off == 200000) {
      // Out of order: refused, nothing stored.
      EXPECT_EQ(bd_pwrite(d.get(), src.data(), 512, 0), -1);
      EXPECT_EQ(bd_last_errno(d.get()), -2);
      EXPECT_STREQ(bd_last_error(d.get()), "Only supports tail write data");
    }
  }
}

std::string tool_out(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += "'" + a + "' ";
  return run_capture({"sh", "-c", line + "</dev/null 2>&1"});
}

TEST(BdSmif, EwfWrittenImagesPassTheTools) {
  init();
  temp_dir t;
  const std::string raw = t.sub("src.raw");
  const std::string src = source_bytes(2 * 1048576 + 7 * 512, 11);
  ASSERT_TRUE(write_file(raw, src));
  const std::string md5 = run_capture({"md5sum", raw}).substr(0, 32);
  const std::string img = t.sub("w.E01");
  // An older image of the same name with four segments: all of them go.
  tool({"ewfacquire", "-u", "-f", "encase6", "-S", "1MiB", "-t", t.sub("w"), raw});
  ASSERT_TRUE(qv_test::exists_nofollow(t.sub("w.E03")));
  const std::string small = src.substr(0, 300000);
  ewf_write(img + "?case_number=C-17&examiner=Ann%20Lee&fsize=300000", small);
  EXPECT_FALSE(qv_test::exists_nofollow(t.sub("w.E02")));
  {
    // The format counts whole sectors: the short last one reads back completed with zeros.
    pl_errp e{};
    dev_ptr d(bd_open2s(img.c_str(), kR, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(bd_size(d.get()), 586 * 512);
    EXPECT_EQ(sha256_hex(read_all(d.get())), sha256_hex(small + std::string(32, '\0')));
  }
  std::string out = tool_out({"ewfverify", "-q", img});
  EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
  // Written again, the whole source, over the image just written.
  ewf_write(
      img + "?case_number=C-18&examiner=Bo&evidence_number=E5&fsize=" + std::to_string(src.size()),
      src);
  out = tool_out({"ewfverify", "-q", img});
  EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
  out = tool_out({"ewfinfo", img});
  EXPECT_NE(out.find("Case number:\t\tC-18"), std::string::npos) << out;
  EXPECT_NE(out.find("Examiner name:\t\tBo"), std::string::npos) << out;
  EXPECT_NE(out.find("Evidence number:\tE5"), std::string::npos) << out;
  EXPECT_NE(out.find("Media size:\t\t2.0 MiB (" + std::to_string(src.size()) + " bytes)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MD5:\t\t\t" + md5), std::string::npos) << out;
  // And it reads back through the layer.
  pl_errp e{};
  dev_ptr d(bd_open2s(img.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  EXPECT_EQ(sha256_hex(read_all(d.get())), sha256_hex(src));
}

TEST(BdSmif, RefusalsAndAccessRules) {
  init();
  temp_dir t;
  const std::string raw = t.sub("src.raw");
  ASSERT_TRUE(write_file(raw, source_bytes(1048576, 3)));
  tool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", raw, t.sub("v.vhd")});
  struct refusal {
    std::string url;
    uint32_t flags;
    const char* msg;
  };
  const std::vector<refusal> cases = {
      {t.sub("v.vhd"), OS_PF_RW | OS_PF_BDEV, "Only read-only operations are supported"},
      {t.sub("n.E01"), OS_PF_WO | OS_PF_BDEV, "Only supports creating and writing files"},
      {t.sub("n.E01"), OS_PF_WO | OS_PF_CREAT | OS_PF_APPEND | OS_PF_BDEV,
       "This format does not support resume"},
      {t.sub("n.E01") + "?pack_level=3", kW, "url param pack_level=3 invalid"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.url);
    pl_errp e{};
    EXPECT_EQ(bd_open2s(c.url.c_str(), c.flags, nullptr, &e), nullptr);
    EXPECT_STREQ(e.msg, c.msg);
    EXPECT_EQ(e.code, -1);
  }
  // Not an image of its format: the library's own text, after its function name.
  ASSERT_TRUE(write_file(t.sub("junk.qcow2"), std::string(4096, 'j')));
  pl_errp e{};
  EXPECT_EQ(bd_open2s(t.sub("junk.qcow2").c_str(), kR, nullptr, &e), nullptr);
  EXPECT_EQ(e.code, -1);
  EXPECT_NE(std::string(e.msg), "");
  EXPECT_EQ(std::string(e.msg).find("libqcow_"), std::string::npos) << e.msg;
}

// An EWF writer killed (SIGKILL) after acknowledged writes leaves segments without their tables
// and closing sections; the library would read zeros for much of the data, so the image is
// refused at open with a text that says it is incomplete, wherever the kill came. A writer that
// closes leaves a whole image, which opens. ewfverify judges each image the same way.
TEST(BdSmif, ImageOfAKilledEwfWriterIsRefusedAsIncomplete) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  init();
  temp_dir t;
  const std::string src = source_bytes(6 * 1048576, 13);
  struct writer {
    const char* name;
    size_t bytes;  // written in 64 KiB pieces before the kill or the close
    bool killed;
  };
  const std::vector<writer> cases = {
      {"half_mib", 512 * 1024, true},
      {"half_of_it", 3 * 1048576, true},
      {"all_unclosed", src.size(), true},
      {"closed", src.size(), false},
  };
  for (const writer& w : cases) {
    SCOPED_TRACE(w.name);
    const std::string img = t.sub(std::string(w.name) + ".E01");
    const qv_test::child_result r = qv_test::run_child(
        [&](int ready) {
          pl_errp e{};
          const std::string url = img + "?fsize=" + std::to_string(src.size());
          bd_dev* d = bd_open2s(url.c_str(), kW, nullptr, &e);
          if (d == nullptr) _exit(3);
          for (size_t off = 0; off < w.bytes; off += 65536) {
            if (bd_pwrite(d, src.data() + off, 65536, static_cast<int64_t>(off)) != 65536) {
              _exit(4);
            }
          }
          if (!w.killed) _exit(bd_close(d) == 0 ? 0 : 5);
          (void)!write(ready, "w", 1);
          for (;;) pause();
        },
        [](pid_t pid) { (void)kill(pid, SIGKILL); });
    ASSERT_FALSE(r.hung) << r.output;
    if (w.killed) {
      ASSERT_EQ(r.signo, SIGKILL) << r.output;
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    const std::string v = tool_out({"ewfverify", "-q", img});
    EXPECT_NE(v.find(w.killed ? "ewfverify: FAILURE" : "ewfverify: SUCCESS"), std::string::npos)
        << v;
    pl_errp e{};
    dev_ptr d(bd_open2s(img.c_str(), kR, nullptr, &e));
    if (w.killed) {
      EXPECT_FALSE(d);
      EXPECT_EQ(e.code, -1);
      EXPECT_STREQ(e.msg,
                   "The EWF image is incomplete: its closing sections are missing (its writer "
                   "did not finish)");
    } else {
      ASSERT_TRUE(d) << e.msg;
      EXPECT_EQ(sha256_hex(read_all(d.get())), sha256_hex(src));
    }
  }
}

}  // namespace
