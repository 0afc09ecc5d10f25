#pragma once

#include <QStandardItemModel>
#include <QString>
#include <QStringList>

// The profiles of one server as a flat list for the profile dialog. A drop
// asks for a copy instead of inserting rows; an edited name keeps the text it
// replaced in Qt::UserRole, so whoever listens to dataChanged can tell the
// old name from the new one.
class SettingsProfileListModel : public QStandardItemModel
{
    Q_OBJECT

public:
    SettingsProfileListModel(const QStringList& profiles, QObject* parent);

    void setEditable(bool editable) { m_editable = editable; }

    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Copies the first dragged profile: onto the profile it lands on, or,
    // dropped between items or on empty space, into a new profile (empty
    // destinationProfile).
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void copySettingsProfile(QString source, QString destinationProfile);

private:
    bool m_editable = false;
};
