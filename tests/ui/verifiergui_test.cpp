/*
 * Runs the verify and purge dialog over a small shared cache and checks which of its four files
 * survive each mode. SetUp gives two servers their indexes and fills the cache; a test then drives
 * a VerifierGui either through open() and its finished signal or through the blocking
 * VerifierGui::run. The outcome is read from the cache files, from the texts of the dialog's child
 * widgets and from the serverListChanged signal. The servers come from the Servers singleton, so
 * each test depends on SetUp replacing the indexes an earlier test left there.
 */
#include "verifiergui.h"

#include "cachefixture.h"
#include "clientintegrity.h"
#include "paths.h"
#include "qtprinters.h"
#include "servermanager.h"
#include "servers.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Upper limit for one wait; the waits return as soon as their condition holds, so only a failing
// test takes this long.
constexpr int guardMs = 30000;

// The result is used without a null check, so the key must name a server that is already in the
// list.
ServerManager* server(const char* key)
{
    return Servers::instance()->getServer(QString::fromLatin1(key));
}

// A shared cache of two servers with an intact file, a corrupt one and one
// that no index names.
class VerifierGuiTest : public ::testing::Test
{
protected:
    // One test calls this a second time to put back the files its first pass deleted, so each step
    // has to be repeatable.
    void SetUp() override
    {
        // The digest listed for ab/corrupt is that of "as it should be" while the file stored
        // below holds "damaged"; this mismatch is what makes it corrupt.
        server("kal")->setIndex(CacheFixture::index(
            {{"aa/good", CacheFixture::md5Of("good")}, {"ab/corrupt", CacheFixture::md5Of("as it should be")}}));
        // An empty index still counts as available and names no files. An index that cannot be
        // read would stop the pass before it deletes anything.
        server("kal")->setPrefetchIndex(CacheFixture::index({}));
        server("kal")->setResourceIndex(CacheFixture::index({}));
        server("vant")->setCurrentIndex(CacheFixture::index({{"ba/vant", CacheFixture::md5Of("vant")}}));
        server("vant")->setCurrentPrefetchIndex(CacheFixture::index({}));
        // This index is read from a file, which lets a test swap in one that is refused.
        CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")), CacheFixture::indexText({}));

        fixture.put("aa/good", "good");
        fixture.put("ab/corrupt", "damaged");
        fixture.put("ba/vant", "vant");
        fixture.put("ac/extra", "named by no index");
    }

    // Runs the dialog as the refresh cycle does, but without blocking the
    // test: true when it closed by itself.
    static bool runUntilClosed(VerifierGui& dialog)
    {
        // wait() counts only signals that arrive while it runs, so the dialog has to finish from
        // the event loop and not inside open().
        QSignalSpy closed(&dialog, &QDialog::finished);
        dialog.open();
        // A dialog that was rejected also emits finished; checking the result keeps a cancelled
        // pass from counting as one that closed by itself.
        return closed.wait(guardMs) && dialog.result() == QDialog::Accepted;
    }

    // A dialog that waits for a click would hold the test for ever.
    static void closeLeftOverDialogsAfterGuard(QTimer& guard)
    {
        // A single-shot timer turns inactive once it fires, so isActive() tells the tests
        // afterwards whether the guard had to step in.
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            // This runs inside the event loop of the blocking call under test, so it can end a
            // dialog while the test's own code is held up.
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<VerifierGui*>(window))
                    dialog->reject();
        });
        guard.start(guardMs);
    }

    // The label is found by its position among the dialog's children. A label added before it
    // shifts this index and also 2 and 3, which another test uses for the counts.
    static QString statusText(VerifierGui& dialog)
    {
        return dialog.findChildren<QLabel*>().value(1)->text();
    }

    static QString buttonText(VerifierGui& dialog) { return dialog.findChild<QPushButton*>()->text(); }

    // The result keeps the order of the names passed in, so expected lists must follow the order
    // of "all".
    QStringList present(const QStringList& names) const
    {
        QStringList found;
        for (const QString& name : names)
            if (fixture.has(name))
                found.append(name);
        return found;
    }

    const QStringList all{"aa/good", "ab/corrupt", "ac/extra", "ba/vant"};
    CacheFixture fixture;
};

} // namespace

TEST_F(VerifierGuiTest, AVerifyAfterTheMigrationRemovesCorruptAndExtraFilesThenClosesByItself)
{
    VerifierGui dialog(VerifyAndPurgeAfterHuxMigration);
    QSignalSpy listChanged(Servers::instance(), &Servers::serverListChanged);
    ASSERT_TRUE(runUntilClosed(dialog));
    EXPECT_EQ(present(all), QStringList({"aa/good", "ba/vant"}));
    EXPECT_EQ(buttonText(dialog), QStringLiteral("Close"));
    // Only a close through the button hands the servers back to the cycle.
    EXPECT_EQ(listChanged.count(), 0);
}

TEST_F(VerifierGuiTest, AVerifyTheUserAskedForStaysOnItsCountsUntilClosed)
{
    VerifierGui dialog(VerifyAndPurge);
    QSignalSpy closed(&dialog, &QDialog::finished);
    QSignalSpy listChanged(Servers::instance(), &Servers::serverListChanged);
    dialog.open();
    // The files can be gone before the pass has ended, so the button text is waited for
    // separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return present(all) == QStringList({"aa/good", "ba/vant"}); }, guardMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return buttonText(dialog) == QLatin1String("Close"); }, guardMs));
    // Gives a dialog that closes itself after a short delay the time to do so; without this pause
    // the count of 0 below would prove little.
    QTest::qWait(700);
    EXPECT_EQ(closed.count(), 0) << "a finished pass is left for the user to read";
    EXPECT_TRUE(dialog.isVisible());
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // The three entries are kal's two and vant's one. ac/extra is not among them because no index
    // lists it; it belongs to the deleted files in the next label.
    EXPECT_EQ(labels.value(2)->text(), QStringLiteral("3 index entries processed (1 corrupt)"));
    EXPECT_TRUE(labels.value(3)->text().contains(QStringLiteral("extra files deleted"))) << labels.value(3)->text().toStdString();

    QTest::mouseClick(dialog.findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(listChanged.count(), 0) << "nothing was cut short, so the servers keep their state";

    // Nobody reads an unattended run.
    SetUp();
    VerifierGui unattended(VerifyAndPurge);
    unattended.setUnattended(true);
    EXPECT_TRUE(runUntilClosed(unattended));
}

TEST_F(VerifierGuiTest, PurgeOnlyKeepsWhatIsNamedEvenWhenCorrupt)
{
    VerifierGui dialog(PurgeOnly);
    QStringList buttonTexts;
    QTimer watcher;
    // With an interval of 0 the timer samples the button text on each turn of the event loop and
    // collects the distinct texts. It is declared after the dialog and the list, so it is
    // destroyed first and never reads a dead one.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!buttonTexts.contains(buttonText(dialog)))
            buttonTexts.append(buttonText(dialog));
    });
    watcher.start(0);
    ASSERT_TRUE(runUntilClosed(dialog));
    EXPECT_EQ(present(all), QStringList({"aa/good", "ab/corrupt", "ba/vant"}));
    EXPECT_FALSE(buttonTexts.contains(QStringLiteral("Cancel"))) << buttonTexts.join(',').toStdString();
    EXPECT_EQ(VerifierGui::headingText(PurgeOnly), QStringLiteral("Purging extra files from the shared cache."));
}

TEST_F(VerifierGuiTest, AnUnreadableIndexStopsThePassUntilTheUserClosesTheDialog)
{
    // vant's installed resource index names a path outside its folder: it is
    // refused, so vant's files are unknown and nothing may be deleted.
    CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")), "res:/x,../../escape,00,1,1,420\n");
    VerifierGui dialog(VerifyAndPurge);
    QSignalSpy closed(&dialog, &QDialog::finished);
    QSignalSpy listChanged(Servers::instance(), &Servers::serverListChanged);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusText(dialog) == QLatin1String("Some indices were not available"); },
                                guardMs))
        << statusText(dialog).toStdString();
    // Leaves time for a wrong self-close or a late deletion to happen before the checks.
    QTest::qWait(100);
    EXPECT_EQ(closed.count(), 0);
    // Even ac/extra stays: vant's unread index might have named it.
    EXPECT_EQ(present(all), all);
    // A stopped pass must not look finished: no full bar beside the reason.
    auto* bar = dialog.findChild<QProgressBar*>();
    EXPECT_FALSE(bar->isVisible() && bar->value() == bar->maximum()) << bar->value() << " of " << bar->maximum();

    QTest::mouseClick(dialog.findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    // A pass that stopped short signals once when it is closed, unlike the completed verify above,
    // which signals nothing.
    EXPECT_EQ(listChanged.count(), 1);
    EXPECT_EQ(present(all), all);
}

TEST_F(VerifierGuiTest, AnUnattendedPassThatStopsShortClosesByItself)
{
    CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")), "res:/x,../../escape,00,1,1,420\n");
    VerifierGui dialog(VerifyAndPurge);
    dialog.setUnattended(true);
    ASSERT_TRUE(runUntilClosed(dialog));
    EXPECT_EQ(present(all), all);
}

TEST_F(VerifierGuiTest, APassThatCannotStartWhileContentTasksRunEndsTheDialog)
{
    ClientIntegrity::setActivity({[] { return true; }, [] { return false; }});
    // Both modes would delete ac/extra if they ran, so an untouched cache shows that no part of
    // either pass took place.
    for (const VerifierGuiBehavior behavior : {PurgeOnly, VerifyAndPurge}) {
        VerifierGui dialog(behavior);
        ASSERT_TRUE(runUntilClosed(dialog)) << behavior;
        EXPECT_EQ(present(all), all) << behavior;
    }
}

TEST_F(VerifierGuiTest, APeriodicPurgeThatCannotRunWholeIsSkippedWithoutADialog)
{
    CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")), "res:/x,../../escape,00,1,1,420\n");
    bool shown = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // Once true, "shown" stays true, so even a dialog that was visible only briefly is
        // remembered.
        for (QWidget* window : QApplication::topLevelWidgets())
            shown = shown || (qobject_cast<VerifierGui*>(window) && window->isVisible());
    });
    watcher.start(0);
    QTimer guard;
    closeLeftOverDialogsAfterGuard(guard);
    // The call returns only when the purge is over or skipped, so the checks below need no
    // waiting.
    VerifierGui::run(PurgeOnly, false);
    EXPECT_TRUE(guard.isActive()) << "the skipped purge waited for a click";
    EXPECT_FALSE(shown);
    EXPECT_EQ(present(all), all);
}

TEST_F(VerifierGuiTest, APeriodicPurgeWithEveryIndexRunsAndClosesByItself)
{
    QTimer guard;
    closeLeftOverDialogsAfterGuard(guard);
    VerifierGui::run(PurgeOnly, false);
    EXPECT_TRUE(guard.isActive());
    // ab/corrupt survives because a purge goes by the names in the indexes and not by content.
    EXPECT_EQ(present(all), QStringList({"aa/good", "ab/corrupt", "ba/vant"}));
}
