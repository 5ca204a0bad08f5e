// CPU time of a process and of its threads, read from /proc (utime + stime, in seconds).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vxbench {

struct ThreadCpu
{
    std::string name;
    double seconds = 0;
};

// "/proc/<pid>/stat" or ".../task/<tid>/stat": the name and utime + stime. The name is the field
// in brackets, which may itself hold spaces and brackets, so the fields are counted from the
// last ')'.
inline bool readStat(const std::string& path, ThreadCpu& out)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return false;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    out.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from 3 (state) on; utime is field 14, stime field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    out.seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    return true;
}

inline double processCpu(pid_t pid)
{
    ThreadCpu t;
    return readStat("/proc/" + std::to_string(pid) + "/stat", t) ? t.seconds : 0.0;
}

// Every live thread of a process by id.
inline std::map<int, ThreadCpu> threadCpu(pid_t pid)
{
    std::map<int, ThreadCpu> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            ThreadCpu t;
            if (readStat(dir + "/" + e->d_name + "/stat", t))
                out[std::stoi(e->d_name)] = t;
        }
        closedir(d);
    }
    return out;
}

} // namespace vxbench
