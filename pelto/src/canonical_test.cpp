#include "pelto/canonical.hpp"

#include <gtest/gtest.h>

TEST(Canonical, EmptyTableIsEmptyBody) { EXPECT_EQ(pelto::pelto_text(pelto::PeltoTable{}), "O:\n"); }
