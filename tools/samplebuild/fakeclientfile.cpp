/*
 * Wraps the fake client program in a SampleFile cached under its own MD5; content stays empty when
 * the program cannot be opened.
 */
#include "samplebuild.h"

#include <QFile>

SampleFile SampleBuild::fakeClient()
{
    QFile program(QStringLiteral(VYR_FAKE_CLIENT_PATH));
    SampleFile file;
    if (program.open(QIODevice::ReadOnly))
        file.content = program.readAll();
    const QString md5 = md5Hex(file.content);
    file.name = QStringLiteral("app:/Vyr.app/Contents/MacOS/vyrclient");
    file.cachedName = md5.left(2) + QLatin1Char('/') + md5;
    file.mode = 0755;
    return file;
}
