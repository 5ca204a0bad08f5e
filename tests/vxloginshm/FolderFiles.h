// What the hand-off library's tests read back from its log folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything in the folder, sub-folders too.
inline std::vector<std::filesystem::path> entriesIn(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path());
    return out;
}

// The folder's regular files only.
inline std::vector<std::filesystem::path> regularFilesIn(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> out;
    for (const auto& path : entriesIn(dir))
        if (std::filesystem::is_regular_file(path))
            out.push_back(path);
    return out;
}
