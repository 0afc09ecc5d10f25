#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A temporary folder that stands in for the machine's root folder, so the
// probes can read a made-up /etc, /sys and /proc. Removed when it goes.
class FixtureTree
{
public:
    FixtureTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-hwinfo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a fixture folder");
        m_root = pattern;
    }
    ~FixtureTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& systemPath) const { return m_root + systemPath; }

    void write(const std::string& systemPath, const std::string& contents) const
    {
        const std::filesystem::path file = path(systemPath);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out.flush())
            throw std::runtime_error("cannot write fixture file " + file.string());
    }

    void folder(const std::string& systemPath) const { std::filesystem::create_directories(path(systemPath)); }

    // target is taken as written, so relative links work as sysfs's do.
    void link(const std::string& systemPath, const std::string& target) const
    {
        const std::filesystem::path at = path(systemPath);
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_directory_symlink(target, at);
    }

private:
    std::string m_root;
};
