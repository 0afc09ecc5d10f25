#pragma once

#include <QList>
#include <QRect>
#include <QSize>

// Where the main window opens: the stored geometry when enough of its top
// edge lies on a screen, else the default size centred on the first screen,
// else the minimum size there. A pure function of screen rectangles, so every
// monitor layout can be tried without one.
class WindowGeometry
{
public:
    WindowGeometry() = delete;

    // The strip the user grabs to move the window: its top rows.
    static constexpr int titleBarRows = 14;
    // Below this many visible pixels of that strip the window counts as lost.
    static constexpr int minimumVisibleTitleBarPixels = 4000;

    struct Choice {
        QRect geometry;
        // What led there, for the log.
        bool tooSmall = false;           // narrower or lower than the minimum
        int titleBarPixels = 0;          // visible pixels of the candidate's strip
        bool titleBarHidden = false;     // fewer than the minimum were visible
        bool minimumSize = false;        // even the default size does not fit
        bool turnOffHighDpiScaling = false; // even the minimum size does not fit
    };

    // Pixels of the rectangle's top titleBarRows rows that lie on the screens'
    // available areas, summed over the screens.
    static int titleBarVisibility(const QRect& rect, const QList<QRect>& availableScreens);
    // A rectangle of that size whose centre is the area's centre (rounded
    // towards the top left).
    static QRect centredIn(const QSize& size, const QRect& area);
    static QRect defaultRect(const QSize& defaultSize, const QList<QRect>& availableScreens);

    // candidate: the geometry the window has after the stored one was
    // restored, or the default when none was stored. availableScreens: the
    // available areas in the system's screen order (the first is the primary
    // one).
    static Choice choose(const QRect& candidate, const QList<QRect>& availableScreens, const QSize& minimumSize,
                         const QSize& defaultSize, bool highDpiScaling);
};
