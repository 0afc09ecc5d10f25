/*
 * Falls back from the candidate to the default size and then to the minimum size, until enough of
 * the top strip can be seen. choose makes the decisions, titleBarVisibility measures each
 * rectangle, and the other two build the fallbacks.
 */
#include "windowgeometry.h"

#include <algorithm>

int WindowGeometry::titleBarVisibility(const QRect& rect, const QList<QRect>& availableScreens)
{
    // A strip 286 pixels wide, fully on a screen, counts 286 * 14 = 4004 and passes the limit of
    // 4000; one of 285 gives 3990 and fails.
    const QRect strip(rect.left(), rect.top(), rect.width(), titleBarRows);
    int visible = 0;
    for (const QRect& screen : availableScreens) {
        const QRect overlap = strip.intersected(screen);
        if (!overlap.isEmpty())
            visible += overlap.width() * overlap.height();
    }
    return visible;
}

QRect WindowGeometry::centredIn(const QSize& size, const QRect& area)
{
    const QPoint centre = area.center();
    // An 800 x 600 window on a 1920 x 1080 screen at the origin has the centre (959, 539) and so
    // starts at (559, 239).
    return QRect(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
}

QRect WindowGeometry::defaultRect(const QSize& defaultSize, const QList<QRect>& availableScreens)
{
    if (availableScreens.isEmpty())
        return QRect(QPoint(0, 0), defaultSize);
    return centredIn(defaultSize, availableScreens.first());
}

WindowGeometry::Choice WindowGeometry::choose(const QRect& candidate, const QList<QRect>& availableScreens,
                                              const QSize& minimumSize, const QSize& defaultSize,
                                              bool highDpiScaling)
{
    const QRect byDefault = defaultRect(defaultSize, availableScreens);
    int maxAvailableHeight = 0;
    for (const QRect& screen : availableScreens)
        maxAvailableHeight = std::max(maxAvailableHeight, screen.height());

    Choice choice;
    choice.geometry = candidate;
    // The replacement still has to pass the strip test below.
    if (candidate.height() < minimumSize.height() || candidate.width() < minimumSize.width()) {
        choice.tooSmall = true;
        choice.geometry = byDefault;
    }

    choice.titleBarPixels = titleBarVisibility(choice.geometry, availableScreens);
    if (choice.titleBarPixels >= minimumVisibleTitleBarPixels)
        return choice;

    choice.titleBarHidden = true;
    choice.geometry = byDefault;
    // Without screens both values are 0, so this branch is taken and the minimum size is centred
    // on the default rectangle.
    if (maxAvailableHeight < defaultSize.height()
        || titleBarVisibility(byDefault, availableScreens) < minimumVisibleTitleBarPixels) {
        choice.minimumSize = true;
        const QRect area = availableScreens.isEmpty() ? byDefault : availableScreens.first();
        choice.geometry = centredIn(minimumSize, area);
        choice.turnOffHighDpiScaling =
            highDpiScaling
            && (maxAvailableHeight < minimumSize.height()
                || titleBarVisibility(choice.geometry, availableScreens) < minimumVisibleTitleBarPixels);
    }
    return choice;
}
