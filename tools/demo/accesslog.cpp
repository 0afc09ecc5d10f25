/*
 * Turns the space-separated lines of an access log into Request records and picks out the ones
 * that fetched content. A caller that passes an offset to read() can follow a growing log: each
 * call returns the newly completed lines and moves the offset behind them. fileDownloads() then
 * filters such a list, and cachedName() maps one of its entries to the name of the file.
 */
#include "accesslog.h"

#include <QFile>
#include <QRegularExpression>

bool AccessLog::Request::isContent() const
{
    // A path with a folder of two hex digits is a file, and one that ends in ".bundle." and a
    // number is a bundle chunk. An index directly below /bin/ matches neither.
    static const QRegularExpression content(QStringLiteral("^/(bin|res)/([0-9a-f]{2}/|bundles/.+\\.bundle\\.[0-9]+$)"));
    return content.match(path).hasMatch();
}

bool AccessLog::Request::isBundlePart() const
{
    return path.contains(QLatin1String("/bundles/"));
}

QList<AccessLog::Request> AccessLog::read(const QString& path, qint64* offset)
{
    QList<Request> requests;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return requests;
    const qint64 start = offset ? *offset : 0;
    if (!file.seek(start))
        return requests;
    const QByteArray bytes = file.readAll();
    // A line nginx is still writing waits for the next read.
    const int end = bytes.lastIndexOf('\n') + 1;
    // The piece after the last newline is empty and fails parseLine. Without a newline, end is 0
    // and the offset stays put.
    for (const QByteArray& line : bytes.left(end).split('\n')) {
        Request request;
        if (parseLine(QString::fromUtf8(line), &request))
            requests.append(request);
    }
    if (offset)
        *offset = start + end;
    return requests;
}

bool AccessLog::parseLine(const QString& line, Request* request)
{
    // "$msec $status $body_bytes_sent $request_time $request_method $fault $uri"
    const QStringList fields = line.split(QLatin1Char(' '));
    if (fields.size() < 7)
        return false;
    // Every conversion overwrites ok, so a later one runs only while it is true; otherwise it
    // could hide an earlier failure.
    bool ok = true;
    request->time = fields.at(0).toDouble(&ok);
    if (ok)
        request->status = fields.at(1).toInt(&ok);
    if (ok)
        request->bytes = fields.at(2).toLongLong(&ok);
    if (ok)
        request->duration = fields.at(3).toDouble(&ok);
    request->method = fields.at(4);
    request->fault = fields.at(5) == QLatin1String("-") ? QString() : fields.at(5);
    // The path is last and may hold blanks.
    request->path = fields.mid(6).join(QLatin1Char(' '));
    return ok;
}

QList<AccessLog::Request> AccessLog::fileDownloads(const QList<Request>& requests)
{
    QList<Request> files;
    for (const Request& request : requests) {
        // Bundle chunks pass isContent() too and need the extra test.
        if (request.status == 200 && request.isContent() && !request.isBundlePart())
            files.append(request);
    }
    return files;
}

QString AccessLog::cachedName(const Request& request)
{
    // "/bin/" and "/res/" are both four characters and a slash long.
    return request.path.mid(5);
}
