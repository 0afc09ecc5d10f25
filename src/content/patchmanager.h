#pragma once

#include "index.h"
#include "indexmap.h"

#include <QByteArray>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

class QIODevice;

// Rebuilding a changed client file from the installed build's file of the
// same name plus a small binary patch. Holds the base (the main server's
// ready binary and prefetch files, by name), applies patch files, and counts
// patches requested, failed and applied between resetStats() and logStats().
//
// A patch file is the eight bytes "ZYKPATCH", a 32-bit little-endian version
// (1), then one qCompress block holding a patch stream: steps of three 64-bit
// little-endian two's-complement numbers x, y, z, then x diff bytes (added to
// the base, modulo 256) and y extra bytes (copied); z moves the base position.
// The new file's length is not in the file: the caller passes it.
class PatchManager : public QObject
{
    Q_OBJECT

public:
    // The main server's indexes of its ready build; nullopt without a main
    // server. Either index may be null.
    struct BaseIndexes {
        IndexPtr binary;
        IndexPtr prefetch;
    };
    using BaseSource = std::function<std::optional<BaseIndexes>()>;

    static PatchManager* instance();
    explicit PatchManager(QObject* parent = nullptr);

    // Where setBaseIndex() finds the main server's indexes; the server
    // pipeline installs it. An empty function restores the default, which
    // knows of no index.
    static void setBaseSource(BaseSource source);

    QSharedDataPointer<IndexEntry> getPatchBase(const QSharedDataPointer<IndexEntry>& entry) const;

    // Writes the rebuilt file to outputPath only when its MD5 is expectedMd5.
    // Safe on several pool threads at once.
    bool applyPatch(const QString& basePath, const QString& outputPath, qint64 newSize, const QString& expectedMd5,
                    QIODevice* patch);

    // Fills newContent (already newSize bytes long) from the base and a patch
    // stream; 0 on success, -1 for a stream that is cut short or would write
    // outside the new content.
    static int bspatch(const QByteArray& base, QByteArray& newContent, const QByteArray& stream);

    void resetStats();
    void logStats(const QString& label) const;

    int requestedCount() const { return m_requested; }
    unsigned failedCount() const { return m_failed; }
    unsigned succeededCount() const { return m_succeeded; }

public slots:
    // Rebuilds the base from the main server; without one nothing changes.
    void setBaseIndex();

private:
    bool fail(const char* message, const QString& detail = QString());

    // The main server's indexes the base was last set from, and the base by
    // entry name, made from them when first asked for.
    std::optional<BaseIndexes> m_baseIndexes;
    mutable std::optional<IndexMap> m_baseIndex;
    std::atomic<int> m_requested{0};
    std::atomic<unsigned> m_failed{0};
    std::atomic<unsigned> m_succeeded{0};
};
