#pragma once

#include <QString>

// The one process-wide table of the texts of every parsed index. Several
// indexes per server hold mostly the same names and checksums; interning
// them keeps one copy of each distinct text for the whole process. The table
// only grows.
class IndexStringTable
{
public:
    // Replaces each text by the stored copy of an equal text, storing it
    // first if it is new; one lock for all three.
    static void intern(QString& name, QString& cachedName, QString& md5);

    // Distinct texts stored so far.
    static int size();
};
