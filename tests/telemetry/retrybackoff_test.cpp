/*
 * Checks the sequence of pauses a RetryBackoff hands out, its upper limit and its restart.
 */
#include "retrybackoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(RetryBackoffTest, DoublesUpToTheLongestAndStartsOverAfterASuccess)
{
    RetryBackoff backoff(1000ms, 60000ms);
    std::vector<long> pauses;
    for (int i = 0; i < 8; ++i)
        pauses.push_back(long(backoff.next().count()));
    // The sixth doubling would give 64000, so the seventh pause is held at 60000.
    EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));

    backoff.reset();
    EXPECT_EQ(backoff.next(), 1000ms);
    EXPECT_EQ(backoff.next(), 2000ms);
}
