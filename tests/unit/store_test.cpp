#include <gtest/gtest.h>
#include "store.h"
using namespace usage_statistics;
TEST(Parse, Basic) { EXPECT_EQ(parse_counter(" 12x"), 12); }
