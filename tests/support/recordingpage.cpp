/*
 * Builds a page whose functions log their calls into window.__calls, and reads or steers that page
 * from C++ by running small scripts in it. Everything after loading goes through evaluate(), which
 * turns the engine's asynchronous answer into a return value by spinning a local event loop. So
 * other events of the test are handled while a probe waits. Results cross over as JSON text and
 * are parsed here.
 */
#include "recordingpage.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>

#include <memory>

namespace {

QString jsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// sendUserListToAnalytics is left out because html() writes it by hand: it has to return a value,
// while the functions made from this list only record. A name missing here is undefined in the
// page, so a call to it would throw there.
QStringList RecordingPage::pageFunctions()
{
    return {
        // calls out and the page-ready sequence
        "setAppSupportsFeature", "setNumberOfLauncherTypes", "setVersion", "journeyId", "setPlayable",
        "updateProgress", "setClientVersion", "addServers", "sendFirstRunToAnalytics", "showSignupForm",
        "sendosinformationtoanalytics", "setSettings", "processstatus", "restoreUserCredentialsAndAuxiliaryInfo",
        "signupToken", "setLauncherBricked", "pellowLogin", "launcherUpdateSkipUiUpdates",
        "sendDownloadStatusToAnalytics", "showError", "showNotification", "processFailedDuringStartup",
        "setDeviceId", "openSettings", "setSharedCacheButtons", "setSharedCacheProgressBarValue",
        "setSharedCacheStatusMessage", "setSharedCacheFolderName", "launcherUpdateDownloadStarted",
        "launcherUpdateProgress", "launcherUpdateMessage", "launcherUpdateDownloadCancelled",
        "launcherUpdateDownloadFailed", "launcherUpdateDownloadFinished", "launcherUpdateFailed",
        "launcherVersionCheckFinished",
        // answers of commands, the login windows and the relay
        "settingok", "settingerror", "profilelist", "hideSettingsCog", "ssoCode", "setIsLoginWindowOpen",
        "sendLoginCancelledToAnalytics", "websocketopened", "websocketmessage",
    };
}

QByteArray RecordingPage::html(bool reportsReady)
{
    QJsonArray names;
    for (const QString& name : pageFunctions())
        names.append(name);
    // The two-argument arg() fills %1 and %2 in one pass, so nothing in the list of names is taken
    // for a placeholder. The script itself must not contain a closing parenthesis followed
    // directly by a double quote, which would end the raw string.
    const QString script = QStringLiteral(R"(
window.__calls = [];
window.__shutdown = { mode: "answer", answer: { pinned: [], notPinned: [] } };
function __record(name, args) {
  window.__calls.push({ fn: name, args: Array.prototype.slice.call(args) });
}
%1.forEach(function (name) {
  window[name] = function () { __record(name, arguments); };
});
window.sendUserListToAnalytics = function (when) {
  __record("sendUserListToAnalytics", arguments);
  if (when !== "shutdown")
    return undefined;
  if (window.__shutdown.mode === "hang")
    for (;;) {}
  if (window.__shutdown.mode === "throw")
    throw new Error("no user lists here");
  return window.__shutdown.answer;
};
window.__send = function (command) {
  console.log("launcher:" + JSON.stringify(command));
};
// Writes a text to the console at a level ("log", "info", "warn", "error")
// from the page's own script.
window.__console = function (level, text) {
  console[level](text);
};
window.__units = function (text) {
  var units = [];
  for (var i = 0; i < text.length; ++i)
    units.push(text.charCodeAt(i));
  return units;
};
if (%2)
  window.__send({ cmd: "javascriptReady" });
)")
                               .arg(QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact)),
                                    reportsReady ? QStringLiteral("true") : QStringLiteral("false"));
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Recording page</title></head>"
                          "<body><script>%1</script></body></html>\n")
        .arg(script)
        .toUtf8();
}

QVariant RecordingPage::evaluate(QWebEnginePage* page, const QString& script, int timeoutMs)
{
    struct Answer {
        bool arrived = false;
        QVariant value;
    };
    // Shared with the callback because the engine may answer after the time limit, when this
    // function has returned. A late answer then writes to memory that still exists, and the null
    // guard keeps it from touching the dead loop.
    const auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    QPointer<QEventLoop> guard(&loop);
    page->runJavaScript(script, [answer, guard](const QVariant& value) {
        answer->arrived = true;
        answer->value = value;
        if (guard)
            guard->quit();
    });
    // An answer that came during runJavaScript() called quit() before the loop ran, which has no
    // effect on a later exec(); without this check the wait would last the full limit. The timer
    // has the loop as its context, so it cannot fire after the loop is gone.
    if (!answer->arrived) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return answer->arrived ? answer->value : QVariant();
}

// One call setVersion("7") comes back as [{"fn":"setVersion","args":["7"]}]. When the engine gives
// no answer in time the text is empty and so is the array, which looks the same as a page that
// recorded nothing.
QJsonArray RecordingPage::calls(QWebEnginePage* page)
{
    const QString text = evaluate(page, QStringLiteral("JSON.stringify(window.__calls || [])")).toString();
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

QStringList RecordingPage::callNames(QWebEnginePage* page)
{
    QStringList names;
    for (const QJsonValue& call : calls(page))
        names.append(call.toObject().value(QLatin1String("fn")).toString());
    return names;
}

QList<QJsonArray> RecordingPage::argumentsOf(QWebEnginePage* page, const QString& function)
{
    QList<QJsonArray> result;
    for (const QJsonValue& call : calls(page)) {
        const QJsonObject entry = call.toObject();
        if (entry.value(QLatin1String("fn")).toString() == function)
            result.append(entry.value(QLatin1String("args")).toArray());
    }
    return result;
}

void RecordingPage::clearCalls(QWebEnginePage* page)
{
    // __record looks up window.__calls on each call, so later calls land in the new array.
    evaluate(page, QStringLiteral("window.__calls = []; true"));
}

bool RecordingPage::waitForCall(QWebEnginePage* page, const QString& function, int times, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const QString script =
        QStringLiteral("(window.__calls || []).filter(function (c) { return c.fn === \"%1\"; }).length").arg(function);
    while (!deadline.hasExpired()) {
        // Each question gets only the time that is left, so a page that hangs cannot stretch the
        // wait far beyond timeoutMs. The minimum of 1 covers a deadline that runs out between the
        // loop's check and this line.
        if (evaluate(page, script, int(qMax<qint64>(1, deadline.remainingTime()))).toInt() >= times)
            return true;
        // Pauses 20 ms between questions with the event loop running, so the launcher can go on
        // making the calls waited for.
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}

// `call` counts from 0 among the calls of this function alone, and `argument` from 0 within that
// call. "é" gives [233], and a character outside the basic plane gives its two surrogates, such as
// [55357, 56832] for U+1F600. An index past the end makes the script throw, and the list comes
// back empty.
QList<int> RecordingPage::textUnits(QWebEnginePage* page, const QString& function, int call, int argument)
{
    const QString script = QStringLiteral("(function () {"
                                          " var calls = window.__calls.filter(function (c) { return c.fn === \"%1\"; });"
                                          " return JSON.stringify(window.__units(calls[%2].args[%3]));"
                                          "})()")
                               .arg(function)
                               .arg(call)
                               .arg(argument);
    QList<int> units;
    for (const QJsonValue& unit : QJsonDocument::fromJson(evaluate(page, script).toString().toUtf8()).array())
        units.append(unit.toInt());
    return units;
}

void RecordingPage::sendCommand(QWebEnginePage* page, const QJsonObject& command)
{
    evaluate(page, QStringLiteral("window.__send(%1); true").arg(jsonText(command)));
}

void RecordingPage::sendCommandText(QWebEnginePage* page, const QString& text)
{
    // QJsonDocument takes only an array or an object at its top, so the text is wrapped in an
    // array and the script takes it out with [0]. This escapes quotes, backslashes and line
    // breaks: a"b becomes ["a\"b"][0].
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    evaluate(page, QStringLiteral("console.log(\"launcher:\" + %1[0]); true").arg(literal));
}

void RecordingPage::setShutdownBehaviour(QWebEnginePage* page, const QJsonObject& behaviour)
{
    // The closing "true" makes the script's value a plain boolean instead of the object just
    // assigned.
    evaluate(page, QStringLiteral("window.__shutdown = %1; true").arg(jsonText(behaviour)));
}
