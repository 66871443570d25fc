#include <gtest/gtest.h>
TEST(Format, Placeholder) {}
