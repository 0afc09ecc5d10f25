#include "settingsprofilelistmodel.h"

#include <QDataStream>
#include <QMimeData>
#include <QtDebug>

namespace {

// Qt's own drag format of item views: per dragged cell its row, its column
// and the map of role to value.
const QLatin1String itemListFormat("application/x-qabstractitemmodeldatalist");

QString firstDraggedText(const QMimeData* data)
{
    if (!data || !data->hasFormat(itemListFormat))
        return {};
    QByteArray encoded = data->data(itemListFormat);
    QDataStream stream(&encoded, QIODevice::ReadOnly);
    int row = 0;
    int column = 0;
    QMap<int, QVariant> roles;
    stream >> row >> column >> roles;
    if (stream.status() != QDataStream::Ok)
        return {};
    return roles.value(Qt::DisplayRole).toString();
}

} // namespace

SettingsProfileListModel::SettingsProfileListModel(const QStringList& profiles, QObject* parent)
    : QStandardItemModel(parent)
{
    for (const QString& profile : profiles)
        appendRow(new QStandardItem(profile));
}

bool SettingsProfileListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role < Qt::UserRole) {
        qDebug() << "Old value stored in user role";
        QStandardItemModel::setData(index, data(index, role), Qt::UserRole);
    }
    return QStandardItemModel::setData(index, value, role);
}

bool SettingsProfileListModel::dropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                            const QModelIndex& parent)
{
    // A drag from elsewhere that names no profile must not become a copy of
    // the profile without a name.
    const QString source = firstDraggedText(data);
    if (source.isEmpty())
        return false;
    emit copySettingsProfile(source, parent.data(Qt::DisplayRole).toString());
    return true;
}

Qt::ItemFlags SettingsProfileListModel::flags(const QModelIndex&) const
{
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    if (m_editable)
        flags |= Qt::ItemIsEditable;
    return flags;
}
