/*
 * Lays out the log viewer's records byte by byte. One function builds the single record that
 * announces a connection; the other turns a log message into one or more records. Both start from
 * a zeroed buffer of kSize bytes and fill it through the same small put helpers at fixed offsets,
 * with the record kind at offset 0.
 */
#include "scrivetrecord.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace ScrivetRecord {
namespace {

// Connection record.
constexpr int kVersionOffset = 8;
constexpr qint32 kVersion = 2;
constexpr int kPidOffset = 16;
constexpr int kMachineOffset = 24;
constexpr int kMachineSize = 32;
constexpr int kPathOffset = 56;
constexpr int kPathSize = 260;

// Log record.
constexpr int kTimeOffset = 8;
constexpr int kSeverityOffset = 16;
constexpr int kModuleOffset = 20;
constexpr int kModuleSize = 32;
constexpr int kChannelOffset = 52;
constexpr int kChannelSize = 32;
constexpr int kTextOffset = 84;

void putInt32(QByteArray& record, int offset, qint32 value)
{
    qToLittleEndian(value, record.data() + offset);
}

void putInt64(QByteArray& record, int offset, qint64 value)
{
    qToLittleEndian(value, record.data() + offset);
}

// The record starts zeroed, so the NUL and the rest of the field are there.
void putText(QByteArray& record, int offset, int fieldSize, const QByteArray& text)
{
    // Counts bytes, not characters, and keeps one byte back for the NUL: a 32-byte field takes at
    // most 31 bytes of text.
    const int length = std::min(text.size(), fieldSize - 1);
    std::memcpy(record.data() + offset, text.constData(), static_cast<size_t>(length));
}

Kind pieceKind(int index, int count)
{
    // Must come first: a lone piece has index 0 as well and would otherwise be marked FirstPiece,
    // promising pieces that never follow.
    if (count == 1)
        return WholeText;
    if (index == 0)
        return FirstPiece;
    return index == count - 1 ? LastPiece : MiddlePiece;
}

} // namespace

QByteArray connection(qint64 pid, const QString& machineName, const QString& executablePath)
{
    QByteArray record(kSize, '\0');
    putInt32(record, 0, Connection);
    putInt32(record, kVersionOffset, kVersion);
    putInt64(record, kPidOffset, pid);
    putText(record, kMachineOffset, kMachineSize, machineName.toUtf8());
    putText(record, kPathOffset, kPathSize, executablePath.toUtf8());
    return record;
}

QVector<QByteArray> log(int severity, const QDateTime& time, const QString& module, const QString& channel,
                        const QString& text)
{
    QByteArray header(kSize, '\0');
    putInt64(header, kTimeOffset, time.toMSecsSinceEpoch());
    putInt32(header, kSeverityOffset, severity);
    putText(header, kModuleOffset, kModuleSize, module.toUtf8());
    putText(header, kChannelOffset, kChannelSize, channel.toUtf8());

    const QByteArray bytes = text.toUtf8();
    // Rounds up: 255 bytes give 1 piece, 256 give 2. An empty text would give 0, so the minimum of
    // 1 still sends a record.
    const int count = std::max(1, (bytes.size() + kTextPieceSize - 1) / kTextPieceSize);
    QVector<QByteArray> records;
    records.reserve(count);
    for (int index = 0; index < count; ++index) {
        QByteArray record = header;
        putInt32(record, 0, pieceKind(index, count));
        // The extra byte is for the NUL that putText() keeps free, so a full piece of 255 bytes is
        // not cut. The field ends at 84 + 256 = 340, inside the record.
        putText(record, kTextOffset, kTextPieceSize + 1, bytes.mid(index * kTextPieceSize, kTextPieceSize));
        records.append(record);
    }
    return records;
}

} // namespace ScrivetRecord
