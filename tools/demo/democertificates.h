#pragma once

#include <QString>

// The demo's own certificate authority and the server certificate of
// 127.0.0.1 it signs, made by openssl once per folder. Only the demo
// launcher trusts the authority (through its product.ini); its key is
// deleted as soon as the server certificate is signed, so nothing else can
// ever be signed with it.
class DemoCertificates
{
public:
    explicit DemoCertificates(const QString& folder);

    // Makes what is missing; empty result on success, else what failed.
    QString ensure() const;

    QString caCertificatePath() const;
    QString serverCertificatePath() const;
    QString serverKeyPath() const;

private:
    QString run(const QStringList& arguments) const;

    QString m_folder;
};
