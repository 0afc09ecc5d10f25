#pragma once

#include "index.h"

#include <QIODevice>
#include <QObject>
#include <QString>

#include <deque>
#include <vector>


// Parses the index text format: one entry per line (line feed or NUL ends a
// line; empty lines and lines of white space are skipped), six
// comma-separated fields: name, cachedName, md5, size, compressedSize, mode.
// Text is UTF-8 whatever the locale. Sizes are 64-bit, the mode 32-bit; a
// number that does not read cleanly is 0.
//
// Names that begin "app:" are paths below the client folder; other names
// are identifiers, kept exactly as they come.
//
// An index with a bad line is refused as a whole: parse() returns false and
// getIndex() is null, so nothing of it can be downloaded, unpacked or
// installed (the records of a bundle follow the lines one to one, so
// dropping single lines is no option). A line is bad when it holds fewer than
// six fields, when an "app:" name, the cachedName or a link target could
// leave its folder, when a size is negative, or when it is longer than
// maxLineLength bytes.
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

    // No real line comes near this; a longer one is not an index.
    static constexpr qint64 maxLineLength = 64 * 1024;

private:
    static constexpr qint64 parseBlockSize = qint64(1) << 20;

    // A line that passed its checks, waiting for its texts to be interned.
    struct PendingLine {
        const char* text[3];
        int size[3];
        qint64 size_ = 0;
        qint64 compressedSize = 0;
        qint32 mode = 0;
    };

    void start();
    bool parseLine(const char* line, const char* stop);
    // Interns the texts of the pending lines at once and makes their entries.
    void addPendingLines();
    // Points the field's text at the bytes of what it reads as, when those
    // differ from the bytes of the line.
    void keepAsRead(PendingLine& pending, int field);
    // Records why the current line refused the index; always false.
    bool refuse(const QString& reason, const char* line, const char* stop);
    // Parses the lines of [begin, end), the last one also without a line end,
    // and says where parsing stopped; false when a line refused the index.
    bool parseLines(const char* begin, const char* end, const char** stoppedAt);
    // After the first block of a file: room for the texts and entries of
    // the rest, sized by what that block held.
    void reserveLike(qint64 parsedBytes, qint64 totalBytes, int textsBefore);

    IndexPtr m_index;
    std::vector<PendingLine> m_pending;
    // The texts of pending lines that keepAsRead rewrote.
    std::deque<QByteArray> m_rewritten;
    int m_lineNumber = 0;
    QString m_errorString;
    int m_refusedLine = 0;
};

// The parsed index of the file at path; null when the path is empty, the file
// cannot be read or the index is refused (both reported). An empty file gives
// an index without entries.
IndexPtr getIndexFromFile(const QString& path);

