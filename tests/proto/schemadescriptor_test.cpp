/*
 * Checks the descriptors that the generated protobuf code registers at run time against the tables
 * from expectedSchemas(). The parameterised tests run once per schema file: the fixture looks the
 * file up in the generated pool, the test walks its messages, fields or enums into the same row
 * types the tables use, and line() turns both sides into text. sameLines() then compares the two
 * lists, so a changed number, name, type or order in a schema fails with the rows concerned. The
 * last test pins the shape of the one gRPC service separately.
 */
#include "expectedschemas.h"

#include "vyr_launcher/gateway.grpc.pb.h"
#include "vyr_launcher/launcher.pb.h"
#include "vyr_public/app/platform.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SchemaFile and outside the unnamed one below. Without it a failing parameter would be printed as
// raw bytes.
void PrintTo(const SchemaFile& file, std::ostream* out)
{
    *out << file.path;
}

namespace {

// Rows are compared as one line of text each, so a failure names exactly the
// field, number or value that differs.
std::string line(const FieldRow& row)
{
    // The row {"a.B", 3, "c", "int32", "repeated"} becomes "a.B #3 c int32 [repeated]"; with an
    // empty note the brackets are left out.
    std::ostringstream out;
    out << row.message << " #" << row.number << ' ' << row.name << ' ' << row.type;
    if (!row.note.empty())
        out << " [" << row.note << ']';
    return out.str();
}

// A message that reserves 2 and 3 gives "a.B reserved: 2 3"; one that reserves nothing ends at the
// colon, so gaining a first reserved number also changes the text.
std::string line(const MessageRow& row)
{
    std::ostringstream out;
    out << row.name << " reserved:";
    for (int number : row.reserved)
        out << ' ' << number;
    return out.str();
}

// Values keep their order within the text, so two enums with the same values in another order give
// different lines.
std::string line(const EnumRow& row)
{
    std::ostringstream out;
    out << row.name << ':';
    for (const auto& value : row.values)
        out << ' ' << value.first << '=' << value.second;
    return out.str();
}

// The row type picks the line() overload. The order of the rows is kept, because sameLines()
// compares it.
template <typename Row>
std::vector<std::string> lines(const std::vector<Row>& rows)
{
    std::vector<std::string> out;
    for (const Row& row : rows)
        out.push_back(line(row));
    return out;
}

// Works in two steps: first which rows differ, then whether equal rows stand in the same order.
// Multisets give set_difference the sorted input it needs and keep duplicates: {a, a} against {a}
// reports one missing a.
testing::AssertionResult sameLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    const std::multiset<std::string> want(expected.begin(), expected.end());
    const std::multiset<std::string> have(actual.begin(), actual.end());
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(unexpected));
    if (missing.empty() && unexpected.empty()) {
        // Both lists hold the same rows here, so the vectors can differ only in order.
        if (expected == actual)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "same rows in another order";
    }
    auto failure = testing::AssertionFailure();
    for (const std::string& text : missing)
        failure << "\n  missing:    " << text;
    for (const std::string& text : unexpected)
        failure << "\n  unexpected: " << text;
    return failure;
}

// Gives the spelling FieldRow::type uses: the full name for messages and enums, otherwise the
// keyword of the schema language, such as "int32" or "bytes".
std::string typeName(const FieldDescriptor* field)
{
    switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
        return field->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
        return field->enum_type()->full_name();
    default:
        return field->type_name();
    }
}

// Joins the labels with a space in a fixed order, so a repeated deprecated field gives "repeated
// deprecated". A plain field gives an empty string.
std::string note(const FieldDescriptor* field)
{
    std::vector<std::string> notes;
    if (field->is_repeated())
        notes.push_back("repeated");
    if (field->has_optional_keyword())
        notes.push_back("optional");
    // A proto3 optional field sits in a synthetic oneof. The real_ variant skips that one, so such
    // a field is noted as "optional" and not also as a member of a oneof.
    if (field->real_containing_oneof())
        notes.push_back("oneof:" + field->real_containing_oneof()->name());
    if (field->options().deprecated())
        notes.push_back("deprecated");
    std::string text;
    for (const std::string& part : notes)
        text += (text.empty() ? "" : " ") + part;
    return text;
}

// Messages in declaration order, each followed by its nested messages.
void forEachMessage(const FileDescriptor* file, const std::function<void(const Descriptor*)>& visit)
{
    // A std::function, because a lambda held in auto could not name itself to recurse. It captures
    // itself by reference, which holds as long as the walk stays inside this call.
    std::function<void(const Descriptor*)> walk = [&](const Descriptor* message) {
        visit(message);
        for (int i = 0; i < message->nested_type_count(); ++i)
            walk(message->nested_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i)
        walk(file->message_type(i));
}

// File-level enums come first, then those declared inside messages, in the order of the message
// walk.
std::vector<const EnumDescriptor*> enumsOf(const FileDescriptor* file)
{
    std::vector<const EnumDescriptor*> enums;
    for (int i = 0; i < file->enum_type_count(); ++i)
        enums.push_back(file->enum_type(i));
    forEachMessage(file, [&](const Descriptor* message) {
        for (int i = 0; i < message->enum_type_count(); ++i)
            enums.push_back(message->enum_type(i));
    });
    return enums;
}

const FileDescriptor* generatedFile(const std::string& path)
{
    // A schema's code sits in a static library and registers itself only
    // when the linker keeps it, so touch one message of every file.
    static const bool linked = vyr_launcher::gateway::DefaultResponse::descriptor() != nullptr
                               && vyr_public::app::platform::Information::descriptor() != nullptr
                               && vyr_launcher::Started::descriptor() != nullptr;
    // The path is the one the schema was compiled under, such as "vyr_launcher/gateway.proto". A
    // path the pool does not know gives null, which callers must check.
    return linked ? DescriptorPool::generated_pool()->FindFileByName(path) : nullptr;
}

// Looks up the descriptor for the parameter's path. A fatal failure in SetUp() makes GoogleTest
// skip the test body, so the bodies may use file without checking it.
class SchemaFileTest : public testing::TestWithParam<SchemaFile>
{
protected:
    void SetUp() override
    {
        file = generatedFile(GetParam().path);
        ASSERT_NE(file, nullptr) << GetParam().path << " is not compiled in";
    }

    const FileDescriptor* file = nullptr;
};

TEST_P(SchemaFileTest, DeclaresItsPackageAndImportsAsProto3WithoutCodeOptions)
{
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), GetParam().package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
        imports.push_back(file->dependency(i)->name());
    // Compared as vectors, so the tables must list the imports in the order the schema does.
    EXPECT_EQ(imports, GetParam().imports);
    // Options such as a C++ namespace or an optimisation mode would change
    // the generated types the launcher's code is written against.
    google::protobuf::FileDescriptorProto proto;
    // CopyTo() sets the options field only when the schema declares file options, so its mere
    // presence is the test.
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << proto.options().ShortDebugString();
}

TEST_P(SchemaFileTest, DeclaresExactlyTheMessagesInOrderWithTheirReservedNumbers)
{
    std::vector<MessageRow> actual;
    forEachMessage(file, [&](const Descriptor* message) {
        MessageRow row{message->full_name(), {}};
        for (int i = 0; i < message->reserved_range_count(); ++i) {
            const auto* range = message->reserved_range(i);
            // Descriptor ranges exclude their end: "reserved 2 to 4" arrives as start 2, end 5 and
            // yields 2, 3, 4.
            for (int number = range->start; number < range->end; ++number)
                row.reserved.push_back(number);
        }
        // Sorting makes the order of the reserved statements irrelevant; the tables must list the
        // numbers in ascending order.
        std::sort(row.reserved.begin(), row.reserved.end());
        // MessageRow has no place for reserved names, so a schema that starts using them has to
        // fail here.
        EXPECT_EQ(message->reserved_name_count(), 0) << message->full_name();
        actual.push_back(row);
    });
    EXPECT_TRUE(sameLines(lines(GetParam().messages), lines(actual)));
}

TEST_P(SchemaFileTest, DeclaresExactlyTheFieldsWithTheirNumbersTypesAndLabels)
{
    std::vector<FieldRow> actual;
    forEachMessage(file, [&](const Descriptor* message) {
        for (int i = 0; i < message->field_count(); ++i) {
            const FieldDescriptor* field = message->field(i);
            actual.push_back({message->full_name(), field->number(), field->name(), typeName(field), note(field)});
        }
    });
    // Order counts: the fields of a message in declaration order, then those of its nested
    // messages.
    EXPECT_TRUE(sameLines(lines(GetParam().fields), lines(actual)));
}

TEST_P(SchemaFileTest, DeclaresExactlyTheEnumsWithTheirValues)
{
    std::vector<EnumRow> actual;
    for (const EnumDescriptor* e : enumsOf(file)) {
        EnumRow row{e->full_name(), {}};
        for (int i = 0; i < e->value_count(); ++i)
            row.values.emplace_back(e->value(i)->name(), e->value(i)->number());
        actual.push_back(row);
    }
    // Enum declaration order carries no meaning; value order is compared.
    std::vector<std::string> expected = lines(GetParam().enums);
    std::vector<std::string> have = lines(actual);
    // Whole lines are sorted, and each begins with the enum's full name, so the order of values
    // inside a line is untouched.
    std::sort(expected.begin(), expected.end());
    std::sort(have.begin(), have.end());
    EXPECT_TRUE(sameLines(expected, have));
}

TEST_P(SchemaFileTest, DeclaresNoServiceButTheGateway)
{
    EXPECT_EQ(file->service_count(), GetParam().path == "vyr_launcher/gateway.proto" ? 1 : 0);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and the names
// must be unique. "vyr_launcher/gateway.proto" becomes "vyr_launcher_gateway_proto". The cast
// matters because isalnum is undefined for negative char values.
std::string testName(const testing::TestParamInfo<SchemaFile>& info)
{
    std::string name;
    for (char c : info.param.path)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFile, SchemaFileTest, testing::ValuesIn(expectedSchemas()), testName);

// The ASSERTs on the counts guard the indexing by 0 that follows each of them.
TEST(GatewayService, TakesAClientStreamOfLauncherEventsAndAnswersOnce)
{
    const FileDescriptor* file = generatedFile("vyr_launcher/gateway.proto");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->service_count(), 1);
    const auto* service = file->service(0);
    EXPECT_EQ(service->full_name(), "vyr_launcher.gateway.GatewayService");
    ASSERT_EQ(service->method_count(), 1);
    const auto* method = service->method(0);
    // This is the request path gRPC builds from the service and method names, so renaming either
    // one breaks callers built from the older schema.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), "/vyr_launcher.gateway.GatewayService/PublishEvent");
    EXPECT_TRUE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    // The stream carries the launcher's own envelope, not the gateway's wrapper.
    EXPECT_EQ(method->input_type()->full_name(), "vyr_launcher.Event");
    EXPECT_EQ(method->output_type()->full_name(), "vyr_launcher.gateway.DefaultResponse");
    EXPECT_EQ(vyr_launcher::gateway::GatewayService::service_full_name(), std::string("vyr_launcher.gateway.GatewayService"));
}

} // namespace
