#include "temporaryfile.h"

#include <QFileInfo>
#include <QRandomGenerator>

bool TemporaryFile::openBeside(QFile& file, const QString& finalPath, QIODevice::OpenMode mode)
{
    // A name that exists is tried again; any other failure is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = finalPath + QLatin1Char('.')
                             + QString::number(QRandomGenerator::global()->generate64() % 2176782336u, 36)
                             + QStringLiteral(".tmp");
        file.setFileName(name);
        if (file.open(mode | QIODevice::NewOnly))
            return true;
        const QFileInfo taken(name);
        if (!taken.exists() && !taken.isSymLink())
            return false;
    }
    return false;
}
