// makesample: writes a sample build for the benchmarks with the shared
// sample-build library: the files under their cached names, the index and
// the bundle, all below one content folder (what nginx serves).
//
//   makesample FOLDER INDEXNAME BUILD FILES MINSIZE MAXSIZE SEED
//   makesample --index-only PATH FILES SEED
//
// --index-only writes just an index of FILES lines (small distinct files),
// for measuring the parser.
#include "samplebuild.h"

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
