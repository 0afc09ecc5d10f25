#pragma once

#include "loggerbase.h"

#include <QByteArray>
#include <QFile>

// Writes the launcher log file of this run: one tab-separated UTF-8 line per
// message (UTC time, category, type word, message), repeats folded. At most
// five log files are kept: opening a new one removes the oldest beyond four.
class FileLogger : public LoggerBase
{
    Q_OBJECT

public:
    static constexpr int kEarlierFilesKept = 4;

    // The process's file logger, built on first use and closed at exit.
    static FileLogger* instance();

    using LoggerBase::LoggerBase;
    ~FileLogger() override;

    // Opens the run's file in the launcher log folder.
    bool initialize();
    // Opens logFile (which lies in logsFolder) after removing old log files
    // of that folder; false when the folder is empty or the file does not open.
    bool initialize(const QString& logsFolder, const QString& logFile);

    QString fileName() const { return m_file.fileName(); }

    static QByteArray formatLine(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                                 const QString& msg, int repeatCount);

protected:
    void outputMessage(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                       const QString& msg, int repeatCount) override;

private:
    static void removeOldLogFiles(const QString& logsFolder);

    QFile m_file;
};
