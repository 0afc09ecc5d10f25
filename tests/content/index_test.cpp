/*
 * Checks how comma-separated index text becomes entries, whether it comes from memory, a device or
 * a file, and how the resulting indexes are combined, searched and shared. Many cases send literal
 * text through parse(), flatten the entries with entriesOf() and compare them with a table. A
 * refusal is judged by a null index, a line number and the reported message. File cases write
 * below the test root with writeFile() and read back through getIndexFromFile(). The text table
 * and the live counters are shared by the whole process, so tests compare storage addresses or
 * differences from an earlier count.
 */
#include "index.h"
#include "livecounts.h"
#include "indexmap.h"
#include "indexparser.h"
#include "indexstringtable.h"
#include "logcapture.h"
#include "testenvironment.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace {

// Plain copy of the six fields of an index line, in the order the line gives them. The brace lists
// in the test tables fill it by position, so moving a member changes what the rows mean.
struct Expected {
    QString name;
    QString cachedName;
    QString md5;
    qint64 size;
    qint64 compressedSize;
    qint32 mode;
};

// Hands back the index, or a null pointer when the text was refused. The parser's own result is
// dropped because the null pointer already tells it, so callers assert the pointer before they use
// it.
IndexPtr parse(const QByteArray& text)
{
    IndexParser parser;
    parser.parse(text.constData(), static_cast<unsigned long>(text.size()));
    return parser.getIndex();
}

// Copies the entries, in index order, into plain values so that a whole index can be compared in
// one expectation. It reads through the pointer, so index must not be null.
QList<Expected> entriesOf(const IndexPtr& index)
{
    QList<Expected> result;
    for (const auto& entry : index->entries)
        result.append({entry->name, entry->cachedName, entry->md5, entry->size, entry->compressedSize, entry->mode});
    return result;
}

// QList compares its elements with this operator. It names the members one by one, so a member
// added to Expected goes unchecked until it is added here too.
bool operator==(const Expected& a, const Expected& b)
{
    return a.name == b.name && a.cachedName == b.cachedName && a.md5 == b.md5 && a.size == b.size
           && a.compressedSize == b.compressedSize && a.mode == b.mode;
}

// GoogleTest finds this by argument-dependent lookup, which is why it stands in the namespace of
// Expected. A failed list comparison then shows the fields instead of raw bytes.
void PrintTo(const Expected& e, std::ostream* out)
{
    *out << qPrintable(QStringLiteral("{%1,%2,%3,%4,%5,%6}")
                           .arg(e.name, e.cachedName, e.md5)
                           .arg(e.size)
                           .arg(e.compressedSize)
                           .arg(e.mode));
}

// Returns the full path of the written file; an existing file of that name is overwritten. The
// open is checked with EXPECT because the ASSERT macros need a function that returns void. The
// local QFile closes on return, so the bytes are flushed before a caller reads the path.
QString writeFile(const QString& name, const QByteArray& contents)
{
    const QString path = TestEnvironment::root() + QStringLiteral("/index_test/") + name;
    // Opening a file for writing does not create its folders, so they have to exist first.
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
        // The row with a NUL passes its length, 21 + 1 + 21 = 43. Built from the bare literal, the
        // QByteArray would stop at the NUL and the second line would never reach the parser.
        QByteArray text;
        // A number outside the range of its field reads as 0 and the line is kept:
        // 9223372036854775808 is one above the 64-bit maximum, 2147483648 one above the 32-bit
        // maximum of the mode. A size of 2147483648 is therefore fine while the same digits as a
        // mode give 0.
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
        {"sizes are 64-bit", "app:/a,ab/a,m,4294967296,2147483648,420\n",
         {{"app:/a", "ab/a", "m", 4294967296LL, 2147483648LL, 420}}},
        {"signs and blanks", "app:/a,ab/a,m, +5 ,-0,\t493 \n", {{"app:/a", "ab/a", "m", 5, 0, 493}}},
        {"largest 64-bit value", "app:/a,ab/a,m,9223372036854775807,0,0\n",
         {{"app:/a", "ab/a", "m", std::numeric_limits<qint64>::max(), 0, 0}}},
        {"overflow and junk read as 0", "app:/a,ab/a,m,9223372036854775808,12a,2147483648\n",
         {{"app:/a", "ab/a", "m", 0, 0, 0}}},
        {"lone sign and empty numbers", "app:/a,ab/a,m,-,,\n", {{"app:/a", "ab/a", "m", 0, 0, 0}}},
        {"mode takes 32-bit extremes", "app:/a,ab/a,m,0,0,-2147483648\n",
         {{"app:/a", "ab/a", "m", 0, 0, std::numeric_limits<qint32>::min()}}},
        {"resource names and link entries", "res:tex/a.dds,ab/a,m,1,1,420\napp:/l,sym:app:/t/x,m,0,0,493\n",
         {{"res:tex/a.dds", "ab/a", "m", 1, 1, 420}, {"app:/l", "sym:app:/t/x", "m", 0, 0, 493}}},
        {"only empty lines", "\n\n\n", {}},
        {"a blank line of a CRLF index and lines of white space are skipped",
         "app:/a,ab/a,m,1,1,420\r\n\r\n \t\r\n\v\f\napp:/b,ab/b,m,2,2,420\r\n",
         {{"app:/a", "ab/a", "m", 1, 1, 420}, {"app:/b", "ab/b", "m", 2, 2, 420}}},
        // Names that do not begin "app:" are identifiers nothing turns into a
        // path: kept exactly as they come.
        {"other names are kept whatever their form",
         "res:..\\tex\\a.dds,ab/a,m,1,1,420\n/abs/name,ab/b,m,1,1,420\n..,ab/c,m,1,1,420\nres:a//b/,ab/d,m,1,1,420\n"
         " spaced ,ab/e,m,1,1,420\n",
         {{"res:..\\tex\\a.dds", "ab/a", "m", 1, 1, 420},
          {"/abs/name", "ab/b", "m", 1, 1, 420},
          {"..", "ab/c", "m", 1, 1, 420},
          {"res:a//b/", "ab/d", "m", 1, 1, 420},
          {" spaced ", "ab/e", "m", 1, 1, 420}}},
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
    // The locale codec is global to the process. Under ISO-8859-1 the two UTF-8 bytes of é, C3 A9,
    // would read as two characters, so the names below come out right only if the parser ignores
    // the locale.
    QTextCodec* const previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const IndexPtr index = parse(QStringLiteral("app:/Données/é.txt,ab/é,m,1,1,420\n").toUtf8());
    // Restored before the first assertion, because a failing ASSERT leaves the test at once and
    // later tests would then run with the changed codec.
    QTextCodec::setCodecForLocale(previous);

    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1);
    EXPECT_EQ(index->entries[0]->name, QStringLiteral("app:/Données/é.txt"));
    EXPECT_EQ(index->entries[0]->cachedName, QStringLiteral("ab/é"));
}

// Dropping one line would shift every later record of a bundle, so a bad
// line refuses the whole index, and the message says what was wrong with it.
TEST(IndexParser, RefusesTheWholeIndexForABadLineAndSaysWhy)
{
    const QByteArray good = "app:/ok/file,ab/cdef,m,1,1,420\n";
    const struct {
        QByteArray line;
        const char* reason;
    } bad[] = {
        {"app:/../escape,ab/x,m,1,1,420", "name could leave its folder"},
        {"app:/a/../../escape,ab/x,m,1,1,420", "name could leave its folder"},
        {"app:escape,ab/x,m,1,1,420", "name could leave its folder"}, // "app:" replaced by the folder: a sibling
        {"app://etc/passwd,ab/x,m,1,1,420", "name could leave its folder"}, // absolute after the one "/"
        {"app:/a//b,ab/x,m,1,1,420", "name could leave its folder"},
        {"app:/a/,ab/x,m,1,1,420", "name could leave its folder"},
        {"app:/a\\..\\b,ab/x,m,1,1,420", "name could leave its folder"},
        {"app:/a,../x,m,1,1,420", "cachedName could leave its folder"},
        {"app:/a,ab/../../x,m,1,1,420", "cachedName could leave its folder"},
        {"res:x,/tmp/x,m,1,1,420", "cachedName could leave its folder"}, // cachedName must be relative
        {"res:x,ab\\x,m,1,1,420", "cachedName could leave its folder"},
        {"app:/a,,m,1,1,420", "cachedName could leave its folder"}, // the folder itself
        {"app:/a,sym:/etc/passwd,m,1,1,420", "cachedName could leave its folder"}, // target not "app:/"
        {"app:/a,sym:app:/../../x,m,1,1,420", "cachedName could leave its folder"},
        {"app:/a,sym:app:x,m,1,1,420", "cachedName could leave its folder"},
        {"app:/a", "has 1 of the 6 fields"},
        {"app:/a,ab/a", "has 2 of the 6 fields"},
        {"app:/a,ab/a,m,1,1", "has 5 of the 6 fields"},
        {"app:/a,ab/a,m,1,1\r", "has 5 of the 6 fields"},
        {"app:/a,ab/a,m,-5,1,420", "has a negative size"},
        {"app:/a,ab/a,m,1,-9223372036854775808,420", "has a negative compressedSize"},
        {"app:/a,ab/" + QByteArray(70000, 'x') + ",m,1,1,420", "is longer than 65536 bytes"},
    };
    for (const auto& c : bad) {
        // Cut to 80 bytes because one of the lines is over 70000 bytes long and would flood the
        // failure output.
        SCOPED_TRACE(c.line.left(80).toStdString());
        // Good lines stand on both sides of the bad one, to show that neither the entries before
        // it nor those after it survive. With two in front, the bad line is number 3, counting
        // from 1.
        const QByteArray text = good + good + c.line + "\n" + good;
        IndexParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.parse(text.constData(), static_cast<unsigned long>(text.size())));
        EXPECT_FALSE(parser.getIndex());
        EXPECT_EQ(parser.refusedLine(), 3);
        EXPECT_TRUE(parser.errorString().startsWith(QStringLiteral("line 3 ") + QLatin1String(c.reason)))
            << parser.errorString().left(200).toStdString();
        // Exactly one message per refusal, also with a good line still to come after the bad one.
        EXPECT_EQ(log.count(QStringLiteral("Refusing index: line 3 ")), 1);
    }

    // Near misses that must pass: two dots inside a longer name, a leading dot, a link whose
    // target begins "app:/", and a line of 5 + 65000 + 15 = 65020 bytes, just under the bound of
    // 65536.
    const QByteArray acceptable = "app:/a..b/.hidden,ab/..c,m,1,1,420\n"
                                  "app:/l,sym:app:/t/x,m,0,0,493\n"
                                  "app:/" + QByteArray(65000, 'n') + ",ab/x,m,1,1,420\n";
    IndexParser parser;
    EXPECT_TRUE(parser.parse(acceptable.constData(), static_cast<unsigned long>(acceptable.size())));
    ASSERT_TRUE(parser.getIndex());
    EXPECT_EQ(parser.getIndex()->entries.size(), 3);
}

TEST(IndexParser, ReusedParserStartsFromAnEmptyIndex)
{
    // The same parser takes good, bad and good text in turn. Entries must not pile up, so the last
    // good text gives one entry and not two, and the line number of the refusal must be back at 0.
    IndexParser parser;
    const QByteArray bad = "app:/../x,ab/x,m,1,1,420\n";
    const QByteArray good = "app:/a,ab/x,m,1,1,420\n";
    EXPECT_TRUE(parser.parse(good.constData(), static_cast<unsigned long>(good.size())));
    EXPECT_FALSE(parser.parse(bad.constData(), static_cast<unsigned long>(bad.size())));
    EXPECT_TRUE(parser.parse(good.constData(), static_cast<unsigned long>(good.size())));
    ASSERT_TRUE(parser.getIndex());
    EXPECT_EQ(parser.getIndex()->entries.size(), 1);
    EXPECT_EQ(parser.refusedLine(), 0);
    // No text at all is a valid index without entries, which differs from a refusal and its null
    // pointer. A null text pointer is accepted together with length 0.
    EXPECT_TRUE(parser.parse(nullptr, 0));
    EXPECT_TRUE(parser.getIndex()->entries.isEmpty());
}

TEST(IndexParser, ParsesInParallelIntoOneSharedCopyOfEachText)
{
    QByteArray text;
    // Line i carries i as both sizes, so an entry can be checked from its position alone. Its
    // checksum is the digit i % 7 written 32 times, which leaves seven distinct checksums among
    // 20000 lines.
    for (int i = 0; i < 20000; ++i)
        text += QStringLiteral("app:/dir/file%1,%2/file%1,%3,%1,%1,420\n")
                    .arg(i)
                    .arg(i % 100, 2, 10, QLatin1Char('0'))
                    .arg(QString::number(i % 7).repeated(32))
                    .toUtf8();
    // Captures text by reference, which holds because the result() calls below wait for both runs
    // before text goes out of scope.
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
        // Steps of 997 sample 21 entries, from 0 to 19940, which keeps the comparison of ten
        // indexes short.
        for (int i = 0; i < index->entries.size(); i += 997) {
            const IndexEntry& entry = *index->entries[i];
            const IndexEntry& expected = *reference->entries[i];
            EXPECT_EQ(entry.name, expected.name);
            // Compares addresses, not characters: equal ones show that parses running at the same
            // time ended up with one stored copy.
            EXPECT_EQ(entry.name.constData(), expected.name.constData());
            EXPECT_EQ(entry.cachedName.constData(), expected.cachedName.constData());
            EXPECT_EQ(entry.md5.constData(), expected.md5.constData());
            EXPECT_EQ(entry.size, i);
        }
    }
    // Checksums repeat every seventh line: one stored text each.
    EXPECT_EQ(reference->entries[0]->md5.constData(), reference->entries[7]->md5.constData());
}

// Texts are kept in 8 bits, checksums in 16 bytes: every text must read
// back exactly as it was written, whatever its form, and equal texts share
// one copy.
TEST(IndexText, EveryTextReadsBackAsWritten)
{
    // 5 + 300 = 305 characters, above the 255 that one byte can count.
    const QString longName = QStringLiteral("app:/") + QString(300, QLatin1Char('n'));
    const QString texts[] = {
        QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"), // lower-case digest: 16 bytes
        QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"), // upper case stays as written
        QStringLiteral("d41d8cd98f00b204e9800998ecf8427"),  // one digit short
        QStringLiteral("g41d8cd98f00b204e9800998ecf8427e"), // not a hexadecimal digit
        QStringLiteral("ab/\u00e9t\u00e9 \u4e2d"),         // beyond Latin-1
        longName,                                           // longer than a one-byte count
        QString(),
    };
    for (const QString& text : texts) {
        const IndexText stored(text);
        EXPECT_EQ(stored.toString(), text) << text.toStdString();
        EXPECT_EQ(stored.isEmpty(), text.isEmpty()) << text.toStdString();
        EXPECT_EQ(IndexText(QString(text)), stored) << text.toStdString();
        // The text is stored a second time from the same characters; the equal address shows that
        // the existing copy was found again.
        EXPECT_EQ(IndexText(QString(text)).constData(), stored.constData()) << text.toStdString();
    }
    // The two digests differ only in letter case and must stay different texts, or one of them
    // would read back in the wrong case.
    EXPECT_NE(IndexText(texts[0]), IndexText(texts[1]));
    EXPECT_TRUE(IndexText(longName).startsWith(QLatin1String("app:/nnn")));
    // The fourth character is an accented e, which must not match the plain one. The mid(3) below
    // drops "ab/" and must return the rest with its accents and the character beyond Latin-1
    // intact.
    EXPECT_FALSE(IndexText(texts[4]).startsWith(QLatin1String("ab/e")));
    EXPECT_EQ(IndexText(texts[4]).mid(3), QStringLiteral("\u00e9t\u00e9 \u4e2d"));
}

TEST(IndexFile, ReadsReportsAndRefuses)
{
    LogCapture log;
    const QString reported = QStringLiteral("ExceptionLogger::logException");

    // An empty path gives no index and reports nothing, unlike a path that cannot be opened. The
    // total of reports is followed through the test: 0 here, 1 after the missing file and 2 after
    // the refused one.
    EXPECT_FALSE(getIndexFromFile(QString()));
    EXPECT_EQ(log.count(reported), 0);

    const QString missing = TestEnvironment::root() + QStringLiteral("/index_test/missing.txt");
    EXPECT_FALSE(getIndexFromFile(missing));
    EXPECT_EQ(log.count(reported + " OpenFailed Couldn't open index file " + missing), 1);

    // An empty file opens and parses, so it gives an index without entries and no report.
    const IndexPtr empty = getIndexFromFile(writeFile(QStringLiteral("empty.txt"), {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.isEmpty());

    // The second line has no line end and must still be read. The text holds only entries, so the
    // name and build of the index stay empty.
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
    // A null index is answered with -1, which keeps it apart from 0, the answer when nothing was
    // left out.
    EXPECT_EQ(base->combine(IndexPtr()), -1);
    EXPECT_EQ(base->entries.size(), 2);

    // Both entries are left out although their names x and y are new: what counts as present is
    // decided by cachedName.
    EXPECT_EQ(base->combine(parse("x,ab/a,m,1,1,420\ny,ab/b,m,1,1,420\n")), 2);
    EXPECT_EQ(base->entries.size(), 2);

    // Duplicates inside the other index are all appended; the appended
    // entries are the other index's own (shared) entries.
    const IndexPtr other = parse("c,ab/c,m,1,1,420\nd,ab/c,m,1,1,420\ne,ab/a,m,1,1,420\n");
    // Only e is left out, since ab/a is already in base. The c and d entries share ab/c with each
    // other but not with base, so both are appended and 2 + 2 = 4 remain.
    EXPECT_EQ(base->combine(other), 1);
    ASSERT_EQ(base->entries.size(), 4);
    // Const access matters here. The non-const arrow of QSharedDataPointer detaches, so reading a
    // name through it would clone the shared entry, and the address comparison below would fail.
    const auto& entries = qAsConst(base->entries);
    EXPECT_EQ(entries[2]->name, QStringLiteral("c"));
    EXPECT_EQ(entries[3]->name, QStringLiteral("d"));
    EXPECT_EQ(entries[2].constData(), qAsConst(other->entries)[0].constData());

    // Combined with itself, an index finds each cachedName already present, so the count left out
    // is its full size and nothing is appended.
    EXPECT_EQ(base->combine(base), base->entries.size());
}

TEST(Index, LookupsByName)
{
    const IndexPtr index = parse("app:/a,ab/first,m,1,1,420\napp:/b,ab/b,m,1,1,420\napp:/a,ab/second,m,1,1,420\n");
    // For a name that occurs twice this lookup returns the first entry, while the IndexMap below
    // keeps the last. Names are matched with letter case, and an unknown one gives an empty text.
    EXPECT_EQ(index->getCachedName(QStringLiteral("app:/a")), QStringLiteral("ab/first"));
    EXPECT_EQ(index->getCachedName(QStringLiteral("app:/A")), QString());

    const IndexMap map(index);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value(QStringLiteral("app:/a"))->cachedName, QStringLiteral("ab/second"));
    EXPECT_TRUE(IndexMap(IndexPtr()).isEmpty());
}

// An index written in another encoding holds bytes that are not UTF-8. Its
// texts read with replacement characters, and each must still equal, find
// and hash as the text it reads as: looked up by its own name, an entry is
// found, and two names that read the same are one name.
TEST(Index, TextsThatAreNotUtf8CompareAsTheyRead)
{
    // The bytes E9 and E8 each begin a longer UTF-8 sequence that the comma cuts off, so both read
    // as one U+FFFD. The two lines therefore differ in bytes but not in the text they read as.
    const IndexPtr index = parse("app:/caf\xe9,ab/caf\xe9,m,1,1,420\n"
                                 "app:/caf\xe8,ab/caf\xe8,m,1,1,420\n");
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 2);
    const IndexEntry& first = *index->entries[0];
    const QString name = first.name;
    EXPECT_EQ(name, QStringLiteral("app:/caf\ufffd"));
    EXPECT_TRUE(first.name == name);
    EXPECT_EQ(IndexText(name), first.name);
    // The length is 9: five bytes of "app:/", three of "caf" and the broken one.
    EXPECT_EQ(IndexText::fromUtf8("app:/caf\xe9", 9), first.name);
    EXPECT_EQ(index->getCachedName(name), QStringLiteral("ab/caf\ufffd"));
    EXPECT_EQ(index->entries[1]->cachedName, first.cachedName);
    // Equal texts need equal hashes, or a hash lookup could miss an entry that compares equal.
    EXPECT_EQ(qHash(index->entries[1]->cachedName), qHash(first.cachedName));
}

TEST(Index, EntriesCopyOnWriteAndCountLiveInstances)
{
    // The counters cover the whole process and may already include objects of other tests, so only
    // differences from these values are checked.
    const int entriesBefore = s_IndexEntry_alive;
    const int indexesBefore = s_Index_alive;
    {
        const IndexPtr index = parse("app:/a,ab/a,m,1,1,420\n");
        EXPECT_EQ(s_IndexEntry_alive, entriesBefore + 1);
        EXPECT_EQ(s_Index_alive, indexesBefore + 1);

        // Copying the pointer shares the entry and creates none. The write through it on the next
        // line makes the clone, so the entry count rises to two above the start while the index
        // keeps mode 420.
        QSharedDataPointer<IndexEntry> copy = index->entries[0];
        copy->mode = 493;
        EXPECT_EQ(index->entries[0]->mode, 420);
        EXPECT_EQ(s_IndexEntry_alive, entriesBefore + 2);
    }
    // Index, entry and clone went out of scope with the block, so a count still above its start
    // would mean that something holds on to them.
    EXPECT_EQ(s_IndexEntry_alive, entriesBefore);
    EXPECT_EQ(s_Index_alive, indexesBefore);
}

TEST(IndexFile, LargeFileParsesAsTheWholeTextWould)
{
    // Several read blocks, with lines that straddle block ends, NUL and empty
    // lines, and a last line without a line end.
    QByteArray text;
    // Goes on until the text exceeds 3 MiB by 12345 bytes, so the end does not fall on a round
    // block size. The repeated digits vary the line length, which moves the places where blocks
    // cut the lines.
    for (int i = 0; text.size() < (3 << 20) + 12345; ++i) {
        text += QStringLiteral("app:/data/d%1/file%2.bin,%3/%4,%4,%2,%2,420")
                    .arg(i / 200)
                    .arg(i)
                    .arg(i % 256, 2, 16, QLatin1Char('0'))
                    .arg(QString::number(i).repeated(1 + i % 13))
                    .toUtf8();
        text += i % 1000 == 999 ? QByteArray("\n\n", 2) : i % 777 == 0 ? QByteArray(1, '\0') : QByteArray("\n");
    }
    // A long line (below the bound) across the first block end.
    text.insert(text.lastIndexOf('\n', (1 << 20) - 1000) + 1, "app:/" + QByteArray(60000, 'L') + ",ll/long,m,1,1,420\n");
    text += "app:/last,zz/last,m,7,7,493";

    // The file first: its texts are new to the table, which makes room for
    // the rest of the file after the first block. The whole text then finds
    // every one of them again and stores nothing.
    const IndexPtr read = getIndexFromFile(writeFile(QStringLiteral("large.txt"), text));
    // Taken after the file was read and before the text is parsed in memory; in the other order
    // the count would not show whether the second parse stores anything.
    const int textsStored = IndexStringTable::size();
    const IndexPtr whole = parse(text);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(read);
    EXPECT_EQ(IndexStringTable::size(), textsStored);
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

// Reading stops once a line has passed the bound: the time is linear in the
// length of the text, and no buffer grows with the line.
TEST(IndexFile, ALineLongerThanTheBoundRefusesTheIndexWithoutReadingOn)
{
    // The second line is 32 MiB without a line end, so a reader that looked for the end before
    // checking the length would have to take in all of it.
    QByteArray text = "app:/a,ab/a,m,1,1,420\n" + QByteArray(32 << 20, 'x');
    {
        QBuffer buffer(&text);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        IndexParser parser;
        EXPECT_FALSE(parser.parse(buffer));
        EXPECT_FALSE(parser.getIndex());
        EXPECT_EQ(parser.refusedLine(), 2);
        EXPECT_TRUE(parser.errorString().startsWith(QStringLiteral("line 2 is longer than 65536 bytes")))
            << parser.errorString().left(200).toStdString();
        // The position shows how much was consumed: less than 4 MiB of the 32, which leaves room
        // for reading in blocks past the 65536-byte bound.
        EXPECT_LT(buffer.pos(), qint64(4 << 20));
    }
    LogCapture log;
    const QString path = writeFile(QStringLiteral("long-line.txt"), text);
    EXPECT_FALSE(getIndexFromFile(path));
    EXPECT_EQ(log.count(QStringLiteral("ExceptionLogger::logException InvalidIndex Refused index file ") + path
                        + QStringLiteral(": line 2 is longer than 65536 bytes")),
              1);
}
