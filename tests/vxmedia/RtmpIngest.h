// A local RTMP ingest for tests and benchmarks: vxpeers' nginx ingest (shared with the local
// platform) in a temp folder of its own, removed with it.
#pragma once

#include "MediaFixture.h"

#include "NginxRtmpIngest.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vxtest {

inline int freePort()
{
    return vxpeers::freeTcpPort();
}

inline bool canConnect(int port)
{
    return vxpeers::canConnectTcp(port);
}

// Output of a shell command (bounded by `timeout` in the command itself).
inline std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The folder first, so that it exists before the ingest writes its configuration into it and
// goes only after the ingest has stopped.
struct IngestFolder
{
    TempDir dir;
};

class RtmpIngest : public IngestFolder, public vxpeers::RtmpIngest
{
public:
    RtmpIngest() : vxpeers::RtmpIngest(dir.str()) {}
    ~RtmpIngest() { stop(); }
};

} // namespace vxtest
