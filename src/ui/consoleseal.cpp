/*
 * Makes the secrets, builds the script that stamps them on the main frame's commands, and checks
 * them when the messages come back. A load takes renew() first and script() after it, since the
 * script carries the secret of that moment. On the wire a sealed command reads "launcher:",
 * secret, space, origin, space, command. read() accepts up to three secrets and changes which ones
 * stay good, so the order in which messages are read matters.
 */
#include "consoleseal.h"

#include <QRandomGenerator>

// The injected script spells this prefix out again as its own variable; both must change together.
const QLatin1String ConsoleSeal::commandPrefix("launcher:");
const QLatin1String ConsoleSeal::windowOpeningNotice(R"({"window":"opening"})");
const QLatin1String ConsoleSeal::windowOpenedNotice(R"({"window":"opened"})");

namespace {

const QLatin1String scriptName("vyr-console-seal");

// Runs before any script of the document. What it keeps (the secret, the
// console's own functions) lives in its closure only; the sealed text goes
// straight to the console's own bound function, so no function a page script
// may replace later ever sees it.
const char* const wrapperSource = R"js((function () {
  var prefix = "launcher:";
  var seal = prefix + "%1 " + location.protocol + "//" + location.host + " ";
  var target = window.console;
  var writeLog = null;
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var write = target[level].bind(target);
    if (level === "log")
      writeLog = write;
    target[level] = function (first) {
      if (typeof first === "string" && first.substring(0, prefix.length) === prefix) {
        write(seal + first.substring(prefix.length));
        return;
      }
      return write.apply(undefined, arguments);
    };
  });
  // Each window this frame opens is announced before the browser makes it,
  // and opened without a name: a named window is one any frame of the
  // browser may find and move.
  var announce = function (notice) { writeLog(seal + notice); };
  var ownWindow = /^_(self|parent|top)$/i;
  var open = window.open;
  window.open = function (url, name, features) {
    if (typeof name !== "string" || !ownWindow.test(name))
      name = "_blank";
    announce(%2);
    try {
      return open.call(window, url, name, features);
    } finally {
      announce(%3);
    }
  };
  window.addEventListener("click", function (event) {
    var node = event.target;
    var link = node && node.closest ? node.closest("a[href][target], area[href][target]") : null;
    if (!link || link.target === "" || ownWindow.test(link.target))
      return;
    link.target = "_blank";
    announce(%2);
    setTimeout(function () { announce(%3); }, 0);
  }, true);
})();)js";

} // namespace

// A script taken before the first renew() already has a usable secret.
ConsoleSeal::ConsoleSeal() : m_current(newSecret()) {}

QString ConsoleSeal::newSecret()
{
    QString secret;
    // Four random 32-bit numbers of eight hex digits each give 32 characters. The zero padding
    // keeps the length fixed: 0x1f becomes "0000001f". Hex digits need no escaping in the script
    // and hold no space, which ends the secret in a message.
    for (int i = 0; i < 4; ++i)
        secret += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return secret;
}

void ConsoleSeal::renew()
{
    // The secret last seen stays in m_seen untouched. After two renewals without a message from
    // the page, the document still on show can therefore go on speaking.
    m_previous = m_current;
    m_current = newSecret();
}

QWebEngineScript ConsoleSeal::script() const
{
    QWebEngineScript script;
    script.setName(scriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The script must share the page's own world; in an isolated one it would wrap a console that
    // the page's scripts do not use.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The notices are written as JavaScript string literals.
    const auto literal = [](const QLatin1String& text) {
        // Single quotes suit the notices, whose JSON contains double quotes; a notice with a
        // single quote or backslash would need escaping.
        return QLatin1Char('\'') + QString(text) + QLatin1Char('\'');
    };
    script.setSourceCode(
        QString::fromLatin1(wrapperSource).arg(m_current, literal(windowOpeningNotice), literal(windowOpenedNotice)));
    return script;
}

ConsoleSeal::Message ConsoleSeal::read(const QString& message)
{
    Message result;
    if (!message.startsWith(commandPrefix))
        return result;
    // A command counts as unsealed until a known secret and an origin have both been found.
    result.kind = Message::Kind::Unsealed;
    result.command = message.mid(commandPrefix.size());
    for (const QString& secret : {m_current, m_previous, m_seen}) {
        // Empty secrets must be skipped: before the first renewal m_previous is empty, and a
        // command that merely starts with a space would match it.
        if (secret.isEmpty() || !result.command.startsWith(secret + QLatin1Char(' ')))
            continue;
        const QString rest = result.command.mid(secret.size() + 1);
        const int originEnd = rest.indexOf(QLatin1Char(' '));
        if (originEnd < 0)
            break;
        result.kind = Message::Kind::Sealed;
        result.origin = QUrl(rest.left(originEnd));
        result.command = rest.mid(originEnd + 1);
        // Once the document of the newest load speaks, the one before is done.
        m_seen = secret;
        // From here on a message with the earlier secret is unsealed, as m_seen has moved on as
        // well. A message with the previous secret leaves both secrets good.
        if (secret == m_current)
            m_previous.clear();
        break;
    }
    return result;
}

QString ConsoleSeal::withoutSecrets(const QString& text) const
{
    // Knows just the secrets held now, so a text should be cleaned before further renewals push
    // out the one it contains.
    QString cleaned = text;
    for (const QString& secret : {m_current, m_previous, m_seen})
        if (!secret.isEmpty())
            cleaned.remove(secret);
    return cleaned;
}
