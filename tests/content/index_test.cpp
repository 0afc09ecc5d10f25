#include "index.h"
#include "livecounts.h"
#include "indexmap.h"
#include "indexparser.h"
#include "indexstringtable.h"
#include "logcapture.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace {

struct Expected {
    QString name;
    QString cachedName;
    QString md5;
    qint64 size;
    qint64 compressedSize;
    qint32 mode;
};

IndexPtr parse(const QByteArray& text)
{
    IndexParser parser;
    parser.parse(text.constData(), static_cast<unsigned long>(text.size()));
    return parser.getIndex();
}

QList<Expected> entriesOf(const IndexPtr& index)
{
    QList<Expected> result;
    for (const auto& entry : index->entries)
        result.append({entry->name, entry->cachedName, entry->md5, entry->size, entry->compressedSize, entry->mode});
    return result;
}

bool operator==(const Expected& a, const Expected& b)
{
    return a.name == b.name && a.cachedName == b.cachedName && a.md5 == b.md5 && a.size == b.size
           && a.compressedSize == b.compressedSize && a.mode == b.mode;
}

void PrintTo(const Expected& e, std::ostream* out)
{
    *out << qPrintable(QStringLiteral("{%1,%2,%3,%4,%5,%6}")
                           .arg(e.name, e.cachedName, e.md5)
                           .arg(e.size)
                           .arg(e.compressedSize)
                           .arg(e.mode));
}

QString writeFile(const QString& name, const QByteArray& contents)
{
    const QString path = TestEnvironment::root() + QStringLiteral("/index_test/") + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    return path;
}

} // namespace

TEST(IndexParser, ParsesTheLineAndFieldRules)
{
    const QString md5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    const struct {
        const char* what;
        QByteArray text;
        QList<Expected> expected;
    } cases[] = {
        {"two lines around an empty one",
         "app:/a,ab/a," + md5.toLatin1() + ",1,2,420\n\napp:/b,cd/b,x,3,4,493\n",
         {{"app:/a", "ab/a", md5, 1, 2, 420}, {"app:/b", "cd/b", "x", 3, 4, 493}}},
        {"last line without line feed", "app:/a,ab/a,m,1,1,420", {{"app:/a", "ab/a", "m", 1, 1, 420}}},
        {"NUL ends a line", QByteArray("app:/a,ab/a,m,1,1,420\0app:/b,ab/b,m,2,2,420", 43),
         {{"app:/a", "ab/a", "m", 1, 1, 420}, {"app:/b", "ab/b", "m", 2, 2, 420}}},
        {"carriage return stays in the mode field, which still reads", "app:/a,ab/a,m,1,1,420\r\n",
         {{"app:/a", "ab/a", "m", 1, 1, 420}}},
        {"seventh field ignored", "app:/a,ab/a,m,1,2,420,999,x\n", {{"app:/a", "ab/a", "m", 1, 2, 420}}},
        {"missing fields read empty and 0", "app:/a,ab/a\n", {{"app:/a", "ab/a", "", 0, 0, 0}}},
        {"sizes are 64-bit", "app:/a,ab/a,m,4294967296,2147483648,420\n",
         {{"app:/a", "ab/a", "m", 4294967296LL, 2147483648LL, 420}}},
        {"signs and blanks", "app:/a,ab/a,m, -5 ,+7,\t493 \n", {{"app:/a", "ab/a", "m", -5, 7, 493}}},
        {"largest and smallest 64-bit values", "app:/a,ab/a,m,9223372036854775807,-9223372036854775808,0\n",
         {{"app:/a", "ab/a", "m", std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 0}}},
        {"overflow and junk read as 0", "app:/a,ab/a,m,9223372036854775808,12a,2147483648\n",
         {{"app:/a", "ab/a", "m", 0, 0, 0}}},
        {"lone sign and empty numbers", "app:/a,ab/a,m,-,,\n", {{"app:/a", "ab/a", "m", 0, 0, 0}}},
        {"mode takes 32-bit extremes", "app:/a,ab/a,m,0,0,-2147483648\n",
         {{"app:/a", "ab/a", "m", 0, 0, std::numeric_limits<qint32>::min()}}},
        {"resource names and link entries", "res:tex/a.dds,ab/a,m,1,1,420\napp:/l,sym:app:/t/x,m,0,0,493\n",
         {{"res:tex/a.dds", "ab/a", "m", 1, 1, 420}, {"app:/l", "sym:app:/t/x", "m", 0, 0, 493}}},
        {"only empty lines", "\n\n\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const IndexPtr index = parse(c.text);
        ASSERT_TRUE(index);
        EXPECT_EQ(entriesOf(index), c.expected);
    }
}

TEST(IndexParser, DecodesUtf8WhateverTheLocale)
{
    QTextCodec* const previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const IndexPtr index = parse(QStringLiteral("app:/Données/é.txt,ab/é,m,1,1,420\n").toUtf8());
    QTextCodec::setCodecForLocale(previous);

    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1);
    EXPECT_EQ(index->entries[0]->name, QStringLiteral("app:/Données/é.txt"));
    EXPECT_EQ(index->entries[0]->cachedName, QStringLiteral("ab/é"));
}

TEST(IndexParser, RefusesTheWholeIndexWhenALineCouldLeaveItsFolder)
{
    const QByteArray good = "app:/ok/file,ab/cdef,m,1,1,420\n";
    const struct {
        const char* line;
    } hostile[] = {
        {"app:/../escape,ab/x,m,1,1,420"},
        {"app:/a/../../escape,ab/x,m,1,1,420"},
        {"app:escape,ab/x,m,1,1,420"},             // "app:" replaced by the folder: a sibling
        {"app://etc/passwd,ab/x,m,1,1,420"},       // absolute after the one "/"
        {"app:/a//b,ab/x,m,1,1,420"},              // empty component
        {"app:/a/,ab/x,m,1,1,420"},                // trailing empty component
        {"app:/a\\..\\b,ab/x,m,1,1,420"},          // backslash
        {"/etc/passwd,ab/x,m,1,1,420"},            // absolute name
        {"res:../x,ab/x,m,1,1,420"},
        {"app:/a,../x,m,1,1,420"},
        {"app:/a,ab/../../x,m,1,1,420"},
        {"app:/a,/tmp/x,m,1,1,420"},               // cachedName must be relative
        {"app:/a,,m,1,1,420"},                     // empty cachedName: the folder itself
        {"app:/a"},                                // too few fields: empty cachedName
        {"app:/a,sym:/etc/passwd,m,1,1,420"},      // link target not in the "app:/" form
        {"app:/a,sym:app:/../../x,m,1,1,420"},
        {"app:/a,sym:app:x,m,1,1,420"},
        {"..,ab/x,m,1,1,420"},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.line);
        const QByteArray text = good + good + c.line + "\n" + good;
        IndexParser parser;
        EXPECT_FALSE(parser.parse(text.constData(), static_cast<unsigned long>(text.size())));
        EXPECT_FALSE(parser.getIndex());
        EXPECT_EQ(parser.refusedLine(), 3);
        EXPECT_TRUE(parser.errorString().contains(QStringLiteral("line 3")));
    }

    const QByteArray acceptable = "app:/a..b/.hidden,ab/..c,m,1,1,420\nplain/name,ab/x,m,1,1,420\n";
    IndexParser parser;
    EXPECT_TRUE(parser.parse(acceptable.constData(), static_cast<unsigned long>(acceptable.size())));
    ASSERT_TRUE(parser.getIndex());
    EXPECT_EQ(parser.getIndex()->entries.size(), 2);
}

TEST(IndexParser, ReusedParserStartsFromAnEmptyIndex)
{
    IndexParser parser;
    const QByteArray bad = "app:/../x,ab/x,m,1,1,420\n";
    const QByteArray good = "app:/a,ab/x,m,1,1,420\n";
    EXPECT_TRUE(parser.parse(good.constData(), static_cast<unsigned long>(good.size())));
    EXPECT_FALSE(parser.parse(bad.constData(), static_cast<unsigned long>(bad.size())));
    EXPECT_TRUE(parser.parse(good.constData(), static_cast<unsigned long>(good.size())));
    ASSERT_TRUE(parser.getIndex());
    EXPECT_EQ(parser.getIndex()->entries.size(), 1);
    EXPECT_EQ(parser.refusedLine(), 0);
    EXPECT_TRUE(parser.parse(nullptr, 0));
    EXPECT_TRUE(parser.getIndex()->entries.isEmpty());
}

TEST(IndexParser, ParsesInParallelIntoOneSharedCopyOfEachText)
{
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += QStringLiteral("app:/dir/file%1,%2/file%1,%3,%1,%1,420\n")
                    .arg(i)
                    .arg(i % 100, 2, 10, QLatin1Char('0'))
                    .arg(QString::number(i % 7).repeated(32))
                    .toUtf8();
    auto parseMany = [&text] {
        QList<IndexPtr> indexes;
        for (int round = 0; round < 5; ++round)
            indexes.append(parse(text));
        return indexes;
    };
    QFuture<QList<IndexPtr>> first = QtConcurrent::run(parseMany);
    QFuture<QList<IndexPtr>> second = QtConcurrent::run(parseMany);
    QList<IndexPtr> all = first.result() + second.result();

    const IndexPtr reference = all.first();
    ASSERT_EQ(reference->entries.size(), 20000);
    for (const IndexPtr& index : all) {
        ASSERT_EQ(index->entries.size(), reference->entries.size());
        for (int i = 0; i < index->entries.size(); i += 997) {
            const IndexEntry& entry = *index->entries[i];
            const IndexEntry& expected = *reference->entries[i];
            EXPECT_EQ(entry.name, expected.name);
            EXPECT_EQ(entry.name.constData(), expected.name.constData());
            EXPECT_EQ(entry.cachedName.constData(), expected.cachedName.constData());
            EXPECT_EQ(entry.md5.constData(), expected.md5.constData());
            EXPECT_EQ(entry.size, i);
        }
    }
    // Checksums repeat every seventh line: one stored text each.
    EXPECT_EQ(reference->entries[0]->md5.constData(), reference->entries[7]->md5.constData());
}

TEST(IndexFile, ReadsReportsAndRefuses)
{
    LogCapture log;
    const QString reported = QStringLiteral("ExceptionLogger::logException");

    EXPECT_FALSE(getIndexFromFile(QString()));
    EXPECT_EQ(log.count(reported), 0);

    const QString missing = TestEnvironment::root() + QStringLiteral("/index_test/missing.txt");
    EXPECT_FALSE(getIndexFromFile(missing));
    EXPECT_EQ(log.count(reported + " OpenFailed Couldn't open index file " + missing), 1);

    const IndexPtr empty = getIndexFromFile(writeFile(QStringLiteral("empty.txt"), {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.isEmpty());

    const IndexPtr two = getIndexFromFile(writeFile(QStringLiteral("two.txt"), "app:/a,ab/a,m,1,1,420\nb,cd/b,n,2,2,0"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->entries.size(), 2);
    EXPECT_TRUE(two->getName().isEmpty());
    EXPECT_TRUE(two->getBuild().isEmpty());

    const QString hostile = writeFile(QStringLiteral("hostile.txt"), "app:/a,ab/a,m,1,1,420\napp:/../../x,ab/b,m,1,1,420\n");
    EXPECT_FALSE(getIndexFromFile(hostile));
    EXPECT_EQ(log.count(reported + " InvalidIndex Refused index file " + hostile + ": line 2"), 1);
    EXPECT_EQ(log.count(reported), 2);
}

TEST(Index, CombineCountsWhatItLeavesOut)
{
    const IndexPtr base = parse("app:/a,ab/a,m,1,1,420\napp:/b,ab/b,m,1,1,420\n");
    EXPECT_EQ(base->combine(IndexPtr()), -1);
    EXPECT_EQ(base->entries.size(), 2);

    EXPECT_EQ(base->combine(parse("x,ab/a,m,1,1,420\ny,ab/b,m,1,1,420\n")), 2);
    EXPECT_EQ(base->entries.size(), 2);

    // Duplicates inside the other index are all appended; the appended
    // entries are the other index's own (shared) entries.
    const IndexPtr other = parse("c,ab/c,m,1,1,420\nd,ab/c,m,1,1,420\ne,ab/a,m,1,1,420\n");
    EXPECT_EQ(base->combine(other), 1);
    ASSERT_EQ(base->entries.size(), 4);
    const auto& entries = qAsConst(base->entries);
    EXPECT_EQ(entries[2]->name, QStringLiteral("c"));
    EXPECT_EQ(entries[3]->name, QStringLiteral("d"));
    EXPECT_EQ(entries[2].constData(), qAsConst(other->entries)[0].constData());

    EXPECT_EQ(base->combine(base), base->entries.size());
}

TEST(Index, LookupsByName)
{
    const IndexPtr index = parse("app:/a,ab/first,m,1,1,420\napp:/b,ab/b,m,1,1,420\napp:/a,ab/second,m,1,1,420\n");
    EXPECT_EQ(index->getCachedName(QStringLiteral("app:/a")), QStringLiteral("ab/first"));
    EXPECT_EQ(index->getCachedName(QStringLiteral("app:/A")), QString());

    const IndexMap map(index);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value(QStringLiteral("app:/a"))->cachedName, QStringLiteral("ab/second"));
    EXPECT_TRUE(IndexMap(IndexPtr()).isEmpty());
}

TEST(Index, EntriesCopyOnWriteAndCountLiveInstances)
{
    const int entriesBefore = s_IndexEntry_alive;
    const int indexesBefore = s_Index_alive;
    {
        const IndexPtr index = parse("app:/a,ab/a,m,1,1,420\n");
        EXPECT_EQ(s_IndexEntry_alive, entriesBefore + 1);
        EXPECT_EQ(s_Index_alive, indexesBefore + 1);

        QSharedDataPointer<IndexEntry> copy = index->entries[0];
        copy->mode = 493;
        EXPECT_EQ(index->entries[0]->mode, 420);
        EXPECT_EQ(s_IndexEntry_alive, entriesBefore + 2);
    }
    EXPECT_EQ(s_IndexEntry_alive, entriesBefore);
    EXPECT_EQ(s_Index_alive, indexesBefore);
}

TEST(IndexFile, LargeFileParsesAsTheWholeTextWould)
{
    // Several read blocks, with lines that straddle block ends, NUL and empty
    // lines, and a last line without a line end.
    QByteArray text;
    for (int i = 0; text.size() < (3 << 20) + 12345; ++i) {
        text += QStringLiteral("app:/data/d%1/file%2.bin,%3/%4,%4,%2,%2,420")
                    .arg(i / 200)
                    .arg(i)
                    .arg(i % 256, 2, 16, QLatin1Char('0'))
                    .arg(QString::number(i).repeated(1 + i % 13))
                    .toUtf8();
        text += i % 1000 == 999 ? QByteArray("\n\n", 2) : i % 777 == 0 ? QByteArray(1, '\0') : QByteArray("\n");
    }
    text += "app:/last,zz/last,m,7,7,493";

    const IndexPtr whole = parse(text);
    const IndexPtr read = getIndexFromFile(writeFile(QStringLiteral("large.txt"), text));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->entries.size(), whole->entries.size());
    EXPECT_EQ(entriesOf(read), entriesOf(whole));
    EXPECT_EQ(read->entries.last()->name, QStringLiteral("app:/last"));

    // A refused line far into the file is named by its number in the file.
    const int lines = text.count('\n') + text.count('\0') + 1;
    LogCapture log;
    const QString hostile = writeFile(QStringLiteral("large-hostile.txt"), text + "\napp:/../x,ab/x,m,1,1,420\n");
    EXPECT_FALSE(getIndexFromFile(hostile));
    EXPECT_EQ(log.count(QStringLiteral("ExceptionLogger::logException InvalidIndex Refused index file ") + hostile
                        + QStringLiteral(": line %1 ").arg(lines + 1)),
              1);
}
