/*
 * The test body is empty, so booting and tear-down are what is tested.
 */
#include <gtest/gtest.h>
#include "testing/fixture.h"

TEST_F(KernelTest, BootsClean) { SUCCEED(); }
