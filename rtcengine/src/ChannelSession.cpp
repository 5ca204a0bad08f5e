#include "ChannelSession.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxrtc {

using agora::media::IVideoFrameObserver;
using agora::rtc::IRtcEngineEventHandler;

namespace {

// Threads of engines released without waiting; the library waits for them before it goes.
std::mutex gLiveMutex;
std::condition_variable gLiveChanged;
int gLiveThreads = 0;

struct UnloadDrain
{
    ~UnloadDrain() { ChannelSession::drainThreads(3000); }
} gUnloadDrain;

constexpr int kScanIntervalMs = 300;

// A 4:2:0 frame over one packed buffer (Y, then U, then V, rows without padding): the form in
// which pictures are captured, sent and handed to the renderer.
IVideoFrameObserver::VideoFrame packedI420Frame(uint8_t* data, int width, int height,
                                                int64_t renderTimeMs)
{
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    IVideoFrameObserver::VideoFrame frame;
    frame.type = IVideoFrameObserver::FRAME_TYPE_YUV420;
    frame.width = width;
    frame.height = height;
    frame.yStride = width;
    frame.uStride = cw;
    frame.vStride = cw;
    frame.yBuffer = data;
    frame.uBuffer = data + static_cast<size_t>(width) * height;
    frame.vBuffer = data + static_cast<size_t>(width) * height + static_cast<size_t>(cw) * ch;
    frame.renderTimeMs = renderTimeMs;
    return frame;
}

MessageHeader makeHeader(MessageType type, uint32_t uid)
{
    MessageHeader header;
    memset(&header, 0, sizeof(header));
    header.magic = kMagic;
    header.type = static_cast<uint8_t>(type);
    header.uid = uid;
    return header;
}

bool parseMemberName(const char* name, uint32_t* uid)
{
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(name, &end, 10);
    if (end == name || errno != 0 || value > 0xFFFFFFFFUL || strcmp(end, ".sock") != 0) {
        return false;
    }
    *uid = static_cast<uint32_t>(value);
    return true;
}

} // namespace

std::shared_ptr<ChannelSession> ChannelSession::open(std::shared_ptr<EngineShared> shared,
                                                     const std::string& appId,
                                                     const std::string& channel, uint32_t uid,
                                                     int* result)
{
    std::string error;
    std::string folder = channelFolder(appId, channel, &error);
    if (folder.empty()) {
        *result = agora::rtc::ERR_FAILED;
        if (auto* handler = shared->handler.load()) {
            handler->onError(agora::rtc::ERR_FAILED, error.c_str());
        }
        return nullptr;
    }
    bool inUse = false;
    int fd = bindMember(memberPath(folder, uid), &inUse);
    if (fd < 0) {
        *result = inUse ? agora::rtc::ERR_JOIN_CHANNEL_REJECTED : agora::rtc::ERR_FAILED;
        return nullptr;
    }
    *result = agora::rtc::ERR_OK;
    return std::shared_ptr<ChannelSession>(
        new ChannelSession(std::move(shared), folder, channel, uid, fd));
}

ChannelSession::ChannelSession(std::shared_ptr<EngineShared> shared, std::string folder,
                               std::string channel, uint32_t uid, int fd)
    : mShared(std::move(shared)), mFolder(std::move(folder)), mChannel(std::move(channel)),
      mUid(uid), mFd(fd), mJoinedAt(monotonicMs())
{
    mOwnPath = memberPath(mFolder, mUid);
}

ChannelSession::~ChannelSession()
{
    if (mFd >= 0) {
        close(mFd);
    }
}

void ChannelSession::spawn(void (ChannelSession::*loop)(), std::thread* thread)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        ++gLiveThreads;
    }
    std::shared_ptr<ChannelSession> self = shared_from_this();
    *thread = std::thread([self, loop]() mutable {
        ((*self).*loop)();
        self.reset();
        std::lock_guard<std::mutex> lock(gLiveMutex);
        --gLiveThreads;
        gLiveChanged.notify_all();
    });
}

void ChannelSession::start()
{
    spawn(&ChannelSession::networkLoop, &mNetworkThread);
    spawn(&ChannelSession::captureLoop, &mCaptureThread);
}

void ChannelSession::stop()
{
    if (mStop.exchange(true)) {
        return;
    }
    // Goodbyes first, so that members see a departure before they find the name gone; the
    // capture thread sends no more pictures from here on.
    std::vector<uint32_t> members;
    {
        std::lock_guard<std::mutex> lock(mMembersMutex);
        for (const auto& entry : mMembers) {
            members.push_back(entry.first);
        }
    }
    MessageHeader bye = makeHeader(MessageType::Bye, mUid);
    for (uint32_t uid : members) {
        // Waits briefly (bounded) when the member's queue is full of our pictures.
        sendTo(mFd, memberPath(mFolder, uid), &bye, sizeof(bye), true);
    }
    // The name goes now, so that a new join with the same uid can bind at once.
    unlink(mOwnPath.c_str());
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mWake.notify_all();
}

void ChannelSession::finish(bool wait)
{
    for (std::thread* thread : {&mCaptureThread, &mNetworkThread}) {
        if (!thread->joinable()) {
            continue;
        }
        if (wait && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        } else {
            thread->detach();
        }
    }
}

void ChannelSession::drainThreads(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(gLiveMutex);
    gLiveChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [] { return gLiveThreads == 0; });
}

int ChannelSession::elapsedMs() const
{
    return static_cast<int>(monotonicMs() - mJoinedAt);
}

void ChannelSession::captureLoop()
{
    std::vector<uint8_t> planes;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> datagram(kMaxDatagram);
    uint32_t seq = 0;
    auto next = std::chrono::steady_clock::now();
    while (!mStop.load()) {
        int fps = mShared->frameRate.load();
        fps = fps < 1 ? 1 : (fps > 60 ? 60 : fps);
        next += std::chrono::microseconds(1000000 / fps);
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            mWake.wait_until(lock, next, [this] { return mStop.load(); });
        }
        auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now; // fell behind: do not burst
        }
        IVideoFrameObserver* observer = mShared->videoObserver.load();
        if (mStop.load() || !observer || !mShared->videoEnabled.load()) {
            continue;
        }
        const int width = mShared->width.load();
        const int height = mShared->height.load();
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        const size_t size = packedI420Size(width, height);
        planes.assign(size, 0);
        IVideoFrameObserver::VideoFrame frame =
            packedI420Frame(planes.data(), width, height, monotonicMs());
        if (!observer->onCaptureVideoFrame(frame)) {
            continue;
        }
        // Pack row by row with the strides the observer left, reading only our own planes.
        uint8_t* const yPlane = planes.data();
        uint8_t* const uPlane = yPlane + static_cast<size_t>(width) * height;
        uint8_t* const vPlane = uPlane + static_cast<size_t>(cw) * ch;
        struct Plane
        {
            const uint8_t* data;
            size_t capacity;
            int stride, w, h;
        } layout[3] = {{yPlane, static_cast<size_t>(width) * height, frame.yStride, width, height},
                       {uPlane, static_cast<size_t>(cw) * ch, frame.uStride, cw, ch},
                       {vPlane, static_cast<size_t>(cw) * ch, frame.vStride, cw, ch}};
        bool fits = true;
        for (const Plane& plane : layout) {
            fits = fits && plane.stride > 0 &&
                   static_cast<size_t>(plane.stride) * (plane.h - 1) + plane.w <= plane.capacity;
        }
        if (!fits) {
            continue;
        }
        packed.resize(size);
        uint8_t* out = packed.data();
        for (const Plane& plane : layout) {
            for (int row = 0; row < plane.h; ++row) {
                memcpy(out, plane.data + static_cast<size_t>(row) * plane.stride, plane.w);
                out += plane.w;
            }
        }

        std::vector<uint32_t> members;
        {
            std::lock_guard<std::mutex> lock(mMembersMutex);
            for (const auto& entry : mMembers) {
                members.push_back(entry.first);
            }
        }
        ++seq;
        for (uint32_t uid : members) {
            const std::string path = memberPath(mFolder, uid);
            for (size_t offset = 0; offset < size && !mStop.load(); offset += kMaxFragment) {
                const size_t chunk = size - offset < kMaxFragment ? size - offset : kMaxFragment;
                MessageHeader header = makeHeader(MessageType::Video, mUid);
                header.seq = seq;
                header.offset = static_cast<uint32_t>(offset);
                header.total = static_cast<uint32_t>(size);
                header.width = width;
                header.height = height;
                header.renderTimeMs = frame.renderTimeMs;
                memcpy(datagram.data(), &header, sizeof(header));
                memcpy(datagram.data() + sizeof(header), packed.data() + offset, chunk);
                if (sendTo(mFd, path, datagram.data(), sizeof(header) + chunk, true) != 0) {
                    break; // the member is gone or stuck; the network thread notices
                }
                mTxBytes += static_cast<uint32_t>(sizeof(header) + chunk);
            }
        }
    }
}

void ChannelSession::networkLoop()
{
    if (auto* handler = mShared->handler.load()) {
        handler->onJoinChannelSuccess(mChannel.c_str(), mUid, elapsedMs());
    }
    mReceiveBuffer.resize(kMaxDatagram);
    scanFolder();
    int64_t lastScan = monotonicMs();
    while (!mStop.load()) {
        struct pollfd pfd = {mFd, POLLIN, 0};
        int ready = poll(&pfd, 1, 50);
        if (ready > 0 && (pfd.revents & POLLIN)) {
            receivePending();
        }
        if (monotonicMs() - lastScan >= kScanIntervalMs) {
            lastScan = monotonicMs();
            scanFolder();
            pingMembers();
        }
    }
    std::vector<uint32_t> members;
    {
        std::lock_guard<std::mutex> lock(mMembersMutex);
        for (const auto& entry : mMembers) {
            members.push_back(entry.first);
        }
    }
    if (auto* handler = mShared->handler.load()) {
        agora::rtc::RtcStats stats;
        stats.duration = static_cast<unsigned>(elapsedMs() / 1000);
        stats.txBytes = mTxBytes.load();
        stats.rxBytes = mRxBytes.load();
        stats.userCount = static_cast<unsigned>(members.size() + 1);
        handler->onLeaveChannel(stats);
    }
}

void ChannelSession::receivePending()
{
    for (int i = 0; i < 256; ++i) {
        ssize_t n = recv(mFd, mReceiveBuffer.data(), mReceiveBuffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        mRxBytes += static_cast<uint32_t>(n);
        handleDatagram(mReceiveBuffer.data(), static_cast<size_t>(n));
    }
}

void ChannelSession::handleDatagram(const uint8_t* data, size_t size)
{
    if (size < sizeof(MessageHeader)) {
        return;
    }
    MessageHeader header;
    memcpy(&header, data, sizeof(header));
    if (header.magic != kMagic || header.uid == mUid) {
        return;
    }
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::Hello:
    case MessageType::Ping:
        addMember(header.uid);
        break;
    case MessageType::Bye:
        dropMember(header.uid, agora::rtc::USER_OFFLINE_QUIT);
        break;
    case MessageType::Video:
        addMember(header.uid);
        handleVideo(header, data + sizeof(header), size - sizeof(header));
        break;
    }
}

void ChannelSession::handleVideo(const MessageHeader& header, const uint8_t* payload, size_t size)
{
    if (header.width < 1 || header.height < 1 || header.width > kMaxPictureSide ||
        header.height > kMaxPictureSide ||
        header.total != packedI420Size(header.width, header.height) ||
        header.offset > header.total || size > header.total - header.offset) {
        return;
    }
    auto it = mMembers.find(header.uid); // only this thread changes the map
    if (it == mMembers.end()) {
        return;
    }
    Member& member = it->second;
    if (!member.receiving || member.seq != header.seq) {
        if (header.offset != 0) {
            member.receiving = false; // joined in the middle of a picture: wait for the next
            return;
        }
        member.receiving = true;
        member.seq = header.seq;
        member.received = 0;
        member.picture.resize(header.total);
    }
    if (header.offset != member.received || member.picture.size() != header.total) {
        member.receiving = false; // a fragment went missing; this picture is lost
        return;
    }
    memcpy(member.picture.data() + header.offset, payload, size);
    member.received += size;
    if (member.received < header.total) {
        return;
    }
    member.receiving = false;

    const int width = header.width;
    const int height = header.height;
    if (!member.firstFrameSeen) {
        member.firstFrameSeen = true;
        if (auto* handler = mShared->handler.load()) {
            handler->onFirstRemoteVideoDecoded(header.uid, width, height, elapsedMs());
            handler->onFirstRemoteVideoFrame(header.uid, width, height, elapsedMs());
        }
    }
    IVideoFrameObserver* observer = mShared->videoObserver.load();
    if (!observer || !mShared->videoEnabled.load()) {
        return;
    }
    IVideoFrameObserver::VideoFrame frame =
        packedI420Frame(member.picture.data(), width, height, header.renderTimeMs);
    observer->onRenderVideoFrame(header.uid, frame);
}

void ChannelSession::scanFolder()
{
    DIR* dir = opendir(mFolder.c_str());
    if (!dir) {
        return;
    }
    std::vector<uint32_t> found;
    while (struct dirent* entry = readdir(dir)) {
        uint32_t uid = 0;
        if (parseMemberName(entry->d_name, &uid) && uid != mUid) {
            found.push_back(uid);
        }
    }
    closedir(dir);
    for (uint32_t uid : found) {
        bool known;
        {
            std::lock_guard<std::mutex> lock(mMembersMutex);
            known = mMembers.count(uid) != 0;
        }
        if (known) {
            continue;
        }
        MessageHeader header = makeHeader(MessageType::Hello, mUid);
        const std::string path = memberPath(mFolder, uid);
        int err = sendTo(mFd, path, &header, sizeof(header), false);
        if (err == 0) {
            addMember(uid);
        } else if (err == ECONNREFUSED) {
            unlink(path.c_str()); // a member that died without leaving
        }
    }
}

void ChannelSession::pingMembers()
{
    std::vector<uint32_t> members;
    {
        std::lock_guard<std::mutex> lock(mMembersMutex);
        for (const auto& entry : mMembers) {
            members.push_back(entry.first);
        }
    }
    for (uint32_t uid : members) {
        sendControl(MessageType::Ping, uid);
    }
}

void ChannelSession::sendControl(MessageType type, uint32_t to)
{
    MessageHeader header = makeHeader(type, mUid);
    const std::string path = memberPath(mFolder, to);
    int err = sendTo(mFd, path, &header, sizeof(header), false);
    if (err == ECONNREFUSED || err == ENOENT) {
        if (err == ECONNREFUSED) {
            unlink(path.c_str());
        }
        // A member that left said goodbye before its name went: take that in first, so that
        // a departure is not mistaken for a drop.
        receivePending();
        dropMember(to, agora::rtc::USER_OFFLINE_DROPPED);
    }
}

bool ChannelSession::addMember(uint32_t uid)
{
    {
        std::lock_guard<std::mutex> lock(mMembersMutex);
        if (!mMembers.emplace(uid, Member()).second) {
            return false;
        }
    }
    if (auto* handler = mShared->handler.load()) {
        handler->onUserJoined(uid, elapsedMs());
    }
    return true;
}

void ChannelSession::dropMember(uint32_t uid, int reason)
{
    {
        std::lock_guard<std::mutex> lock(mMembersMutex);
        if (mMembers.erase(uid) == 0) {
            return;
        }
    }
    if (auto* handler = mShared->handler.load()) {
        handler->onUserOffline(uid, reason);
    }
}

} // namespace vxrtc
