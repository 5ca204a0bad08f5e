/*
 * Runs a Janus server for tests inside a network namespace that belongs to the test process.
 * enterPrivateNetwork comes first, because the server and its scripts inherit the namespace of the
 * thread that starts them. start() then spawns scripts/janus-local with a new temporary folder and
 * polls the loopback ports until they accept. admin() sends one HTTP request per call to that
 * running process, using the port and secret that start() stored. kill() leaves the folder and its
 * log in place, and stop() removes them.
 */
#include "JanusServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vxtest {

namespace {

// VX_SOURCE_DIR from the environment wins over the compiled-in default, and the current folder is
// the last resort. With VX_SOURCE_DIR=/src, script("janus-local") gives /src/scripts/janus-local.
std::string script(const char* name)
{
    const char* source = getenv("VX_SOURCE_DIR");
#ifdef VX_SOURCE_DIR_DEFAULT
    if (!source || !source[0]) {
        source = VX_SOURCE_DIR_DEFAULT;
    }
#endif
    return std::string(source ? source : ".") + "/scripts/" + name;
}

// Runs argv to completion; its exit status, or -1.
int run(const std::vector<std::string>& args, const std::string& output = "")
{
    // These pointers borrow the strings in args, which must stay alive and unchanged until the
    // spawn returns.
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first, then standard error is made a copy of it, so both append to
    // one file. Without an output name the child keeps this process's streams.
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    // posix_spawn does no PATH search, so callers name the program by its full path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 returns 3, while a child ended by a signal returns -1, the same as one that
    // never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The outcome is kept for the life of the process: later calls return the first result and, after
// a failure, the same reason. Call it while the process has one thread, since a user namespace
// cannot be entered with more and a network namespace applies to the calling thread and what it
// starts.
bool enterPrivateNetwork(std::string* why)
{
    static int state = 0; // 0 not tried, 1 inside, -1 failed
    static std::string reason;
    if (state == 0) {
        int flags = CLONE_NEWNET;
        if (geteuid() != 0) {
            // Without root, a user namespace of our own gives the rights inside it.
            const uid_t uid = geteuid();
            // Both ids are read before unshare, because inside a new user namespace they read as
            // the overflow id until the maps are written.
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER) == 0) {
                // The kernel refuses an unprivileged gid_map until setgroups is denied, so this
                // write has to precede it.
                std::ofstream("/proc/self/setgroups") << "deny";
                // The fields are inside id, outside id and count: for user 1000, "0 1000 1" makes
                // that one user root inside the namespace.
                std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            }
        }
        // A user namespace that could not be made is not reported by itself; it shows up here as
        // missing rights.
        if (unshare(flags) != 0) {
            reason = std::string("no network namespace of our own: ") + strerror(errno);
            state = -1;
        } else if (run({"/bin/bash", script("private-net"), "--setup"}) != 0) {
            reason = "scripts/private-net --setup failed";
            state = -1;
        } else {
            setenv("VXRTC_ICE_ADDRESSES", kIceAddress, 1);
            state = 1;
        }
    }
    if (state < 0 && why) {
        *why = reason;
    }
    return state > 0;
}

bool tcpPortOpen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return open;
}

// Restarting is allowed, as any earlier server is stopped first. why must not be null, since
// failures write to it without a check.
bool JanusServer::start(std::string* why, int wsPort, const std::string& secret, int adminPort)
{
    stop();
    char pattern[] = "/tmp/vxjanus-XXXXXX";
    if (!mkdtemp(pattern)) {
        *why = "no temporary folder";
        return false;
    }
    mFolder = pattern;
    mPort = wsPort;
    std::vector<std::string> args = {"/bin/bash", script("janus-local"),  mFolder,
                                     "--ws-port", std::to_string(wsPort), "--http-port",
                                     "0",         "--ice-iface",          "vxice0"};
    if (!secret.empty()) {
        args.push_back("--secret");
        args.push_back(secret);
    } else {
        // Reachable from this process's network namespace only (loopback, see above).
        args.push_back("--no-secret");
    }
    mAdminPort = adminPort;
    // Cleared on every start so that a secret from an earlier run does not outlive it.
    mAdminSecret.clear();
    if (adminPort != 0) {
        // It can end anyone's session: a secret of this start's own.
        unsigned char bytes[16] = {};
        std::ifstream("/dev/urandom", std::ios::binary)
            .read(reinterpret_cast<char*>(bytes), sizeof(bytes));
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char byte : bytes) {
            // High half first: byte 175 gives 10 and 15, so "af". The 16 bytes become 32
            // characters.
            mAdminSecret += kHex[byte >> 4];
            mAdminSecret += kHex[byte & 15];
        }
        for (const std::string& arg : {std::string("--admin-port"), std::to_string(adminPort),
                                       std::string("--admin-secret"), mAdminSecret}) {
            args.push_back(arg);
        }
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string logPath = mFolder + "/janus.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        mPid = -1;
        *why = "cannot start scripts/janus-local";
        return false;
    }
    // Janus opens its transports after loading its plug-ins: a connectable port means ready.
    // Its first start on a busy machine (plug-ins loaded cold, its DTLS key made) can take many
    // seconds: the bound is a clock's, not a count of tries.
    constexpr auto kStartBound = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcpPortOpen(wsPort) && (adminPort == 0 || tcpPortOpen(adminPort))) {
            return true;
        }
        int status = 0;
        // An early exit is noticed here instead of after the full 60 s. The call also reaps the
        // child, so mPid is reset to keep a later signal from reaching a reused pid.
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            *why = "Janus ended at start:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "Janus did not open its ports within 60 s:\n" + log();
    // Comes after log() has been read into the message, because stop() deletes the folder holding
    // the log.
    stop();
    return false;
}

// The folder stays, so log() still works afterwards; stop() or the next start() cleans it up.
void JanusServer::kill()
{
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
    }
}

void JanusServer::stop()
{
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        bool ended = false;
        // 60 tries of 50 ms give Janus about 3 s to end by itself before SIGKILL.
        for (int i = 0; i < 60 && !ended; ++i) {
            ended = waitpid(mPid, &status, WNOHANG) == mPid;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!ended) {
            ::kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
        mPid = -1;
    }
    // Kept apart from the process check so that the folder of a killed or failed server is removed
    // too.
    if (!mFolder.empty()) {
        // VXTEST_JANUS_LOG=FILE keeps Janus's log for a look after the run.
        if (const char* keep = getenv("VXTEST_JANUS_LOG")) {
            run({"/bin/cp", mFolder + "/janus.log", keep});
        }
        run({"/bin/rm", "-rf", mFolder});
        mFolder.clear();
    }
}

std::string JanusServer::log() const
{
    std::ifstream file(mFolder + "/janus.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace vxtest

namespace vxtest {

// Takes the request by value because it adds and removes members. Every failure, from no
// connection to an unreadable answer, comes back as a null value.
Json::Value JanusServer::admin(Json::Value request) const
{
    if (mPid <= 0 || mAdminPort == 0) {
        return Json::Value();
    }
    // Shared by all servers of the process, so no two requests carry the same transaction.
    static std::atomic<int> transaction{0};
    request["transaction"] = "admin-" + std::to_string(++transaction);
    request["admin_secret"] = mAdminSecret;
    // Over HTTP the session and the handle a request is about are named by its path.
    std::string path = "/admin";
    for (const char* id : {"session_id", "handle_id"}) {
        if (request.isMember(id)) {
            // Session 12 with handle 34 gives /admin/12/34; the loop order puts the session first.
            path += "/" + std::to_string(request[id].asUInt64());
            request.removeMember(id);
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string body = Json::writeString(writer, request);
    const std::string message = "POST " + path +
                                " HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Json::Value();
    }
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(mAdminPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // A partial send counts as failure. MSG_NOSIGNAL turns a connection closed by Janus into an
    // error instead of a SIGPIPE that would end the test.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(message.size())) {
        // HTTP/1.0: the answer comes whole (not chunked) and Janus closes the connection after
        // it; each read waits 5 s at most, and the whole answer is bounded too.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline && reply.size() < (1u << 20)) {
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            // Zero means Janus closed the connection, and a negative value a timeout or error;
            // whatever arrived before is still parsed.
            if (got <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    // The body begins 4 bytes on, after the blank line. The HTTP status is not looked at, only
    // whether the body is a JSON object.
    const size_t start = reply.find("\r\n\r\n");
    if (start == std::string::npos) {
        return Json::Value();
    }
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* text = reply.data() + start + 4;
    if (!reader->parse(text, reply.data() + reply.size(), &answer, &errors) || !answer.isObject()) {
        return Json::Value();
    }
    return answer;
}

} // namespace vxtest
