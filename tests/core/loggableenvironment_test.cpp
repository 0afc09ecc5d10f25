#include "loggableenvironment.h"

#include "qtprinters.h"

#include <gtest/gtest.h>

TEST(LoggableEnvironment, SecretsAndUrlCredentialsAreHidden)
{
    struct Case {
        const char* entry;
        const char* logged;
    } cases[] = {
        {"PATH=/usr/local/bin:/usr/bin:/bin", "PATH=/usr/local/bin:/usr/bin:/bin"},
        {"HOME=/home/player", "HOME=/home/player"},
        // Names that look like they hold a secret, in any letter case.
        {"VYR_ACCESS_TOKEN=eyJhbGciOi", "VYR_ACCESS_TOKEN=OMITTED"},
        {"client_secret=abc", "client_secret=OMITTED"},
        {"DbPassword=hunter2", "DbPassword=OMITTED"},
        {"API_KEY=", "API_KEY=OMITTED"},
        {"SSH_AUTH_SOCK=/run/user/1000/keyring/ssh", "SSH_AUTH_SOCK=OMITTED"},
        {"SIGNING_SECRET=a=b=c", "SIGNING_SECRET=OMITTED"},
        {"MYSQL_PASSWD=pw", "MYSQL_PASSWD=OMITTED"},
        {"SMB_PASS=pw", "SMB_PASS=OMITTED"},
        {"DB_PWD=pw", "DB_PWD=OMITTED"},
        {"GIT_CREDENTIALS=helper", "GIT_CREDENTIALS=OMITTED"},
        {"HTTP_COOKIE=sid=1", "HTTP_COOKIE=OMITTED"},
        {"XDG_SESSION_ID=3", "XDG_SESSION_ID=OMITTED"},
        {"GITHUB_PAT=ghp_x", "GITHUB_PAT=OMITTED"},
        {"gpg-private=x", "gpg-private=OMITTED"},
        {"RELEASE_SIGNATURE=abc", "RELEASE_SIGNATURE=OMITTED"},
        // PWD and PAT only as words of the name.
        {"PATH=/usr/bin", "PATH=/usr/bin"},
        {"OLDPWD=/home/player", "OLDPWD=/home/player"},
        {"PATCH_LEVEL=3", "PATCH_LEVEL=3"},
        // Credentials inside URLs, in any variable.
        {"HTTPS_PROXY=http://user:pass@proxy.example:3128/", "HTTPS_PROXY=http://OMITTED@proxy.example:3128/"},
        {"http_proxy=http://user:p@ss?w#rd@proxy.example:8080", "http_proxy=http://OMITTED@proxy.example:8080"},
        {"ALL_PROXY=socks5h://only-user@proxy.example:1080", "ALL_PROXY=socks5h://OMITTED@proxy.example:1080"},
        {"MIRRORS=https://a:b@one.example/x https://c:d@two.example/",
         "MIRRORS=https://OMITTED@one.example/x https://OMITTED@two.example/"},
        {"REPO=git+ssh://dev:pw@git.example/repo.git", "REPO=git+ssh://OMITTED@git.example/repo.git"},
        // Proxy variables also take credentials without a scheme.
        {"https_proxy=user:pass@proxy.example:3128", "https_proxy=OMITTED@proxy.example:3128"},
        {"HTTP_PROXY=http://proxy.example:3128/", "HTTP_PROXY=http://proxy.example:3128/"},
        // Whatever the password holds, up to the last "@" of the address: a
        // "@" in a path cannot be told from one ending a password with "/".
        {"https_proxy=http://user:pa/ss@proxy.example:3128", "https_proxy=http://OMITTED@proxy.example:3128"},
        {"https_proxy=http://user:p;w, x@proxy.example:3128/", "https_proxy=http://OMITTED@proxy.example:3128/"},
        {"SOURCE=https://u:a b/c@one.example/x,https://two.example/y",
         "SOURCE=https://OMITTED@one.example/x,https://two.example/y"},
        {"HTTP_PROXY=http://proxy.example:3128/path@x", "HTTP_PROXY=http://OMITTED@x"},
        {"all_proxy=user:pa/ss w;rd@proxy.example:1080", "all_proxy=OMITTED@proxy.example:1080"},
        {"no_proxy=localhost,127.0.0.1,.example", "no_proxy=localhost,127.0.0.1,.example"},
        // Outside proxy variables, an address without a scheme is no URL.
        {"EMAIL=player@example.com", "EMAIL=player@example.com"},
        {"EMPTY=", "EMPTY="},
        {"NOEQUALSIGN", "NOEQUALSIGN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loggableEnvironmentEntry(QString::fromUtf8(c.entry)), QString::fromUtf8(c.logged)) << c.entry;
}

TEST(LoggableEnvironment, KeepsTheOrderOfTheEntries)
{
    EXPECT_EQ(loggableEnvironment({"B=2", "GH_TOKEN=x", "A=1"}), QStringList({"B=2", "GH_TOKEN=OMITTED", "A=1"}));
}
