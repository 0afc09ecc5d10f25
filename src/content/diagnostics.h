#pragma once

#include <QList>
#include <QSslCertificate>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// Three small decisions about the launcher's environment: what to tell the
// user after a client file could not be written, whether a TLS certificate
// error may be passed over, and which hosts the reachability check tests.
// All static; a QObject only so its texts translate in their own context.
class Diagnostics : public QObject
{
    Q_OBJECT

public:
    enum class DiskWriteAnswer { FixPermissions, Retry, Ignore };

    // Asks the user. The launcher shows modal message boxes; tests answer
    // in their place. Content code never opens a dialog of its own.
    class Prompter
    {
    public:
        virtual ~Prompter() = default;
        // Buttons Yes (fix permissions), Retry and Ignore; no other way out.
        virtual DiskWriteAnswer askDiskWrite(const QString& title, const QString& text) = 0;
        // Buttons Ignore and Cancel (the default, and closing the box); true
        // only for Ignore.
        virtual bool askIgnoreCertificateError(const QString& title, const QString& text) = 0;
    };

    // What the decisions read from the rest of the launcher.
    struct Sources {
        std::function<QString()> sharedCacheFolder;
        std::function<bool()> ignoreCertificateErrors;
        std::function<bool(const QUrl&)> isLauncherDomain;
        // In order: the landing page, the content base addresses, then every
        // listed server's patch-information address.
        std::function<QString()> landingPageUrl;
        std::function<QStringList()> contentBaseUrls;
        std::function<QStringList()> patchInfoUrls;
        std::function<QString(qint64)> formatMemory;
    };

    // nullptr restores the message boxes; the prompter is not owned.
    static void setPrompter(Prompter* prompter);
    // Members left empty take the launcher's own.
    static void setSources(const Sources& sources);
    // Where the launcher's own patchInfoUrls come from: start-up installs the
    // server list's; until then there are none.
    static void setPatchInfoSource(std::function<QStringList()> source);

    static bool diagnoseDiskWriteProblems();
    // The dialog's text; availableBytes < 0 when the volume is not known.
    static QString diskWriteMessage(const QString& folder, const QString& volumeName, qint64 availableBytes);
    // Does nothing on this platform.
    static bool fixPermissionsOfCacheFolder();

    // The certificate-error policy: error is the caller's numeric error kind,
    // url the address concerned without its query, certificate the one the
    // error is about. Reports every decision to telemetry. The user's answer
    // holds for that certificate with that error on that host and port for
    // the rest of the run; without a certificate it covers nothing more than
    // this call. One question at a time: asked while another question is
    // open (from its event loop), it refuses without asking or remembering;
    // callers that can wait use whenNoCertificateQuestion.
    static bool shouldIgnoreCertificateError(int error, const QString& errorText, const QString& url,
                                             const QSslCertificate& certificate = QSslCertificate());
    // The same for a reply's TLS errors: the first is put to the user and
    // reported, the answer is remembered for exactly these errors of these
    // certificates on that host and port.
    static bool shouldIgnoreCertificateErrors(const QList<QSslError>& errors, const QString& url);
    // True when the policy would put the question to the user. Callers
    // inside a network reply's signal handler must not run the question's
    // event loop there (the reply may be deleted under it): they refuse
    // first and ask once the reply has ended.
    static bool certificateErrorNeedsQuestion(const QString& url);
    static bool certificateErrorsNeedQuestion(const QList<QSslError>& errors, const QString& url);
    static bool certificateQuestionOpen();
    // Runs then on context's thread on a later turn of its event loop, once
    // no certificate question is open; never when context is gone by then.
    static void whenNoCertificateQuestion(QObject* context, std::function<void()> then);
    // Forgets every answer the user gave.
    static void forgetCertificateAnswers();

    static QStringList getHostsToCheck();

private:
    static Sources sources();
    // errors: each error's kind (the caller's numbering) and the
    // certificate it is about.
    static bool decideCertificateError(int error, const QString& errorText, const QString& url,
                                       const QList<QPair<int, QSslCertificate>>& errors);
};
