#include "boundedinflater.h"

#include <QtEndian>

#include <zlib.h>

namespace {

// deflate's best case: a 258-byte match in two bits.
constexpr qint64 maxDeflateRatio = 1032;

// Output is inflated in steps of at most this much.
constexpr qint64 stepSize = qint64(1) << 20;

// Input is handed to zlib, whose counters are 32-bit, in pieces.
constexpr qint64 inputPiece = qint64(1) << 30;

// What is asked of a source at a time.
constexpr qint64 sourcePiece = qint64(1) << 20;

} // namespace

struct BoundedInflater::Stream {
    z_stream z{};
    bool initialized = false;
    const char* input = nullptr;
    qint64 inputLeft = 0;
    // Set when the input comes piece by piece into the buffer.
    Source source;
    QByteArray buffer;

    ~Stream()
    {
        if (initialized)
            inflateEnd(&z);
    }
};

qint64 BoundedInflater::maxInflatedSize(qint64 compressedSize)
{
    if (compressedSize <= 0)
        return 0;
    if (compressedSize > std::numeric_limits<qint64>::max() / maxDeflateRatio)
        return std::numeric_limits<qint64>::max();
    return compressedSize * maxDeflateRatio;
}

BoundedInflater::BoundedInflater(const char* block, qint64 size, qint64 limit) : m_stream(std::make_unique<Stream>())
{
    if (size < 4) {
        m_verdict = Verdict::Truncated;
        return;
    }
    m_claim = qFromBigEndian<quint32>(block);
    m_stream->input = block + 4;
    checkClaim(size - 4, limit);
}

BoundedInflater::BoundedInflater(quint32 claim, qint64 compressedSize, qint64 limit, Source source)
    : m_stream(std::make_unique<Stream>())
{
    m_claim = claim;
    m_stream->source = std::move(source);
    checkClaim(compressedSize, limit);
}

void BoundedInflater::checkClaim(qint64 compressed, qint64 limit)
{
    // qCompress writes nothing but the size field for no bytes.
    if (compressed == 0 && m_claim == 0) {
        m_ended = true;
        return;
    }
    if (m_claim > maxInflatedSize(compressed)) {
        m_verdict = Verdict::ClaimBeyondData;
        return;
    }
    if (m_claim > limit) {
        m_verdict = Verdict::ClaimBeyondLimit;
        return;
    }
    m_stream->inputLeft = compressed;
    if (inflateInit(&m_stream->z) != Z_OK) {
        m_verdict = Verdict::Corrupt;
        return;
    }
    m_stream->initialized = true;
}

BoundedInflater::~BoundedInflater() = default;

bool BoundedInflater::fail()
{
    m_verdict = Verdict::Corrupt;
    return false;
}

BoundedInflater::Step BoundedInflater::inflateStep(char* target, unsigned capacity, unsigned& produced)
{
    z_stream& z = m_stream->z;
    if (z.avail_in == 0 && m_stream->inputLeft > 0) {
        if (m_stream->source) {
            if (m_stream->buffer.isEmpty())
                m_stream->buffer.resize(int(qMin(sourcePiece, m_stream->inputLeft)));
            const qint64 got =
                m_stream->source(m_stream->buffer.data(), qMin<qint64>(m_stream->buffer.size(), m_stream->inputLeft));
            if (got <= 0)
                return Step::Failed; // the block ends before its length says
            z.next_in = reinterpret_cast<Bytef*>(m_stream->buffer.data());
            z.avail_in = uInt(got);
            m_stream->inputLeft -= got;
        } else {
            const qint64 piece = qMin(m_stream->inputLeft, inputPiece);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_stream->input));
            z.avail_in = uInt(piece);
            m_stream->input += piece;
            m_stream->inputLeft -= piece;
        }
    }
    const uInt inputBefore = z.avail_in;
    z.next_out = reinterpret_cast<Bytef*>(target);
    z.avail_out = capacity;
    const int result = ::inflate(&z, Z_NO_FLUSH);
    produced = capacity - z.avail_out;
    switch (result) {
    case Z_STREAM_END:
        return Step::Ended;
    case Z_OK:
        return produced > 0 || z.avail_in < inputBefore ? Step::Progress : Step::Stuck;
    case Z_BUF_ERROR:
        // No progress was possible: the input has run out.
        return m_stream->inputLeft > 0 ? Step::Progress : Step::Stuck;
    default: // damaged data, a preset dictionary, no memory
        return Step::Failed;
    }
}

bool BoundedInflater::read(char* target, qint64 n)
{
    if (m_verdict != Verdict::Ok)
        return false;
    if (n < 0 || n > m_claim - m_inflated)
        return fail();
    while (n > 0) {
        if (m_ended)
            return fail(); // the stream ended short of the claim
        unsigned produced = 0;
        const Step step = inflateStep(target, unsigned(qMin(n, stepSize)), produced);
        m_inflated += produced;
        target += produced;
        n -= produced;
        if (step == Step::Ended)
            m_ended = true;
        else if (step != Step::Progress)
            return fail();
    }
    return true;
}

bool BoundedInflater::endsAtClaim()
{
    if (m_verdict != Verdict::Ok)
        return false;
    if (m_inflated != m_claim)
        return fail();
    // The stream may still hold empty blocks and its checksum: inflate until
    // it ends, with room for one byte, which would already be too many.
    char scratch = 0;
    while (!m_ended) {
        unsigned produced = 0;
        const Step step = inflateStep(&scratch, 1, produced);
        if (produced > 0) {
            m_inflated += produced;
            return fail();
        }
        if (step == Step::Ended)
            m_ended = true;
        else if (step != Step::Progress)
            return fail();
    }
    return true;
}

BoundedInflater::Verdict BoundedInflater::inflateExactly(const QByteArray& block, qint64 expectedSize,
                                                         QByteArray& content)
{
    content.clear();
    if (expectedSize < 0 || expectedSize > maxContentSize)
        return Verdict::ClaimBeyondLimit;
    BoundedInflater inflater(block.constData(), block.size(), expectedSize);
    if (inflater.verdict() != Verdict::Ok)
        return inflater.verdict();
    if (inflater.claimedSize() != expectedSize)
        return Verdict::WrongClaim;
    content.resize(int(expectedSize));
    if (!inflater.read(content.data(), expectedSize) || !inflater.endsAtClaim()) {
        content = QByteArray();
        return inflater.verdict();
    }
    return Verdict::Ok;
}
