/*
 * Shows the profiles of two servers side by side, each list backed by a model built from the
 * profiles stored for the server chosen above it. Copying, adding, removing and renaming work on
 * the stored profiles and then rebuild the models through refresh, so the lists are never patched
 * in place. A copy without a destination first goes through createNewSettingsProfile, which finds
 * a free name, and ends with the new entry open for editing. A rename starts in the view's editor
 * and reaches the stored profile through the target model's dataChanged signal.
 */
#include "migratesettingsgui.h"

#include "clientsettingsprofiles.h"
#include "messageboxes.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "settingsprofilelistmodel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

// The widgets are created without a parent; they become children of the dialog once this layout is
// part of the dialog's own, which then owns them.
QVBoxLayout* sideLayout(const QString& title, QComboBox* serverBox, QListView* list)
{
    auto* layout = new QVBoxLayout;
    layout->addWidget(new QLabel(title));
    layout->addWidget(serverBox);
    layout->addWidget(list);
    return layout;
}

// Null when the list has no model yet or one of another type, so callers check before use.
SettingsProfileListModel* listModel(const QListView* list)
{
    return qobject_cast<SettingsProfileListModel*>(list->model());
}

QString currentName(const QListView* list)
{
    const QModelIndex current = list->currentIndex();
    return current.isValid() ? current.data(Qt::DisplayRole).toString() : QString();
}

void announceChange(const QString& server)
{
    emit Settings::instance()->clientSettingsProfilesChanged(server);
}

} // namespace

// refreshDelayMs must not be negative, because refresh converts it to an unsigned number.
MigrateSettingsGui::MigrateSettingsGui(QWidget* parent, int refreshDelayMs)
    : QDialog(parent)
    , m_refreshDelayMs(refreshDelayMs)
    , m_sourceServerBox(new QComboBox)
    , m_sourceList(new QListView)
    , m_targetServerBox(new QComboBox)
    , m_targetList(new QListView)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_sourceServerBox->setObjectName(QStringLiteral("sourceServerBox"));
    m_sourceList->setObjectName(QStringLiteral("sourceList"));
    m_targetServerBox->setObjectName(QStringLiteral("targetServerBox"));
    m_targetList->setObjectName(QStringLiteral("targetList"));

    auto* explanation = new QLabel(
        tr("Drag settings profiles from the left hand side over to the right hand side to copy. Profiles will be "
           "applied to the slot you drop it on for the selected server in the drop down list on the right."));
    explanation->setWordWrap(true);

    auto* sides = new QHBoxLayout;
    sides->addLayout(sideLayout(tr("Source:"), m_sourceServerBox, m_sourceList));
    sides->addLayout(sideLayout(tr("Target:"), m_targetServerBox, m_targetList));

    auto* copyButton = new QPushButton(tr("Copy profile"));
    auto* newButton = new QPushButton(tr("New profile"));
    auto* renameButton = new QPushButton(tr("Rename profile"));
    auto* removeButton = new QPushButton(tr("Remove profile"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(copyButton, 0, Qt::AlignLeft);
    buttons->addStretch();
    buttons->addWidget(newButton, 0, Qt::AlignRight);
    buttons->addWidget(renameButton, 0, Qt::AlignRight);
    buttons->addWidget(removeButton, 0, Qt::AlignRight);

    auto* closeButton = new QPushButton(tr("Close"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(explanation);
    layout->addLayout(sides);
    layout->addLayout(buttons);
    layout->addWidget(closeButton, 0, Qt::AlignRight);

    // Filled before the signals are connected: the first item added moves the current index from
    // -1 to 0, which would otherwise already populate a list. The explicit populate calls below do
    // the first fill instead.
    fillServerBox(m_sourceServerBox);
    fillServerBox(m_targetServerBox);
    // By index, not by text: two keys can share a display name ("foo" and
    // "FOO" are both shown as Foo), and each must show its own profiles.
    connect(m_sourceServerBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MigrateSettingsGui::populateSourceList);
    connect(m_targetServerBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MigrateSettingsGui::populateTargetList);

    // Only the source list starts drags and only the target list takes drops, so profiles travel
    // from left to right.
    m_sourceList->setDragEnabled(true);
    populateSourceList();
    m_targetList->setAcceptDrops(true);
    // Editing starts with a click on an already selected entry or with the platform's edit key,
    // not with a double click.
    m_targetList->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    populateTargetList();

    connect(copyButton, &QPushButton::clicked, this, &MigrateSettingsGui::onCopyProfile);
    connect(newButton, &QPushButton::clicked, this, &MigrateSettingsGui::onAddProfile);
    connect(renameButton, &QPushButton::clicked, this, &MigrateSettingsGui::onRenameProfile);
    connect(removeButton, &QPushButton::clicked, this, &MigrateSettingsGui::onRemoveProfile);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);

    qInfo() << "ClientSettingsManager dialog opened";
}

QString MigrateSettingsGui::mangleProfileName(QString name)
{
    // Characters are replaced one for one, so "My: UI" becomes "My__UI". Different names can end
    // up equal, as "a b" and "a/b" both give "a_b"; for copies createNewSettingsProfile then adds
    // a number.
    for (const QChar c : QStringLiteral(" /\\?*\":|<>"))
        name.replace(c, QLatin1Char('_'));
    return name;
}

void MigrateSettingsGui::closeEvent(QCloseEvent* event)
{
    qInfo() << "ClientSettingsManager dialog closed";
    QDialog::closeEvent(event);
}

void MigrateSettingsGui::fillServerBox(QComboBox* box) const
{
    Servers* servers = Servers::instance();
    for (const QString& key : servers->getServerList()) {
        const ServerManager* manager = servers->getServer(key);
        // The key travels as item data beside the visible name, and sourceServer and targetServer
        // read it back. A key without a manager is shown as it is.
        box->addItem(manager ? manager->getDisplayName() : key, key);
    }
}

QString MigrateSettingsGui::sourceServer() const
{
    return m_sourceServerBox->currentData(Qt::UserRole).toString();
}

QString MigrateSettingsGui::targetServer() const
{
    // An empty box has no current data, which gives an empty key.
    return m_targetServerBox->currentData(Qt::UserRole).toString();
}

void MigrateSettingsGui::populateSourceList()
{
    // A new model brings a new selection model with it, so the list's current entry is lost with
    // each call.
    m_sourceList->setModel(new SettingsProfileListModel(getSettingsProfiles(sourceServer()), this));
}

void MigrateSettingsGui::populateTargetList()
{
    const QString server = targetServer();
    auto* model = new SettingsProfileListModel(getSettingsProfiles(server), this);
    model->setEditable(true);
    connect(model, &SettingsProfileListModel::copySettingsProfile, this, &MigrateSettingsGui::onCopySettingsProfile);
    // Connected once the model is filled, so only later changes count as edits. The server is
    // captured by value: an edit belongs to the server this model was built for.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this, model, server](const QModelIndex& topLeft) { onTargetEdited(model, server, topLeft); });
    m_targetList->setModel(model);
}

void MigrateSettingsGui::refresh()
{
    // This blocks the user interface thread, so the dialog neither repaints nor reacts during the
    // delay.
    QThread::msleep(static_cast<unsigned long>(m_refreshDelayMs));
    populateSourceList();
    populateTargetList();
}

void MigrateSettingsGui::onCopyProfile()
{
    const QModelIndex current = m_sourceList->currentIndex();
    if (current.isValid())
        onCopySettingsProfile(current.data(Qt::DisplayRole).toString(), QString());
}

// An empty destinationProfile asks for a new profile; otherwise the copy goes into the named one.
// For example, copying "Main UI" while the target already lists "Main_UI" mangles the name to
// "Main_UI", finds it taken and creates "Main_UI_1".
void MigrateSettingsGui::onCopySettingsProfile(QString sourceProfile, QString destinationProfile)
{
    const QString target = targetServer();
    const bool intoNewProfile = destinationProfile.isEmpty();
    if (intoNewProfile) {
        destinationProfile = createNewSettingsProfile(mangleProfileName(sourceProfile));
        // No folder was made, so there is nothing to copy into.
        if (destinationProfile.isEmpty())
            return;
    }
    copySettingsProfile(this, sourceServer(), sourceProfile, target, destinationProfile);
    announceChange(target);
    // Copying into an existing profile adds no name to the list, so only a new one needs the
    // refresh.
    if (intoNewProfile) {
        // Run later from the event loop, because this slot can be called from a signal of the very
        // model that refresh replaces. With the default delay the editor opens after about 600 ms:
        // 300 for the timer and 300 inside refresh. The timer is tied to the dialog and does not
        // fire once that is gone.
        QTimer::singleShot(m_refreshDelayMs, this, [this, destinationProfile] {
            refresh();
            editProfileName(destinationProfile);
        });
    }
}

void MigrateSettingsGui::onAddProfile()
{
    const QString name = createNewSettingsProfile(tr("NewProfile"));
    refresh();
    if (!name.isEmpty())
        editProfileName(name);
}

void MigrateSettingsGui::onRenameProfile()
{
    const QModelIndex current = m_targetList->currentIndex();
    // This only opens the editor; the rename follows in onTargetEdited when the edit is committed.
    if (current.isValid())
        m_targetList->edit(current);
}

void MigrateSettingsGui::onTargetEdited(SettingsProfileListModel* model, const QString& server,
                                        const QModelIndex& index)
{
    // Models of earlier populates live on with the dialog; only the one on
    // show speaks for the folders.
    if (model != m_targetList->model())
        return;
    // The model keeps the stored name under UserRole while an edit changes the displayed one, so
    // the two differ only after a real change.
    const QString oldName = index.data(Qt::UserRole).toString();
    const QString newName = index.data(Qt::DisplayRole).toString();
    if (oldName == newName)
        return;
    renameSettingsProfile(server, oldName, mangleProfileName(newName));
    // Reading the profiles again replaces the typed text with the stored name. It also swaps the
    // model while that model is still emitting dataChanged, which works because the old one stays
    // alive as a child of the dialog; deleting it in populateTargetList would pull it away in
    // mid-signal.
    refresh();
    announceChange(server);
}

void MigrateSettingsGui::onRemoveProfile()
{
    if (!m_targetList->currentIndex().isValid())
        return;
    // Name and server are read before the question, so the text shown and the profile deleted are
    // the same even though events run while the box is open.
    const QString name = currentName(m_targetList);
    const QString target = targetServer();
    const QMessageBox::StandardButton answer =
        MessageBoxes::question(this, tr("Please confirm"),
                               tr("Are you sure you want to delete settings profile %1 for %2?").arg(name, target));
    // Closing the box counts as No, which is the escape button of a Yes and No box.
    if (answer == QMessageBox::No)
        return;
    deleteSettingsProfile(this, target, name);
    refresh();
    announceChange(target);
}

QString MigrateSettingsGui::createNewSettingsProfile(const QString& name)
{
    // Names are compared with the entries on show, not with the stored profiles, so the target
    // list has to be current. With "NewProfile" and "NewProfile_1" listed, the loop ends at
    // "NewProfile_2". Case matters: "main" is free while "Main" is taken.
    const SettingsProfileListModel* model = listModel(m_targetList);
    const auto taken = [model](const QString& candidate) {
        return model && !model->findItems(candidate, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty();
    };
    QString candidate = name;
    for (int counter = 1; taken(candidate); ++counter)
        candidate = QStringLiteral("%1_%2").arg(name).arg(counter);

    const QString target = targetServer();
    const ClientSettingsProfileResult result = createSettingsProfile(this, target, candidate, QString(), QString());
    announceChange(target);
    // The empty text marks a failure, on which callers skip the copying or the editing.
    return result == ClientSettingsProfileResult::Success ? candidate : QString();
}

void MigrateSettingsGui::editProfileName(const QString& name)
{
    const SettingsProfileListModel* model = listModel(m_targetList);
    if (!model)
        return;
    const QList<QStandardItem*> items = model->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (items.isEmpty())
        return;
    // Looked up by name because a refresh has replaced the model, and indexes taken before it
    // belong to the old one.
    const QModelIndex index = items.first()->index();
    m_targetList->setFocus();
    m_targetList->setCurrentIndex(index);
    m_targetList->edit(index);
}
