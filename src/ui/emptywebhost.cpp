/*
 * Defers loadFinished(true) to the event loop, so slots connected after construction still receive
 * it.
 */
#include "emptywebhost.h"

#include <QTimer>

EmptyWebHost::EmptyWebHost(QWidget* parent)
    : QWidget(parent)
{
    QTimer::singleShot(0, this, [this] { emit loadFinished(true); });
}
