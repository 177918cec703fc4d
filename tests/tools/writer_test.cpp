#include <gtest/gtest.h>
TEST(Writer, Placeholder) {}
