#include "indexparser.h"

#include "exceptionlogger.h"
#include "indexstringtable.h"
#include "livecounts.h"
#include "safepath.h"

#include <QFile>
#include <QtDebug>

#include <cstring>
#include <limits>

namespace {

constexpr int fieldCount = 6;

struct Field {
    const char* begin = nullptr;
    const char* end = nullptr;

    int size() const { return int(end - begin); }
};

// Lines whose texts are interned together, under one lock of the table.
constexpr size_t linesPerBatch = 4096;

bool isAscii(const char* begin, const char* end)
{
    for (const char* c = begin; c < end; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80)
            return false;
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A decimal number with optional white space around it and an optional sign;
// anything else, or a value outside [min, max], reads as 0.
template <typename Number>
Number readNumber(Field field)
{
    const char* p = field.begin;
    const char* end = field.end;
    while (p < end && isSpace(*p))
        ++p;
    while (end > p && isSpace(end[-1]))
        --end;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end)
        return 0;
    // Accumulate negatively: the range of the negative side is one larger.
    constexpr Number min = std::numeric_limits<Number>::min();
    Number value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        const int digit = *p - '0';
        if (value < (min + digit) / 10)
            return 0;
        value = Number(value * 10 - digit);
    }
    if (negative)
        return value;
    if (value == min)
        return 0;
    return Number(-value);
}

// A line ends at a line feed or a NUL. memchr runs many bytes at a time,
// which a loop over the bytes of a few hundred thousand lines does not.
const char* lineEnd(const char* p, const char* end)
{
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!stop)
        stop = end;
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', size_t(stop - p)));
    return nul ? nul : stop;
}

// Cuts a line into its fields and says how many it holds (at most six: a
// seventh and later field is ignored).
int cutFields(const char* begin, const char* end, Field (&fields)[fieldCount])
{
    int k = 0;
    const char* start = begin;
    while (k < fieldCount - 1) {
        const char* comma = static_cast<const char*>(std::memchr(start, ',', size_t(end - start)));
        if (!comma)
            break;
        fields[k++] = {start, comma};
        start = comma + 1;
    }
    // The last field read runs to the next comma or the end of the line.
    const char* stop = static_cast<const char*>(std::memchr(start, ',', size_t(end - start)));
    fields[k++] = {start, stop ? stop : end};
    const int found = k;
    for (; k < fieldCount; ++k)
        fields[k] = {end, end};
    return found;
}

// A line of nothing but white space, such as the "\r" left of a blank line
// of a CRLF file, holds no entry.
bool isBlank(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; ++p)
        if (!isSpace(*p))
            return false;
    return true;
}

// The last line end in [begin, end), or null.
const char* lastLineEnd(const char* begin, const char* end)
{
    for (const char* p = end; p > begin; --p)
        if (p[-1] == '\n' || p[-1] == '\0')
            return p - 1;
    return nullptr;
}

QString shortened(const char* begin, const char* end)
{
    constexpr int shown = 200;
    const QString line = QString::fromUtf8(begin, int(qMin<ptrdiff_t>(end - begin, shown)));
    return end - begin > shown ? line + QStringLiteral("...") : line;
}

} // namespace

IndexParser::IndexParser(QObject* parent) : QObject(parent), m_index(IndexPtr::create())
{
    ++s_IndexParser_alive;
}

IndexParser::~IndexParser()
{
    --s_IndexParser_alive;
}

void IndexParser::start()
{
    if (!m_index)
        m_index = IndexPtr::create();
    m_index->entries.clear();
    m_pending.clear();
    m_rewritten.clear();
    m_errorString.clear();
    m_refusedLine = 0;
    m_lineNumber = 0;
}

bool IndexParser::parse(const char* data, unsigned long size)
{
    start();
    return parseLines(data, data + size, nullptr);
}

bool IndexParser::refuse(const QString& reason, const char* line, const char* stop)
{
    m_refusedLine = m_lineNumber;
    m_errorString = QStringLiteral("line %1 %2: %3").arg(m_lineNumber).arg(reason, shortened(line, stop));
    qWarning().noquote() << "Refusing index:" << m_errorString;
    m_index.reset();
    return false;
}

bool IndexParser::parseLine(const char* line, const char* stop)
{
    if (stop - line > maxLineLength)
        return refuse(QStringLiteral("is longer than %1 bytes").arg(maxLineLength), line, stop);
    if (isBlank(line, stop))
        return true;
    Field fields[fieldCount];
    const int found = cutFields(line, stop, fields);
    // Fields that are not there would give an entry with no checksum and no
    // size, which can never verify.
    if (found < fieldCount)
        return refuse(QStringLiteral("has %1 of the %2 fields").arg(found).arg(fieldCount), line, stop);

    if (!SafePath::isIndexName(fields[0].begin, fields[0].size()))
        return refuse(QStringLiteral("name could leave its folder"), line, stop);
    if (!SafePath::isCachedName(fields[1].begin, fields[1].size()))
        return refuse(QStringLiteral("cachedName could leave its folder"), line, stop);
    PendingLine pending;
    for (int i = 0; i < 3; ++i) {
        pending.text[i] = fields[i].begin;
        pending.size[i] = fields[i].size();
        if (!isAscii(fields[i].begin, fields[i].end))
            keepAsRead(pending, i);
    }
    pending.size_ = readNumber<qint64>(fields[3]);
    pending.compressedSize = readNumber<qint64>(fields[4]);
    pending.mode = readNumber<qint32>(fields[5]);
    // Sizes are summed for progress and memory bounds; a negative one is
    // never a real file's.
    if (pending.size_ < 0)
        return refuse(QStringLiteral("has a negative size"), line, stop);
    if (pending.compressedSize < 0)
        return refuse(QStringLiteral("has a negative compressedSize"), line, stop);
    m_pending.push_back(pending);
    if (m_pending.size() >= linesPerBatch)
        addPendingLines();
    return true;
}

void IndexParser::keepAsRead(PendingLine& pending, int field)
{
    // Texts are found and compared by their bytes, and looked up by the
    // QString they read as: bytes that are not UTF-8 are kept as that
    // QString's own UTF-8, so that each text has one spelling.
    const QByteArray read = QString::fromUtf8(pending.text[field], pending.size[field]).toUtf8();
    if (read.size() == pending.size[field] && std::memcmp(read.constData(), pending.text[field], size_t(read.size())) == 0)
        return;
    m_rewritten.push_back(read);
    pending.text[field] = m_rewritten.back().constData();
    pending.size[field] = m_rewritten.back().size();
}

void IndexParser::addPendingLines()
{
    if (m_pending.empty())
        return;
    std::vector<IndexStringTable::Piece> texts;
    texts.reserve(m_pending.size() * 3);
    for (const PendingLine& line : m_pending)
        for (int i = 0; i < 3; ++i)
            texts.push_back({line.text[i], line.size[i]});
    std::vector<const IndexText::Stored*> stored(texts.size());
    IndexStringTable::intern(texts.data(), int(texts.size()), stored.data());
    for (size_t k = 0; k < m_pending.size(); ++k) {
        QSharedDataPointer<IndexEntry> entry(new IndexEntry);
        entry->name = IndexText(stored[3 * k]);
        entry->cachedName = IndexText(stored[3 * k + 1]);
        entry->md5 = IndexText(stored[3 * k + 2]);
        entry->size = m_pending[k].size_;
        entry->compressedSize = m_pending[k].compressedSize;
        entry->mode = m_pending[k].mode;
        m_index->entries.append(entry);
    }
    m_pending.clear();
    m_rewritten.clear();
}

bool IndexParser::parseLines(const char* begin, const char* end, const char** stoppedAt)
{
    const char* line = begin;
    while (line < end) {
        const char* const stop = lineEnd(line, end);
        ++m_lineNumber;
        if (!parseLine(line, stop)) {
            m_pending.clear();
            m_rewritten.clear();
            return false;
        }
        line = stop + 1;
    }
    // The pending lines point into this text, which the caller may reuse.
    addPendingLines();
    if (stoppedAt)
        *stoppedAt = line;
    return true;
}

void IndexParser::reserveLike(qint64 parsedBytes, qint64 totalBytes, int textsBefore)
{
    if (parsedBytes <= 0 || totalBytes <= parsedBytes)
        return;
    // The rest of the file is taken to look like its first block; only texts
    // new to the table need room, so an index much like one parsed before
    // reserves little.
    const double scale = double(totalBytes - parsedBytes) / double(parsedBytes);
    const double newTexts = double(IndexStringTable::size() - textsBefore) * scale;
    const double lines = double(m_index->entries.size()) * scale;
    IndexStringTable::reserve(int(qMin(newTexts, double(std::numeric_limits<int>::max() / 2))));
    m_index->entries.reserve(m_index->entries.size() + int(qMin(lines, double(std::numeric_limits<int>::max() / 4))));
}

bool IndexParser::parse(QIODevice& device)
{
    start();
    // Blocks of the file, each cut after its last line end; the unfinished
    // line is carried to the front for the next block. Only the new bytes of
    // a block are searched for line ends, and a carried line never grows past
    // the bound, so the work is linear and the buffer of fixed size.
    QByteArray buffer(int(parseBlockSize + maxLineLength + 1), Qt::Uninitialized);
    char* const data = buffer.data();
    qint64 carried = 0;
    const qint64 startedAt = device.isSequential() ? -1 : device.pos();
    const int textsBefore = IndexStringTable::size();
    bool reserved = false;
    for (;;) {
        const qint64 count = device.read(data + carried, parseBlockSize);
        if (count < 0) {
            m_errorString = device.errorString();
            m_index.reset();
            return false;
        }
        const char* const end = data + carried + count;
        if (count == 0)
            return parseLines(data, end, nullptr);
        const char* const lastEnd = lastLineEnd(data + carried, end);
        const char* rest = data;
        if (lastEnd && !parseLines(data, lastEnd + 1, &rest))
            return false;
        carried = end - rest;
        if (!reserved && startedAt >= 0) {
            reserveLike(device.pos() - carried - startedAt, device.size() - startedAt, textsBefore);
            reserved = true;
        }
        if (carried > maxLineLength) {
            ++m_lineNumber;
            return refuse(QStringLiteral("is longer than %1 bytes").arg(maxLineLength), rest, end);
        }
        std::memmove(data, rest, size_t(carried));
    }
}

IndexPtr getIndexFromFile(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        ExceptionLogger::instance()->logException(QStringLiteral("OpenFailed"), QStringLiteral("Couldn't open index file %1").arg(path),
                              QStringLiteral("getIndexFromFile"), QStringLiteral("indexparser"), __LINE__);
        return {};
    }
    IndexParser parser;
    if (!parser.parse(file)) {
        if (file.error() != QFileDevice::NoError) {
            ExceptionLogger::instance()->logException(QStringLiteral("ReadFailed"),
                                  QStringLiteral("Couldn't read index file %1: %2").arg(path, file.errorString()),
                                  QStringLiteral("getIndexFromFile"), QStringLiteral("indexparser"), __LINE__);
            return {};
        }
        ExceptionLogger::instance()->logException(QStringLiteral("InvalidIndex"),
                              QStringLiteral("Refused index file %1: %2").arg(path, parser.errorString()),
                              QStringLiteral("getIndexFromFile"), QStringLiteral("indexparser"), __LINE__);
        return {};
    }
    return parser.getIndex();
}
