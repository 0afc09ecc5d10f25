/*
 * Checks at the level of bytes that the launcher's platform snapshot and the public one are
 * interchangeable, and that launcher messages encode as expected. The cross tests fill a message
 * of one schema through reflection, serialise it, parse the bytes as the other schema, look for
 * unknown fields and serialise again. Because the filler walks descriptors, a field added to one
 * schema is covered without touching the tests. The remaining tests pin exact bytes, text forms
 * and the packing of a message into an event.
 */
#include "vyr_launcher/launcher.pb.h"
#include "vyr_launcher/orbel.pb.h"
#include "vyr_public/app/platform.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include <gtest/gtest.h>

#include <string>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Gives every field of the message, nested ones included, a value that is
// not its default and differs from its neighbours, so any field that the two
// schemas number or type differently changes the bytes or lands as unknown.
void fillEveryField(Message* message, int& seed)
{
    // The seed is shared by reference through the whole recursion, so nested messages go on
    // counting where their parent stopped.
    const Reflection* reflection = message->GetReflection();
    const auto* descriptor = message->GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Two elements in a repeated field show a difference that a single one could hide, such as
        // the other schema declaring the field singular.
        const int copies = field->is_repeated() ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            const int value = ++seed;
            const bool repeated = field->is_repeated();
            switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // A negative int32 is sign-extended to a ten-byte varint. Read as uint32 it would
                // be written back in five bytes, so the byte comparison notices the changed type.
                repeated ? reflection->AddInt32(message, field, -value) : reflection->SetInt32(message, field, -value);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                // Needs more than 32 bits: 2^40 + 7 read through an int32 field would shrink to 7.
                repeated ? reflection->AddInt64(message, field, (int64_t{1} << 40) + value)
                         : reflection->SetInt64(message, field, (int64_t{1} << 40) + value);
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                // Lies above the int32 maximum of 2147483647, so an int32 field on the other side
                // would read it as negative and write it back longer.
                repeated ? reflection->AddUInt32(message, field, 4000000000u - value)
                         : reflection->SetUInt32(message, field, 4000000000u - value);
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                repeated ? reflection->AddUInt64(message, field, (uint64_t{1} << 63) + value)
                         : reflection->SetUInt64(message, field, (uint64_t{1} << 63) + value);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                // A bool has a single value besides its default, so the seed plays no part here.
                repeated ? reflection->AddBool(message, field, true) : reflection->SetBool(message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM: {
                // In proto3 the first enum value must be zero, and a zero in a singular field is
                // not written at all, so the last value is taken instead.
                const auto* last = field->enum_type()->value(field->enum_type()->value_count() - 1);
                repeated ? reflection->AddEnum(message, field, last) : reflection->SetEnum(message, field, last);
                break;
            }
            // With value 7 a string field called name gets "name-7", and a bytes field gets 00 ff
            // 37. The length 2 is passed explicitly because the string constructor would otherwise
            // stop at the NUL.
            case FieldDescriptor::CPPTYPE_STRING: {
                // Bytes fields carry raw binary: a NUL and a high byte must survive.
                std::string text = field->type() == FieldDescriptor::TYPE_BYTES
                                       ? std::string("\0\xff", 2) + std::to_string(value)
                                       : field->name() + "-" + std::to_string(value);
                repeated ? reflection->AddString(message, field, text)
                         : reflection->SetString(message, field, text);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Descends into a new submessage. This ends only while no message type contains
                // itself, directly or through others.
                fillEveryField(repeated ? reflection->AddMessage(message, field)
                                        : reflection->MutableMessage(message, field),
                               seed);
                break;
            // Float and double fields land here, so a schema that gains one fails the test until a
            // case is added, rather than passing with the field unset.
            default:
                ADD_FAILURE() << "no filler for " << field->full_name();
            }
        }
    }
}

// Unknown fields are stored in the message where they were met, so the submessages have to be
// searched too. ListFields() returns only fields that are present, which keeps unset submessages
// out of the walk.
bool hasUnknownFields(const Message& message)
{
    const Reflection* reflection = message.GetReflection();
    if (!reflection->GetUnknownFields(message).empty())
        return true;
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                if (hasUnknownFields(reflection->GetRepeatedMessage(message, field, i)))
                    return true;
            }
        } else if (hasUnknownFields(reflection->GetMessage(message, field))) {
            return true;
        }
    }
    return false;
}

// Writes a fully filled message of one schema and reads it with the other:
// every field must be known there and write back to the very same bytes.
void expectCrossParses(Message* written, Message* read)
{
    // The seed is raised before its first use, so values start at 1 and numbers derived from it do
    // not fall on a zero default.
    int seed = 0;
    fillEveryField(written, seed);
    const std::string bytes = written->SerializeAsString();
    // Two empty messages would agree on everything, so an empty encoding must not get as far as
    // the comparisons.
    ASSERT_FALSE(bytes.empty());

    ASSERT_TRUE(read->ParseFromString(bytes));
    // Checked apart from the bytes, because the parser keeps unknown fields and writes them back;
    // the byte comparison alone could pass with a field missing from the reading schema.
    EXPECT_FALSE(hasUnknownFields(*read)) << read->ShortDebugString();
    EXPECT_EQ(read->SerializeAsString(), bytes);
}

TEST(SnapshotSchemas, LauncherSnapshotParsesAsThePublicOneWithEveryField)
{
    platform::Information launcher;
    vyr_public::app::platform::Information published;
    expectCrossParses(&launcher, &published);
}

// The opposite direction is needed too: a field that only the public schema has never appears in
// bytes written by the launcher's.
TEST(SnapshotSchemas, PublicSnapshotParsesAsTheLauncherOneWithEveryField)
{
    vyr_public::app::platform::Information published;
    platform::Information launcher;
    expectCrossParses(&published, &launcher);
}

TEST(SnapshotSchemas, OnlyTheEnumValueNamesDifferInTheTextForm)
{
    platform::Information launcher;
    launcher.mutable_os()->set_type(platform::OS_Kind_MACOS);
    // Setting the zero value leaves bitness unwritten, but mutable_cpu() has already made cpu
    // present. That is why an empty "cpu { }" is expected in the text below.
    launcher.mutable_machine()->mutable_cpu()->set_bitness(platform::BITNESS_UNKNOWN);
    launcher.mutable_process()->set_bitness(platform::BITNESS_64);

    vyr_public::app::platform::Information published;
    ASSERT_TRUE(published.ParseFromString(launcher.SerializeAsString()));
    // The wire carries only the enum number, so a differing value name does not disturb parsing.
    // The text form prints names, which is where MACOS and KIND_MACOS part.
    EXPECT_EQ(published.os().type(), vyr_public::app::platform::OS_Kind_KIND_MACOS);
    EXPECT_EQ(launcher.ShortDebugString(), "os { type: MACOS } machine { cpu { } } process { bitness: BITNESS_64 }");
    EXPECT_EQ(published.ShortDebugString(), "os { type: KIND_MACOS } machine { cpu { } } process { bitness: BITNESS_64 }");
}

TEST(SnapshotSchemas, DeprecatedProcessBitnessStillTravelsAsFieldThree)
{
    platform::Information launcher;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    launcher.set_process_bitness(platform::BITNESS_64);
#pragma GCC diagnostic pop
    const std::string bytes = launcher.SerializeAsString();
    // The tag byte is the field number shifted by three plus the wire type: 3 * 8 + 0 = 24, or
    // 0x18. Changing either the number or the type changes it.
    EXPECT_EQ(bytes, std::string("\x18\x02", 2)); // field 3, varint 2

    vyr_public::app::platform::Information published;
    ASSERT_TRUE(published.ParseFromString(bytes));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(published.process_bitness(), vyr_public::app::platform::BITNESS_64);
#pragma GCC diagnostic pop
}

TEST(LauncherSchema, DefaultValuedFieldsStayOffTheWire)
{
    vyr_launcher::Update update;
    update.set_target_version("4.2");
    update.set_reason(vyr_launcher::Update_Reason_UNKNOWN_UNSPECIFIED);
    update.set_elevated(false);
    // Tag 0x0a is field 1 with length-delimited data, followed by length 3 and the text. The
    // literal is split because a hex escape takes in all hex digits after it, so "\x034" would
    // swallow the 4.
    EXPECT_EQ(update.SerializeAsString(), std::string("\x0a\x03" "4.2", 5));

    EXPECT_EQ(vyr_launcher::Installed().SerializeAsString(), "");
}

TEST(LauncherSchema, PackedEventNamesItsMessageInTheTypeUrl)
{
    vyr_launcher::Started started;
    started.set_installer_provider("store");
    started.mutable_system_information()->mutable_os()->set_name("Debian GNU/Linux 12");

    vyr_launcher::Event event;
    event.mutable_payload()->PackFrom(started);
    const std::string& url = event.payload().type_url();
    // PackFrom() puts a prefix and a slash before the full message name; receivers identify the
    // payload by what follows the last slash.
    EXPECT_EQ(url.substr(url.rfind('/') + 1), "vyr_launcher.Started");

    vyr_launcher::Event received;
    ASSERT_TRUE(received.ParseFromString(event.SerializeAsString()));
    vyr_launcher::Started unpacked;
    // UnpackTo() compares the name in the type URL with the target type and returns false on a
    // mismatch, so this also checks that the URL survived the trip.
    ASSERT_TRUE(received.payload().UnpackTo(&unpacked));
    EXPECT_EQ(unpacked.provider_case(), vyr_launcher::Started::kInstallerProvider);
    EXPECT_EQ(unpacked.system_information().os().name(), "Debian GNU/Linux 12");

    EXPECT_EQ(vyr_launcher::user::Identifier::descriptor()->full_name(), "vyr_launcher.user.Identifier");
}

} // namespace
