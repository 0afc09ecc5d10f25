/*
 * Checks the functions that create, rename, delete, copy and list settings profiles, which are
 * folders named "settings_" plus the profile name below a server's data folder. Folder trees are
 * written as maps from "server:path" to content, where a key ending in a slash is a folder and a
 * value starting with "-> " a link to another key. A test plants such a tree, scripts the answers
 * to the message boxes, runs the operation and compares a snapshot of the folders with the
 * expected tree. Answers must be scripted before the operation that asks.
 */
#include "clientsettingsprofiles.h"

#include "logcapture.h"
#include "profilefolders.h"
#include "qtprinters.h"
#include "scriptedmessageboxes.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

using Tree = ProfileFolders::Tree;
using Result = ClientSettingsProfileResult;

// Found by argument-dependent lookup, so beside the types they print.
static void PrintTo(Result result, std::ostream* out)
{
    *out << static_cast<int>(result);
}

// Prints one entry a line when a comparison fails. Entries without content, such as folders, show
// only their key.
static void PrintTo(const Tree& tree, std::ostream* out)
{
    for (auto it = tree.begin(); it != tree.end(); ++it)
        *out << "\n  " << it.key().toStdString() << (it.value().isEmpty() ? "" : " = " + it.value().toStdString());
}

namespace {

// Each test begins with reset settings, so that none depends on what a test before it stored.
class ClientSettingsProfilesTest : public ::testing::Test
{
protected:
    void SetUp() override { TestEnvironment::resetSettings(); }
};

// Two profiles of "kal" with a nested file and a hidden one, and a profile of
// "vant" that already holds files: the ground most rows start from.
const Tree ground{
    {"kal:settings_a/user.ini", "a-user"},
    {"kal:settings_a/sub/deep.ini", "a-deep"},
    {"kal:settings_a/.hidden", "secret"},
    {"kal:settings_a/empty/", ""},
    {"kal:settings_b/user.ini", "b-user"},
    {"vant:settings_v/user.ini", "v-user"},
    {"vant:settings_v/own.ini", "v-own"},
};

// Describes a tree by its difference from another. The tree is taken by value, so the shared
// ground stays unchanged. Removals come first, so a key named in both lists ends up with its added
// value, and an added key that exists already is overwritten.
Tree with(Tree tree, const Tree& added, const QStringList& removed = {})
{
    for (const QString& key : removed)
        tree.remove(key);
    for (auto it = added.begin(); it != added.end(); ++it)
        tree.insert(it.key(), it.value());
    return tree;
}

// The snapshot lists every folder on the way to a file.
Tree withFolders(Tree tree)
{
    // A copy of the keys, because the loop inserts into the tree it is working through.
    const QStringList keys = tree.keys();
    for (const QString& key : keys) {
        QString path = key.section(QLatin1Char(':'), 1);
        const QString server = key.section(QLatin1Char(':'), 0, 0);
        // Adds the part up to each slash as a folder. For "vant:settings_n/sub/deep.ini" the
        // slashes at 10 and 14 give "vant:settings_n/" and "vant:settings_n/sub/". A slash at the
        // very end stops the loop, since such a key is already the folder's own entry.
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0 && slash < path.size() - 1;
             slash = path.indexOf(QLatin1Char('/'), slash + 1))
            tree.insert(server + QLatin1Char(':') + path.left(slash + 1), QString());
    }
    return tree;
}

// One row of the table: the folders before, the call, the answers the user gives, then the result,
// the folders after and the titles of the boxes shown, in order.
struct OperationCase {
    const char* name;
    Tree before;
    std::function<Result()> operation;
    // One answer for each expected box, in the order in which they appear. A row whose operation
    // must not ask leaves this empty, and answers left over fail the row.
    QList<QMessageBox::StandardButton> answers;
    Result expected;
    // May leave out the folders on the way to a file, because withFolders() adds them before the
    // comparison.
    Tree after;
    QStringList boxTitles;
};

TEST_F(ClientSettingsProfilesTest, OperationsGiveTheirResultAndLeaveTheFoldersAsExpected)
{
    // What a copy of profile "a" should leave in a new profile: the two visible files, without
    // ".hidden" and without the empty folder.
    const Tree copiedA{{"vant:settings_n/user.ini", "a-user"}, {"vant:settings_n/sub/deep.ini", "a-deep"}};
    // Rows that remove something also name folder keys such as "kal:settings_a/", which ground
    // does not hold; removing a missing key does nothing. In the link rows the linked files must
    // keep their content, so the tree after shows the same target as before. In the last row
    // user.ini is copied before the blocked sub-folder and stays, so a failed copy is not undone;
    // its second answer, Ok, closes the error box.
    const OperationCase cases[] = {
        {"create without a base makes the data folder and the profile", {},
         [] { return createSettingsProfile(nullptr, "kal", "new", "", ""); }, {}, Result::Success,
         {{"kal:settings_new/", ""}}, {}},
        {"create an existing name", ground, [] { return createSettingsProfile(nullptr, "kal", "a", "", ""); }, {},
         Result::AlreadyExists, ground, {}},
        {"create compares names case-sensitively", ground,
         [] { return createSettingsProfile(nullptr, "kal", "A", "", ""); }, {}, Result::Success,
         with(ground, {{"kal:settings_A/", ""}}), {}},
        {"create with only a base server makes an empty profile", ground,
         [] { return createSettingsProfile(nullptr, "vant", "n", "kal", ""); }, {}, Result::Success,
         with(ground, {{"vant:settings_n/", ""}}), {}},
        {"create from a base profile copies it without asking", ground,
         [] { return createSettingsProfile(nullptr, "vant", "n", "kal", "a"); }, {}, Result::Success,
         with(ground, copiedA), {}},
        {"create from a base profile without files still makes the profile",
         with(ground, {{"kal:settings_e/", ""}}), [] { return createSettingsProfile(nullptr, "vant", "n", "kal", "e"); },
         {}, Result::Success, with(ground, {{"kal:settings_e/", ""}, {"vant:settings_n/", ""}}), {}},
        {"create from an unknown base profile", ground,
         [] { return createSettingsProfile(nullptr, "vant", "n", "kal", "nosuch"); }, {}, Result::BaseProfileMissing,
         ground, {}},
        {"rename", ground, [] { return renameSettingsProfile("kal", "b", "c"); }, {}, Result::Success,
         with(ground, {{"kal:settings_c/user.ini", "b-user"}}, {"kal:settings_b/", "kal:settings_b/user.ini"}), {}},
        {"rename onto an existing profile", ground, [] { return renameSettingsProfile("kal", "b", "a"); }, {},
         Result::AlreadyExists, ground, {}},
        {"rename a missing profile", ground, [] { return renameSettingsProfile("kal", "nosuch", "c"); }, {},
         Result::FolderFailed, ground, {}},
        {"delete removes everything in the profile", ground, [] { return deleteSettingsProfile(nullptr, "kal", "a"); },
         {}, Result::Success,
         with(ground, {},
              {"kal:settings_a/", "kal:settings_a/user.ini", "kal:settings_a/sub/", "kal:settings_a/sub/deep.ini",
               "kal:settings_a/.hidden", "kal:settings_a/empty/"}),
         {}},
        {"deleting a linked profile leaves the link target's files alone",
         with(ground, {{"kal:settings_l", "-> kal:settings_a"}}),
         [] { return deleteSettingsProfile(nullptr, "kal", "l"); }, {}, Result::Success, ground, {}},
        {"delete a missing profile", ground, [] { return deleteSettingsProfile(nullptr, "kal", "nosuch"); }, {},
         Result::Success, ground, {}},
        {"copy into a new profile takes the visible files and no empty folder", ground,
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "n"); }, {}, Result::Success,
         with(ground, copiedA), {}},
        {"copy into an empty profile asks nothing", with(ground, {{"vant:settings_n/", ""}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "n"); }, {}, Result::Success,
         with(ground, copiedA), {}},
        {"copy into a profile with files, answered No", ground,
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::No}, Result::CopyFailed,
         ground, {"Please confirm"}},
        {"copy into a profile with files, answered Yes, overwrites and keeps", ground,
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes}, Result::Success,
         with(ground, {{"vant:settings_v/user.ini", "a-user"}, {"vant:settings_v/sub/deep.ini", "a-deep"}}),
         {"Please confirm"}},
        {"copy of a missing profile into a missing one copies nothing", ground,
         [] { return copySettingsProfile(nullptr, "kal", "nosuch", "vant", "n"); }, {}, Result::Success, ground, {}},
        {"copy onto itself keeps the files", ground, [] { return copySettingsProfile(nullptr, "kal", "a", "kal", "a"); },
         {}, Result::Success, ground, {}},
        {"copying into a profile whose sub-folder links to the source keeps the source files",
         with(ground, {{"vant:settings_v/sub", "-> kal:settings_a/sub"}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes}, Result::Success,
         with(ground, {{"vant:settings_v/sub", "-> kal:settings_a/sub"}, {"vant:settings_v/user.ini", "a-user"}}),
         {"Please confirm"}},
        {"copy never writes through a destination sub-folder that links elsewhere",
         with(ground, {{"vant:settings_v/sub", "-> kal:settings_b"}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes}, Result::Success,
         with(ground, {{"vant:settings_v/sub", "-> kal:settings_b"}, {"vant:settings_v/user.ini", "a-user"}}),
         {"Please confirm"}},
        {"copy skips a destination file that links to its source",
         with(ground, {{"vant:settings_v/user.ini", "-> kal:settings_a/user.ini"}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes}, Result::Success,
         with(ground, {{"vant:settings_v/user.ini", "-> kal:settings_a/user.ini"},
                       {"vant:settings_v/sub/deep.ini", "a-deep"}}),
         {"Please confirm"}},
        {"copy replaces a destination link without writing through it",
         with(ground, {{"vant:settings_v/user.ini", "-> kal:settings_b/user.ini"}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes}, Result::Success,
         with(ground, {{"vant:settings_v/user.ini", "a-user"}, {"vant:settings_v/sub/deep.ini", "a-deep"}}),
         {"Please confirm"}},
        {"copy stops at the first file it cannot write",
         with(ground, {{"vant:settings_v/sub", "a file where the source has a folder"}}),
         [] { return copySettingsProfile(nullptr, "kal", "a", "vant", "v"); }, {QMessageBox::Yes, QMessageBox::Ok},
         Result::CopyFailed,
         with(ground, {{"vant:settings_v/sub", "a file where the source has a folder"},
                       {"vant:settings_v/user.ini", "a-user"}}),
         {"Please confirm", "Error"}},
    };

    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFolders folders;
        // The folders have to exist before the operation runs; only the tree of this row is
        // planted.
        folders.plant(c.before);
        ScriptedMessageBoxes boxes;
        boxes.script(c.answers);

        EXPECT_EQ(c.operation(), c.expected);
        // The complete tree is compared, so a stray file, a missing folder or something left by an
        // earlier row shows up as well.
        EXPECT_EQ(folders.snapshot(), withFolders(c.after));
        QStringList titles;
        for (const MessageBoxes::Request& request : boxes.asked())
            titles.append(request.title);
        EXPECT_EQ(titles, c.boxTitles);
        // An answer left over means that a question the row expected was not asked.
        EXPECT_EQ(boxes.unusedAnswers(), 0);
    }
}

// Passes unusable text in each place where a profile name or server key is accepted. The functions
// must refuse it before they change a folder or show a box, since the text becomes part of a path.
TEST_F(ClientSettingsProfilesTest, NamesThatAreNotPlainFolderNamesTouchNothing)
{
    // C file functions stop at a NUL, so this name could be checked as three characters and then
    // used as "a".
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    const QStringList badNames{"../x", "x/y", "a\\b", "", "..", nul, "/abs"};
    const QStringList badServers{"../kal", "kal/x", "k\\al", "", ".."};
    // With this folder the empty profile name has a real match on disk, "settings_", so the
    // refusal of "" cannot come from a missing folder.
    const Tree before = with(ground, {{"kal:settings_/", ""}});
    ProfileFolders folders;
    folders.plant(before);
    ScriptedMessageBoxes boxes;

    // Whether the bad text comes as a profile name or as a server key, every
    // function refuses with its own failure code.
    using Call = std::function<Result(const QString&)>;
    // One argument position under test. Both calls take the bad text and put good values
    // everywhere else, so a refusal can only be due to that text.
    struct Refusal {
        const char* name;
        Call withBadName;
        Call withBadServer;
        Result expected;
        // An empty base server or profile means "no base", not a bad name.
        bool emptyMeansNone = false;
    };
    // The code depends on the operation: create and rename give FolderFailed, delete DeleteFailed
    // and copy CopyFailed. "rename to" has no server call, because a rename stays within one
    // server and "rename from" already covers its key.
    const Refusal refusals[] = {
        {"create", [](const QString& n) { return createSettingsProfile(nullptr, "kal", n, "", ""); },
         [](const QString& s) { return createSettingsProfile(nullptr, s, "n", "", ""); }, Result::FolderFailed},
        {"create from base", [](const QString& n) { return createSettingsProfile(nullptr, "vant", "n", "kal", n); },
         [](const QString& s) { return createSettingsProfile(nullptr, "vant", "n", s, "a"); }, Result::FolderFailed,
         true},
        {"rename from", [](const QString& n) { return renameSettingsProfile("kal", n, "c"); },
         [](const QString& s) { return renameSettingsProfile(s, "a", "c"); }, Result::FolderFailed},
        {"rename to", [](const QString& n) { return renameSettingsProfile("kal", "a", n); }, {}, Result::FolderFailed},
        {"delete", [](const QString& n) { return deleteSettingsProfile(nullptr, "kal", n); },
         [](const QString& s) { return deleteSettingsProfile(nullptr, s, "a"); }, Result::DeleteFailed},
        {"copy from", [](const QString& n) { return copySettingsProfile(nullptr, "kal", n, "vant", "v"); },
         [](const QString& s) { return copySettingsProfile(nullptr, s, "a", "vant", "v"); }, Result::CopyFailed},
        {"copy to", [](const QString& n) { return copySettingsProfile(nullptr, "kal", "a", "vant", n); },
         [](const QString& s) { return copySettingsProfile(nullptr, "kal", "a", s, "v"); }, Result::CopyFailed},
    };

    for (const Refusal& refusal : refusals) {
        for (const QString& bad : badNames) {
            // With "create from base" an empty text is a valid request for no base, so six of the
            // seven names and four of the five server keys are tried there.
            if (bad.isEmpty() && refusal.emptyMeansNone)
                continue;
            SCOPED_TRACE(std::string(refusal.name) + " name " + bad.toStdString());
            EXPECT_EQ(refusal.withBadName(bad), refusal.expected);
        }
        // A missing withBadServer converts to false and gives an empty list; calling the empty
        // std::function would throw.
        for (const QString& bad : refusal.withBadServer ? badServers : QStringList()) {
            if (bad.isEmpty() && refusal.emptyMeansNone)
                continue;
            SCOPED_TRACE(std::string(refusal.name) + " server " + bad.toStdString());
            EXPECT_EQ(refusal.withBadServer(bad), refusal.expected);
        }
    }
    // Checked once, after all the calls: a change made by any of them would still be visible here.
    EXPECT_EQ(folders.snapshot(), withFolders(before));
    EXPECT_TRUE(boxes.asked().isEmpty());
    // Listing has no result code to return, so a bad server key gives an empty list.
    EXPECT_TRUE(getSettingsProfiles("../kal").isEmpty());
}

// A profile is a folder whose name starts with "settings_"; what follows is the profile name,
// which may be empty.
TEST_F(ClientSettingsProfilesTest, ListingNamesTheProfileFoldersInOrder)
{
    ProfileFolders folders;
    EXPECT_TRUE(getSettingsProfiles("kal").isEmpty()) << "no data folder yet";

    // "b" is planted before "a", and beside the profiles lie a file with a fitting name, a folder
    // without the prefix and a hidden one, none of which may be listed.
    folders.plant({
        {"kal:settings_b/", ""},
        {"kal:settings_a/x.ini", "x"},
        {"kal:settings_/", ""},
        {"kal:settings_file", "a file is no profile"},
        {"kal:other/", ""},
        {"kal:.settings_hidden/", ""},
        {"vant:settings_v/", ""},
    });
    // The folder "settings_" gives the empty name, which sorts first.
    EXPECT_EQ(getSettingsProfiles("kal"), QStringList({"", "a", "b"}));
    EXPECT_EQ(getSettingsProfiles("vant"), QStringList({"v"}));
}

// The table above compares only box titles; here the texts, icons and buttons are checked, along
// with the log and error report of a failed copy.
TEST_F(ClientSettingsProfilesTest, QuestionAndErrorNameTheProfileServerAndPaths)
{
    ProfileFolders folders;
    ScriptedMessageBoxes boxes;
    // "zed" has files but is no known server. The file planted as "sub" stands where the source
    // has a folder, so the copy into "v" fails at sub/deep.ini.
    folders.plant(with(ground, {{"zed:settings_z/keep.ini", "z"}, {"vant:settings_v/sub", "blocks the folder"}}));
    LogCapture log;

    // Refused copies return CopyFailed just as failed ones do; the two are told apart by the boxes
    // and the error report.
    boxes.script({QMessageBox::No, QMessageBox::No});
    EXPECT_EQ(copySettingsProfile(nullptr, "kal", "a", "vant", "v"), Result::CopyFailed);
    EXPECT_EQ(copySettingsProfile(nullptr, "kal", "a", "zed", "z"), Result::CopyFailed);

    boxes.script({QMessageBox::Yes, QMessageBox::Ok});
    EXPECT_EQ(copySettingsProfile(nullptr, "kal", "a", "vant", "v"), Result::CopyFailed);

    // The requests add up over both scripts: the questions for vant and zed, the question for vant
    // again, then the error at index 3.
    ASSERT_EQ(boxes.asked().size(), 4);
    const MessageBoxes::Request& question = boxes.asked().at(0);
    EXPECT_EQ(question.icon, QMessageBox::Question);
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // A known server is shown by its display name, "Vantor" for the key "vant".
    EXPECT_EQ(question.text,
              "Destination folder for profile 'v' for Vantor is not empty. Do you want to overwrite existing files?");
    // A key the server list does not know is shown as it is.
    EXPECT_EQ(boxes.asked().at(1).text,
              "Destination folder for profile 'z' for zed is not empty. Do you want to overwrite existing files?");

    // The message must name the file at which the copy stopped, not the profile folders or
    // user.ini, which had already been copied.
    const QString source = ProfileFolders::pathOf("kal:settings_a/sub/deep.ini");
    const QString destination = ProfileFolders::pathOf("vant:settings_v/sub/deep.ini");
    const MessageBoxes::Request& error = boxes.asked().at(3);
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_EQ(error.title, "Error");
    EXPECT_EQ(error.text, QStringLiteral("Could not copy %1 to %2").arg(source, destination));
    // One report for three CopyFailed results: a No from the user is not reported as an error.
    EXPECT_EQ(log.errorReportKinds(), QStringList({"CopyFailed"}));
    EXPECT_EQ(log.count("Copied"), 1) << "user.ini, copied before the failure";
}

} // namespace
