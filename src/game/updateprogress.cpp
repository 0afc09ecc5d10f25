#include "updateprogress.h"

#include "helpers.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

// What each kind of work is guessed to cost, in milliseconds, before the
// update has measured it on this machine and line. The guesses are slow on
// purpose: a bar that waits for the first measures jumps forward when they
// come, while one that ran ahead could only stand still until time caught up.
constexpr double fetchMsPerByte = 1.0 / 100.0; // 100 KB/s
constexpr double fetchMsPerRequest = 20.0;      // a round trip, shared by few requests in flight
constexpr double writeMsPerByte = 1.0 / 20000.0; // inflated, hashed and written at 20 MB/s
constexpr double writeMsPerFile = 0.5;
constexpr double cleanMsPerFile = 0.05;
constexpr double copyMsPerByte = 1.0 / 20000.0;
constexpr double copyMsPerFile = 0.5;
// Every step costs a little of its own, whatever its work: a task to start,
// folders to list.
constexpr double stepMs = 20.0;
// A step's own pace counts in full once it has run this long; before, the
// costs known so far weigh in.
constexpr double settleMs = 500.0;

bool hasWriting(const UpdateProgress::Work& work)
{
    return work.writeBytes > 0 || work.writeFiles > 0;
}

} // namespace

UpdateProgress::UpdateProgress(Clock clock) : m_clock(clock ? std::move(clock) : Clock(monotonicMilliseconds)) {}

void UpdateProgress::start(const Plan& plan)
{
    m_plan = plan;
    m_startedAt = m_clock();
    m_stage = 0;
    m_step = Step::Fetching;
    m_stepStartedAt = m_startedAt;
    m_fraction = 0.0f;
    m_anchorValue = 0.0f;
    m_anchorMs = 0;
    m_shown = 0.0f;
    // The costs measured by an earlier update of this run stay: the machine
    // and the line are the same.
}

void UpdateProgress::expect(int stage, const Work& work)
{
    if (stage >= 0 && stage < stageCount)
        m_plan.at(std::size_t(stage)) = work;
}

void UpdateProgress::report(int stage, Step step, float fraction)
{
    if (stage < 0 || stage >= stageCount)
        return;
    if (stage != m_stage || step != m_step) {
        // The step that ran is over: all its work is done, in the time it took.
        m_fraction = 1.0f;
        learn();
        m_stage = stage;
        m_step = step;
        m_stepStartedAt = m_clock();
    }
    m_fraction = std::clamp(fraction, 0.0f, 1.0f);
    learn();
}

UpdateProgress::Family UpdateProgress::familyOf(Step step)
{
    switch (step) {
    case Step::Fetching:
        return FetchFamily;
    case Step::Writing:
        return WriteFamily;
    case Step::Cleaning:
        return CleanFamily;
    case Step::Copying:
        return CopyFamily;
    }
    return FetchFamily;
}

double UpdateProgress::guessedMs(const Work& work, Step step)
{
    switch (step) {
    case Step::Fetching:
        return stepMs + double(work.fetchBytes) * fetchMsPerByte + double(work.fetchRequests) * fetchMsPerRequest;
    case Step::Writing:
        return stepMs + double(work.writeBytes) * writeMsPerByte + double(work.writeFiles) * writeMsPerFile;
    case Step::Cleaning:
        return stepMs + double(work.cleanFiles) * cleanMsPerFile;
    case Step::Copying:
        return stepMs + double(work.copyBytes) * copyMsPerByte + double(work.copyFiles) * copyMsPerFile;
    }
    return stepMs;
}

double UpdateProgress::expectedMs(const Work& work, Step step) const
{
    return guessedMs(work, step) * m_scale.at(std::size_t(familyOf(step)));
}

void UpdateProgress::learn()
{
    const double elapsed = double(m_clock() - m_stepStartedAt);
    const double guess = guessedMs(m_plan.at(std::size_t(m_stage)), m_step);
    if (elapsed <= 0.0 || guess <= 0.0)
        return;
    double& known = m_scale.at(std::size_t(familyOf(m_step)));
    if (m_fraction <= 0.0f)
        return;
    // What this step's work really costs here, against the guess; a step
    // that has run only a moment moves the known cost only a little.
    // Early on, while little is done, this reads slow: the bar then holds
    // back and catches up as the pace shows, rather than run ahead.
    const double measured = elapsed / (double(m_fraction) * guess);
    const double weight = std::min(1.0, elapsed / settleMs);
    known = weight * measured + (1.0 - weight) * known;
}

double UpdateProgress::restMs() const
{
    const Work& running = m_plan.at(std::size_t(m_stage));
    double rest = expectedMs(running, m_step) * (1.0 - double(m_fraction));
    if (m_step == Step::Fetching && hasWriting(running))
        rest += expectedMs(running, Step::Writing);
    for (int stage = m_stage + 1; stage < stageCount; ++stage) {
        const Work& work = m_plan.at(std::size_t(stage));
        switch (stage) {
        case cleaningStage:
            rest += expectedMs(work, Step::Cleaning);
            break;
        case copyStage:
            rest += expectedMs(work, Step::Copying);
            break;
        default:
            rest += expectedMs(work, Step::Fetching);
            if (hasWriting(work))
                rest += expectedMs(work, Step::Writing);
            break;
        }
    }
    return rest;
}

float UpdateProgress::value()
{
    // A transfer that has not begun to move says nothing of its pace yet:
    // the bar waits for it rather than trust the guess.
    const bool moving = m_fraction > 0.0f || (m_step != Step::Fetching && m_step != Step::Writing);
    if (!moving)
        return m_shown;
    const double spent = double(m_clock() - m_startedAt - m_anchorMs);
    const double rest = restMs();
    float value = m_anchorValue;
    if (spent > 0.0 && spent + rest > 0.0)
        value = m_anchorValue + (1.0f - m_anchorValue) * float(spent / (spent + rest));
    if (value < m_shown) {
        // The rest grew: the bar waits here and goes on over the new rest.
        m_anchorValue = m_shown;
        m_anchorMs = m_clock() - m_startedAt;
        value = m_shown;
    }
    m_shown = std::min(value, highest);
    return m_shown;
}
