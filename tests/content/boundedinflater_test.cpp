/*
 * Checks that inflating a size-prefixed zlib block gives back exactly its bytes, or else a verdict
 * naming what is wrong with the claim or the stream. The helpers build blocks with qCompress and
 * then falsify the claim in front. Some tests use the single call inflateExactly; others construct
 * an inflater, look at its verdict, read up to the claim and then ask endsAtClaim whether the
 * stream stops there too.
 */
#include "boundedinflater.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using Verdict = BoundedInflater::Verdict;

// qCompress puts the uncompressed size in front of the zlib stream as four big-endian bytes. Only
// those are overwritten, so the stream stays intact; the block must hold at least four bytes.
QByteArray withClaim(QByteArray block, quint32 claim)
{
    qToBigEndian(claim, block.data());
    return block;
}

// One seed gives the same bytes on each run. Random bytes hardly compress, so a block made from
// them stays about as long as its input.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// Ten bytes claimed, ten mebibytes of zeros in the stream: the shape of a
// small record or patch that expands far beyond what it says.
QByteArray expandsFarBeyondItsClaim()
{
    return withClaim(qCompress(QByteArray(10 << 20, '\0')), 10);
}

} // namespace

TEST(BoundedInflater, WholeBlocks)
{
    const QByteArray text = "a file of the client, a file of the client, a file of the client";
    QByteArray damaged = qCompress(noise(4000, 1));
    // The changed byte lies far behind the four claim bytes, so the claim still says 4000 and only
    // inflating can reveal the damage.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
    const struct {
        const char* what;
        QByteArray block;
        // A claim above this size gives ClaimBeyondLimit, one below it WrongClaim. A size that is
        // negative or too large for a buffer is refused whatever the block claims.
        qint64 expected;
        Verdict verdict;
    } cases[] = {
        {"an honest block", qCompress(text), text.size(), Verdict::Ok},
        {"no bytes, as qCompress writes them", qCompress(QByteArray()), 0, Verdict::Ok},
        {"no bytes as a zlib stream", QByteArray(4, '\0') + QByteArray::fromHex("789c030000000001"), 0, Verdict::Ok},
        {"shorter than its size field", QByteArray("\0\0", 2), 0, Verdict::Truncated},
        {"claim other than the expected size", withClaim(qCompress(text), quint32(text.size() - 1)),
         text.size(), Verdict::WrongClaim},
        // 22 bytes asking for 1.5 GB: refused before anything is allocated.
        {"claim beyond what the data can expand to", withClaim(qCompress(QByteArray(12, 'x')), 0x60000000), 0x60000000,
         Verdict::ClaimBeyondData},
        {"claim beyond the expected size", qCompress(QByteArray(1 << 20, '\0')), 10, Verdict::ClaimBeyondLimit},
        {"expected size no buffer can hold", qCompress(text), qint64(3) << 30, Verdict::ClaimBeyondLimit},
        {"negative expected size", qCompress(text), -1, Verdict::ClaimBeyondLimit},
        {"stream that runs past its claim", expandsFarBeyondItsClaim(), 10, Verdict::Corrupt},
        {"stream that ends short of its claim", withClaim(qCompress(text), quint32(text.size() + 5)),
         text.size() + 5, Verdict::Corrupt},
        {"damaged stream", damaged, 4000, Verdict::Corrupt},
        {"stream without its checksum", qCompress(text).chopped(4), text.size(), Verdict::Corrupt},
        {"stream cut in the middle", qCompress(noise(4000, 2)).left(2000), 4000, Verdict::Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Old content in the target shows that a refusal empties it and also gives its buffer
        // back, hence the capacity check below.
        QByteArray content("left over");
        EXPECT_EQ(BoundedInflater::inflateExactly(c.block, c.expected, content), c.verdict);
        if (c.verdict == Verdict::Ok) {
            EXPECT_EQ(content, qUncompress(c.block));
        } else {
            EXPECT_TRUE(content.isEmpty());
            EXPECT_EQ(content.capacity(), 0);
        }
    }
}

// The guard is measured through the inflater itself: what it inflated, never
// more than the claim and one byte to see that more follows.
TEST(BoundedInflater, StopsAtTheClaimWhateverTheStreamHolds)
{
    const QByteArray block = expandsFarBeyondItsClaim();
    BoundedInflater inflater(block.constData(), block.size(), 10);
    ASSERT_EQ(inflater.verdict(), Verdict::Ok);
    char target[16];
    EXPECT_FALSE(inflater.read(target, 11)); // past the claim: refused, nothing inflated
    EXPECT_EQ(inflater.inflatedSize(), 0);

    BoundedInflater again(block.constData(), block.size(), 10);
    EXPECT_TRUE(again.read(target, 10));
    // The ten claimed bytes come out without complaint; looking for an eleventh is what turns the
    // verdict to Corrupt.
    EXPECT_FALSE(again.endsAtClaim());
    EXPECT_EQ(again.verdict(), Verdict::Corrupt);
    EXPECT_LE(again.inflatedSize(), 11);

    const QByteArray lying = withClaim(qCompress(QByteArray(12, 'x')), 0x7fffffff);
    // With the largest possible limit, only the bound taken from the length of the data can refuse
    // this claim.
    BoundedInflater refused(lying.constData(), lying.size(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(refused.verdict(), Verdict::ClaimBeyondData);
    EXPECT_FALSE(refused.read(target, 1));
    EXPECT_EQ(refused.inflatedSize(), 0);
}

TEST(BoundedInflater, ReadsInPiecesAcrossItsSteps)
{
    const QByteArray content = noise(3 << 20, 3) + QByteArray(1 << 20, 'z');
    const QByteArray block = qCompress(content);
    BoundedInflater inflater(block.constData(), block.size(), content.size());
    QByteArray out(content.size(), Qt::Uninitialized);
    qint64 done = 0;
    // The pieces grow as 1, 10, 73, 514 and so on up to 1235314; the ninth is cut to the 2753108
    // bytes left of 4194304.
    for (qint64 piece = 1; done < content.size(); piece = piece * 7 + 3) {
        const qint64 n = qMin<qint64>(piece, content.size() - done);
        ASSERT_TRUE(inflater.read(out.data() + done, n));
        done += n;
    }
    EXPECT_TRUE(inflater.endsAtClaim());
    EXPECT_EQ(out, content);
}

// The bound must hold for the best compression zlib achieves, or honest
// blocks would be refused.
TEST(BoundedInflater, TheMostCompressibleDataPassesTheBound)
{
    EXPECT_EQ(BoundedInflater::maxInflatedSize(0), 0);
    EXPECT_EQ(BoundedInflater::maxInflatedSize(1), 1032);
    // Multiplying by 1032 would overflow here, so the bound stays at the largest qint64.
    EXPECT_EQ(BoundedInflater::maxInflatedSize(std::numeric_limits<qint64>::max()),
              std::numeric_limits<qint64>::max());

    const QByteArray zeros(16 << 20, '\0');
    const QByteArray block = qCompress(zeros, 9);
    QByteArray content;
    EXPECT_EQ(BoundedInflater::inflateExactly(block, zeros.size(), content), Verdict::Ok);
    EXPECT_EQ(content, zeros);
}
