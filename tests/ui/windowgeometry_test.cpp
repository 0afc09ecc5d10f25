/*
 * One table of cases drives WindowGeometry::choose with a stored rectangle, a list of screens and
 * the high DPI setting, and compares both the rectangle and the flag it returns. A second test
 * pins the pixel count from titleBarVisibility for the top strip of a window. The last covers an
 * empty screen list. The screens are fixed rectangles, so the results don't depend on the display
 * of the machine that runs the tests.
 */
#include "qtprinters.h"
#include "windowgeometry.h"

#include <QList>
#include <QRect>
#include <QSize>

#include <gtest/gtest.h>

namespace {

// Both sizes are 580 high, so neither fits a screen with 560 free rows.
const QSize minimumSize(900, 580);
const QSize defaultSize(1184, 580);

// Available areas: the desktop minus its panels.
const QRect fullHd(0, 0, 1920, 1040);
// Starts at x 1920, right after the last column (1919) of fullHd, so no pixel belongs to both
// screens.
const QRect rightOfFullHd(1920, 0, 2560, 1400);
const QRect smallLaptop(0, 0, 1024, 560);
const QRect tiny(0, 0, 800, 560);

// The default size centred on the full-HD screen: centre (959, 519).
const QRect fullHdDefault(367, 229, 1184, 580);

// The rows below fill these fields by position, so a new field must keep the order in step with
// them.
struct GeometryCase {
    const char* name;
    QList<QRect> screens;
    QRect candidate;
    bool highDpiScaling;
    QRect expected;
    bool turnOffHighDpiScaling;
};

} // namespace

TEST(WindowGeometryTest, TheStoredGeometryStaysOnlyWhileEnoughOfItsTopEdgeIsOnAScreen)
{
    // Centred positions are the screen's centre minus half the size. The small laptop's centre is
    // (511, 279), so 900 by 580 lands at 511 - 450 = 61 and 279 - 290 = -11. A stored window may
    // be larger than its screen: at (0, 0) the laptop still shows 1024 * 14 = 14336 strip pixels.
    // The narrow strip shows only 20 * 14 = 280.
    const GeometryCase cases[] = {
        {"on the screen", {fullHd}, QRect(100, 100, 1184, 580), true, QRect(100, 100, 1184, 580), false},
        {"larger than the default", {fullHd}, QRect(0, 0, 1600, 900), true, QRect(0, 0, 1600, 900), false},
        {"on the second screen", {fullHd, rightOfFullHd}, QRect(2500, 300, 1184, 580), true,
         QRect(2500, 300, 1184, 580), false},
        {"across both screens", {fullHd, rightOfFullHd}, QRect(1400, 50, 1184, 580), true,
         QRect(1400, 50, 1184, 580), false},
        {"on a screen that is gone", {fullHd}, QRect(2500, 300, 1184, 580), true, fullHdDefault, false},
        {"below every screen", {fullHd}, QRect(100, 1100, 1184, 580), true, fullHdDefault, false},
        // 4 visible rows of 1184 pixels: 4736, enough.
        {"four top rows visible", {fullHd}, QRect(100, -10, 1184, 580), true, QRect(100, -10, 1184, 580), false},
        // 3 rows: 3552, too few.
        {"three top rows visible", {fullHd}, QRect(100, -11, 1184, 580), true, fullHdDefault, false},
        {"narrow strip at the right edge", {fullHd}, QRect(1900, 100, 1184, 580), true, fullHdDefault, false},
        {"narrower than the minimum", {fullHd}, QRect(100, 100, 800, 580), true, fullHdDefault, false},
        {"lower than the minimum", {fullHd}, QRect(100, 100, 1184, 400), true, fullHdDefault, false},
        // The default fits in height only at 580; the minimum size centred
        // there, whose top 11 rows lie above the screen.
        {"lost on a small laptop", {smallLaptop}, QRect(3000, 0, 1184, 580), true, QRect(61, -11, 900, 580), true},
        {"lost on a small laptop without high DPI", {smallLaptop}, QRect(3000, 0, 1184, 580), false,
         QRect(61, -11, 900, 580), false},
        {"kept on a small laptop", {smallLaptop}, QRect(0, 0, 1184, 580), true, QRect(0, 0, 1184, 580), false},
        {"lost on a tiny screen", {tiny}, QRect(3000, 0, 1184, 580), true, QRect(-51, -11, 900, 580), true},
        // The window opens on the first screen, whatever the others offer.
        {"a tall second screen does not help", {smallLaptop, QRect(1024, 0, 1920, 1040)},
         QRect(5000, 0, 1184, 580), true, QRect(61, -11, 900, 580), true},
    };
    for (const GeometryCase& c : cases) {
        const WindowGeometry::Choice choice =
            WindowGeometry::choose(c.candidate, c.screens, minimumSize, defaultSize, c.highDpiScaling);
        // EXPECT lets the loop go on after a failure, and the name tells which row failed.
        EXPECT_EQ(choice.geometry, c.expected) << c.name;
        EXPECT_EQ(choice.turnOffHighDpiScaling, c.turnOffHighDpiScaling) << c.name;
    }
}

TEST(WindowGeometryTest, TheTitleStripCountsThePixelsOnEveryScreen)
{
    // The strip is the top 14 rows over the whole width.
    EXPECT_EQ(WindowGeometry::titleBarVisibility(QRect(0, 0, 1000, 500), {fullHd}), 14000);
    // Columns 1820 to 2019 put 100 pixels on either screen: 100 * 14 on each, 2800 together.
    EXPECT_EQ(WindowGeometry::titleBarVisibility(QRect(1820, 0, 200, 500), {fullHd, rightOfFullHd}), 2800);
    EXPECT_EQ(WindowGeometry::titleBarVisibility(QRect(1820, 0, 200, 500), {fullHd}), 1400);
    // The last row of the screen is 1039, so a window at 1040 misses it by one.
    EXPECT_EQ(WindowGeometry::titleBarVisibility(QRect(0, 1040, 500, 500), {fullHd}), 0);
    EXPECT_EQ(WindowGeometry::titleBarVisibility(QRect(0, 0, 500, 500), {}), 0);
}

TEST(WindowGeometryTest, WithoutScreensTheMinimumSizeIsChosenAndHighDpiTurnedOff)
{
    // The candidate meets the minimum size, so only the lack of a screen can rule it out.
    const WindowGeometry::Choice choice =
        WindowGeometry::choose(QRect(0, 0, 1184, 580), {}, minimumSize, defaultSize, true);
    // Only the size is checked, as there is no screen to centre on.
    EXPECT_EQ(choice.geometry.size(), minimumSize);
    EXPECT_TRUE(choice.turnOffHighDpiScaling);
}
