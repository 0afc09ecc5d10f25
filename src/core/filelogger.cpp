#include "filelogger.h"

#include "paths.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

namespace {

constexpr QFileDevice::Permissions privateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions privateFolder = privateFile | QFileDevice::ExeOwner;

} // namespace

FileLogger* FileLogger::instance()
{
    static FileLogger logger;
    return &logger;
}

FileLogger::~FileLogger()
{
    if (m_file.isOpen())
        writePendingRepeats();
}

bool FileLogger::initialize()
{
    const QString logsFolder = Paths::getLauncherLogsFolder();
    if (logsFolder.isEmpty())
        return false;
    return initialize(logsFolder, Paths::getLauncherLogFile());
}

bool FileLogger::initialize(const QString& logsFolder, const QString& logFile)
{
    if (logsFolder.isEmpty() || logFile.isEmpty())
        return false;
    // The log holds machine and user identifiers and the environment: for
    // the user's eyes only, the folder first, so the file is never exposed.
    QDir().mkpath(logsFolder);
    QFile::setPermissions(logsFolder, privateFolder);
    removeOldLogFiles(logsFolder);

    if (m_file.isOpen()) {
        writePendingRepeats();
        m_file.close();
    }
    m_file.setFileName(logFile);
    // Unbuffered: every line is in the file when outputMessage returns, so a
    // crash loses nothing that was logged before it.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text | QIODevice::Unbuffered))
        return false;
    m_file.setPermissions(privateFile);
    return true;
}

void FileLogger::removeOldLogFiles(const QString& logsFolder)
{
    QFileInfoList files = QDir(logsFolder).entryInfoList({QStringLiteral("launcherlog*.txt")},
                                                         QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    while (files.size() > kEarlierFilesKept)
        QFile::remove(files.takeFirst().absoluteFilePath());
    // Those of earlier versions, written before the files were private.
    for (const QFileInfo& kept : qAsConst(files))
        QFile::setPermissions(kept.absoluteFilePath(), privateFile);
}

QByteArray FileLogger::formatLine(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                                  const QString& msg, int repeatCount)
{
    QString line = QLocale::c().toString(timestamp.toUTC(), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    line += QLatin1Char('\t') + channel + QLatin1Char('\t') + typeString + QLatin1Char('\t') + msg;
    if (repeatCount > 0)
        line += QStringLiteral(" (Repeated %1 times)").arg(repeatCount);
    line += QLatin1Char('\n');
    // UTF-8 whatever the locale: the file is read on other machines.
    return line.toUtf8();
}

void FileLogger::outputMessage(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                               const QString& msg, int repeatCount)
{
    if (m_file.isOpen())
        m_file.write(formatLine(timestamp, typeString, channel, msg, repeatCount));
}
