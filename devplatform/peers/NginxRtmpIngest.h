// A local RTMP ingest: nginx with Debian's RTMP module on 127.0.0.1, with its own configuration,
// pid, logs and (optionally) record folder in a folder of the caller's. Recording keeps every
// stream as rec/<key>.flv. No Qt: tests of the media library use it too.
#pragma once

#include <string>
#include <sys/types.h>

namespace vxpeers {

// A port that was free a moment ago on 127.0.0.1, outside the range the system hands out to
// outgoing connections where it can be, and reserved for this process (reserveTcpPort).
int freeTcpPort();
// Makes the port this process's until it ends, for every process's freeTcpPort: false when a
// process (this one too) holds it already.
bool reserveTcpPort(int port);
// Whether something accepts TCP connections on 127.0.0.1:port.
bool canConnectTcp(int port);

class RtmpIngest
{
public:
    // folder must exist or be creatable; port 0 picks a free one.
    explicit RtmpIngest(std::string folder, int port = 0, bool record = true);
    ~RtmpIngest();

    RtmpIngest(const RtmpIngest&) = delete;
    RtmpIngest& operator=(const RtmpIngest&) = delete;

    int port() const { return mPort; }
    // "rtmp://127.0.0.1:<port>/live"
    std::string appUrl() const;
    // appUrl() + "/" + key
    std::string url(const std::string& key) const;
    std::string recording(const std::string& key) const;
    std::string errorLog() const;
    pid_t pid() const { return mPid; }

    // Starts nginx in the foreground as a child and waits (bounded, 20 s) until it accepts.
    bool start();
    // Fast shutdown: open connections are cut, as when the ingest goes away. Recordings are
    // closed.
    void stop();

private:
    std::string file(const std::string& name) const;
    void writeConfig() const;

    std::string mFolder;
    int mPort;
    bool mRecord;
    pid_t mPid = -1;
};

} // namespace vxpeers
