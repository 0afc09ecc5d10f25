#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace hwinfo {

class SystemProbes;

// A named node of the report: its key and value texts in insertion order,
// then its child nodes.
struct ReportNode {
    std::string name;
    std::vector<ReportNode> children;
    std::vector<std::pair<std::string, std::string>> values;
};

struct SystemReport {
    ReportNode root;
    std::tm time{}; // local time when the report was started
};

// Describes the machine as a tree rooted at "DATA" with the nodes
// "APPLICATION", "PROCESS", "OS" and "MACHINE".
SystemReport BuildSystemReport(const std::string& applicationName, const std::string& applicationVersion);
SystemReport BuildSystemReport(const std::string& applicationName, const std::string& applicationVersion,
                               const SystemProbes& probes);

std::tm GetLocalTime();
// "YYYY-MM-DD HH:MM:SS".
std::string FormatTime(const std::tm& time);

} // namespace hwinfo
