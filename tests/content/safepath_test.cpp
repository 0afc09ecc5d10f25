#include "opendescriptors.h"
#include "safepath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// A root with a folder, a folder link leading out, one leading to another
// place inside, a link to nowhere, and the root itself reached through a
// link from outside.
class SafePathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_base.isValid());
        ASSERT_TRUE(m_outside.isValid());
        ASSERT_TRUE(QDir().mkpath(root("real/deeper")));
        ASSERT_TRUE(QFile::link(m_outside.path(), root("out")));
        ASSERT_TRUE(QFile::link(root("real"), root("across")));
        ASSERT_TRUE(QFile::link(root("missing"), root("dangling")));
        ASSERT_TRUE(QFile::link(root(QString()), m_base.path() + QStringLiteral("/rootlink")));
        QFile file(root("real/file.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        m_canonicalRoot = QFileInfo(root(QString())).canonicalFilePath();
        ASSERT_FALSE(m_canonicalRoot.isEmpty());
    }

    QString root(const QString& relative) const
    {
        return m_base.path() + QStringLiteral("/root") + (relative.isEmpty() ? QString() : QLatin1Char('/') + relative);
    }

    QTemporaryDir m_base;
    QTemporaryDir m_outside;
    QString m_canonicalRoot;
};

} // namespace

TEST_F(SafePathTest, APathResolvesInsideOnlyWhereItsDeepestExistingPartLies)
{
    struct Case {
        QString path;
        bool inside;
    };
    const QString outsideFolder = m_outside.path() + QStringLiteral("/elsewhere");
    const Case cases[] = {
        {root(QString()), true},
        {root("real"), true},
        {root("real/deeper"), true},
        {root("real/file.bin"), true},
        {root("not/made/yet"), true},
        {root("across/deeper"), true},
        {root("across/not/made"), true},
        {root("dangling/below"), true},  // nothing there yet: its deepest existing part is the root
        {root("out"), false},
        {root("out/not/made"), false},
        {root("real/../../escaped"), false},
        {root("real/../.."), false},
        {m_base.path() + QStringLiteral("/rootlink/real"), true},
        {m_base.path() + QStringLiteral("/rootlinked/real"), false},
        {outsideFolder, false},
        {QStringLiteral("/"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SafePath::resolvesInside(m_canonicalRoot, c.path), c.inside) << c.path.toStdString();
    }
    EXPECT_FALSE(SafePath::resolvesInside(QString(), root("real")));
}

// The answer follows the folder as it is at the moment of the question: a
// folder that turns into a link leading out is outside from then on.
TEST_F(SafePathTest, AFolderSwappedForALinkLeadingOutIsOutsideFromThenOn)
{
    EXPECT_TRUE(SafePath::resolvesInside(m_canonicalRoot, root("real/deeper")));
    ASSERT_TRUE(QDir().rename(root("real"), m_outside.path() + QStringLiteral("/moved")));
    ASSERT_TRUE(QFile::link(m_outside.path() + QStringLiteral("/moved"), root("real")));
    EXPECT_FALSE(SafePath::resolvesInside(m_canonicalRoot, root("real/deeper")));
    EXPECT_FALSE(SafePath::resolvesInside(m_canonicalRoot, root("real/not/made")));
    EXPECT_FALSE(SafePath::resolvesInside(m_canonicalRoot, root("across/deeper")));
}

// Each question opens and closes what it looks at: none is left open.
TEST_F(SafePathTest, AQuestionLeavesNoDescriptorOpen)
{
    const int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        SafePath::resolvesInside(m_canonicalRoot, root("real/deeper"));
        SafePath::resolvesInside(m_canonicalRoot, root("out/not/made"));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Out of descriptors, the answer is the same, found the slow way.
TEST_F(SafePathTest, TheAnswerHoldsWithNoDescriptorLeft)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool real = SafePath::resolvesInside(m_canonicalRoot, root("real/deeper"));
    const bool notMade = SafePath::resolvesInside(m_canonicalRoot, root("real/not/made"));
    const bool out = SafePath::resolvesInside(m_canonicalRoot, root("out/not/made"));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(real);
    EXPECT_TRUE(notMade);
    EXPECT_FALSE(out);
}
