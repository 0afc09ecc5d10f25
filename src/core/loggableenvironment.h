#pragma once

#include <QString>
#include <QStringList>

// The process environment as the start-up log may show it. Credentials reach
// the launcher through its environment too (access tokens, proxy passwords),
// and the log is sent with error reports, so they are hidden here.

// "NAME=value" with the value replaced by "OMITTED" when the name looks like
// it holds a secret (TOKEN, SECRET, PASS, KEY, AUTH, CREDENTIAL, COOKIE,
// SESSION, PRIVATE or SIGNATURE anywhere in it, PWD or PAT as a word of it, in
// any letter case), and with the user-info of every URL in the value replaced
// by "OMITTED" ("http://OMITTED@proxy:3128"), whatever characters the password
// holds. A proxy variable may also give its credentials without a scheme
// ("user:pass@proxy:3128"); those are hidden too.
QString loggableEnvironmentEntry(const QString& entry);

// Every entry in its given order, each made loggable.
QStringList loggableEnvironment(const QStringList& entries);
