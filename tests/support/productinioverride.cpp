/*
 * Swaps product.ini for one holding only the given values and puts the old content back at the
 * end, reloading ProductSettings after both changes.
 */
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
    QFile previous(path);
    if (previous.open(QIODevice::ReadOnly))
        m_previous = previous.readAll();
    previous.close();
    // QSettings would merge into an existing file and keep its other keys.
    QFile::remove(path);
    {
        // The scope ends before the reload because QSettings writes the file when destroyed.
        QSettings ini(path, QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            ini.setValue(it.key(), it.value());
    }
    ProductSettings::reload();
}

ProductIniOverride::~ProductIniOverride()
{
    const QString path = ProductSettings::productIniPath();
    QFile::remove(path);
    // Set even for an empty file, so that one is restored as empty and a missing one stays
    // missing.
    if (m_previous) {
        QFile restored(path);
        if (restored.open(QIODevice::WriteOnly))
            restored.write(*m_previous);
    }
    ProductSettings::reload();
}
