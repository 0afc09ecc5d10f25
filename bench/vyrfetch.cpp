// vyrfetch: runs the launcher's download or bundle unpacking of a sample
// build and prints one result line for bench/run.sh:
//   result wall=<s> main_cpu=<s> files=<n> bytes=<n> code=<task code>
// Process CPU time and peak memory are taken from outside, the same way as
// for the reference tools.
//
//   vyrfetch download INDEX CACHE BASEURL CAFILE [NAME BUILD]
//   vyrfetch unpack INDEX CACHE NAME BUILD
//
// CACHE is the shared cache folder (files live in CACHE/ResFiles). Giving a
// download NAME and BUILD names the index, which lets it take the bundle
// route; without them it downloads file by file.
//
// Built from the sources of the floors below the game (platform, core,
// content) only: the rows compare whole processes with small tools, and the
// launcher's other floors bring the browser engine's and the telemetry's
// libraries, whose loading (about 0.1 s, bench/README.md) the running
// launcher pays once at its start, not at each download.

#include "benchclock.h"
#include "benchdriver.h"

#include "bundleunpacker.h"
#include "downloadfromindextask.h"
#include "paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <iterator>

using namespace BenchDriver;

namespace {

int download(const QStringList& args)
{
    const IndexPtr index = loadIndex(args.value(0));
    if (!index)
        return 1;
    Paths::setSharedCacheFolder(args.value(1));
    const QString baseUrl = args.value(2);
    trustCertificate(args.value(3));
    if (args.size() >= 6) {
        index->setName(args.value(4));
        index->setBuild(args.value(5));
    }
    Result result;
    countIndex(index, &result);
    DownloadFromIndexTask task(QStringLiteral("Benchmark"), index, baseUrl, DownloadType::ClientPrefetch, QUuid());
    task.setProperty("name", QStringLiteral("Benchmark download"));
    noteBaseMemory();
    const BenchClock clock;
    runTask(&task);
    result.wall = clock.wallSeconds();
    result.mainCpu = clock.threadCpuSeconds();
    result.code = task.getErrorCode();
    return report(result);
}

int unpack(const QStringList& args)
{
    const IndexPtr index = loadIndex(args.value(0));
    if (!index)
        return 1;
    Paths::setSharedCacheFolder(args.value(1));
    index->setName(args.value(2));
    index->setBuild(args.value(3));
    const QString bundlePath = QStringLiteral("bundles/%1/%2").arg(args.value(3), args.value(2));
    QFile chunkList(Paths::getResFilesFolder() + QLatin1Char('/') + bundlePath + QStringLiteral(".bundle.chunks"));
    if (!chunkList.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "vyrfetch: cannot read %s\n", qPrintable(chunkList.fileName()));
        return 1;
    }
    const QJsonArray chunks = QJsonDocument::fromJson(chunkList.readAll()).array();
    Result result;
    countIndex(index, &result);
    BundleUnpacker unpacker(QUuid(), nullptr);
    bool failed = false;
    QObject::connect(&unpacker, &BundleUnpacker::error, [&failed] { failed = true; });
    noteBaseMemory();
    const BenchClock clock;
    unpacker.start(index, bundlePath, chunks);
    result.wall = clock.wallSeconds();
    result.mainCpu = clock.threadCpuSeconds();
    result.code = failed ? 1 : 0;
    return report(result);
}

} // namespace

int main(int argc, char* argv[])
{
    const Command commands[] = {{"download", 4, download}, {"unpack", 4, unpack}};
    return BenchDriver::run(argc, argv, commands, int(std::size(commands)),
                            "vyrfetch download|unpack ... (see the source's head)");
}
