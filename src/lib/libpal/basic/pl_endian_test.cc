#include "libpal/basic/pl_endian.h"

#include <gtest/gtest.h>

// The stored bytes are fixed whatever the host's order; loads read them back at odd addresses.
TEST(PlEndian, FixedBytesAtAnyAlignment) {
  uint8_t buf[9 + 8] = {};
  uint8_t* p = buf + 1;
  pl_store_le64(p, 0x0102030405060708ull);
  EXPECT_EQ(p[0], 0x08);
  EXPECT_EQ(p[7], 0x01);
  EXPECT_EQ(pl_load_le64(p), 0x0102030405060708ull);
  EXPECT_EQ(pl_load_be64(p), 0x0807060504030201ull);
  pl_store_be32(p, 0xA1B2C3D4u);
  EXPECT_EQ(p[0], 0xA1);
  EXPECT_EQ(pl_load_be32(p), 0xA1B2C3D4u);
  EXPECT_EQ(pl_load_le32(p), 0xD4C3B2A1u);
  pl_store_le16(p, 0xBEEF);
  EXPECT_EQ(p[0], 0xEF);
  EXPECT_EQ(pl_load_be16(p), 0xEFBE);
  pl_store_be16(p, 0xBEEF);
  EXPECT_EQ(pl_load_be16(p), 0xBEEF);
  pl_store_be64(p, 1);
  EXPECT_EQ(p[7], 1);
  pl_store_le32(p, 0x11223344u);
  EXPECT_EQ(pl_load_le32(p), 0x11223344u);
}
