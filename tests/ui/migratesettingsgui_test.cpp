/*
 * Drives the settings migration dialog over planted profile folders and checks four things: the
 * folders on disk, the change signals, the message boxes asked and the names both lists show. A
 * dialog test first calls open(), which plants a tree, builds the dialog and puts kal on the left
 * and vant on the right. It then acts through buttons, drops or the name editor and reads the
 * outcome back from a folder snapshot, the signal spy and the list models. The last tests use the
 * list model and the name cleaning alone, without a dialog or folders.
 */
#include "migratesettingsgui.h"

#include "logcapture.h"
#include "profilefolders.h"
#include "qtprinters.h"
#include "scriptedmessageboxes.h"
#include "servers.h"
#include "settings.h"
#include "settingsprofilelistmodel.h"
#include "testenvironment.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Tree = ProfileFolders::Tree;

// Reads column 0 of the top-level rows in model order. The loop condition tests the pointer first,
// so a null model gives an empty list.
QStringList texts(const QAbstractItemModel* model)
{
    QStringList names;
    for (int row = 0; model && row < model->rowCount(); ++row)
        names.append(model->index(row, 0).data().toString());
    return names;
}

// Takes the first argument of each recorded emission and keeps order and duplicates, so two
// signals for one server come back as {"vant", "vant"}. That lets the tests check how often a
// change was announced as well as for whom.
QStringList spiedServers(const QSignalSpy& spy)
{
    QStringList servers;
    for (const QList<QVariant>& call : spy)
        servers.append(call.at(0).toString());
    return servers;
}

// gtest builds a new fixture object for each test, so the folders, scripted answers and recorded
// signals start afresh. The members are constructed before SetUp() runs, and the spy is therefore
// attached to Settings::instance() before the settings are reset.
class MigrateSettingsGuiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        // With vant enabled the pickers hold exactly two servers, kal at index 0 and vant at index
        // 1. open() selects by that index, so another enabled server could shift the sides.
        Servers::instance()->setEnabledTestServers({"vant"});
    }

    // Opens the dialog with kal on the left and vant on the right.
    void open(const Tree& tree)
    {
        // The tree is planted before the dialog is constructed, so whatever the dialog reads while
        // it is built is already on disk.
        folders.plant(tree);
        dialog = std::make_unique<MigrateSettingsGui>(nullptr, 0);
        // Only the right picker is moved. The left one has to start at index 0, kal, for the sides
        // to be as promised.
        targetServerBox()->setCurrentIndex(1);
        dialog->show();
        // The wait gives the lists their real geometry, which onItem() and belowItems() depend on.
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }

    // The widgets are found by object name, so renaming one in the dialog makes findChild() return
    // null here. These accessors need open() to have run, since they dereference the dialog.
    QComboBox* sourceServerBox() const { return dialog->findChild<QComboBox*>("sourceServerBox"); }
    QComboBox* targetServerBox() const { return dialog->findChild<QComboBox*>("targetServerBox"); }
    QListView* sourceList() const { return dialog->findChild<QListView*>("sourceList"); }
    QListView* targetList() const { return dialog->findChild<QListView*>("targetList"); }
    QStringList sourceNames() const { return texts(sourceList()->model()); }
    QStringList targetNames() const { return texts(targetList()->model()); }

    // Presses the first button whose text matches exactly; a mnemonic ampersand in the label would
    // count as part of the text. click() runs the connected handler before it returns, so an
    // answer to a question must be scripted beforehand. An unknown text fails the test but lets it
    // go on.
    void click(const QString& text) const
    {
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == text) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
    }

    // Searches from row 0 for one exact match. If the name is not listed, value(0) on the empty
    // result gives an invalid index instead of failing.
    QModelIndex targetItem(const QString& name) const
    {
        const QAbstractItemModel* model = targetList()->model();
        const QModelIndexList found = model->match(model->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly);
        return found.value(0);
    }

    void selectSource(const QString& name) const
    {
        // Makes the item current, which is the selection that the copy button works from.
        const QAbstractItemModel* model = sourceList()->model();
        sourceList()->setCurrentIndex(model->match(model->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly).value(0));
    }

    // What a drag from the source list carries.
    std::unique_ptr<QMimeData> dragOf(const QString& name) const
    {
        // The caller of mimeData() owns the returned object, so the unique_ptr frees it once the
        // drop is over.
        const QAbstractItemModel* model = sourceList()->model();
        return std::unique_ptr<QMimeData>(
            model->mimeData(model->match(model->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly)));
    }

    // Drops as the mouse would: onto the item's middle, or below the last one.
    void dropAt(const QString& sourceName, const QPoint& position) const
    {
        // The three events only point at this data, so it has to stay alive until the drop has
        // been handled. They go to the viewport, because that is the widget in which an item view
        // receives its drag events. sendEvent() is synchronous, so any question the drop raises is
        // answered before this function returns.
        const std::unique_ptr<QMimeData> data = dragOf(sourceName);
        QWidget* viewport = targetList()->viewport();
        QDragEnterEvent enter(position, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(position, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QDropEvent drop(position, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
    }
    // The middle of the item is used because positions close to its edges can count as between two
    // items.
    QPoint onItem(const QString& name) const { return targetList()->visualRect(targetItem(name)).center(); }
    // Five pixels above the bottom edge is empty space only while the list is shorter than its
    // viewport, so the planted trees have to stay small.
    QPoint belowItems() const { return {5, targetList()->viewport()->height() - 5}; }

    // The target list's open name editor; closed ones are hidden until deleted.
    QLineEdit* openEditor() const
    {
        for (QLineEdit* editor : targetList()->viewport()->findChildren<QLineEdit*>()) {
            if (editor->isVisible())
                return editor;
        }
        return nullptr;
    }

    // Types a name into the open editor and presses Enter; the view commits
    // the name once the event loop runs.
    void typeName(const QString& name) const
    {
        QLineEdit* editor = openEditor();
        ASSERT_NE(editor, nullptr);
        editor->setText(name);
        QTest::keyClick(editor, Qt::Key_Return);
        // Runs the event loop until no visible editor is left, for five seconds at most, so that
        // callers look at the folders after the name was committed.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !openEditor(); }, 5000));
    }

    // The text comes from the model's current item and not from the editor. It is empty while no
    // editor is open, so it can be polled to wait for editing to begin.
    QString editedName() const
    {
        return openEditor() ? targetList()->currentIndex().data().toString() : QString();
    }

    ProfileFolders folders;
    ScriptedMessageBoxes boxes;
    QSignalSpy changed{Settings::instance(), &Settings::clientSettingsProfilesChanged};
    // Declared last and so destroyed first, while the folders, the scripted boxes and the spy
    // still exist.
    std::unique_ptr<MigrateSettingsGui> dialog;
};

// Keys are server, colon and path, and values are the file's text; a key ending in a slash stands
// for a folder. The name "My profile" on kal cleans to "My_profile", which vant already has, so
// copying or renaming to it runs into an existing profile.
const Tree ground{
    {"kal:settings_a/user.ini", "a-user"},
    {"kal:settings_My profile/user.ini", "mine"},
    {"vant:settings_My_profile/user.ini", "already here"},
    {"vant:settings_v/user.ini", "v-user"},
    {"vant:settings_v/own.ini", "v-own"},
};

TEST_F(MigrateSettingsGuiTest, PickersListTheServersAndEachSideShowsItsProfiles)
{
    LogCapture log;
    open(ground);

    for (QComboBox* box : {sourceServerBox(), targetServerBox()}) {
        ASSERT_EQ(box->count(), 2);
        EXPECT_EQ(box->itemText(0), "Kalmora");
        EXPECT_EQ(box->itemData(0, Qt::UserRole).toString(), "kal");
        EXPECT_EQ(box->itemText(1), "Vantor");
        EXPECT_EQ(box->itemData(1, Qt::UserRole).toString(), "vant");
    }
    EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    // The folder prefix "settings_" is not shown, and upper case sorts before lower case, so "My
    // profile" stands before "a".
    EXPECT_EQ(sourceNames(), QStringList({"My profile", "a"}));
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "v"}));

    // Each list follows its own picker, and both sides may show the same server, as they do after
    // this step.
    sourceServerBox()->setCurrentIndex(1);
    EXPECT_EQ(sourceNames(), QStringList({"My_profile", "v"}));
    targetServerBox()->setCurrentIndex(0);
    EXPECT_EQ(targetNames(), QStringList({"My profile", "a"}));
    EXPECT_EQ(log.count("ClientSettingsManager dialog opened"), 1);

    dialog->close();
    EXPECT_EQ(log.count("ClientSettingsManager dialog closed"), 1);
    EXPECT_TRUE(changed.isEmpty());
}

TEST_F(MigrateSettingsGuiTest, DropOntoAProfileAsksBeforeCopyingIntoIt)
{
    open(ground);

    boxes.script({QMessageBox::No});
    dropAt("a", onItem("v"));
    // asked() keeps every question across scripts, so the count is 1 here and 2 after the second
    // drop.
    ASSERT_EQ(boxes.asked().size(), 1);
    EXPECT_EQ(boxes.asked().at(0).parent, dialog.get());
    EXPECT_EQ(folders.snapshot().value("vant:settings_v/user.ini"), "v-user");

    boxes.script({QMessageBox::Yes});
    dropAt("a", onItem("v"));
    EXPECT_EQ(boxes.asked().size(), 2);
    const Tree after = folders.snapshot();
    EXPECT_EQ(after.value("vant:settings_v/user.ini"), "a-user");
    // Copying onto a profile replaces files of the same name and leaves the others: user.ini now
    // holds the source's text while own.ini survives.
    EXPECT_EQ(after.value("vant:settings_v/own.ini"), "v-own");
    EXPECT_EQ(spiedServers(changed), QStringList({"vant", "vant"}));
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "v"}));
}

TEST_F(MigrateSettingsGuiTest, DropBesideTheProfilesCopiesIntoANewCleanedUniqueProfile)
{
    open(ground);

    dropAt("My profile", belowItems());

    EXPECT_TRUE(boxes.asked().isEmpty());
    // "My profile" cleans to "My_profile", which is taken, so the copy gets the suffix _1 and the
    // existing folder keeps its file.
    EXPECT_EQ(folders.snapshot().value("vant:settings_My_profile_1/user.ini"), "mine");
    EXPECT_EQ(folders.snapshot().value("vant:settings_My_profile/user.ini"), "already here");
    EXPECT_EQ(spiedServers(changed), QStringList({"vant", "vant"})) << "after creating and after copying";
    // The new name opens for editing once the lists were read again.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !editedName().isEmpty(); }, 5000));
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "My_profile_1", "v"}));
    EXPECT_EQ(editedName(), "My_profile_1");
}

TEST_F(MigrateSettingsGuiTest, CopyProfileButtonCopiesTheSourceSelectionIntoANewProfile)
{
    open(ground);

    click("Copy profile");
    EXPECT_TRUE(changed.isEmpty()) << "nothing selected on the left";

    selectSource("a");
    click("Copy profile");
    EXPECT_EQ(folders.snapshot().value("vant:settings_a/user.ini"), "a-user");
    EXPECT_EQ(spiedServers(changed), QStringList({"vant", "vant"}));
    // The name "a" is free on vant, so it needs no suffix. The editor opens later than the click,
    // hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([this] { return editedName() == "a"; }, 5000));
}

TEST_F(MigrateSettingsGuiTest, NewProfileTwiceMakesUniqueNamesAndOpensTheLastForEditing)
{
    open(ground);

    click("New profile");
    click("New profile");

    // A new profile is an empty folder, so only its own key with the trailing slash shows up in
    // the snapshot.
    EXPECT_TRUE(folders.snapshot().contains("vant:settings_NewProfile/"));
    EXPECT_TRUE(folders.snapshot().contains("vant:settings_NewProfile_1/"));
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "NewProfile", "NewProfile_1", "v"}));
    // The second click takes the editor over from the first, and here it is open as soon as the
    // click returns.
    EXPECT_EQ(editedName(), "NewProfile_1");
    EXPECT_EQ(spiedServers(changed), QStringList({"vant", "vant"}));
}

TEST_F(MigrateSettingsGuiTest, EditingANameRenamesTheFolderWithTheNameCleaned)
{
    open(ground);

    targetList()->setCurrentIndex(targetItem("v"));
    click("Rename profile");
    // The slash is replaced by an underscore, so "a/b" becomes the folder settings_a_b. The files
    // move with the folder and the change is announced once.
    typeName("a/b");

    const Tree after = folders.snapshot();
    EXPECT_EQ(after.value("vant:settings_a_b/own.ini"), "v-own");
    EXPECT_FALSE(after.contains("vant:settings_v/"));
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "a_b"}));
    EXPECT_EQ(spiedServers(changed), QStringList({"vant"}));
}

TEST_F(MigrateSettingsGuiTest, RenamingOntoAnExistingNameShowsTheOldNameAgain)
{
    open(ground);
    const Tree before = folders.snapshot();

    targetList()->setCurrentIndex(targetItem("v"));
    click("Rename profile");
    // "My profile" becomes "My_profile" when cleaned, which is another existing profile. The
    // rename is refused, the snapshot stays as it was and the list goes back to "v".
    typeName("My profile");

    EXPECT_EQ(folders.snapshot(), before);
    EXPECT_EQ(targetNames(), QStringList({"My_profile", "v"}));
}

TEST_F(MigrateSettingsGuiTest, RemovingAsksWithTheServerKeyAndObeysTheAnswer)
{
    open(ground);
    targetList()->setCurrentIndex(targetItem("v"));

    boxes.script({QMessageBox::No});
    click("Remove profile");
    ASSERT_EQ(boxes.asked().size(), 1);
    EXPECT_EQ(boxes.asked().at(0).title, "Please confirm");
    // The question names the server by its key "vant", not by the title "Vantor" that the picker
    // shows.
    EXPECT_EQ(boxes.asked().at(0).text, "Are you sure you want to delete settings profile v for vant?");
    EXPECT_EQ(boxes.asked().at(0).buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes.asked().at(0).defaultButton, QMessageBox::NoButton);
    EXPECT_TRUE(folders.snapshot().contains("vant:settings_v/"));
    EXPECT_TRUE(changed.isEmpty());

    boxes.script({QMessageBox::Yes});
    click("Remove profile");
    EXPECT_FALSE(folders.snapshot().contains("vant:settings_v/"));
    EXPECT_EQ(targetNames(), QStringList({"My_profile"}));
    EXPECT_EQ(spiedServers(changed), QStringList({"vant"}));
}

TEST_F(MigrateSettingsGuiTest, WithoutATargetSelectionRenameAndRemoveDoNothing)
{
    open(ground);

    // Nothing is current in the target list after open(), so both buttons have to return before
    // opening an editor or asking.
    click("Rename profile");
    click("Remove profile");

    EXPECT_EQ(openEditor(), nullptr);
    EXPECT_TRUE(boxes.asked().isEmpty());
    EXPECT_TRUE(changed.isEmpty());
}

TEST_F(MigrateSettingsGuiTest, CloseButtonAcceptsTheDialog)
{
    open(ground);
    click("Close");
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
}

// The list model on its own, fed from a source model as a drag would feed it.
TEST(SettingsProfileListModel, EditsKeepTheOldTextInTheUserRole)
{
    SettingsProfileListModel model({"a", "b"}, nullptr);
    // A new model is read-only; the editable flag appears only after setEditable(true).
    EXPECT_FALSE(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsEditable));
    const Qt::ItemFlags always =
        Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    EXPECT_EQ(model.flags(QModelIndex()), always) << "the empty space between items takes drops too";
    model.setEditable(true);
    EXPECT_EQ(model.flags(model.index(1, 0)), always | Qt::ItemIsEditable);

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QStringList seen;
    // The direct connection reads both roles during each emission, so it records the state in
    // between, which a look after setData() would miss.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
        seen.append(index.data(Qt::UserRole).toString() + "->" + index.data(Qt::DisplayRole).toString());
    });
    ASSERT_TRUE(model.setData(model.index(0, 0), "renamed", Qt::EditRole));
    // First the old text is put aside, then the new one stored: a listener
    // sees "unchanged" and then the rename.
    EXPECT_EQ(seen, QStringList({"a->a", "a->renamed"}));

    model.setData(model.index(0, 0), "tag", Qt::UserRole + 1);
    EXPECT_EQ(model.index(0, 0).data(Qt::UserRole).toString(), "a") << "own roles are stored directly";
}

TEST(SettingsProfileListModel, DropsAskForACopyOfTheFirstDraggedProfile)
{
    SettingsProfileListModel source({"first", "second"}, nullptr);
    SettingsProfileListModel target({"t"}, nullptr);
    QSignalSpy copies(&target, &SettingsProfileListModel::copySettingsProfile);
    // The indexes are passed with row 1 first. The drop must take the first of the drag, so
    // "second" is expected although it is the lower row.
    const std::unique_ptr<QMimeData> drag(source.mimeData({source.index(1, 0), source.index(0, 0)}));

    struct DropCase {
        const char* name;
        int row;
        QModelIndex parent;
        QString expectedDestination;
    };
    // Only a drop with a valid parent names a destination, the parent's text "t". Both drops
    // without a parent give an empty destination, whatever the row.
    const DropCase cases[] = {
        {"onto an item", -1, target.index(0, 0), "t"},
        {"between items", 1, QModelIndex(), ""},
        {"on empty space", -1, QModelIndex(), ""},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        copies.clear();
        EXPECT_TRUE(target.dropMimeData(drag.get(), Qt::CopyAction, c.row, 0, c.parent));
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(copies.at(0).at(0).toString(), "second");
        EXPECT_EQ(copies.at(0).at(1).toString(), c.expectedDestination);
        EXPECT_EQ(texts(&target), QStringList({"t"})) << "a drop inserts no rows";
    }

    copies.clear();
    QMimeData foreign;
    foreign.setText("not a profile");
    // Data without a dragged profile is turned down: the call returns false and no copy is
    // requested.
    EXPECT_FALSE(target.dropMimeData(&foreign, Qt::CopyAction, -1, 0, QModelIndex()));
    EXPECT_TRUE(copies.isEmpty());
}

TEST(MigrateSettingsGui, NamesAreCleanedOfCharactersFoldersCannotCarry)
{
    // Each refused character becomes one underscore, so the seven characters of the third name
    // give seven underscores. Dots and hyphens stay, and an empty name stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"My profile", "My_profile"},
        {"a/b\\c", "a_b_c"},
        {"?*\":|<>", "_______"},
        {"..", ".."},
        {"plain-name.1", "plain-name.1"},
        {"", ""},
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(MigrateSettingsGui::mangleProfileName(name), cleaned) << name;
}

} // namespace
