/*
 * Checks the functions that turn C++ values into JavaScript source. The first three tests cover
 * the values: texts, numbers and builds, then whole JSON trees, objects and arrays. The last one
 * puts such pieces into calls, so what it expects rests on the encodings checked before. Expected
 * results are exact source texts, because the page would run them as written.
 */
#include "pagescript.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace PageScript;

TEST(PageScriptTest, TextsAreAsciiJsonStringsThatNoTextCanEnd)
{
    const struct {
        QString value;
        const char* literal;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"`${x}`", R"("`${x}`")"},
        {"</script><!--", R"("\u003c/script\u003e\u003c!--")"},
        {"a\nb\r\tc\b\f", R"("a\nb\r\tc\b\f")"},
        {QString(QChar(0)) + QChar(0x1f) + QChar(0x7f), R"("\u0000\u001f\u007f")"},
        {QString(QChar(0x2028)) + QChar(0x2029), R"("\u2028\u2029")"},
        {QString::fromUtf8("\xc3\xa9\xe2\x82\xac"), R"("\u00e9\u20ac")"},
        // A lone surrogate and a pair both go by code unit, so nothing is lost.
        {QString(QChar(0xd800)) + QChar(0xd83d) + QChar(0xde00), R"("\ud800\ud83d\ude00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        const QString literal = text(c.value);
        EXPECT_EQ(literal, QString::fromLatin1(c.literal));
        for (const QChar unit : literal)
            EXPECT_TRUE(unit.unicode() >= 0x20 && unit.unicode() < 0x7f) << "not printable ASCII: " << unit.unicode();
    }
}

TEST(PageScriptTest, NumbersAndBuildsTakeTheirPageForms)
{
    // Numbers keep six significant digits: 12.345678 gives 12.3457 and 1234567 gives 1.23457e+06.
    // For the same reason 0.1f, widened to a double slightly above 0.1, still reads 0.1.
    const struct {
        double value;
        const char* literal;
    } numbers[] = {
        {1, "1"}, {-1, "-1"}, {0, "0"}, {12.345678, "12.3457"}, {0.25, "0.25"}, {1234567, "1.23457e+06"},
        {double(0.1f), "0.1"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"}, {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : numbers)
        EXPECT_EQ(number(c.value), QString::fromLatin1(c.literal)) << c.literal;

    // Fifteen digits stay below 2^53 (9007199254740992) and go as a number; the sixteen nines lie
    // above it and get quotes.
    const struct {
        const char* build;
        const char* literal;
    } builds[] = {
        {"2377803", "2377803"},
        {"0", "0"},
        {"999999999999999", "999999999999999"},
        // Anything a JavaScript number would not carry exactly, or that is no
        // plain number at all, goes as a text.
        {"9999999999999999", R"("9999999999999999")"},
        {"0123", R"("0123")"},
        {"-5", R"("-5")"},
        {"1e3", R"("1e3")"},
        {" 12", R"(" 12")"},
        {"12);alert(1", R"("12);alert(1")"},
        {"", R"("")"},
    };
    for (const auto& c : builds)
        EXPECT_EQ(build(QString::fromLatin1(c.build)), QString::fromLatin1(c.literal)) << c.build;

    EXPECT_EQ(count(-42), "-42");
    EXPECT_EQ(flag(true), "true");
    EXPECT_EQ(flag(false), "false");
}

TEST(PageScriptTest, CompositesAreJsonWithEncodedTextsAndKeptMemberOrder)
{
    // QJsonObject sorts its keys, so "a" comes out first although "b" is written first here.
    const QJsonObject settings = QJsonDocument::fromJson(
        R"({"b": [1, 2.5, true, null, "x\"y"], "a": {"n": -3, "s": "</s>"}})").object();
    const QString literal = json(settings);
    EXPECT_EQ(literal, R"({"a":{"n":-3,"s":"\u003c/s\u003e"},"b":[1,2.5,true,null,"x\"y"]})");
    // Parsing the literal gives the same object back, so escaping "<" and ">" changes the spelling
    // and not the value.
    EXPECT_EQ(QJsonDocument::fromJson(literal.toUtf8()).object(), settings);

    // Unlike a QJsonObject, object() keeps the order it is given: zeta stays before alpha.
    EXPECT_EQ(object({{"zeta", text("z")}, {"alpha", count(1)}}), R"({"zeta":"z","alpha":1})");
    EXPECT_EQ(textArray({"loginWidget", "a\"b"}), R"(["loginWidget","a\"b"])");
}

TEST(PageScriptTest, CallsNameOnlyIdentifiers)
{
    EXPECT_EQ(call("setVersion", text("1")), R"(setVersion("1");)");
    EXPECT_EQ(call("sendFirstRunToAnalytics"), "sendFirstRunToAnalytics();");
    EXPECT_EQ(guardedCall("journeyId", arguments({text("u"), text("b")})), R"(if (window.journeyId) journeyId("u","b");)");
    // A placeholder inside an argument is not expanded a second time.
    EXPECT_EQ(call("showError", text("%1 %2")), R"(showError("%1 %2");)");

    // A name that is no identifier is replaced as a whole, so no part of it reaches the script.
    EXPECT_EQ(call("alert(1);x"), "undefined();");
    EXPECT_EQ(guardedCall("window.x"), "if (window.undefined) undefined();");
    for (const char* name : {"a", "_b", "$c", "d9"})
        EXPECT_TRUE(isFunctionName(name)) << name;
    for (const char* name : {"", "9a", "a-b", "a.b", "a b"})
        EXPECT_FALSE(isFunctionName(name)) << name;
}
