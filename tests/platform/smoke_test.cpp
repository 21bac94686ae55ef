/*
 * Builds a default platform and expects one MMIO read to give 0xFF.
 */
#include <gtest/gtest.h>
#include "sim/Platform.h"
TEST(Smoke, Builds) { zulsim::Platform p; EXPECT_EQ(p.bus().ReadMmio(0xFED40000, 1), 0xFFu); }
