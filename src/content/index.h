#pragma once

#include "indexentry.h"

#include <QList>
#include <QSharedDataPointer>
#include <QSharedPointer>
#include <QString>


class Index;
using IndexPtr = QSharedPointer<Index>;

// The parsed form of one index file: its entries in file order, plus the
// file name and build number its owner gives it (the bundle addresses are
// built from both).
class Index
{
public:
    Index();
    Index(const Index& other);
    ~Index();
    Index& operator=(const Index&) = delete;

    QList<QSharedDataPointer<IndexEntry>> entries;

    QString getName() const { return name; }
    void setName(const QString& value) { name = value; }
    QString getBuild() const { return build; }
    void setBuild(const QString& value) { build = value; }

    // The cachedName of the first entry whose name equals the argument
    // exactly; empty when there is none.
    QString getCachedName(const QString& entryName) const;

    // Appends the entries of other whose cachedName this index does not hold
    // yet (duplicates within other are all appended); returns how many were
    // left out, or -1 for a null other.
    int combine(const IndexPtr& other);

private:
    QString name;
    QString build;
};

