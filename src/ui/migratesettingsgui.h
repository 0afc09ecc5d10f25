#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QListView;
class SettingsProfileListModel;

// Copies, creates, renames and removes client settings profiles without the
// web interface: the profiles of a source server on the left, those of a
// target server on the right. Dragging a profile onto the right copies it;
// every change happens on the target side and is announced through
// Settings::clientSettingsProfilesChanged.
class MigrateSettingsGui : public QDialog
{
    Q_OBJECT

public:
    // refreshDelayMs: how long the dialog waits before it reads the folders
    // again after a change, and before it opens a copied profile for editing.
    explicit MigrateSettingsGui(QWidget* parent = nullptr, int refreshDelayMs = 300);

    // The name a profile gets from a drop, "Copy profile" or an edit: space,
    // "/", "\", "?", "*", double quote, ":", "|", "<" and ">" become "_".
    static QString mangleProfileName(QString name);

protected:
    void closeEvent(QCloseEvent* event) override;

public slots:
    void onCopyProfile();
    void onAddProfile();
    void onRemoveProfile();
    void onRenameProfile();
    void onCopySettingsProfile(QString sourceProfile, QString destinationProfile);

private:
    void fillServerBox(QComboBox* box) const;
    QString sourceServer() const;
    QString targetServer() const;

    void populateSourceList();
    void populateTargetList();
    void refresh();
    void onTargetEdited(SettingsProfileListModel* model, const QString& server, const QModelIndex& index);

    QString createNewSettingsProfile(const QString& name);
    void editProfileName(const QString& name);

    int m_refreshDelayMs;
    QComboBox* m_sourceServerBox = nullptr;
    QListView* m_sourceList = nullptr;
    QComboBox* m_targetServerBox = nullptr;
    QListView* m_targetList = nullptr;
};
