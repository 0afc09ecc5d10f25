#pragma once

#include "index.h"

#include <QMap>
#include <QSharedDataPointer>
#include <QString>

// An index looked up by entry name; a later entry of an equal name wins.
class IndexMap : public QMap<QString, QSharedDataPointer<IndexEntry>>
{
public:
    IndexMap() = default;
    explicit IndexMap(const IndexPtr& index);
};
