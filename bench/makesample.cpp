// makesample: writes a sample build for the benchmarks with the shared
// sample-build library: the files under their cached names, the index and
// the bundle, all below one content folder (what nginx serves).
//
//   makesample FOLDER INDEXNAME BUILD FILES MINSIZE MAXSIZE SEED
//   makesample --index-only PATH FILES SEED
//
// --index-only writes just an index of FILES lines (small distinct files),
// for measuring the parser.
//
//   makesample --client BINFOLDER RESFOLDER SERVER BUILD FILES MINSIZE MAXSIZE SEED
//
// --client writes a game client build as a server's content servers hold it
// (binary index, files, bundles, a few resources, the fake client as the
// binary) and the server's patch information naming the build.
#include "samplebuild.h"
#include "sampleclientbuild.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const auto number = [&args](int i) { return args.value(i).toInt(); };
    if (args.size() == 4 && args.first() == QLatin1String("--index-only")) {
        const QList<SampleFile> files = SampleBuild::generateFiles(number(2), quint32(number(3)), 16, 64);
        const QString error = SampleBuild::writeFile(args.at(1), SampleBuild::indexText(files));
        if (!error.isEmpty()) {
            std::fprintf(stderr, "makesample: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (args.size() == 9 && args.first() == QLatin1String("--client")) {
        QList<SampleFile> files = SampleBuild::generateFiles(number(5), quint32(number(8)), number(6), number(7));
        files.append(SampleBuild::fakeClient());
        const quint32 seed = quint32(number(8));
        const SampleClientBuild build = SampleClientBuild::make(
            args.at(4), files, SampleClientBuild::resourceFiles(8, seed + 1000, QStringLiteral("prefetch")),
            SampleClientBuild::resourceFiles(10, seed + 2000, QStringLiteral("common")),
            SampleClientBuild::resourceFiles(4, seed + 3000, QStringLiteral("platform")));
        QString error = build.write(args.at(1), args.at(2), 64 << 20);
        if (error.isEmpty())
            error = SampleBuild::writeFile(args.at(1) + QLatin1Char('/') + SampleClientBuild::patchInformationName(args.at(3)),
                                           SampleClientBuild::patchInformation(args.at(4)));
        if (!error.isEmpty()) {
            std::fprintf(stderr, "makesample: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (args.size() != 7) {
        std::fprintf(stderr, "usage: makesample FOLDER INDEXNAME BUILD FILES MINSIZE MAXSIZE SEED\n"
                             "       makesample --index-only PATH FILES SEED\n");
        return 2;
    }
    constexpr int chunkSize = 64 << 20;
    const QList<SampleFile> files = SampleBuild::generateFiles(number(3), quint32(number(6)), number(4), number(5));
    const QString error = SampleBuild::write(args.at(0), args.at(2), args.at(1), files, chunkSize);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "makesample: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
