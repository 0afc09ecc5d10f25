#pragma once

#include "index.h"

#include <QIODevice>
#include <QObject>
#include <QString>


// Parses the index text format: one entry per line (line feed or NUL ends a
// line, empty lines are skipped), six comma-separated fields: name,
// cachedName, md5, size, compressedSize, mode. Text is UTF-8 whatever the
// locale. Sizes are 64-bit, the mode 32-bit; a number that does not read
// cleanly is 0.
//
// An index with a name or cachedName that could leave its folder is refused
// as a whole: parse() returns false and getIndex() is null, so nothing of it
// can be downloaded, unpacked or installed (the records of a bundle follow
// the lines one to one, so dropping single lines is no option).
class IndexParser : public QObject
{
    Q_OBJECT

public:
    explicit IndexParser(QObject* parent = nullptr);
    ~IndexParser() override;

    bool parse(const char* data, unsigned long size);
    // The same for everything the device holds from its position on, read in
    // blocks. False also when reading fails (the device's error says so).
    bool parse(QIODevice& device);
    IndexPtr getIndex() const { return m_index; }

    // Set when parse() refused the text: what is wrong and on which line.
    QString errorString() const { return m_errorString; }
    int refusedLine() const { return m_refusedLine; }

private:
    static constexpr qint64 parseBlockSize = qint64(1) << 20;

    void start();
    // Parses the lines of [begin, end), the last one also without a line end,
    // and says where parsing stopped; false when a line refused the index.
    bool parseLines(const char* begin, const char* end, const char** stoppedAt);

    IndexPtr m_index;
    int m_lineNumber = 0;
    QString m_errorString;
    int m_refusedLine = 0;
};

// The parsed index of the file at path; null when the path is empty, the file
// cannot be read or the index is refused (both reported). An empty file gives
// an index without entries.
IndexPtr getIndexFromFile(const QString& path);

