#pragma once

#include "ChatClock.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Json {
class Value;
}
class LiveMainWindow;

// Connection to the platform's room-message server while the host is signed in: logs in, keeps
// the heartbeat, reconnects when replies stop, and reacts to the room's co-host events on a
// thread of its own. The main window drives sendHeartPacket every 2 s and replaces the client
// when it returns true. Nothing here blocks the interface thread for long: the pause before a
// reconnect is a timer, and the receive thread's waits end as soon as the client stops.
class ChatClient : public QObject
{
    Q_OBJECT

public:
    // A body announced longer than this is never waited for: it is treated as unusable.
    static constexpr int32_t kMaxBodySize = 4 * 1024 * 1024;
    // The receive thread's name (/proc/<pid>/task/<tid>/comm).
    static constexpr const char* kReceiveThreadName = "vx-chatclient";

    // clock: time source for the heartbeat rules and the pauses; the system clock when null.
    ChatClient(const std::string& host, const std::string& port, LiveMainWindow* window,
               std::shared_ptr<const ChatClock> clock = nullptr);
    ~ChatClient() override;

    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // One heartbeat step; true on the fifth reconnect without a heartbeat reply.
    bool sendHeartPacket();
    void setStop();

private slots:
    void socketConnected();
    void socketDisconnected();
    void socketError(QAbstractSocket::SocketError error);
    void readyRead();
    void run();

private:
    friend class ChatClientProbe; // the test and fuzz harnesses look inside through it

    void doConnect();
    void stop();
    // Waits the given seconds of the clock on the receive thread; false when stopped meanwhile.
    bool waitUnlessStopped(int seconds);
    bool writeBuf();
    static std::string packMsg(uint16_t command, const std::string& body);
    void parseMsg(QByteArray& buffer);
    void processMsg(const std::string& roomId, const std::string& type, const std::string& content);
    void processPKMsg(const Json::Value& content);
    void processPKVol(const Json::Value& content);

    std::string mHost;
    std::string mPort;
    std::string mClientId;
    QTcpSocket mSocket;
    std::string mSendBuf;
    std::mutex mRecvMutex;
    std::thread mThread;
    std::atomic<bool> mIsStop{false};
    std::mutex mStopMutex; // with mStopChanged, wakes the receive thread when mIsStop is set
    std::condition_variable mStopChanged;
    QTimer mReconnectPause; // the pause between a disconnection and the next attempt
    QByteArray mRecvBuf;
    // Counts connections; guarded by mRecvMutex. Bytes of an older connection are never read as
    // part of a newer one's frames: a change starts an empty buffer and a fresh parser.
    uint64_t mRecvGeneration = 0;
    // The receive thread's own: the connection its parser state belongs to.
    uint64_t mParseGeneration = 0;
    int mParseState = 1;
    int32_t mBodySize = 0;
    std::atomic<int64_t> mLastRecvHeartTime{0};
    int64_t mSendFailedTime = 0;
    std::atomic<bool> mConnecting{false};
    std::atomic<int> mConnectTimes{0};
    LiveMainWindow* mMainWindow = nullptr;
    std::shared_ptr<const ChatClock> mClock;
};
