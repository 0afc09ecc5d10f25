/*
 * Free functions that format sizes and times, clamp sums, walk and probe folders and parse
 * hexadecimal text. The overloads funnel into one another: memory texts are made by the float
 * version, and a time estimate goes from timer to milliseconds to the int version, which writes
 * the text. The only state kept between calls is the start of the monotonic clock.
 */
#include "helpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>

#include <cmath>
#include <limits>

QString formatMemory(float bytes)
{
    constexpr float kilo = 1024.0f;
    constexpr float mega = 1048576.0f;
    constexpr float giga = 1073741824.0f;

    float value = bytes;
    QString unit;
    // The unit is chosen before rounding, so 1048575 bytes give "1024.00 KB", not "1.00 MB".
    // Negative values stay in bytes.
    if (bytes < kilo) {
        unit = QObject::tr("B");
    } else if (bytes < mega) {
        value = bytes / kilo;
        unit = QObject::tr("KB");
    } else if (bytes < giga) {
        value = bytes / mega;
        unit = QObject::tr("MB");
    } else {
        value = bytes / giga;
        unit = QObject::tr("GB");
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 2), unit);
}

QString formatMemory(long long bytes)
{
    // A float holds 24 significant bits, so larger counts may be rounded before the unit is
    // chosen.
    return formatMemory(static_cast<float>(bytes));
}

QString formatMemory(double bytes)
{
    return formatMemory(static_cast<float>(bytes));
}

QString formatToTimeRemaining(int seconds)
{
    if (seconds <= 0)
        return QString();
    if (seconds < 60)
        return QObject::tr("≈ %1s").arg(seconds);

    const QLatin1Char zero('0');
    if (seconds < 3600)
        return QObject::tr("≈ %1m %2s").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);

    // Minutes and seconds are padded to two digits: 3725 gives "≈ 1h 02m 05s".
    return QObject::tr("≈ %1h %2m %3s")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

QString formatToTimeRemaining(QElapsedTimer timer, long long done, long long total)
{
    if (!timer.isValid())
        return QString();
    return formatToTimeRemaining(timer.elapsed(), done, total);
}

QString formatToTimeRemaining(long long elapsedMilliseconds, long long done, long long total)
{
    // A rate from less than a second of work says little. After that the
    // elapsed time counts whole: dropping its fraction of a second once
    // halved the figure during the second second.
    if (done == 0 || elapsedMilliseconds < 1000)
        return QString();
    // In double from the start: total and done come from downloaded sizes,
    // and their difference need not fit 64 bits.
    const double estimate = (static_cast<double>(total) - static_cast<double>(done))
                            * (static_cast<double>(elapsedMilliseconds) / 1000.0 / static_cast<double>(done));
    // A stalled transfer can estimate centuries; such a figure says "longer
    // than we can count", not "wrap around to a negative time".
    constexpr double largest = std::numeric_limits<int>::max();
    // 25 of 100 units done in 5000 ms leave 75 * (5 / 25) = 15 seconds. When done has reached or
    // passed total, the estimate is not positive and no text is shown.
    if (std::isnan(estimate) || estimate <= 0)
        return QString();
    // Must come before the cast below: converting a double that int cannot hold is undefined.
    if (estimate >= largest)
        return formatToTimeRemaining(std::numeric_limits<int>::max());
    // Rounds to the nearest second; an estimate below 0.5 becomes 0, for which the int version
    // returns an empty text.
    return formatToTimeRemaining(static_cast<int>(std::floor(estimate + 0.5)));
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

qint64 saturatingSubtract(qint64 a, qint64 b)
{
    qint64 difference;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    // Here the signs must differ: subtracting a negative b can only pass the upper limit, as in 0
    // minus the minimum.
    return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

void scanFolder(QList<QFileInfo>& files, QDir folder)
{
    // QDir::System brings in broken links, which are kept below, and also special files such as
    // sockets, which are neither file nor folder and drop out.
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QFileInfoList subFolders;
    for (const QFileInfo& entry : entries) {
        // The link test comes first because isDir() answers for a link's target; a linked folder
        // would otherwise be descended into.
        if (entry.isSymLink() || entry.isFile())
            files.append(entry);
        else if (entry.isDir())
            subFolders.append(entry);
    }
    for (const QFileInfo& subFolder : subFolders)
        scanFolder(files, QDir(subFolder.filePath()));
}

bool isFolderWriteable(const QString& folder)
{
    QFile testFile(folder + QStringLiteral("/createtest.txt"));
    // Removing a leftover test file already proves the point, since deleting an entry needs write
    // access to its folder.
    if (testFile.exists() && testFile.remove())
        return true;
    if (!testFile.open(QIODevice::WriteOnly))
        return false;
    testFile.close();
    testFile.remove();
    return true;
}

bool createFoldersForFile(const QString& filePath)
{
    const QString folder = QFileInfo(filePath).absolutePath();
    return QDir().mkpath(folder) && QFileInfo(folder).isDir();
}

int hexDigitValue(QChar c)
{
    const ushort code = c.unicode();
    if (code >= '0' && code <= '9')
        return code - '0';
    if (code >= 'a' && code <= 'f')
        return code - 'a' + 10;
    if (code >= 'A' && code <= 'F')
        return code - 'A' + 10;
    return -1;
}

QByteArray ParseHardwareAddress(QString text)
{
    text.remove(QLatin1Char(':')).remove(QLatin1Char('-')).remove(QLatin1Char('.'));
    text = text.toLower();
    // An even length keeps text.at(i + 1) in range in the loop. Empty text passes and yields an
    // empty array, the same result as bad input.
    if (text.size() % 2 != 0)
        return QByteArray();

    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    for (int i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text.at(i));
        const int low = hexDigitValue(text.at(i + 1));
        if (high < 0 || low < 0)
            return QByteArray();
        // The first digit is the high half: "1a" gives (1 << 4) | 10 = 26.
        bytes.append(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

void fixShadow(QWidget*)
{
}

qint64 monotonicMilliseconds()
{
    // Initialised once even when threads race for the first call, which starts the timer and
    // returns about 0.
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}
