// A Janus of the test's own (scripts/janus-local) on a private network, for tests of the
// real-time engine and anything built on it.
//
//   std::string why;
//   if (!vxtest::enterPrivateNetwork(&why)) { ... skip ... }   // once per process, first
//   vxtest::JanusServer janus;
//   if (!janus.start(&why)) { ... }
//   janus.url();   // "ws://127.0.0.1:8188"
//   janus.admin(request);   // with an Admin API port given to start: hang up a connection...
//
// enterPrivateNetwork moves the whole process (and every child it starts later) into a network
// namespace of its own: only lo, IPv6 off, and a veth vxice0 carrying 127.0.0.2, the one
// address ICE may use (VXRTC_ICE_ADDRESSES is set to it). Nothing reaches the machine's real
// interfaces, and tests running side by side cannot collide on ports.
#pragma once

#include <string>

#include <json/json.h>
#include <sys/types.h>

namespace vxtest {

// The ICE address inside the private network.
constexpr const char* kIceAddress = "127.0.0.2";

bool enterPrivateNetwork(std::string* why);

class JanusServer
{
public:
    JanusServer() = default;
    ~JanusServer() { stop(); }
    JanusServer(const JanusServer&) = delete;
    JanusServer& operator=(const JanusServer&) = delete;

    // Writes the configuration into a new temporary folder, starts Janus and waits (bounded)
    // until its WebSocket port accepts connections. secret: the API secret, or none (the server
    // listens on loopback inside the private network, where nothing else can reach it).
    // adminPort: also the Admin API there (HTTP, /admin), with a secret made for this start.
    bool start(std::string* why, int wsPort = 8188, const std::string& secret = "",
               int adminPort = 0);
    // SIGTERM, then SIGKILL after a bounded wait; removes the folder.
    void stop();
    // Stops it hard, as a crash would.
    void kill();

    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(mPort); }
    int port() const { return mPort; }
    const std::string& folder() const { return mFolder; }
    // Janus's own log (its standard output), for failure messages.
    std::string log() const;
    // One Admin API request ("janus", "session_id", "handle_id" and the other arguments; the
    // transaction and the secret are added); Janus's answer, or null when none came within 5 s
    // or there is no Admin API.
    Json::Value admin(Json::Value request) const;

private:
    pid_t mPid = -1;
    int mPort = 0;
    int mAdminPort = 0;
    std::string mAdminSecret;
    std::string mFolder;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool tcpPortOpen(int port);

} // namespace vxtest
