/*
 * Pins the whole build name, so any change to it fails.
 */
#include "wiring.h"

#include <gtest/gtest.h>

TEST(Wiring, BuildNameCarriesProductAndVersion) {
    EXPECT_EQ(zent_build_name(), "Zent platform 0.1");
}
