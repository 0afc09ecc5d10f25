#include "indexstringtable.h"

#include <QMutex>
#include <QSet>

namespace {

QMutex tableMutex;

QSet<QString>& table()
{
    // Never destroyed: it lives until the process ends, and freeing a
    // million texts one by one would only make the exit slow.
    static QSet<QString>* const texts = new QSet<QString>;
    return *texts;
}

void internLocked(QSet<QString>& texts, QString& text)
{
    // insert() keeps the stored key when an equal one exists: one lookup
    // either way.
    text = *texts.insert(text);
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
