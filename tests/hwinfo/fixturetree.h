#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

// A temporary folder that stands in for the machine's root: probes read
// "/sys/..." below it. Removed when the fixture ends.
class FixtureTree
{
public:
    FixtureTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hwinfo-fixture-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a fixture folder");
        root_ = pattern;
    }

    ~FixtureTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path Path(const std::string& absolute) const { return root_ / absolute.substr(1); }

    // Writes content to an absolute path below the root, making its folders.
    FixtureTree& Write(const std::string& absolute, const std::string& content)
    {
        const std::filesystem::path path = Path(absolute);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!file)
            throw std::runtime_error("cannot write fixture file " + path.string());
        return *this;
    }

    FixtureTree& MakeFolder(const std::string& absolute)
    {
        std::filesystem::create_directories(Path(absolute));
        return *this;
    }

    // A link at absolute that points to target, as written.
    FixtureTree& Link(const std::string& absolute, const std::string& target)
    {
        const std::filesystem::path path = Path(absolute);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
        return *this;
    }

private:
    std::filesystem::path root_;
};
