#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

// The log viewer's wire format: fixed 344-byte little-endian records. Texts
// are UTF-8, cut to their field with room for a terminating NUL; every byte
// not written is 0.
namespace ScrivetRecord {

constexpr int kSize = 344;
constexpr int kTextPieceSize = 255;

enum Kind : qint32 {
    Connection = 0,
    WholeText = 1,
    FirstPiece = 2,
    MiddlePiece = 3,
    LastPiece = 4,
};

// Sent once per connection, before anything else.
QByteArray connection(qint64 pid, const QString& machineName, const QString& executablePath);

// One record per 255 bytes of text (one for an empty text); the pieces of a
// long text repeat the same time, severity, module and channel.
QVector<QByteArray> log(int severity, const QDateTime& time, const QString& module, const QString& channel,
                        const QString& text);

} // namespace ScrivetRecord
