#pragma once

#include <QList>
#include <QString>

// The users the web interface shows for one server.
struct UsersOnServer {
    QString server;
    QList<int> userIds;
};

// The web interface's user lists: the users it shows as pinned, and the others.
struct UserList {
    QList<UsersOnServer> pinned;
    QList<UsersOnServer> notPinned;
};
