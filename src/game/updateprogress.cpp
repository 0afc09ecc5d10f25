#include "updateprogress.h"

#include <algorithm>

namespace {

// The shares of the four stages when no byte count is known.
constexpr std::array<float, UpdateProgress::stageCount> fixedWeights{0.2f, 0.6f, 0.03f, 0.17f};

float fixedWeightFrom(int stage)
{
    float sum = 0.0f;
    for (int i = stage; i < UpdateProgress::stageCount; ++i)
        sum += fixedWeights.at(std::size_t(i));
    return sum;
}

} // namespace

UpdateProgress::UpdateProgress()
{
    planFixed(0, 0.0f);
}

void UpdateProgress::planFixed(int stage, float from)
{
    const float room = 1.0f - from;
    const float weight = fixedWeightFrom(stage);
    float start = from;
    for (int i = stage; i < stageCount; ++i) {
        m_start.at(std::size_t(i)) = start;
        m_share.at(std::size_t(i)) = room * fixedWeights.at(std::size_t(i)) / weight;
        start += m_share.at(std::size_t(i));
    }
}

void UpdateProgress::plan(int stage, float from, const Bytes& bytes)
{
    from = std::clamp(from, 0.0f, 1.0f);
    qint64 known = 0;
    for (int i = stage; i < stageCount; ++i)
        if (i != cleaningStage && bytes.at(std::size_t(i)) > 0)
            known += bytes.at(std::size_t(i));
    if (known <= 0) {
        planFixed(stage, from);
        return;
    }
    const float room = 1.0f - from;
    const float cleaning = stage <= cleaningStage ? room * fixedWeights.at(cleaningStage) / fixedWeightFrom(stage) : 0.0f;
    const float byBytes = room - cleaning;
    float start = from;
    for (int i = stage; i < stageCount; ++i) {
        const qint64 stageBytes = bytes.at(std::size_t(i));
        float share = 0.0f;
        if (i == cleaningStage)
            share = cleaning;
        else if (stageBytes > 0)
            share = float(double(byBytes) * double(stageBytes) / double(known));
        m_start.at(std::size_t(i)) = start;
        m_share.at(std::size_t(i)) = share;
        start += share;
    }
}

float UpdateProgress::value(int stage, float fraction) const
{
    const std::size_t at = std::size_t(stage);
    return std::min(1.0f, m_start.at(at) + m_share.at(at) * std::clamp(fraction, 0.0f, 1.0f));
}
