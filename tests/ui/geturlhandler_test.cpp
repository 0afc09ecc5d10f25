/*
 * Checks how a login link becomes the query the login page receives. The first test drives
 * GetUrlHandler::handle with raw bytes and watches the ssoCodeReceived signal of the shared
 * Settings instance, together with the captured log. The second asks
 * ProtocolUtilities::extractLoginQuery directly, where upper and lower case no longer matter.
 */
#include "geturlhandler.h"

#include "logcapture.h"
#include "protocolutilities.h"
#include "qtprinters.h"
#include "settings.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

TEST(GetUrlHandlerTest, OnlyALoginCallbackWithCodeAndStateReachesThePage)
{
    struct LinkCase {
        QByteArray link;
        QString query; // what the page is sent; empty: nothing
    };
    // The row with the explicit length keeps the zero byte at offset 40 and bytes behind it in the
    // array; a plain literal would stop at the zero byte.
    const LinkCase cases[] = {
        {"zeduredur://callback?code=s3cret&state=x%20y", QStringLiteral("code=s3cret&state=x y")},
        {"zeduredur://CALLBACK?code=s3cret&state=x&remember=True", QStringLiteral("code=s3cret&state=x&remember=True")},
        {QByteArray("zeduredur://callback?code=s3cret&state=x\0trailing", 48), QStringLiteral("code=s3cret&state=x")},
        {"ZEDUREDUR://callback?code=s3cret&state=x", {}}, // the raw prefix test is exact
        {"zeduredur://elsewhere?code=s3cret&state=x", {}},
        {"https://callback?code=s3cret&state=x", {}},
        {"zeduredur://callback?code=s3cret", {}},
        {"zeduredur://callback?state=x", {}},
        {"zeduredur://callback?code=&state=x", {}},
        {"zeduredur://callback?code=s3cret&state=", {}},
        {"zeduredur://callback", {}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        // Made anew for each link, so the count starts at zero.
        QSignalSpy sent(Settings::instance(), &Settings::ssoCodeReceived);
        LogCapture log;
        GetUrlHandler::handle(c.link);
        // Fatal on a mismatch, because sent.at(0) below needs a recorded signal.
        ASSERT_EQ(sent.count(), c.query.isEmpty() ? 0 : 1);
        if (!c.query.isEmpty()) {
            EXPECT_EQ(sent.at(0).at(0).toString(), c.query);
        }
        // Holds for refused links too.
        EXPECT_FALSE(log.joined().contains(QStringLiteral("s3cret")));
    }
}

TEST(GetUrlHandlerTest, TheLoginQueryIsTakenFromCallbackAddressesInAnyCase)
{
    EXPECT_EQ(ProtocolUtilities::extractLoginQuery(QUrl(QStringLiteral("ZeduRedur://CallBack?code=1&state=2")))
                  .toString(),
              QStringLiteral("code=1&state=2"));
    EXPECT_TRUE(ProtocolUtilities::extractLoginQuery(QUrl(QStringLiteral("zeduredur://other?code=1"))).isEmpty());
    EXPECT_TRUE(ProtocolUtilities::extractLoginQuery(QUrl(QStringLiteral("vyr://callback?code=1"))).isEmpty());
}
