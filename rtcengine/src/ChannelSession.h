// One stay in a channel: the member socket and the two engine threads (capture: asks the
// video observer for pictures at the profile's rate and sends them; network: receives,
// renders remote pictures and reports members coming and going).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineShared.h"
#include "LocalTransport.h"

namespace vxrtc {

class ChannelSession : public std::enable_shared_from_this<ChannelSession>
{
public:
    // Binds the member socket; null with an engine error code in *result on failure.
    static std::shared_ptr<ChannelSession> open(std::shared_ptr<EngineShared> shared,
                                                const std::string& appId,
                                                const std::string& channel, uint32_t uid,
                                                int* result);
    ~ChannelSession();

    void start();
    // Leaves: the socket name goes at once, the threads end on their own. Never waits, so it
    // may be called from under a lock that an observer callback takes.
    void stop();
    // Waits for the threads (sync) or lets them finish alone.
    void finish(bool wait);

    // Bounded wait, at library unload, for threads of released engines.
    static void drainThreads(int timeoutMs);

private:
    struct Member
    {
        std::vector<uint8_t> picture;
        uint32_t seq = 0;
        size_t received = 0;
        bool receiving = false;
        bool firstFrameSeen = false;
    };

    ChannelSession(std::shared_ptr<EngineShared> shared, std::string folder, std::string channel,
                   uint32_t uid, int fd);

    void captureLoop();
    void networkLoop();
    void receivePending();
    void handleDatagram(const uint8_t* data, size_t size);
    void handleVideo(const MessageHeader& header, const uint8_t* payload, size_t size);
    void scanFolder();
    void pingMembers();
    bool addMember(uint32_t uid);
    void dropMember(uint32_t uid, int reason);
    void sendControl(MessageType type, uint32_t to);
    int elapsedMs() const;
    void spawn(void (ChannelSession::*loop)(), std::thread* thread);

    std::shared_ptr<EngineShared> mShared;
    std::string mFolder;
    std::string mChannel;
    std::string mOwnPath;
    uint32_t mUid;
    int mFd;
    int64_t mJoinedAt;

    std::atomic<bool> mStop{false};
    std::mutex mWakeMutex; // capture thread's sleep, so that stop() wakes it
    std::condition_variable mWake;
    std::thread mCaptureThread;
    std::thread mNetworkThread;

    // Member list: written by the network thread, read by the capture thread.
    std::mutex mMembersMutex;
    std::map<uint32_t, Member> mMembers; // reassembly state is the network thread's alone

    std::vector<uint8_t> mReceiveBuffer; // network thread only

    std::atomic<uint32_t> mTxBytes{0};
    std::atomic<uint32_t> mRxBytes{0};
};

} // namespace vxrtc
