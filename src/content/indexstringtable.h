#pragma once

#include "indextext.h"

#include <QString>

// The one process-wide table of the texts of every parsed index. Several
// indexes per server hold mostly the same names and checksums; interning
// them keeps one copy of each distinct text for the whole process, in 8 bits
// (see IndexText). The table only grows; its copies live until the process
// ends, so an IndexText may be read from any thread without a lock.
class IndexStringTable
{
public:
    // The UTF-8 bytes of one text.
    struct Piece {
        const char* data = nullptr;
        int size = 0;
    };

    // The stored copy of each of count texts (null for an empty one),
    // storing the new ones first: one lock for all of them.
    static void intern(const Piece* texts, int count, const IndexText::Stored** stored);
    static const IndexText::Stored* intern(const char* data, int size);
    // The stored copy of a text, or null when the table holds no such text
    // (nothing is stored).
    static const IndexText::Stored* find(const char* data, int size);

    // What a stored copy holds: its UTF-8 bytes, or the 16 bytes of an MD5
    // written as 32 lower-case hexadecimal digits (digest set).
    static Piece view(const IndexText::Stored* stored, bool* digest);
    static QString toString(const IndexText::Stored* stored);

    // Room for this many more distinct texts, made at once.
    static void reserve(int moreTexts);

    // Distinct texts stored so far.
    static int size();
};
