#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class QWebEnginePage;

// The launcher page of the test site: it defines every page function the
// launcher calls, records each call with its arguments in window.__calls,
// and sends commands back through the console as the real page does.
// window.__shutdown decides how it answers the shut-down request:
// {mode: "answer", answer: {...}}, {mode: "hang"} or {mode: "throw"}.
//
// The static probes drive a loaded page from a test. Each waits on the
// engine's answer (never a fixed sleep) up to a generous limit.
class RecordingPage
{
public:
    // The page's HTML; with reportsReady it sends "javascriptReady" as soon as
    // its functions are defined.
    static QByteArray html(bool reportsReady = true);
    static QStringList pageFunctions();

    // Runs a script in the page's main world and returns its value; an
    // invalid value when the engine gave none within the limit.
    static QVariant evaluate(QWebEnginePage* page, const QString& script, int timeoutMs = 60000);

    // Every recorded call, oldest first: {"fn": name, "args": [...]}.
    static QJsonArray calls(QWebEnginePage* page);
    static QStringList callNames(QWebEnginePage* page);
    // The arguments of each call of one function, oldest first.
    static QList<QJsonArray> argumentsOf(QWebEnginePage* page, const QString& function);
    static void clearCalls(QWebEnginePage* page);
    // Waits until the function has been called at least `times` times.
    static bool waitForCall(QWebEnginePage* page, const QString& function, int times = 1, int timeoutMs = 60000);
    // The UTF-16 code units of one text argument as the page received it:
    // exact where a text's way through JSON or UTF-8 would not be.
    static QList<int> textUnits(QWebEnginePage* page, const QString& function, int call, int argument);

    // Writes "launcher:" and the command's JSON to the page's console from
    // the page's own script; returns once the message has reached the
    // launcher.
    static void sendCommand(QWebEnginePage* page, const QJsonObject& command);
    // The same with any text after "launcher:".
    static void sendCommandText(QWebEnginePage* page, const QString& text);
    // Sets window.__shutdown.
    static void setShutdownBehaviour(QWebEnginePage* page, const QJsonObject& behaviour);
};
