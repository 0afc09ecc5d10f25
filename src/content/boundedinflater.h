#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <limits>
#include <memory>

// Inflates one block in the form qCompress writes (a 4-byte big-endian
// uncompressed size, then a zlib stream) without trusting the size the block
// claims. The claim comes from downloaded data: before anything is inflated
// it is held against what the compressed bytes can possibly expand to and
// against the most the caller accepts, and the output never goes past it.
// Inflation runs in bounded steps straight into the caller's memory, so a
// small block that lies about its size, or whose stream expands far beyond
// it, costs neither its claim nor its expansion in memory.
//
// One block, one thread; the block's bytes must outlive the inflater, unless
// they come piece by piece from a source.
class BoundedInflater
{
public:
    enum class Verdict {
        Ok,
        Truncated,        // shorter than its 4-byte size field
        ClaimBeyondData,  // more than the compressed bytes can expand to
        ClaimBeyondLimit, // more than the caller accepts
        WrongClaim,       // not the size the caller expects
        Corrupt,          // the stream is damaged, or ends short of or runs past the claim
    };

    // The most a zlib stream of compressedSize bytes can inflate to: deflate
    // writes at least two bits for each 258 bytes it repeats.
    static qint64 maxInflatedSize(qint64 compressedSize);

    // Fills buffer with up to size further bytes of the block's stream and
    // says how many; 0 or less when none come.
    using Source = std::function<qint64(char* buffer, qint64 size)>;

    // Checks the block's claim; nothing is inflated yet.
    BoundedInflater(const char* block, qint64 size, qint64 limit);
    // The same for a block whose size field (claim) was read already and
    // whose compressedSize bytes after it come from source, a piece at a
    // time: a large block never has to be in memory whole.
    BoundedInflater(quint32 claim, qint64 compressedSize, qint64 limit, Source source);
    ~BoundedInflater();
    BoundedInflater(const BoundedInflater&) = delete;
    BoundedInflater& operator=(const BoundedInflater&) = delete;

    // Ok until the claim or the stream has proved wrong.
    Verdict verdict() const { return m_verdict; }
    qint64 claimedSize() const { return m_claim; }
    // Bytes inflated so far, never more than the claim.
    qint64 inflatedSize() const { return m_inflated; }

    // Inflates the next n bytes into target; false (and Corrupt) when the
    // stream is damaged or would end, or pass the claim, before n bytes.
    bool read(char* target, qint64 n);
    // After the claimed bytes were read: whether the stream ends right there
    // with a good checksum. Anything more is Corrupt, and is not inflated
    // beyond one byte.
    bool endsAtClaim();

    // A whole block that must inflate to exactly expectedSize bytes. content
    // is allocated only once the claim has passed, and never larger than
    // expectedSize; it is empty unless the result is Ok.
    static Verdict inflateExactly(const QByteArray& block, qint64 expectedSize, QByteArray& content);

    // One block of the most a QByteArray can hold.
    static constexpr qint64 maxContentSize = qint64(std::numeric_limits<int>::max()) - 64;

private:
    enum class Step { Progress, Ended, Stuck, Failed };
    // One call of zlib with at most capacity bytes of room; produced says
    // how many it wrote.
    Step inflateStep(char* target, unsigned capacity, unsigned& produced);
    bool fail();
    void checkClaim(qint64 compressed, qint64 limit);

    struct Stream;
    std::unique_ptr<Stream> m_stream;
    Verdict m_verdict = Verdict::Ok;
    qint64 m_claim = 0;
    qint64 m_inflated = 0;
    bool m_ended = false;
};
