#include "loggableurl.h"

#include "qtprinters.h"

#include <gtest/gtest.h>

TEST(LoggableUrl, AddressesInATextLoseQueryFragmentAndUserInformation)
{
    struct Case {
        const char* text;
        const char* sent;
    } cases[] = {
        {"https://launcher.example/kal/?steamticket=140000ab&lang=en#top", "https://launcher.example/kal/"},
        {"https://user:pa@ss@host.example:8443/path/x?y", "https://host.example:8443/path/x"},
        {"zeduredur://callback?code=abc&state=def", "zeduredur://callback"},
        {"https://host.example/path@kept/file", "https://host.example/path@kept/file"},
        {"https://host.example?token=a/b@c", "https://host.example"},
        {"Could not load 'https://a.example/p?t=1' nor \"http://u@b.example/q#f\".",
         "Could not load 'https://a.example/p' nor \"http://b.example/q\"."},
        {"first https://a.example/?x=1 then ftp://me:pw@files.example/dir", "first https://a.example/ then ftp://files.example/dir"},
        {"no address here: a?b=c#d user@example.com", "no address here: a?b=c#d user@example.com"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutAddressSecrets(QString::fromUtf8(c.text)), QString::fromUtf8(c.sent)) << c.text;
}
