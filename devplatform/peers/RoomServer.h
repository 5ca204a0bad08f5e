#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxpeers {

// A room-message server of our own on 127.0.0.1. It accepts connections, splits what a client
// sends into frames (8-byte big-endian header + body), notes the programme id each connection
// logged in with (command 101), answers heartbeats with 1104 when asked to, sends whatever bytes
// its owner gives it (to the latest connection or to every connection of one programme) and can
// drop the connection. Queries are safe from any thread; every wait is the caller's (bounded)
// business.
class RoomServer
{
public:
    struct Frame
    {
        int connection = 0; // index of the connection it arrived on, from 0
        uint16_t reserved = 0;
        uint16_t command = 0;
        uint32_t bodyLength = 0;
        std::string raw;  // the whole frame as received: header and body
        std::string body; // body bytes
    };

    // A frame body larger than this ends its connection (no client sends anything near it).
    static constexpr uint32_t kMaxBodyBytes = 1024 * 1024;

    // The port (0: chosen by the system) is bound at once; with listenNow false, connections are
    // refused until startListening(). Throws std::runtime_error when the socket cannot be had.
    explicit RoomServer(bool listenNow = true, uint16_t port = 0);
    ~RoomServer();

    void startListening();

    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    uint16_t port() const { return mPort; }
    std::string portText() const { return std::to_string(mPort); }

    // Answer every heartbeat (104) with the 8-byte reply 00 00 04 50 00 00 00 00.
    void setReplyHeartbeats(bool on) { mReplyHeartbeats = on; }

    int connectionCount() const;     // connections accepted so far
    int openConnectionCount() const; // of those, the ones still open
    bool latestConnectionOpen() const;
    std::vector<Frame> frames() const; // every complete frame received so far, in order
    int countFrames(uint16_t command) const;
    // Whether frames are kept for frames() (on by default; a long-running server turns it off).
    void setRecording(bool on) { mRecording = on; }

    // Sends bytes on the latest connection in a single write; false when there is none.
    bool send(const std::string& bytes);
    // Sends bytes on every open connection whose login named programId; returns how many.
    int sendToProgram(const std::string& programId, const std::string& bytes);
    // Open connections that logged in with programId.
    int loggedInCount(const std::string& programId) const;
    // Closes the latest connection from the server side.
    void drop();

    // Frame building for scripted server frames.
    static std::string frame(uint16_t command, const std::string& body);
    static std::string header(uint16_t command, uint32_t bodyLength);
    static std::string heartbeatReply();
    // A serialised Show::strAvg of the given strings.
    static std::string strAvg(const std::vector<std::string>& strs);
    // A room event frame (command 2001) with the four strings room id, "", type, content.
    static std::string event(const std::string& roomId, const std::string& type,
                             const std::string& content);
    // Decodes a Show::strAvg body; false when it does not parse.
    static bool decodeStrAvg(const std::string& body, std::vector<std::string>& out);

private:
    struct Connection
    {
        int fd = -1;
        bool open = false;
        bool closePending = false; // dropped: shut down, closed by the server thread
        std::string pending;
        std::string programId; // from the login frame
    };

    void loop();
    void onBytes(int index, const char* data, size_t size);

    int mListenFd = -1;
    std::atomic<bool> mListening{false};
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mReplyHeartbeats{false};
    std::atomic<bool> mRecording{true};
    mutable std::mutex mMutex; // guards everything below
    std::vector<Connection> mConnections;
    std::vector<Frame> mFrames;
    std::thread mThread;
};

} // namespace vxpeers
