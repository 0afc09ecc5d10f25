#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

// Writes product.ini with the given keys for the lifetime of the object and
// makes ProductSettings read it; the previous state comes back afterwards.
class ProductIniOverride
{
public:
    explicit ProductIniOverride(const QMap<QString, QVariant>& values);
    ~ProductIniOverride();

    ProductIniOverride(const ProductIniOverride&) = delete;
    ProductIniOverride& operator=(const ProductIniOverride&) = delete;
};
