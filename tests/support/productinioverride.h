#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

// Writes product.ini with the given keys for the lifetime of the object and
// makes ProductSettings read it; the previous file (or its absence) comes
// back afterwards, so overrides can nest.
class ProductIniOverride
{
public:
    explicit ProductIniOverride(const QMap<QString, QVariant>& values);
    ~ProductIniOverride();

    ProductIniOverride(const ProductIniOverride&) = delete;
    ProductIniOverride& operator=(const ProductIniOverride&) = delete;

private:
    std::optional<QByteArray> m_previous;
};
