/*
 * Runs a small framed-message server on one background thread, while its owner inspects and steers
 * it from other threads. loop() polls the listening socket and the open connections, and passes
 * received bytes to onBytes(), which cuts them into frames, notes logins and collects heartbeats
 * to answer. The connection and frame lists are shared under mMutex. Connections are never removed
 * from their list, so an index stays valid for the server's life, and while the thread runs only
 * it closes their descriptors.
 */
#include "RoomServer.h"

#include "protoStringAvg.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vxpeers {

RoomServer::RoomServer(bool listenNow, uint16_t port)
{
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(mListenFd);
        throw std::runtime_error("bind failed");
    }
    // With port 0 the system picks the port at bind, so the real number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    if (listenNow) {
        startListening();
    }
    // Started last, when the socket and port are settled. It runs even without listening, so
    // startListening() only has to flip a flag.
    mThread = std::thread(&RoomServer::loop, this);
}

void RoomServer::startListening()
{
    if (::listen(mListenFd, 16) != 0) {
        throw std::runtime_error("listen failed");
    }
    // Set after listen() succeeds, as loop() starts polling the socket once it sees this; that
    // takes one poll timeout at most, about 20 ms.
    mListening = true;
}

RoomServer::~RoomServer()
{
    mStop = true;
    // The thread must be gone before the descriptors are closed, since it may be polling them. It
    // sees mStop after its current round.
    mThread.join();
    std::lock_guard<std::mutex> lock(mMutex);
    for (Connection& c : mConnections) {
        // A dropped connection has open false but still owns its descriptor until closePending is
        // cleared.
        if (c.open || c.closePending) {
            ::close(c.fd);
        }
    }
    ::close(mListenFd);
}

void RoomServer::loop()
{
    char buf[65536];
    while (!mStop) {
        std::vector<pollfd> fds;
        // Runs parallel to fds: indexOf[k] is the place in mConnections of the socket in fds[k].
        // Slot 0 is kept for the listener even when it is -1, which poll() ignores, so connections
        // start at 1.
        std::vector<int> indexOf;
        // A bound socket that does not listen yet refuses connections; poll it only later.
        fds.push_back({mListening ? mListenFd : -1, POLLIN, 0});
        indexOf.push_back(-1);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (size_t i = 0; i < mConnections.size(); ++i) {
                // Only this thread closes a dropped connection: it may still be polling its fd.
                if (mConnections[i].closePending) {
                    ::close(mConnections[i].fd);
                    mConnections[i].closePending = false;
                }
                if (mConnections[i].open) {
                    fds.push_back({mConnections[i].fd, POLLIN, 0});
                    indexOf.push_back(static_cast<int>(i));
                }
            }
        }
        // Short timeout: connections dropped by the test thread leave the set promptly.
        if (::poll(fds.data(), fds.size(), 20) <= 0) {
            // Covers a timeout and an interrupted poll alike; the next round also rechecks mStop.
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                // Not in this round's fds, so its first bytes are read in the next round.
                mConnections.push_back({fd, true, false, {}, {}});
            }
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int index = indexOf[k];
            // One read per round is enough: poll() reports the socket again while data is left.
            const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                onBytes(index, buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::lock_guard<std::mutex> lock(mMutex);
                Connection& c = mConnections[static_cast<size_t>(index)];
                // The owner may have called drop() since the list was built; then open is already
                // false and the close is left to closePending, so the descriptor is not closed
                // twice.
                if (c.open && c.fd == fds[k].fd) {
                    ::close(c.fd);
                    c.open = false;
                }
            }
        }
    }
}

// TCP keeps no message borders, so bytes gather in pending until a frame is whole. With 20 bytes
// waiting and a length field of 4, the first 12 become a frame and the other 8 are tried as the
// next header.
void RoomServer::onBytes(int index, const char* data, size_t size)
{
    std::vector<int> replies;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Connection& c = mConnections[static_cast<size_t>(index)];
        c.pending.append(data, size);
        while (c.pending.size() >= 8) {
            // Read as unsigned, so that bytes from 0x80 up are not sign-extended in the shifts.
            // Bytes 04 50 give command 4 * 256 + 80 = 1104.
            const auto* p = reinterpret_cast<const unsigned char*>(c.pending.data());
            Frame f;
            f.connection = index;
            f.reserved = static_cast<uint16_t>((p[0] << 8) | p[1]);
            f.command = static_cast<uint16_t>((p[2] << 8) | p[3]);
            f.bodyLength = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) |
                           uint32_t(p[7]);
            // Checked on the header alone, before any waiting for the body. A length of exactly
            // 1048576 still passes.
            if (f.bodyLength > kMaxBodyBytes) {
                // Nobody sends that much: drop the peer instead of buffering without end.
                ::shutdown(c.fd, SHUT_RDWR);
                c.open = false;
                c.closePending = true;
                c.pending.clear();
                break;
            }
            // The loop condition guarantees 8 bytes, so the subtraction cannot wrap. An incomplete
            // frame stays in pending for the next call.
            if (c.pending.size() - 8 < f.bodyLength) {
                break;
            }
            f.raw = c.pending.substr(0, 8 + f.bodyLength);
            f.body = c.pending.substr(8, f.bodyLength);
            c.pending.erase(0, 8 + f.bodyLength);
            if (f.command == 104 && mReplyHeartbeats) {
                replies.push_back(c.fd);
            }
            if (f.command == 101) {
                std::vector<std::string> strs;
                // A body that does not parse, or holds no strings, leaves the earlier programme
                // id; a later login replaces it.
                if (decodeStrAvg(f.body, strs) && !strs.empty()) {
                    c.programId = strs[0];
                }
            }
            if (mRecording) {
                // Moves f away, so this has to stay the last use of it.
                mFrames.push_back(std::move(f));
            }
        }
    }
    // Replies go out after the lock is released, so a slow peer does not hold up the owner's
    // queries. The descriptors are still valid, because only this thread closes them.
    const std::string reply = heartbeatReply();
    for (int fd : replies) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
}

int RoomServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mConnections.size());
}

int RoomServer::openConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const Connection& c : mConnections) {
        n += c.open ? 1 : 0;
    }
    return n;
}

bool RoomServer::latestConnectionOpen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return !mConnections.empty() && mConnections.back().open;
}

std::vector<RoomServer::Frame> RoomServer::frames() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A copy, so the caller can read it while new frames arrive.
    return mFrames;
}

// Counts kept frames only; those that arrived with recording off are not included.
int RoomServer::countFrames(uint16_t command) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const Frame& f : mFrames) {
        n += f.command == command ? 1 : 0;
    }
    return n;
}

bool RoomServer::send(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections.empty() || !mConnections.back().open) {
        return false;
    }
    const ssize_t n = ::send(mConnections.back().fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A partial write is reported as false too.
    return n == static_cast<ssize_t>(bytes.size());
}

// Counts the connections whose socket took all the bytes. An empty programId matches connections
// that have not logged in, as that is the initial value.
int RoomServer::sendToProgram(const std::string& programId, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    int sent = 0;
    for (Connection& c : mConnections) {
        // Never blocks: a client that stops reading loses the event, not the server its thread.
        if (c.open && c.programId == programId &&
            ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(bytes.size())) {
            ++sent;
        }
    }
    return sent;
}

int RoomServer::loggedInCount(const std::string& programId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const Connection& c : mConnections) {
        n += c.open && c.programId == programId ? 1 : 0;
    }
    return n;
}

// The shutdown ends the stream for the peer at once, and open turns false so that queries and
// sends agree immediately. Does nothing if the latest connection is already closed, even when
// older ones are open.
void RoomServer::drop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnections.empty() && mConnections.back().open) {
        ::shutdown(mConnections.back().fd, SHUT_RDWR);
        mConnections.back().open = false;
        mConnections.back().closePending = true;
    }
}

std::string RoomServer::header(uint16_t command, uint32_t bodyLength)
{
    // Bytes 0 and 1, the reserved field, stay zero. header(2001, 5) gives 00 00 07 D1 00 00 00 05,
    // the layout onBytes() reads.
    std::string h(8, '\0');
    h[2] = static_cast<char>(command >> 8);
    h[3] = static_cast<char>(command & 0xff);
    h[4] = static_cast<char>(bodyLength >> 24);
    h[5] = static_cast<char>((bodyLength >> 16) & 0xff);
    h[6] = static_cast<char>((bodyLength >> 8) & 0xff);
    h[7] = static_cast<char>(bodyLength & 0xff);
    return h;
}

std::string RoomServer::frame(uint16_t command, const std::string& body)
{
    return header(command, static_cast<uint32_t>(body.size())) + body;
}

std::string RoomServer::heartbeatReply()
{
    return header(1104, 0);
}

std::string RoomServer::strAvg(const std::vector<std::string>& strs)
{
    Show::strAvg message;
    for (const std::string& s : strs) {
        message.add_strs(s);
    }
    std::string out;
    message.SerializeToString(&out);
    return out;
}

std::string RoomServer::event(const std::string& roomId, const std::string& type,
                              const std::string& content)
{
    return frame(2001, strAvg({roomId, "", type, content}));
}

// On failure out is left as it was; on success its old contents are replaced.
bool RoomServer::decodeStrAvg(const std::string& body, std::vector<std::string>& out)
{
    Show::strAvg message;
    if (!message.ParseFromString(body)) {
        return false;
    }
    out.assign(message.strs().begin(), message.strs().end());
    return true;
}

} // namespace vxpeers
