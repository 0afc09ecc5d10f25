#pragma once

#include <QByteArray>
#include <QChar>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QString>

class QWidget;

// Texts for byte counts and remaining time, as progress messages and logs show
// them: "1.50 KB", "≈ 1m 05s".
QString formatMemory(float bytes);
QString formatMemory(long long bytes);
QString formatMemory(double bytes);

QString formatToTimeRemaining(int seconds);
// Estimated time left after `done` of `total` units in the time the timer has
// run; empty while nothing is done, within the first second or when the
// timer never started.
QString formatToTimeRemaining(QElapsedTimer timer, long long done, long long total);
QString formatToTimeRemaining(long long elapsedMilliseconds, long long done, long long total);

// Milliseconds of a clock that never goes back, counted from its first use:
// the default clock of what measures rates and time left.
qint64 monotonicMilliseconds();

// Sums of sizes that come from downloaded data: they stop at the limits of
// qint64 instead of wrapping around.
qint64 saturatingAdd(qint64 a, qint64 b);
qint64 saturatingSubtract(qint64 a, qint64 b);

// Appends every non-hidden file below `folder`, a folder's own entries before
// those of its sub-folders. Symbolic links are listed as entries and never
// followed, so a link back into the tree cannot make the scan loop.
void scanFolder(QList<QFileInfo>& files, QDir folder);

bool isFolderWriteable(const QString& folder);
bool createFoldersForFile(const QString& filePath);

// "00:1A-2b.3c" gives the bytes 00 1a 2b 3c; an odd digit count or a character
// that is no hexadecimal digit gives an empty array.
QByteArray ParseHardwareAddress(QString text);
// 0..15 for a hexadecimal digit in either case, -1 for anything else.
int hexDigitValue(QChar c);

// Window-shadow hook of dialogs and pop-ups; no platform here needs it.
void fixShadow(QWidget* window);
