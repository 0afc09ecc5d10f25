/*
 * Drives the SimpleGui window and its ServerLine rows with real ServerManager objects and checks
 * what the widgets show. The fixture owns the managers and hands them to a window through two
 * callbacks, one for the ordered keys and one to look up a manager by key. A test either runs a
 * whole update from a served build or emits a manager's signals itself, then reads the row's child
 * widgets back by object name. Settings, Config, CommandLine and ClientProcesses are shared by the
 * whole process, so set-up and tear-down bring them back to a known state around each test.
 * Windows and rows are locals of the test bodies and so are gone before tear-down destroys the
 * managers.
 */
#include "simplegui.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "eventlogger.h"
#include "fakeclient.h"
#include "profilefolders.h"
#include "qtprinters.h"
#include "samplebuild.h"
#include "servedclient.h"
#include "serverline.h"
#include "servermanager.h"
#include "settings.h"
#include "testenvironment.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// Upper limit in milliseconds for the long waits. A wait ends as soon as its condition holds, so
// only a failing run takes the full minute.
constexpr int guardMs = 60000;

// Finds a child at any depth by type and object name, so the names passed in must match those the
// row gives its widgets. ASSERT_NE returns without a value and cannot be used in a function that
// returns one, hence EXPECT_NE.
template<typename Widget>
Widget* part(ServerLine* row, const char* name)
{
    auto* widget = row->findChild<Widget*>(QLatin1String(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

QString versionOf(ServerLine* row)
{
    return part<QLabel>(row, "version")->text();
}

QString statusOf(ServerLine* row)
{
    return part<QLabel>(row, "status")->text();
}

int progressOf(ServerLine* row)
{
    return part<QProgressBar>(row, "progress")->value();
}

QStringList profilesOf(ServerLine* row)
{
    auto* box = part<QComboBox>(row, "profiles");
    QStringList names;
    for (int i = 0; i < box->count(); ++i)
        names.append(box->itemText(i));
    return names;
}

// What the tooltip shows as a person reads it: the tool tip takes a text
// that looks like markup as markup.
QString tooltipShows(const QWidget* widget)
{
    const QString tip = widget->toolTip();
    // Plain text goes back untouched, because reading it as HTML would collapse its line breaks
    // and runs of spaces. In a tip taken as markup, "&lt;b&gt;" comes back as "<b>".
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// Where a test keeps what a person may want to look at after the run: the
// test's own temporary home goes with the run, the working folder (the
// build's test folder under CTest) stays.
QString keptOutputPath(const QString& fileName)
{
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("test-output"));
    // Succeeds when the folder already exists, so later runs write to the same place.
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + fileName;
}

// The window's rows, top to bottom, as the kinds of what they show.
QStringList rowKinds(SimpleGui& gui)
{
    QStringList kinds;
    QLayout* rows = gui.layout();
    for (int i = 0; i < rows->count(); ++i) {
        QLayoutItem* item = rows->itemAt(i);
        // A spacer item has no widget, and qobject_cast of null gives null, so it falls through to
        // the last branch. A widget of another kind adds nothing to the list.
        if (auto* line = qobject_cast<ServerLine*>(item->widget()))
            kinds.append(QStringLiteral("row ") + line->server()->getName());
        else if (auto* bar = qobject_cast<QMenuBar*>(item->widget()))
            kinds.append(QStringLiteral("menu ") + bar->actions().value(0)->text());
        else if (auto* label = qobject_cast<QLabel*>(item->widget()))
            kinds.append(QStringLiteral("message ") + label->text());
        else if (item->spacerItem())
            kinds.append(QStringLiteral("stretch"));
    }
    return kinds;
}

} // namespace

class SimpleGuiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Settings::resetForTests();
        // Puts back a bare argument list, since a test may have read its own, such as one with
        // --client-args.
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
    }

    void TearDown() override
    {
        for (AttachedProcess* process : ClientProcesses::instance()->all())
            process->close();
        // Processes end asynchronously, and the wait keeps the event loop running so that their
        // end is noticed. A timeout is recorded without leaving the function, so the clean-up
        // below still runs.
        EXPECT_TRUE(QTest::qWaitFor([] { return ClientProcesses::instance()->count() == 0; }, guardMs));
        // Carries out pending deleteLater calls now, so that those objects are gone before the
        // managers are destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_managers.clear();
        TestEnvironment::resetSettings();
    }

    // Adds an active manager at the end of the list. The map keeps ownership, and the returned
    // pointer is good until tear-down. For the key "kal" the "server" value becomes "kalmora".
    // Each key should be added once: a second time would destroy the first manager and list the
    // key twice.
    ServerManager* addServer(const QString& key, const QString& displayName)
    {
        auto manager =
            std::make_unique<ServerManager>(key, QJsonObject{{"displayName", displayName}, {"server", key + "mora"}});
        manager->setActive(true);
        m_order.append(key);
        return (m_managers[key] = std::move(manager)).get();
    }

    // Both callbacks read the fixture's members when called, so a later change to m_order is seen
    // the next time the window asks. A key without a manager gives null.
    SimpleGui::ServerSource source()
    {
        SimpleGui::ServerSource source;
        source.serverList = [this] { return m_order; };
        source.server = [this](const QString& key) {
            const auto found = m_managers.find(key);
            return found == m_managers.end() ? nullptr : found->second.get();
        };
        return source;
    }

    // The order in which servers are listed. It is kept apart from the map, which sorts by key and
    // could not hold a key that has no manager.
    QStringList m_order;
    std::map<QString, std::unique_ptr<ServerManager>> m_managers;
};

TEST_F(SimpleGuiTest, ARowFollowsItsServerThroughAnUpdateAndPlayStartsItsClientWithoutALogin)
{
    ServedClient served;
    FakeClient records;
    SampleClientBuild build = ServedClient::sampleBuild("1001");
    build.binaries.append(SampleBuild::fakeClient());
    served.publish(build);
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "--client-args", "/testSleep=0.2"});
    ServerManager* kal = addServer("kal", "Kalmora");

    SimpleGui gui(source());
    gui.show();
    ServerLine* row = gui.findChild<ServerLine*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(statusOf(row), "Status not verified");
    EXPECT_EQ(versionOf(row), "");
    // With no profile folders planted, the box still offers "Default", which the client's
    // arguments must carry later on.
    EXPECT_EQ(profilesOf(row), QStringList{"Default"});
    EXPECT_EQ(part<QPushButton>(row, "play")->text(), "Play on Kalmora");

    // What the row shows at each step, read right after the row heard it.
    QStringList versions;
    QList<int> progress;
    QStringList statuses;
    QList<bool> playable;
    EXPECT_FALSE(part<QPushButton>(row, "play")->isEnabled()) << "not ready yet";
    // Qt calls slots in the order they were connected. The row connected its own when it was
    // built, so these lambdas run after it and read the labels already updated.
    QObject::connect(kal, &ServerManager::updateStarted, row, [&] { versions.append(versionOf(row)); });
    QObject::connect(kal, &ServerManager::versionUpdated, row, [&] { versions.append(versionOf(row)); });
    QObject::connect(kal, &ServerManager::updateProgress, row, [&] {
        progress.append(progressOf(row));
        statuses.append(statusOf(row));
        playable.append(part<QPushButton>(row, "play")->isEnabled());
    });
    // wait() only counts signals that come after it starts, so this relies on refresh() returning
    // before ready is emitted.
    QSignalSpy ready(kal, &ServerManager::ready);
    kal->refresh();
    ASSERT_TRUE(ready.wait(guardMs));

    // The new build is named, then installed while the row says it checks.
    EXPECT_EQ(versions, QStringList({"Checking...", "1001", "Checking..."}));
    // Stops the test here if nothing was recorded, because last() must not be called on an empty
    // list.
    ASSERT_GE(progress.size(), 2);
    EXPECT_EQ(progress.last(), 100);
    EXPECT_GE(statuses.size(), 2);
    EXPECT_EQ(statuses.last(), "Ready");
    EXPECT_TRUE(statuses.contains("Copying files")) << statuses.join(", ").toStdString();
    EXPECT_EQ(statusOf(row), "Ready");
    // The last recorded version text was "Checking...", so the row puts the number back at the end
    // of the update without another versionUpdated.
    EXPECT_EQ(versionOf(row), "1001");
    EXPECT_EQ(progressOf(row), 100);
    // The last sample was taken with 100 and "Ready" already on show and Play still off, so it is
    // not the progress signal that turns the button on.
    EXPECT_FALSE(playable.contains(true)) << "Play stays off while the server updates";
    EXPECT_TRUE(part<QPushButton>(row, "play")->isEnabled());

    // Play: no session, the shown profile, and the user id of a start
    // without a login, which the process tracking keeps.
    QList<QPointer<AttachedProcess>> started;
    // User ids are copied while the signal runs, so the check after the wait does not need the
    // process object to be alive.
    QList<int> ends;
    QObject::connect(ClientProcesses::instance(), &ClientProcesses::processStarted, row,
                     [&](AttachedProcess* process) { started.append(process); });
    QObject::connect(ClientProcesses::instance(), &ClientProcesses::processFinished, row,
                     [&](AttachedProcess* process, int) { ends.append(process->getUserId()); });
    QTest::mouseClick(part<QPushButton>(row, "play"), Qt::LeftButton);
    // The click returns at once; the row says what the start waits for.
    EXPECT_EQ(statusOf(row), QString::fromUtf8("Checking files…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, guardMs));
    AttachedProcess* client = started.first();
    EXPECT_EQ(client->getServerName(), "kal");
    EXPECT_EQ(client->getUsername(), "");
    EXPECT_EQ(client->getUserId(), -1);
    const QStringList arguments = records.waitForArguments(client->getPid());
    EXPECT_TRUE(arguments.contains("/settingsprofile=Default")) << arguments.join(' ').toStdString();
    for (const QString& argument : arguments) {
        for (const char* session : {"/ssoToken=", "/refreshToken="}) {
            if (argument.startsWith(session)) {
                // The argument may be absent or present with no value: "/ssoToken=" passes,
                // "/ssoToken=abc" fails.
                EXPECT_EQ(argument, session) << "a start without a login carries no session";
            }
        }
    }

    // Nothing here closes the client; the test waits for it to end by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.isEmpty(); }, guardMs));
    EXPECT_EQ(ends, QList<int>{-1});
    EXPECT_EQ(statusOf(row), "Ready") << "the row shows nothing of the start";
}

// Uses a row without a window and emits the manager's signals by hand, so no update runs and each
// value can be checked directly.
TEST_F(SimpleGuiTest, ARowShowsProgressVersionAndTheProfilesOfItsOwnServer)
{
    ProfileFolders folders;
    folders.plant({{"kal:settings_raid/", ""}, {"kal:settings_alts/", ""}});
    ServerManager* kal = addServer("kal", "Kalmora");
    ServerLine row(kal);
    // The folders are planted before the row is built, which fills its box at construction.
    // "settings_raid" is shown as "raid", the names are sorted whatever the planting order, and
    // "Default" is not added when folders exist.
    EXPECT_EQ(profilesOf(&row), QStringList({"alts", "raid"}));
    EXPECT_EQ(part<QComboBox>(&row, "profiles")->currentText(), "alts");

    // The percentage is cut off, not rounded: 0.999 gives 99.9 and shows 99, so 100 appears only
    // when the work is complete.
    const std::pair<float, int> fractions[] = {{0.0f, 0}, {0.5f, 50}, {0.999f, 99}, {1.0f, 100}};
    for (const auto& [fraction, shown] : fractions) {
        emit kal->updateProgress(kal, fraction, QStringLiteral("step %1").arg(shown));
        EXPECT_EQ(progressOf(&row), shown) << fraction;
        EXPECT_EQ(statusOf(&row), QStringLiteral("step %1").arg(shown));
    }
    // The status is shown as it came, also when it is long, and kept whole in
    // the tooltip.
    auto* status = part<QLabel>(&row, "status");
    const QString longStatus = QStringLiteral("Downloading 4.54 MB @ 2.67 MB/s 3 minutes, 12 seconds remaining");
    emit kal->updateProgress(kal, 0.3f, longStatus);
    EXPECT_EQ(status->text(), longStatus);
    EXPECT_EQ(tooltipShows(status), longStatus);
    emit kal->updateProgress(kal, 0.3f, QStringLiteral("Copying files"));
    EXPECT_EQ(status->text(), QStringLiteral("Copying files"));
    EXPECT_EQ(tooltipShows(status), QStringLiteral("Copying files"));

    emit kal->updateStarted(kal);
    EXPECT_EQ(versionOf(&row), "Checking...");
    emit kal->versionUpdated(kal, "2002");
    EXPECT_EQ(versionOf(&row), "2002");

    // Another server's profile change leaves the box alone.
    folders.plant({{"kal:settings_new/", ""}});
    // The new folder is already on disk here, so a box that reloaded on any server's signal would
    // show "new" and fail the next check.
    emit Settings::instance()->clientSettingsProfilesChanged("vant");
    EXPECT_EQ(profilesOf(&row), QStringList({"alts", "raid"}));
    emit Settings::instance()->clientSettingsProfilesChanged("kal");
    EXPECT_EQ(profilesOf(&row), QStringList({"alts", "new", "raid"}));
}

TEST_F(SimpleGuiTest, TheWindowListsTheServersBetweenItsMenuAndItsMessageAndIsRebuiltOnEveryChange)
{
    addServer("kal", "Kalmora");
    addServer("vant", "Vantor");
    // The lookup gives null for this key. The window must skip it and still list the server after
    // it.
    m_order.insert(1, "missing");
    // Declared before the window so that it is destroyed after it, since the window only borrows
    // the menu.
    QMenu menu;
    menu.addAction("Refresh");

    SimpleGui gui(source());
    EXPECT_EQ(gui.windowTitle(), "Server list - Vyr Launcher");
    EXPECT_EQ(rowKinds(gui), QStringList({"row kal", "row vant", "stretch"}));

    gui.setMenu(&menu);
    gui.show();
    EXPECT_EQ(rowKinds(gui), QStringList({"menu File", "row kal", "row vant", "stretch"}));
    gui.setMessage("Web interface switched off");
    EXPECT_EQ(rowKinds(gui),
              QStringList({"menu File", "row kal", "row vant", "stretch", "message Web interface switched off"}));

    QPointer<ServerLine> before = gui.findChild<ServerLine*>();
    // Only the list changes; the manager for "kal" stays in the map. The key list alone decides
    // which rows exist.
    m_order.removeAll("kal");
    gui.onServerListChanged();
    // No event loop runs between the call and this check, so the old rows must be deleted by the
    // time onServerListChanged() returns.
    EXPECT_TRUE(before.isNull()) << "the rows are built afresh";
    EXPECT_EQ(gui.findChildren<ServerLine*>().size(), 1);
    EXPECT_EQ(rowKinds(gui), QStringList({"menu File", "row vant", "stretch", "message Web interface switched off"}));

    gui.setMessage(QString());
    gui.setMenu(nullptr);
    EXPECT_EQ(rowKinds(gui), QStringList({"row vant", "stretch"}));
    // rowKinds() sees only what is in the layout. Searching the children also catches a bar or
    // label that was taken out of the layout but left in the window.
    EXPECT_EQ(gui.findChildren<QMenuBar*>().size(), 0);
    for (const QLabel* label : gui.findChildren<QLabel*>())
        EXPECT_NE(label->text(), "Web interface switched off");
    EXPECT_FALSE(menu.actions().isEmpty()) << "the menu is the main window's";
}

TEST_F(SimpleGuiTest, TheWindowKeepsItsPlaceAndSizeAcrossRuns)
{
    addServer("kal", "Kalmora");
    QRect placed;
    {
        SimpleGui gui(source());
        gui.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
        // Set after the window is exposed, so that the platform's first placement does not
        // override it.
        gui.setGeometry(140, 120, 700, 260);
        QTest::qWait(0);
        // Read back instead of reusing the numbers above, because the window system may adjust
        // what was asked for.
        placed = gui.geometry();
        gui.close();
        EXPECT_FALSE(gui.isVisible());
    }
    // Sets up Config again as a new launch would. The second window is never shown, so it must
    // take its place and size during construction.
    Config::instance()->initialize();
    SimpleGui again(source());
    EXPECT_EQ(again.geometry().size(), placed.size());
    EXPECT_EQ(again.geometry().topLeft(), placed.topLeft());
}

TEST_F(SimpleGuiTest, TheStatusIsShownWholeInTheWindow)
{
    ServerManager* kal = addServer("kal", "Kalmora");
    addServer("vant", "Vantor");
    SimpleGui gui(source());
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
    ServerLine* row = gui.findChild<ServerLine*>();
    ASSERT_NE(row, nullptr);
    auto* status = part<QLabel>(row, "status");

    // Shown whole: as it came, drawn in a box at least as large as the text
    // needs at the box's width, and the box inside the window.
    const auto expectShownWhole = [&](const QString& text) {
        // A new text only posts a request for layout. The events are run and any remaining layout
        // requests delivered, or the sizes below would be those of the previous text.
        QTest::qWait(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_EQ(status->text(), text);
        EXPECT_EQ(tooltipShows(status), text);
        EXPECT_EQ(status->textFormat(), Qt::PlainText) << "a status may carry what a server said";
        EXPECT_TRUE(status->isVisible());
        const QRect box = status->contentsRect();
        // Measures the text wrapped at the box's width. The result may be taller than the box, or
        // wider when a single word does not fit, which is what the two checks below look for.
        const QRect needed = status->fontMetrics().boundingRect(box, Qt::TextWordWrap, text);
        EXPECT_GE(box.width(), needed.width()) << text.toStdString();
        EXPECT_GE(box.height(), needed.height()) << text.toStdString();
        // The label's own position is relative to its parent, so it is mapped to the window's
        // coordinates before the comparison.
        const QRect inWindow(status->mapTo(&gui, QPoint(0, 0)), status->size());
        EXPECT_TRUE(gui.rect().contains(inWindow))
            << "label " << inWindow.x() << "," << inWindow.y() << " " << inWindow.width() << "x"
            << inWindow.height() << " in a window of " << gui.width() << "x" << gui.height();
    };

    // The download line with its rate and time left.
    const QString download =
        QStringLiteral("Downloading 270.05 KB @ 1.34 MB/s 3 minutes, 12 seconds remaining");
    emit kal->updateProgress(kal, 0.3f, download);
    expectShownWhole(download);
    const int heightWithOneLine = gui.height();

    // A text longer than the row wraps and the window grows to show it; what
    // looks like markup is shown as the characters it is.
    const QString longer = QStringLiteral("Downloading 270.05 KB @ 1.34 MB/s 3 minutes, 12 seconds remaining "
                                          "from <b>mirror</b> &amp; \"Kalmora's own\" host at "
                                          "https://content.example.invalid/a/rather/long/path/of/the/index "
                                          "while the next bundle chunk waits for its turn in the queue");
    emit kal->updateProgress(kal, 0.3f, longer);
    expectShownWhole(longer);
    // One and a half lines separates one line from two: with a spacing of 16 the limit is 24,
    // which a height of 16 fails and 32 passes.
    EXPECT_GT(status->height(), status->fontMetrics().lineSpacing() * 3 / 2) << "the text wraps";
    EXPECT_GT(gui.height(), heightWithOneLine);

    const QString screenshot = keptOutputPath(QStringLiteral("SimpleGuiTest.TheStatusIsShownWholeInTheWindow.png"));
    EXPECT_TRUE(gui.grab().save(screenshot)) << screenshot.toStdString();
    // Puts the picture's path in the test report, so it can be found after the run.
    RecordProperty("screenshot", screenshot.toStdString());

    // Heard while the window is closed, shown whole when it opens again.
    gui.close();
    // Longer than the text shown before closing, so the height the window had then may not be
    // enough when it opens again.
    const QString whileClosed = longer + QStringLiteral(", and then some more words to wrap on yet another line");
    emit kal->updateProgress(kal, 0.4f, whileClosed);
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
    expectShownWhole(whileClosed);

    // Back to a short text, the row is as before.
    emit kal->updateProgress(kal, 1.0f, QStringLiteral("Ready"));
    expectShownWhole(QStringLiteral("Ready"));
}
