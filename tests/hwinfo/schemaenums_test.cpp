/*
 * Checks the conversions from the library's enums and bit counts to the schema's enums. Enums
 * numbered alike on both sides go through one shared template that tries each number and both
 * edges; drive types, whose numbers differ, are compared name by name. Unknown bit counts map to
 * an unknown value, whereas enum numbers out of range must throw std::invalid_argument.
 */
#include "schemaenums.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(SchemaEnums, BitnessNamesOnly32And64)
{
    const std::vector<std::pair<int, platform::Bitness>> cases = {
        {32, platform::BITNESS_32}, {64, platform::BITNESS_64}, {0, platform::BITNESS_UNKNOWN},
        {16, platform::BITNESS_UNKNOWN}, {128, platform::BITNESS_UNKNOWN}, {-64, platform::BITNESS_UNKNOWN},
    };
    for (const auto& [bits, bitness] : cases)
        EXPECT_EQ(hwinfo::ToSchemaBitness(bits), bitness) << bits;
}

// expectSameNumbering cannot serve here because the numbers differ, so each name is paired by
// hand. 3 belongs to no drive type and must throw.
TEST(SchemaEnums, DriveTypesSwapHddAndSsd)
{
    EXPECT_EQ(hwinfo::ToSchemaDriveType(hwinfo::DriveType::Unknown),
              platform::Machine_HardDrive_DriveType_DRIVETYPE_UNSPECIFIED);
    EXPECT_EQ(hwinfo::ToSchemaDriveType(hwinfo::DriveType::Ssd), platform::Machine_HardDrive_DriveType_DRIVETYPE_SSD);
    EXPECT_EQ(hwinfo::ToSchemaDriveType(hwinfo::DriveType::Hdd), platform::Machine_HardDrive_DriveType_DRIVETYPE_HDD);
    EXPECT_THROW(hwinfo::ToSchemaDriveType(static_cast<hwinfo::DriveType>(3)), std::invalid_argument);
}

// Each library enum whose numbering is the schema's: every library value
// keeps its number, the first number past the end and -1 are refused.
template <typename LibraryEnum, typename Map>
void expectSameNumbering(Map map, int last, const std::string& error)
{
    // With last = 3, the numbers 0 to 3 must come back unchanged, and 4 and -1 must throw.
    for (int number = 0; number <= last; ++number)
        EXPECT_EQ(static_cast<int>(map(static_cast<LibraryEnum>(number))), number) << error;
    for (int number : {last + 1, -1}) {
        try {
            map(static_cast<LibraryEnum>(number));
            // Reached only if map returned normally; a throw jumps past it to the handler.
            ADD_FAILURE() << error << ": " << number << " accepted";
        } catch (const std::invalid_argument& e) {
            // One side is a std::string, so this compares the message text and not two pointers.
            EXPECT_EQ(e.what(), error);
        }
    }
}

TEST(SchemaEnums, SameNumberedEnumsPassThroughUpToTheirLastValue)
{
    expectSameNumbering<hwinfo::OsType>(hwinfo::ToSchemaOsKind, 3, "Invalid osType");
    expectSameNumbering<hwinfo::StreamingProvider>(hwinfo::ToSchemaStreamingProvider, 2,
                                                   "Invalid streaming service type");
    expectSameNumbering<hwinfo::BatteryStatus>(hwinfo::ToSchemaBatteryDetection, 2, "Invalid battery status");
    expectSameNumbering<hwinfo::CpuArchitecture>(hwinfo::ToSchemaCpuArchitecture, 4, "Invalid CPU architecture");
}

// The numbering test sees numbers only and would still pass if two names traded places on one
// side. These pairs tie the names together.
TEST(SchemaEnums, LibraryNamesMeetTheSchemaNames)
{
    EXPECT_EQ(hwinfo::ToSchemaOsKind(hwinfo::OsType::MacOs), platform::OS_Kind_MACOS);
    EXPECT_EQ(hwinfo::ToSchemaOsKind(hwinfo::OsType::Unknown), platform::OS_Kind_UNKNOWN);
    EXPECT_EQ(hwinfo::ToSchemaStreamingProvider(hwinfo::StreamingProvider::None),
              platform::OS_StreamingService_Provider_PROVIDER_UNSPECIFIED);
    EXPECT_EQ(hwinfo::ToSchemaStreamingProvider(hwinfo::StreamingProvider::Intel),
              platform::OS_StreamingService_Provider_PROVIDER_INTEL);
    EXPECT_EQ(hwinfo::ToSchemaBatteryDetection(hwinfo::BatteryStatus::NotDetected),
              platform::Machine_BatteryDetection_BATTERY_NOT_DETECTED);
    EXPECT_EQ(hwinfo::ToSchemaCpuArchitecture(hwinfo::CpuArchitecture::Arm64),
              platform::Machine_CPU_Architecture_ARCHITECTURE_ARM64);
}

} // namespace
