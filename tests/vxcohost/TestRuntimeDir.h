// A private temporary folder per test (settings file, runtime folder), so that tests running
// side by side never share files.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

class TestRuntimeDir
{
public:
    TestRuntimeDir()
    {
        char pattern[] = "/tmp/vxct-XXXXXX";
        const char* made = mkdtemp(pattern);
        mPath = made ? made : "";
        setenv("XDG_RUNTIME_DIR", mPath.c_str(), 1);
    }
    ~TestRuntimeDir()
    {
        if (!mPath.empty()) {
            std::string command = "rm -rf '" + mPath + "'";
            if (system(command.c_str()) != 0) {
                // a leftover temp folder is harmless
            }
        }
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};
