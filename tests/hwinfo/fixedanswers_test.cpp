/*
 * Pins the probe answers expected to be the same on each machine, so a change to one of them has
 * to be made here too.
 */
#include "fixedanswers.h"

#include <gtest/gtest.h>

TEST(FixedAnswers, DescribeA64BitLocalNonWineSystemWithoutDirect3D)
{
    EXPECT_EQ(hwinfo::GetOsType(), hwinfo::OsType::Unknown);
    EXPECT_EQ(hwinfo::GetProcessBitness(), 64);
    EXPECT_EQ(hwinfo::GetOsBitness(), 64);
    EXPECT_FALSE(hwinfo::IsRemoteSession());
    EXPECT_EQ(hwinfo::GetWineVersion(), "");
    EXPECT_EQ(hwinfo::GetWineHostOs(), "");
    EXPECT_EQ(hwinfo::GetD3DHighestSupportedVersion(), "NONE");
}
