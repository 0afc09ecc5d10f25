#pragma once

#include <QList>
#include <QString>

// The requests the demo's nginx has answered, read from its access log, so
// the demo and the end-to-end tests can say what the launcher fetched.
class AccessLog
{
public:
    struct Request {
        double time = 0;         // seconds since the epoch, when the answer ended
        double duration = 0;     // seconds the request took
        int status = 0;
        qint64 bytes = 0;        // body bytes sent
        QString method;
        QString fault;           // the fault picked for it, empty for none
        QString path;            // without the query

        // A file by cachedName or a bundle chunk: what downloading costs.
        bool isContent() const;
        bool isBundlePart() const;
    };

    // Every complete line of the file from the given byte offset on; the
    // offset moves past what was read.
    static QList<Request> read(const QString& path, qint64* offset = nullptr);
    static bool parseLine(const QString& line, Request* request);

    // Requests of the content hosts for files by cachedName (no bundle
    // parts, no documents) that were answered 200.
    static QList<Request> fileDownloads(const QList<Request>& requests);
    // The cachedName of a file request ("bin/ab/ab12..." gives "ab/ab12...").
    static QString cachedName(const Request& request);
};
