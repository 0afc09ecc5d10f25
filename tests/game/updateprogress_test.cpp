#include "updateprogress.h"

#include <gtest/gtest.h>

namespace {

using Step = UpdateProgress::Step;

// A clock the test moves by hand.
struct Clock {
    qint64 now = 0;
    UpdateProgress::Clock function()
    {
        return [this] { return now; };
    }
};

UpdateProgress::Work fetching(qint64 bytes, int requests)
{
    UpdateProgress::Work work;
    work.fetchBytes = bytes;
    work.fetchRequests = requests;
    return work;
}

UpdateProgress::Work copying(qint64 bytes, int files)
{
    UpdateProgress::Work work;
    work.copyBytes = bytes;
    work.copyFiles = files;
    work.cleanFiles = files;
    return work;
}

} // namespace

// A bundle that fails half way is given up for single files: the work to
// fetch starts again and grows, and the bar waits where it stands, then
// goes on from there to the end.
TEST(UpdateProgressTest, ABundleGivenUpForSingleFilesNeverTakesTheBarBack)
{
    Clock clock;
    UpdateProgress progress(clock.function());
    UpdateProgress::Work bundle = fetching(10 << 20, 3);
    bundle.writeBytes = 10 << 20;
    bundle.writeFiles = 500;
    progress.start({bundle, fetching(1 << 20, 20), copying(0, 500), copying(10 << 20, 500)});

    float last = 0.0f;
    const auto expectForward = [&](const char* when) {
        const float value = progress.value();
        EXPECT_GE(value, last) << when;
        EXPECT_LT(value, 1.0f) << when;
        last = value;
    };
    for (int tenth = 1; tenth <= 6; ++tenth) {
        clock.now += 300;
        progress.report(0, Step::Fetching, float(tenth) / 10.0f);
        expectForward("fetching the bundle");
    }
    const float beforeFailure = last;
    EXPECT_GT(beforeFailure, 0.2f);

    // The single files: every byte again, in 500 requests.
    progress.expect(0, fetching(10 << 20, 500));
    progress.report(0, Step::Fetching, 0.0f);
    expectForward("bundle given up");
    EXPECT_EQ(last, beforeFailure);
    for (int tenth = 1; tenth <= 10; ++tenth) {
        clock.now += 500;
        progress.report(0, Step::Fetching, float(tenth) / 10.0f);
        expectForward("fetching single files");
    }
    EXPECT_GT(last, beforeFailure);
    for (const Step step : {Step::Cleaning, Step::Copying}) {
        clock.now += 50;
        progress.report(step == Step::Cleaning ? 2 : 3, step, 0.0f);
        expectForward("cleaning and copying");
    }
    clock.now += 100;
    progress.report(3, Step::Copying, 1.0f);
    expectForward("copied");
    EXPECT_EQ(last, UpdateProgress::highest);
}

// Files without bytes still cost their requests and their copies: the bar
// gives them a share by their number, and is not full before the copy ends.
TEST(UpdateProgressTest, EmptyFilesTakeAShareByTheirCount)
{
    Clock clock;
    UpdateProgress progress(clock.function());
    const UpdateProgress::Plan plan{fetching(0, 400), UpdateProgress::Work(), copying(0, 400), copying(0, 400)};
    progress.start(plan);
    EXPECT_GT(progress.expectedMs(plan[0], Step::Fetching), progress.expectedMs(UpdateProgress::Work(), Step::Fetching));
    EXPECT_GT(progress.expectedMs(plan[3], Step::Copying), progress.expectedMs(UpdateProgress::Work(), Step::Copying));

    // Half of the requests in the time they were guessed to take: about half
    // the bar, as the empty copy still waits.
    const double fetchMs = progress.expectedMs(plan[0], Step::Fetching);
    const double rest = progress.expectedMs(plan[1], Step::Fetching) + progress.expectedMs(plan[2], Step::Cleaning)
                        + progress.expectedMs(plan[3], Step::Copying);
    clock.now = qint64(fetchMs / 2);
    progress.report(0, Step::Fetching, 0.5f);
    EXPECT_NEAR(progress.value(), (fetchMs / 2) / (fetchMs + rest), 0.02);

    clock.now = qint64(fetchMs);
    progress.report(1, Step::Fetching, 0.0f);
    progress.report(2, Step::Cleaning, 0.0f);
    const float cleaning = progress.value();
    EXPECT_NEAR(cleaning, fetchMs / (fetchMs + rest - progress.expectedMs(plan[1], Step::Fetching)), 0.01);
    EXPECT_LT(cleaning, 0.99f) << "the copy of 400 files is still to come";
    clock.now += 10;
    progress.report(3, Step::Copying, 0.5f);
    const float copying = progress.value();
    EXPECT_GT(copying, cleaning);
    EXPECT_LT(copying, UpdateProgress::highest);
}
