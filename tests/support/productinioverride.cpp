#include "productinioverride.h"

#include "productsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

ProductIniOverride::ProductIniOverride(const QMap<QString, QVariant>& values)
{
    const QString path = ProductSettings::productIniPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    {
        QSettings ini(path, QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            ini.setValue(it.key(), it.value());
    }
    ProductSettings::reload();
}

ProductIniOverride::~ProductIniOverride()
{
    QFile::remove(ProductSettings::productIniPath());
    ProductSettings::reload();
}
