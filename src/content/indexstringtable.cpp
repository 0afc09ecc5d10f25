#include "indexstringtable.h"

#include <QMutex>
#include <QSet>

namespace {

QMutex tableMutex;

QSet<QString>& table()
{
    static QSet<QString> texts;
    return texts;
}

void internLocked(QSet<QString>& texts, QString& text)
{
    const auto stored = texts.constFind(text);
    if (stored == texts.constEnd())
        texts.insert(text);
    else
        text = *stored;
}

} // namespace

void IndexStringTable::intern(QString& name, QString& cachedName, QString& md5)
{
    QMutexLocker lock(&tableMutex);
    QSet<QString>& texts = table();
    internLocked(texts, name);
    internLocked(texts, cachedName);
    internLocked(texts, md5);
}

int IndexStringTable::size()
{
    QMutexLocker lock(&tableMutex);
    return table().size();
}
