#include "libpal/libpal.h"

#include <gtest/gtest.h>

TEST(PlInit, SecondCallReturnsZero) { EXPECT_EQ(pl_init(), 0); }
