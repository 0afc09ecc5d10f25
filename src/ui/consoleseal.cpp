#include "consoleseal.h"

#include <QRandomGenerator>

const QLatin1String ConsoleSeal::commandPrefix("launcher:");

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
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var write = target[level].bind(target);
    target[level] = function (first) {
      if (typeof first === "string" && first.substring(0, prefix.length) === prefix) {
        write(seal + first.substring(prefix.length));
        return;
      }
      return write.apply(undefined, arguments);
    };
  });
})();)js";

} // namespace

ConsoleSeal::ConsoleSeal() : m_current(newSecret()) {}

QString ConsoleSeal::newSecret()
{
    QString secret;
    for (int i = 0; i < 4; ++i)
        secret += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return secret;
}

void ConsoleSeal::renew()
{
    m_previous = m_current;
    m_current = newSecret();
}

QWebEngineScript ConsoleSeal::script() const
{
    QWebEngineScript script;
    script.setName(scriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromLatin1(wrapperSource).arg(m_current));
    return script;
}

ConsoleSeal::Message ConsoleSeal::read(const QString& message)
{
    Message result;
    if (!message.startsWith(commandPrefix))
        return result;
    result.kind = Message::Kind::Unsealed;
    result.command = message.mid(commandPrefix.size());
    for (const QString& secret : {m_current, m_previous, m_seen}) {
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
        if (secret == m_current)
            m_previous.clear();
        break;
    }
    return result;
}

QString ConsoleSeal::withoutSecrets(const QString& text) const
{
    QString cleaned = text;
    for (const QString& secret : {m_current, m_previous, m_seen})
        if (!secret.isEmpty())
            cleaned.remove(secret);
    return cleaned;
}
