/*
 * Lays out a small sysfs tree for each case and checks which battery status
 * hwinfo::GetBatteryStatus reads from it. An empty power_supply folder means no battery, while a
 * missing one leaves the answer unknown.
 */
#include "batteryprobe.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <map>

TEST(BatteryProbe, OnlyAPresentSystemBatteryCounts)
{
    using Attributes = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        // Outer key is the supply's folder name, inner key an attribute file in it, mapped to that
        // file's text.
        std::map<std::string, Attributes> supplies;
        hwinfo::BatteryStatus expected;
    };
    // A missing "present" or "scope" file does not rule a battery out: BAT1 has no "present" and
    // BAT0 no "scope", yet both are detected.
    const Case cases[] = {
        {"laptop", {{"AC", {{"type", "Mains"}}}, {"BAT0", {{"type", "Battery"}, {"present", "1"}}}},
         hwinfo::BatteryStatus::Detected},
        {"battery that says it belongs to the system", {{"BAT1", {{"type", "Battery"}, {"scope", "System"}}}},
         hwinfo::BatteryStatus::Detected},
        {"desktop without supplies", {}, hwinfo::BatteryStatus::NotDetected},
        {"desktop on a UPS", {{"ups0", {{"type", "UPS"}}}}, hwinfo::BatteryStatus::NotDetected},
        {"wireless mouse", {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}}}},
         hwinfo::BatteryStatus::NotDetected},
        {"empty battery bay", {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
         hwinfo::BatteryStatus::NotDetected},
        {"type is matched exactly", {{"BAT0", {{"type", "battery"}}}}, hwinfo::BatteryStatus::NotDetected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree tree;
        // Made even when a case has no supplies, as without this folder the expected status would
        // be Unknown rather than NotDetected.
        tree.folder("/sys/class/power_supply");
        for (const auto& [supply, attributes] : c.supplies) {
            for (const auto& [name, value] : attributes)
                tree.write("/sys/class/power_supply/" + supply + "/" + name, value + "\n");
        }
        EXPECT_EQ(hwinfo::GetBatteryStatus(tree.root()), c.expected);
    }
}

TEST(BatteryProbe, NoPowerSupplyInformationIsUnknown)
{
    FixtureTree tree;
    tree.folder("/sys/class");
    EXPECT_EQ(hwinfo::GetBatteryStatus(tree.root()), hwinfo::BatteryStatus::Unknown);
    EXPECT_NE(hwinfo::GetBatteryStatus(), static_cast<hwinfo::BatteryStatus>(3));
}
