#include "wexo/sid.hpp"

#include <gtest/gtest.h>

TEST(Sid, EncodesPadded) { EXPECT_EQ(wexo::sid_encode_base36(1, 4), "0001"); }
