#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// One message of a schema file, with the field numbers it keeps reserved.
struct MessageRow {
    std::string name; // full name, nested messages as Parent.Child
    std::vector<int> reserved;
};

// One field. The type is a scalar's name or the full name of a message or
// enum; the note is "", "repeated", "oneof:<name>" or "deprecated".
struct FieldRow {
    std::string message;
    int number;
    std::string name;
    std::string type;
    std::string note;
};

struct EnumRow {
    std::string name;
    std::vector<std::pair<std::string, int>> values;
};

struct SchemaFile {
    std::string path;
    std::string package;
    std::vector<std::string> imports;
    std::vector<MessageRow> messages; // in declaration order, parents before their nested messages
    std::vector<FieldRow> fields;
    std::vector<EnumRow> enums;
};

// launcher, graphics, user, gateway, orbel and the public platform file.
const std::vector<SchemaFile>& expectedSchemas();
