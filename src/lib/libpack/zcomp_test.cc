// The compressor table: bounds, lookups, the extended context, LZ4 bodies checked against an
// independent decoder and encoder (python3's lz4.block), and damaged bodies refused without a
// read or write outside the buffers.
#include "libpack/zcomp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/memory.h"
#include "support/fs_fixture.h"

namespace {

struct closer {
  void operator()(zcomp_ctx* zc) const { zcomp_close(zc); }
};
using zc_ptr = std::unique_ptr<zcomp_ctx, closer>;

struct ex_guard {
  zcomp_ex ex{};
  ~ex_guard() { (void)zcomp_close_ex(&ex); }
};

std::vector<uint8_t> text_data(size_t n) {
  static const char* const kWords[] = {"block ", "device ",  "read ", "the ", "sector ", "offset ",
                                       "image ", "handle\n", "of ",   "a ",   "write ",  "cache "};
  std::mt19937 rng(7);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(n);
  return v;
}

std::vector<uint8_t> random_data(size_t n) {
  std::mt19937 rng(11);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> pack(const std::vector<uint8_t>& in) {
  zc_ptr zc(zcomp_open_name0("lz4"));
  std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
  const int n = zcomp_pack(zc.get(), in.data(), in.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(Zcomp, BoundIsLz4s) {
  EXPECT_EQ(zcomp_bound(0), 16);
  EXPECT_EQ(zcomp_bound(255), 272);
  EXPECT_EQ(zcomp_bound(0x7E000000), 0x7E000000 + 0x7E000000 / 255 + 16);
  EXPECT_EQ(zcomp_bound(0x7E000001), 0);
  EXPECT_EQ(zcomp_bound(size_t{1} << 40), 0);
}

// What a packed length can unpack to bounds the best packing there is: zeros, which LZ4 packs to
// one long match after another.
TEST(Zcomp, UnpackMaxBoundsTheBestPacking) {
  const std::vector<uint8_t> zeros(8 << 20, 0);
  const std::vector<uint8_t> packed = pack(zeros);
  ASSERT_FALSE(packed.empty());
  EXPECT_GE(zcomp_unpack_max(ZCOMP_ID_LZ4, packed.size()), zeros.size());
  EXPECT_LT(zcomp_unpack_max(ZCOMP_ID_LZ4, packed.size()), zeros.size() + zeros.size() / 100);
  EXPECT_EQ(zcomp_unpack_max(ZCOMP_ID_NONE, 1000), 1000u);
  EXPECT_EQ(zcomp_unpack_max(2, 1000), 0u);
  EXPECT_EQ(zcomp_unpack_max(ZCOMP_ID_LZ4, UINT64_MAX / 2), UINT64_MAX);
}

TEST(Zcomp, LookupsAndIds) {
  struct {
    const char* name;
    int id;  // -1: not found
  } const cases[] = {{"none", 0}, {"lz4", 1}, {"LZ4", -1}, {"lz", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zc_ptr zc(zcomp_open_name0(c.name));
    EXPECT_EQ(zc != nullptr ? zcomp_id(zc.get()) : -1, c.id);
  }
  for (int id : {0, 1}) EXPECT_EQ(zc_ptr(zcomp_open_id0(id)) != nullptr, true) << id;
  EXPECT_EQ(zcomp_open_id0(2), nullptr);
  EXPECT_EQ(zcomp_open_id0(-1), nullptr);
  EXPECT_EQ(zcomp_init(), 0);
}

TEST(Zcomp, CopyCodecChecksCapacity) {
  zc_ptr zc(zcomp_open_name0("none"));
  const char src[] = "abcdef";
  char dst[6];
  EXPECT_EQ(zcomp_pack(zc.get(), src, 6, dst, 6), 6);
  EXPECT_EQ(std::memcmp(dst, src, 6), 0);
  EXPECT_EQ(zcomp_pack(zc.get(), src, 7, dst, 6), -1);
  EXPECT_EQ(zcomp_unpack(zc.get(), src, 7, dst, 6), -1);
  EXPECT_EQ(zcomp_unpack(zc.get(), src, 0, dst, 0), 0);
}

TEST(ZcompEx, OpensByNameThenNumber) {
  ex_guard g;
  EXPECT_EQ(sdcomp_pack(&g.ex, "a", 1, nullptr, 0), -1);  // never opened
  EXPECT_EQ(sdcomp_unpack(&g.ex, "a", 1, nullptr, 0), -1);
  void* out = nullptr;
  EXPECT_EQ(zcomp_unpack2_ex(&g.ex, "a", 1, &out, 1), -1);

  std::strcpy(g.ex.name, "none");
  g.ex.id = 1;
  ASSERT_EQ(zcomp_open_ex(&g.ex), 0);
  EXPECT_EQ(g.ex.id, 0);
  EXPECT_EQ(zcomp_id(g.ex.zc), 0);

  std::memset(g.ex.name, 0, sizeof(g.ex.name));
  g.ex.id = 1;
  ASSERT_EQ(zcomp_open_ex(&g.ex), 0);
  EXPECT_EQ(zcomp_id(g.ex.zc), 1);

  std::memset(g.ex.name, 'z', sizeof(g.ex.name));  // no zero byte in the field
  EXPECT_EQ(zcomp_open_ex(&g.ex), -1);
  EXPECT_EQ(g.ex.zc, nullptr);
  std::memset(g.ex.name, 0, sizeof(g.ex.name));
  g.ex.id = 7;
  EXPECT_EQ(zcomp_open_ex(&g.ex), -1);
}

TEST(ZcompEx, BufferOnlyGrowsAndIsPageAligned) {
  ex_guard g;
  auto* a = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&g.ex, 100));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % static_cast<uintptr_t>(mem_pagesize()), 0u);
  EXPECT_EQ(a[0], 0);
  a[0] = 9;
  EXPECT_EQ(zcomp_alloc_align_pagesize(&g.ex, 50), a);  // reused, first byte cleared
  EXPECT_EQ(a[0], 0);
  void* b = zcomp_alloc_align_pagesize(&g.ex, 10000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(g.ex.buf_size, 10000u);
  ex_guard z;
  auto* e = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&z.ex, 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
}

TEST(ZcompEx, UnpacksExactlyTheExpectedLength) {
  ex_guard g;
  g.ex.id = ZCOMP_ID_LZ4;
  ASSERT_EQ(zcomp_open_ex(&g.ex), 0);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> packed(static_cast<size_t>(zcomp_bound(zeros.size())));
  const int n = sdcomp_pack(&g.ex, zeros.data(), zeros.size(), packed.data(), packed.size());
  ASSERT_GT(n, 0);
  EXPECT_LT(n, 8192);
  void* out = nullptr;
  ASSERT_EQ(zcomp_unpack2_ex(&g.ex, packed.data(), static_cast<size_t>(n), &out, zeros.size()), 0);
  EXPECT_EQ(std::memcmp(out, zeros.data(), zeros.size()), 0);

  const std::vector<uint8_t> small = pack(text_data(1000));
  EXPECT_EQ(zcomp_unpack2_ex(&g.ex, small.data(), small.size(), &out, 1024), -1);
  EXPECT_NE(g.ex.buf, nullptr);
  EXPECT_GE(g.ex.buf_size, 1024u);
  EXPECT_EQ(zcomp_unpack2_ex(&g.ex, small.data(), small.size(), &out, 1000), 0);
}

// Damaged LZ4 bodies, each in a block of exactly its size and unpacked into a block of exactly
// the expected size: refused, and never read or written past either (the sanitizer build checks).
TEST(ZcompLz4, DamagedBodiesAreRefused) {
  const std::vector<uint8_t> plain = text_data(20000);
  const std::vector<uint8_t> good = pack(plain);
  struct damaged {
    const char* what;
    std::vector<uint8_t> body;
  };
  std::vector<damaged> cases = {
      {"cut by one byte", {good.begin(), good.end() - 1}},
      {"cut in half", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}},
      {"token only", {good.begin(), good.begin() + 1}},
      {"empty", {}},
      {"match offset before the output start", {0x10, 'a', 0x05, 0x00, 0x00}},
      {"literal length running past the input", {0xf0, 0xff, 0xff, 0xff}},
      {"match followed by a cut sequence", {0x1f, 'a', 0x01, 0x00, 0xff, 0xff, 0xff, 0x10, 'b'}},
  };
  ex_guard g;
  g.ex.id = ZCOMP_ID_LZ4;
  ASSERT_EQ(zcomp_open_ex(&g.ex), 0);
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(plain.size());
    const int n = zcomp_unpack(g.ex.zc, c.body.data(), c.body.size(), out.data(), out.size());
    EXPECT_TRUE(n < 0 || static_cast<size_t>(n) != plain.size()) << n;
    void* p = nullptr;
    EXPECT_EQ(zcomp_unpack2_ex(&g.ex, c.body.data(), c.body.size(), &p, plain.size()), -1);
  }
  // The intact body into one byte too little room.
  std::vector<uint8_t> out(plain.size() - 1);
  EXPECT_LT(zcomp_unpack(g.ex.zc, good.data(), good.size(), out.data(), out.size()), 0);
}

// Successive blocks of one transfer: after a block that did not shrink, the next ones go out as
// literal-only blocks (one byte of token, the length's extension bytes, the bytes themselves);
// every eighth is a probe whose first 64 KiB are packed, and data that compresses again is packed
// from that probe on, while data that does not stays literal-only. Every block unpacks to its
// input.
TEST(ZcompLz4, TransferSkipsTheMatchSearchAfterABlockThatDidNotShrink) {
  ex_guard g;
  g.ex.id = ZCOMP_ID_LZ4;
  ASSERT_EQ(zcomp_open_ex(&g.ex), 0);
  const std::vector<uint8_t> noise = random_data(65536);
  const std::vector<uint8_t> text = text_data(65536);
  const size_t literal_len = 1 + (noise.size() - 15) / 255 + 1 + noise.size();
  struct step {
    const std::vector<uint8_t>* in;
    bool literal;  // written literal-only
  };
  std::vector<step> steps = {{&text, false}, {&noise, false}};
  for (int i = 0; i < 7; i++) steps.push_back({&noise, true});
  steps.push_back({&noise, true});   // the probe: its sample is still random
  steps.push_back({&text, true});    // not seen until the next probe
  for (int i = 0; i < 6; i++) steps.push_back({&text, true});
  steps.push_back({&text, false});  // the probe shrinks it
  steps.push_back({&text, false});
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& in = *steps[i].in;
    std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
    const int n = sdcomp_pack_stream(&g.ex, in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    if (steps[i].literal) {
      EXPECT_EQ(static_cast<size_t>(n),
                &in == &noise ? literal_len : 1 + (in.size() - 15) / 255 + 1 + in.size());
      EXPECT_EQ(0, memcmp(out.data() + n - static_cast<int>(in.size()), in.data(), in.size()));
    } else if (&in == &text) {
      EXPECT_LT(static_cast<size_t>(n), in.size() / 2);
    }
    std::vector<uint8_t> back(in.size());
    ASSERT_EQ(zcomp_unpack(g.ex.zc, out.data(), static_cast<size_t>(n), back.data(), back.size()),
              static_cast<int>(in.size()));
    EXPECT_TRUE(back == in);
  }
  // Short blocks and the limits of the length's extension bytes.
  for (size_t len : {0u, 1u, 14u, 15u, 16u, 269u, 270u, 271u, 525u}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> in = random_data(len);
    std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(len)));
    const int n = zcomp_lz4_literal_block(in.data(), len, out.data(), out.size());
    ASSERT_GT(n, 0);
    std::vector<uint8_t> back(len + 1);
    EXPECT_EQ(zcomp_unpack(g.ex.zc, out.data(), static_cast<size_t>(n), back.data(), len),
              static_cast<int>(len));
    EXPECT_EQ(0, len == 0 ? 0 : memcmp(back.data(), in.data(), len));
    EXPECT_EQ(-1, zcomp_lz4_literal_block(in.data(), len, out.data(), static_cast<size_t>(n) - 1));
  }
}

// A block put in place (sdcomp_stream_plain_head, the bytes written at its offset by the caller,
// sdcomp_stream_plain_end) comes out byte for byte as sdcomp_pack_stream makes it from the same
// bytes, and leaves the stream in the same state: for both codecs, over a transfer that stops
// compressing, and for short counts whose literal head is shorter than the one asked for (the
// bytes then move), down to none at all.
TEST(ZcompStream, BlocksPutInPlaceEqualThePackedOnes) {
  const std::vector<uint8_t> noise = random_data(70000), text = text_data(70000);
  for (const int id : {ZCOMP_ID_NONE, ZCOMP_ID_LZ4}) {
    SCOPED_TRACE(id);
    ex_guard packed, in_place;
    packed.ex.id = in_place.ex.id = id;
    ASSERT_EQ(zcomp_open_ex(&packed.ex), 0);
    ASSERT_EQ(zcomp_open_ex(&in_place.ex), 0);
    struct step {
      const std::vector<uint8_t>* in;
      size_t len, got;  // asked for, read
    };
    std::vector<step> steps = {{&text, 70000, 70000}, {&noise, 70000, 70000}};
    for (size_t got : {70000u, 69999u, 270u, 269u, 15u, 14u, 1u, 0u, 70000u, 300u, 70000u})
      steps.push_back({&noise, 70000, got});
    steps.push_back({&text, 70000, 70000});
    int in_place_blocks = 0;
    for (size_t i = 0; i < steps.size(); i++) {
      SCOPED_TRACE(i);
      const step& st = steps[i];
      const size_t cap = static_cast<size_t>(zcomp_bound(st.len));
      std::vector<uint8_t> want(cap), got(cap);
      const int n = sdcomp_pack_stream(&packed.ex, st.in->data(), st.got, want.data(), cap);
      ASSERT_GE(n, 0);
      const int head = sdcomp_stream_plain_head(&in_place.ex, st.len);
      int m = 0;
      if (head >= 0) {
        ++in_place_blocks;
        memcpy(got.data() + head, st.in->data(), st.got);
        m = sdcomp_stream_plain_end(&in_place.ex, got.data(), st.len, st.got);
      } else {
        m = sdcomp_pack_stream(&in_place.ex, st.in->data(), st.got, got.data(), cap);
      }
      ASSERT_EQ(m, n);
      EXPECT_EQ(0, memcmp(got.data(), want.data(), static_cast<size_t>(n)));
      EXPECT_EQ(in_place.ex.reserved, packed.ex.reserved);
      std::vector<uint8_t> back(st.got + 1);
      EXPECT_EQ(zcomp_unpack(in_place.ex.zc, got.data(), static_cast<size_t>(m), back.data(),
                             st.got),
                static_cast<int>(st.got));
      EXPECT_EQ(0, st.got == 0 ? 0 : memcmp(back.data(), st.in->data(), st.got));
    }
    // Every block of the copy codec goes in place; LZ4's literal-only blocks between its probes.
    if (id == ZCOMP_ID_NONE) {
      EXPECT_EQ(in_place_blocks, static_cast<int>(steps.size()));
    } else {
      EXPECT_GE(in_place_blocks, 7);
      EXPECT_LT(in_place_blocks, static_cast<int>(steps.size()));
    }
  }
}

// ---- An independent LZ4 implementation as the oracle -----------------------------------------

struct sample {
  const char* what;
  std::vector<uint8_t> data;
};

std::vector<sample> samples() {
  std::vector<uint8_t> mixed = text_data(70000);
  const std::vector<uint8_t> r = random_data(30000);
  mixed.insert(mixed.end(), r.begin(), r.end());
  mixed.insert(mixed.end(), 40000, 0);
  return {{"text", text_data(300000)},
          {"zeros", std::vector<uint8_t>(262144, 0)},
          {"random", random_data(100000)},
          {"mixed", mixed},
          {"one byte", {0x42}},
          {"empty", {}}};
}

std::string as_string(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST(ZcompLz4, PythonDecodesOurBodies) {
  qv_test::temp_dir dir;
  for (const bool literal : {false, true})
    for (const sample& s : samples()) {
      SCOPED_TRACE(s.what);
      SCOPED_TRACE(literal ? "literal-only" : "packed");
      const std::string path = dir.sub("body");
      std::vector<uint8_t> body(static_cast<size_t>(zcomp_bound(s.data.size())));
      const int n = zcomp_lz4_literal_block(s.data.data(), s.data.size(), body.data(), body.size());
      ASSERT_GT(n, 0);
      body.resize(static_cast<size_t>(n));
      ASSERT_TRUE(qv_test::write_file(path, as_string(literal ? body : pack(s.data))));
      int status = -1;
      const std::string got = qv_test::run_capture({qv_test::python3(), "-c",
                                                    "import sys, lz4.block\n"
                                                    "body = open(sys.argv[1], 'rb').read()\n"
                                                    "sys.stdout.buffer.write(lz4.block.decompress("
                                                    "body, uncompressed_size=int(sys.argv[2])))\n",
                                                    path, std::to_string(s.data.size())},
                                                   &status);
      ASSERT_EQ(status, 0);
      EXPECT_TRUE(got == as_string(s.data));
    }
}

TEST(ZcompLz4, WeUnpackPythonsBodies) {
  qv_test::temp_dir dir;
  zc_ptr zc(zcomp_open_name0("lz4"));
  for (const sample& s : samples()) {
    for (const char* mode : {"fast:1", "fast:17", "high_compression:9"}) {
      SCOPED_TRACE(std::string(s.what) + " " + mode);
      const std::string in = dir.sub("in"), out = dir.sub("out");
      ASSERT_TRUE(qv_test::write_file(in, as_string(s.data)));
      const std::string m(mode);
      const std::string kind = m.substr(0, m.find(':')), level = m.substr(m.find(':') + 1);
      const std::string arg = kind == "fast" ? "acceleration=" + level : "compression=" + level;
      int status = -1;
      (void)qv_test::run_capture({qv_test::python3(), "-c",
                                  "import sys, lz4.block\n"
                                  "data = open(sys.argv[1], 'rb').read()\n"
                                  "open(sys.argv[2], 'wb').write(lz4.block.compress(data, mode='" +
                                      kind + "', " + arg + ", store_size=False))\n",
                                  in, out},
                                 &status);
      ASSERT_EQ(status, 0);
      const std::string body = qv_test::read_file(out);
      const std::vector<uint8_t> b(body.begin(), body.end());
      std::vector<uint8_t> got(s.data.size());
      EXPECT_EQ(zcomp_unpack(zc.get(), b.data(), b.size(), got.data(), got.size()),
                static_cast<int>(s.data.size()));
      EXPECT_TRUE(got == s.data);
    }
  }
}

}  // namespace
