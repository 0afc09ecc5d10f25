/*
 * Checks how ConsoleSeal tells the launcher's own commands from other text on a page's console.
 * The tests play the page by hand: they take the current secret out of the script's source, build
 * the line the script would write, and pass it to read(), which answers with a kind, a command and
 * an origin. The seal keeps state between calls: renew() brings a new secret, and which older
 * secrets still count depends on the messages read since. The order of read() and renew() calls
 * therefore matters in the renewal tests.
 */
#include "consoleseal.h"

#include "qtprinters.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using Kind = ConsoleSeal::Message::Kind;

// The secret the seal's current script carries.
QString secretOf(const ConsoleSeal& seal)
{
    // This leans on the exact text of the script, a hex string right after "prefix + " that ends
    // at a space. If that text changes, captured(1) is an empty string, and the size check of 32
    // in the first test shows it.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("prefix \\+ \"([0-9a-f]+) ")).match(seal.script().sourceCode());
    return match.captured(1);
}

// What the script makes of a command the main frame writes.
QString sealed(const QString& secret, const QString& command, const QString& origin = "https://127.0.0.1:4443")
{
    return "launcher:" + secret + " " + origin + " " + command;
}

} // namespace

TEST(ConsoleSealTest, TheScriptRunsInTheMainFrameAloneBeforeThePagesOwnScripts)
{
    ConsoleSeal seal;
    const QWebEngineScript script = seal.script();
    EXPECT_EQ(script.injectionPoint(), QWebEngineScript::DocumentCreation);
    EXPECT_EQ(script.worldId(), quint32(QWebEngineScript::MainWorld));
    EXPECT_FALSE(script.runsOnSubFrames());
    EXPECT_EQ(secretOf(seal).size(), 32);
}

TEST(ConsoleSealTest, OnlyACommandCarryingTheSecretAtItsStartIsSealed)
{
    ConsoleSeal seal;
    const QString secret = secretOf(seal);
    const QString command = R"({"cmd":"openurl","url":"https://news.example/"})";
    // Text that does not begin with exactly "launcher:" is Diagnostics and yields no command. With
    // that start but without the whole secret, a space and a closed origin, it is Unsealed, and
    // the command is everything after the first "launcher:". In the row with "x", mid(9) cuts the
    // nine characters of "launcher:" so that the secret no longer comes first.
    const struct {
        QString message;
        Kind kind;
        QString command;
        QString origin;
    } cases[] = {
        {"Hello from the page", Kind::Diagnostics, {}, {}},
        {"note: launcher:" + command, Kind::Diagnostics, {}, {}},
        {"note: " + sealed(secret, command), Kind::Diagnostics, {}, {}},
        {"Launcher:" + command, Kind::Diagnostics, {}, {}},
        {"launcher:" + command, Kind::Unsealed, command, {}},
        {sealed(secret, command), Kind::Sealed, command, "https://127.0.0.1:4443"},
        {sealed(secret, command, "qrc://"), Kind::Sealed, command, "qrc://"},
        {sealed(secret, "not json"), Kind::Sealed, "not json", "https://127.0.0.1:4443"},
        {"launcher:" + secret + command, Kind::Unsealed, secret + command, {}},
        {"launcher:" + secret + " no-origin-end", Kind::Unsealed, secret + " no-origin-end", {}},
        {sealed(secret.left(31), command), Kind::Unsealed, secret.left(31) + " https://127.0.0.1:4443 " + command, {}},
        {sealed(secret.toUpper(), command), Kind::Unsealed, secret.toUpper() + " https://127.0.0.1:4443 " + command, {}},
        {"launcher:x" + sealed(secret, command).mid(9), Kind::Unsealed,
         "x" + secret + " https://127.0.0.1:4443 " + command, {}},
        {"launcher:launcher:" + secret + " https://127.0.0.1:4443 " + command, Kind::Unsealed,
         "launcher:" + secret + " https://127.0.0.1:4443 " + command, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        const ConsoleSeal::Message read = seal.read(c.message);
        EXPECT_EQ(int(read.kind), int(c.kind));
        EXPECT_EQ(read.command, c.command);
        // Rows without an origin compare against an empty QUrl, so a message that is not sealed
        // must not report an origin, even if its text holds one.
        EXPECT_EQ(read.origin, QUrl(c.origin));
    }
}

TEST(ConsoleSealTest, EachLoadGetsANewSecretAndTheOldOneEndsOnceTheNewDocumentSpeaks)
{
    ConsoleSeal seal;
    const QString first = secretOf(seal);
    ASSERT_EQ(seal.read(sealed(first, "{}")).kind, Kind::Sealed);

    seal.renew();
    const QString second = secretOf(seal);
    EXPECT_NE(second, first);
    // Until the new document has spoken, the old one still may: the renewal
    // may not have reached the document the load made.
    EXPECT_EQ(seal.read(sealed(first, "{}")).kind, Kind::Sealed);
    // The second secret is skipped over without a message from its document, so three secrets are
    // valid at this point. Reading with the first one must not end the others.
    seal.renew();
    const QString third = secretOf(seal);
    EXPECT_EQ(seal.read(sealed(first, "{}")).kind, Kind::Sealed);
    EXPECT_EQ(seal.read(sealed(second, "{}")).kind, Kind::Sealed) << "the load before the newest";

    // The first message under the newest secret is what retires both older ones. The same two
    // strings that were Sealed just above are Unsealed from here on.
    EXPECT_EQ(seal.read(sealed(third, "{}")).kind, Kind::Sealed);
    EXPECT_EQ(seal.read(sealed(first, "{}")).kind, Kind::Unsealed);
    EXPECT_EQ(seal.read(sealed(second, "{}")).kind, Kind::Unsealed);
    EXPECT_EQ(seal.read(sealed(third, "{}")).kind, Kind::Sealed);
}

TEST(ConsoleSealTest, NoSecretItKnowsSurvivesInALoggedText)
{
    ConsoleSeal seal;
    const QString first = secretOf(seal);
    seal.read(sealed(first, "{}"));
    seal.renew();
    const QString second = secretOf(seal);
    // The text holds the old secret bare, the new one inside a sealed line, and half of the old
    // one. Only whole secrets are expected to go, which leaves two spaces after "error:" where the
    // first stood.
    const QString text = "error: " + first + " and " + sealed(second, "{}") + " " + first.left(16);
    const QString cleaned = seal.withoutSecrets(text);
    EXPECT_FALSE(cleaned.contains(first));
    EXPECT_FALSE(cleaned.contains(second));
    EXPECT_TRUE(cleaned.startsWith("error:  and launcher: https://127.0.0.1:4443 {}"));
}
