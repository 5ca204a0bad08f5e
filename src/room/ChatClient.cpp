#include "ChatClient.h"

#include "BleLog.h"
#include "ChatFrameHeader.h"
#include "JsonHelper.h"
#include "ObsCoreWrapper.h"
#include "UserInfo.h"
#include "protoStringAvg.pb.h"

#include <QString>
#include <QTime>

#include <pthread.h>
#include <random>
#include <utility>

namespace {

// Heartbeat rules, in seconds of the client's clock.
constexpr int64_t kHeartReplyTimeout = 10;
constexpr int64_t kHeartSendTimeout = 15;
constexpr int kReconnectsBeforeGivingUp = 5;
constexpr int kWriteWaitMs = 300;
constexpr int kReconnectPauseSeconds = 3;

std::string makeClientId()
{
    std::mt19937 generator(static_cast<unsigned>(QTime::currentTime().msec()));
    std::uniform_int_distribution<int> number(100000, 1999999);
    return std::string("青禾星屿") + std::to_string(number(generator));
}

} // namespace

ChatClient::ChatClient(const std::string& host, const std::string& port, LiveMainWindow* window,
                       std::shared_ptr<const ChatClock> clock)
    : mHost(host), mPort(port), mMainWindow(window),
      mClock(clock ? std::move(clock) : std::make_shared<const ChatClock>())
{
    const int64_t now = mClock->now();
    mLastRecvHeartTime = now;
    mSendFailedTime = now;

    mSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(&mSocket, &QTcpSocket::connected, this, &ChatClient::socketConnected);
    connect(&mSocket, &QTcpSocket::disconnected, this, &ChatClient::socketDisconnected);
    connect(&mSocket, &QTcpSocket::errorOccurred, this, &ChatClient::socketError);
    connect(&mSocket, &QTcpSocket::readyRead, this, &ChatClient::readyRead);

    mClientId = makeClientId();

    mReconnectPause.setSingleShot(true);
    connect(&mReconnectPause, &QTimer::timeout, this, [this] {
        if (!mIsStop) {
            doConnect();
        }
    });

    mThread = std::thread(&ChatClient::run, this);
    // Named, so that the client's receive thread can be told apart (debuggers, /proc).
    pthread_setname_np(mThread.native_handle(), kReceiveThreadName);
    doConnect();
}

ChatClient::~ChatClient()
{
    stop();
    if (mSocket.isOpen()) {
        mSocket.close();
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    // The socket is destroyed after this body; whatever it reports then must not reach a
    // half-destroyed client.
    QObject::disconnect(&mSocket, nullptr, this, nullptr);
}

void ChatClient::setStop()
{
    stop();
}

void ChatClient::stop()
{
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mIsStop = true;
    }
    mStopChanged.notify_all();
    mReconnectPause.stop();
}

bool ChatClient::waitUnlessStopped(int seconds)
{
    std::unique_lock<std::mutex> lock(mStopMutex);
    return !mStopChanged.wait_for(lock, mClock->length(seconds), [this] { return mIsStop.load(); });
}

void ChatClient::doConnect()
{
    // While the pause after a disconnection runs, the attempt at its end is the next one.
    if (mConnecting || mReconnectPause.isActive()) {
        return;
    }
    mConnecting = true;

    const QAbstractSocket::SocketState state = mSocket.state();
    if (state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState ||
        state == QAbstractSocket::ConnectedState) {
        mSocket.close();
        mSocket.abort();
        // Closing a connected socket has just started the pause: its end makes the attempt.
        if (mReconnectPause.isActive()) {
            return;
        }
    }

    LOG_INFO("connect to host %s", mHost.c_str());
    const quint16 port = QString::fromStdString(mPort).toUShort();
    mSocket.connectToHost(QString::fromStdString(mHost), port, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

bool ChatClient::sendHeartPacket()
{
    if (mIsStop) {
        return false;
    }

    const int64_t now = mClock->now();
    if (now - mLastRecvHeartTime < kHeartReplyTimeout &&
        now - mSendFailedTime < kHeartSendTimeout) {
        mSendBuf += packMsg(ChatCmdHeartbeat, std::string());
        if (writeBuf()) {
            mSendFailedTime = now;
        } else {
            mLastRecvHeartTime = now;
        }
        return false;
    }

    LOG_ERROR("not recv heart msg, do reconnect,mLastRecvHeartTime=%ld, mSendFailedTime=%s",
              static_cast<long>(mLastRecvHeartTime.load()),
              std::to_string(mSendFailedTime).c_str());
    doConnect();
    mLastRecvHeartTime = now;
    mSendFailedTime = now;
    ++mConnectTimes;

    if (mConnectTimes >= kReconnectsBeforeGivingUp) {
        LOG_INFO("ChatClient mConnectTimes=%d", mConnectTimes.load());
        return true;
    }
    return false;
}

bool ChatClient::writeBuf()
{
    if (mSocket.state() != QAbstractSocket::ConnectedState) {
        LOG_INFO("tcp socket not connected");
        return false;
    }

    std::string data;
    data.swap(mSendBuf);
    const qint64 written = mSocket.write(data.data(), static_cast<qint64>(data.size()));
    mSocket.waitForBytesWritten(kWriteWaitMs);

    if (written != static_cast<qint64>(data.size())) {
        LOG_INFO("socket writeLen=%d,bufLen=%d", static_cast<int>(written),
                 static_cast<int>(data.size()));
        // Unwritten bytes go back in front of anything queued meanwhile, to keep frames whole.
        const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
        mSendBuf.insert(0, data, done, std::string::npos);
    }
    return true;
}

std::string ChatClient::packMsg(uint16_t command, const std::string& body)
{
    ChatFrameHeader header;
    header.command = command;
    header.bodyLength = static_cast<uint32_t>(body.size());

    std::string frame(ChatFrameHeader::kSize + body.size(), '\0');
    header.write(&frame[0]);
    frame.replace(ChatFrameHeader::kSize, body.size(), body);
    return frame;
}

void ChatClient::socketConnected()
{
    mConnecting = false;
    LOG_INFO("socketConnected");
    // Qt drops socket options set before a connection exists, so the no-delay option set by
    // the constructor is applied again to every new connection.
    mSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    {
        // A frame cut off by the old connection's end must not swallow this one's bytes.
        std::lock_guard<std::mutex> lock(mRecvMutex);
        mRecvBuf.clear();
        ++mRecvGeneration;
    }

    Show::strAvg login;
    login.add_strs(UserInfo::getInstance()->programId);
    login.add_strs(mHost);
    login.add_strs("0");
    login.add_strs(mClientId);
    login.add_strs("{\"type\":0}");
    std::string body;
    login.SerializeToString(&body);

    // Heartbeats queued while the socket was down are dropped: the login comes first.
    mSendBuf = packMsg(ChatCmdLogin, body);
    writeBuf();
}

void ChatClient::socketDisconnected()
{
    mConnecting = false;
    LOG_INFO("socketDisconnected");
    if (!mIsStop) {
        // A timer, not a sleep: the window stays responsive during the pause.
        mReconnectPause.start(mClock->length(kReconnectPauseSeconds));
    }
}

void ChatClient::socketError(QAbstractSocket::SocketError /*error*/)
{
    mConnecting = false;
    LOG_INFO("socketError,error=%s", mSocket.errorString().toUtf8().constData());
}

void ChatClient::readyRead()
{
    QByteArray data = mSocket.readAll();
    std::lock_guard<std::mutex> lock(mRecvMutex);
    mRecvBuf.append(data);
    // Appending to an empty buffer shares the bytes: this thread lets go of them under the lock,
    // before the receive thread may take them.
    data.clear();
}

void ChatClient::run()
{
    LOG_INFO("chatClient mIsStop=%d", mIsStop.load() ? 1 : 0);
    while (!mIsStop) {
        if (!waitUnlessStopped(1)) {
            break;
        }

        QByteArray buffer;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mRecvMutex);
            buffer.swap(mRecvBuf);
            generation = mRecvGeneration;
        }
        if (generation != mParseGeneration) {
            // A new connection: whatever the parser was in the middle of is gone with the old.
            mParseGeneration = generation;
            mParseState = 1;
            mBodySize = 0;
        }
        if (buffer.isEmpty()) {
            waitUnlessStopped(1);
            continue;
        }

        parseMsg(buffer);

        if (!buffer.isEmpty()) {
            LOG_INFO("socket msg after parseMsg is not empty");
            std::lock_guard<std::mutex> lock(mRecvMutex);
            // Left bytes of a connection that has ended meanwhile are dropped.
            if (mRecvGeneration == generation) {
                buffer.append(mRecvBuf);
                mRecvBuf.swap(buffer);
            }
        }
    }
}

void ChatClient::parseMsg(QByteArray& buffer)
{
    for (;;) {
        if (mParseState == 1 && buffer.size() >= static_cast<int>(ChatFrameHeader::kSize)) {
            const ChatFrameHeader header = ChatFrameHeader::read(buffer.constData());
            mBodySize = static_cast<int32_t>(header.bodyLength);
            buffer.remove(0, ChatFrameHeader::kSize);

            if (header.command == ChatCmdHeartbeatReply) {
                // The reply has no body, whatever its length field says.
                mLastRecvHeartTime = mClock->now();
                mConnectTimes = 0;
                continue;
            }
            mParseState = 2;
            if (buffer.isEmpty()) {
                return;
            }
        }

        if (mParseState != 2) {
            return;
        }

        Show::strAvg message;
        // A length that is negative as a signed 32-bit value, or more than the client will ever
        // buffer, makes the body unusable: it is handled like a body with too few strings.
        const bool usable = mBodySize >= 0 && mBodySize <= kMaxBodySize;
        if (usable) {
            if (buffer.size() < mBodySize) {
                return;
            }
            if (!message.ParseFromArray(buffer.constData(), mBodySize)) {
                LOG_ERROR("msg parse error");
            }
        }

        if (!usable || message.strs_size() < 4) {
            buffer.clear();
            mParseState = 1;
            mBodySize = 0;
            return;
        }

        processMsg(message.strs(0), message.strs(2), message.strs(3));

        mParseState = 1;
        if (buffer.size() > mBodySize) {
            buffer.remove(0, mBodySize);
            mBodySize = 0;
            continue;
        }
        mBodySize = 0;
        buffer.clear();
        return;
    }
}

void ChatClient::processMsg(const std::string& roomId, const std::string& type,
                            const std::string& content)
{
    const std::string& programId = UserInfo::getInstance()->programId;
    if (roomId.find(programId) == std::string::npos && type != "broadcast") {
        LOG_INFO("roomId=%s is not this room msg", roomId.c_str());
        return;
    }
    if (type == "common") {
        return;
    }
    LOG_INFO("processMsg,type=%s", type.c_str());

    if (content.find("PK") == std::string::npos &&
        content.find("PUSH_MESSAGE") == std::string::npos) {
        return;
    }

    Json::Value json;
    JsonHelper::parse(content, json);
    std::string eventCode;
    JsonHelper::getString(json, "eventCode", eventCode);
    if (eventCode.empty()) {
        return;
    }

    if (eventCode == "PK" || eventCode == "PKV2") {
        processPKMsg(json);
    } else if (eventCode == "PUSH_MESSAGE") {
        processPKVol(json);
    }
}

void ChatClient::processPKMsg(const Json::Value& content)
{
    LOG_INFO("processPKMsg");

    Json::Value context;
    JsonHelper::getObject(content, "context", context);
    std::string busiCode;
    JsonHelper::getString(context, "busiCode", busiCode);

    if (busiCode == "PK_ACCEPT_REQUEST") {
        Json::Value launchUser;
        Json::Value pkUser;
        JsonHelper::getObject(context, "launchPkUserInfo", launchUser);
        JsonHelper::getObject(context, "pkUserInfo", pkUser);
        std::string launchUserId;
        std::string pkUserId;
        JsonHelper::getString(launchUser, "userId", launchUserId);
        JsonHelper::getString(pkUser, "userId", pkUserId);

        const std::string channelId = launchUserId + "-" + pkUserId;
        LOG_INFO("processPKMsg, PK_ACCEPT_REQUEST");
        addAgoraFilter(channelId, UserInfo::getInstance()->userId);
    } else if (busiCode == "PK_TIE_FINISH" || busiCode == "PK_PUNISH_FINISH") {
        LOG_INFO("processPKMsg pk finished");
        removeAgoraFilter();
    }
}

void ChatClient::processPKVol(const Json::Value& content)
{
    Json::Value context;
    JsonHelper::getObject(content, "context", context);
    std::string contextMsg;
    JsonHelper::getString(context, "message", contextMsg);
    LOG_INFO("processPKVol,contextMsg=%s", contextMsg.c_str());

    Json::Value message;
    JsonHelper::parse(contextMsg, message);
    std::string type;
    JsonHelper::getString(message, "type", type);
    if (type != "setPkAudio") {
        return;
    }

    Json::Value data;
    JsonHelper::getObject(message, "data", data);
    int voice = 0;
    JsonHelper::getInt(data, "voice", voice);
    if (voice <= 0) {
        voice = 0;
    } else if (voice >= 60) {
        voice = 60;
    }

    setObsSourceVolume("audio_output_capture", voice);
    saveUserConfigJson("manualOutputVol", std::to_string(voice));
    LOG_INFO("processPKVol, vol=%d", voice);
}
