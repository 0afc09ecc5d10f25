#pragma once

#include <QtGlobal>

#include <array>

// Maps the progress of one stage of a client update (0 client binaries,
// 1 prefetch resources, 2 staging-folder cleaning, 3 copy) onto the bar of
// the whole update. The stages share the bar by the bytes each has to move,
// where those are known: a client whose binaries hold most of the bytes
// fills most of the bar while they arrive. Cleaning moves no bytes and
// keeps its fixed share; with no byte count known at all the fixed shares
// hold for every stage.
//
// A stage whose bytes are not known yet gets nothing when the plan is made;
// the plan is made again from the bar's current value when it starts, so
// the bar never goes back.
class UpdateProgress
{
public:
    static constexpr int stageCount = 4;
    static constexpr int cleaningStage = 2;
    static constexpr qint64 unknownBytes = -1;
    using Bytes = std::array<qint64, stageCount>;

    UpdateProgress();

    // Shares the bar from `from` to 1 among the stages from `stage` on.
    void plan(int stage, float from, const Bytes& bytes);
    // The whole update's value when `stage` has done `fraction` of its work.
    float value(int stage, float fraction) const;
    float start(int stage) const { return m_start.at(std::size_t(stage)); }

private:
    void planFixed(int stage, float from);

    std::array<float, stageCount> m_start;
    std::array<float, stageCount> m_share;
};
