#pragma once

#include <QtGlobal>

#include <array>
#include <functional>

// The bar of a whole client update (stages 0 client binaries, 1 prefetch
// resources, 2 staging-folder cleaning, 3 copy). What a player reads from a
// bar is time: at half the bar about half the wait is over. So the bar shows
// the share of the update's expected time that lies behind: the time spent
// since start() against that plus the time the rest is expected to take.
//
// The rest is priced by its work (bytes and requests to fetch, bytes and
// files to unpack and write, files to clean, bytes and files to copy), each
// kind at what it costs on this machine: a guess at first, then what the
// update measures as it goes. Files without bytes still cost their count,
// so a stage of empty files takes its share.
//
// The bar never goes back: when the expected rest grows (a slower line, a
// bundle given up for single files), it goes on from where it stands over
// the new rest. It stays below 1 until the update's end is shown.
class UpdateProgress
{
public:
    static constexpr int stageCount = 4;
    static constexpr int cleaningStage = 2;
    static constexpr int copyStage = 3;
    // Shown until the update has ended.
    static constexpr float highest = 0.999f;

    // Milliseconds from any fixed point; never goes backwards.
    using Clock = std::function<qint64()>;

    // The work of one stage.
    struct Work {
        qint64 fetchBytes = 0;
        int fetchRequests = 0;
        // Unpacked from a bundle and written one file at a time.
        qint64 writeBytes = 0;
        int writeFiles = 0;
        int cleanFiles = 0;
        qint64 copyBytes = 0;
        int copyFiles = 0;
    };
    using Plan = std::array<Work, stageCount>;

    // What the running stage is doing: a download fetches, then (a bundle)
    // writes what it unpacks; cleaning and copying are one step each.
    enum class Step { Fetching, Writing, Cleaning, Copying };

    explicit UpdateProgress(Clock clock = {});

    // A new update: what each stage is expected to do. The bar is at 0.
    void start(const Plan& plan);
    // A stage's work became better known: its own scan, or a bundle given up
    // for single files. Work already done stays done.
    void expect(int stage, const Work& work);
    // The running stage and step, and how much of that step's work is done
    // (0 to 1). A stage's earlier steps and all earlier stages are over.
    void report(int stage, Step step, float fraction);
    // The value to show now, from 0 to `highest`.
    float value();

    // What a step of this work is expected to take, in milliseconds, at the
    // costs known now.
    double expectedMs(const Work& work, Step step) const;

private:
    enum Family { FetchFamily, WriteFamily, CleanFamily, CopyFamily, familyCount };

    static Family familyOf(Step step);
    static double guessedMs(const Work& work, Step step);
    // The rest of the update from the running step on, in milliseconds.
    double restMs() const;
    void learn();

    Clock m_clock;
    Plan m_plan{};
    qint64 m_startedAt = 0;
    int m_stage = 0;
    Step m_step = Step::Fetching;
    qint64 m_stepStartedAt = 0;
    float m_fraction = 0.0f;
    // Measured time over guessed time, per kind of work; 1 until measured.
    std::array<double, familyCount> m_scale{{1.0, 1.0, 1.0, 1.0}};
    // The bar goes on from here: its value and the time it stood there.
    float m_anchorValue = 0.0f;
    qint64 m_anchorMs = 0;
    float m_shown = 0.0f;
};
