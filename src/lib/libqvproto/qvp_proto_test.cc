// The frame header both ends use: its bytes, the magic check and the length rules.
#include "libqvproto/qvp_proto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

namespace {

TEST(QvpProto, HeaderBytesAndDecode) {
  // A root word with id 0 and length 0x01020A (big-endian as stored in the message).
  const uint8_t root[4] = {0x00, 0x01, 0x02, 0x0A};
  uint8_t h[QVP_FRAME_HEAD];
  qvp_head_encode(h, QVP_CLIENT_PROTO, qvp_num(qvp_req::pread), root);
  const uint8_t want[8] = {'Q', 'V', 1, 29, 0x00, 0x01, 0x02, 0x0A};
  EXPECT_EQ(0, memcmp(h, want, sizeof want));
  qvp_head d{};
  ASSERT_TRUE(qvp_head_decode(h, &d));
  EXPECT_EQ(1, d.proto);
  EXPECT_EQ(29, d.code);
  EXPECT_EQ(0x0001020Au, d.word);
  EXPECT_EQ(0x01020Au, d.len);
  EXPECT_EQ(0x01020Cu, d.padded);
  // The id byte of the root word is not part of the length.
  const uint8_t tagged[8] = {'Q', 'V', 2, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(qvp_head_decode(tagged, &d));
  EXPECT_EQ(QVP_LEN_MASK, d.len);
  EXPECT_EQ(0x1000000u, d.padded);
  EXPECT_EQ(QVP_REPLY_CODE, d.code);
}

TEST(QvpProto, WrongMagicIsRefused) {
  for (const auto& h : {std::array<uint8_t, 8>{'q', 'V', 1, 1, 0, 0, 0, 4},
                        std::array<uint8_t, 8>{'Q', 'v', 1, 1, 0, 0, 0, 4},
                        std::array<uint8_t, 8>{'V', 'Q', 1, 1, 0, 0, 0, 4}}) {
    qvp_head d{};
    d.code = 77;
    EXPECT_FALSE(qvp_head_decode(h.data(), &d));
    EXPECT_EQ(77, d.code);
  }
}

TEST(QvpProto, Rounding) {
  const uint32_t cases[][2] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {0xffffff, 0x1000000}};
  for (const auto& c : cases) EXPECT_EQ(c[1], qvp_round(c[0])) << c[0];
  EXPECT_LT(QVP_PRELOGIN_MAX_FRAME, QVP_MAX_FRAME);
  EXPECT_EQ(0u, QVP_MAX_FRAME % 4);
}

TEST(QvpProto, RequestCodesAreDistinct) {
  const qvp_req all[] = {
      qvp_req::init,      qvp_req::exit,    qvp_req::lsblk,    qvp_req::info,
      qvp_req::statfs,    qvp_req::stat,    qvp_req::stat2,    qvp_req::ioctl2,
      qvp_req::lsetxattr, qvp_req::open,    qvp_req::close,    qvp_req::read,
      qvp_req::write,     qvp_req::fsync,   qvp_req::seek,     qvp_req::ftruncate,
      qvp_req::finfo,     qvp_req::ioctl,   qvp_req::fstat,    qvp_req::futime,
      qvp_req::flock,     qvp_req::wopen,   qvp_req::open2,    qvp_req::fstat2,
      qvp_req::futime2,   qvp_req::lstat2,  qvp_req::pread,    qvp_req::pwrite,
      qvp_req::opendir,   qvp_req::readdir, qvp_req::closedir, qvp_req::readdir2,
      qvp_req::opendir2,  qvp_req::pwritx,  qvp_req::init2,    qvp_req::init3};
  std::set<int> seen;
  for (qvp_req r : all) {
    EXPECT_TRUE(seen.insert(qvp_num(r)).second) << qvp_num(r);
    EXPECT_NE(QVP_REPLY_CODE, qvp_num(r));
  }
  EXPECT_EQ(36u, seen.size());
  EXPECT_STREQ("pread", qvp_req_name(29));
  EXPECT_STREQ("init3", qvp_req_name(91));
  for (int c : {0, 17, 18, 31, 99, 0xFF, 256, -1}) EXPECT_EQ(nullptr, qvp_req_name(c)) << c;
}

}  // namespace
