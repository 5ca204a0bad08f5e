// Janus API over a WebSocket (libsoup): requests with their transactions and bounded waits,
// and the unsolicited events of the session. Lives on one GLib main context; every call and
// every callback happens on that context's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <json/json.h>
#include <libsoup/soup.h>

namespace vxrtc {

class JanusSignal : public std::enable_shared_from_this<JanusSignal>
{
public:
    // ok = false with a reason on a Janus error, a plug-in error, a timeout or a lost link.
    using Reply = std::function<void(bool ok, const Json::Value& message, const std::string& why)>;

    JanusSignal(GMainContext* context, std::string url, std::string secret);
    ~JanusSignal();

    // Opens the WebSocket (subprotocol janus-protocol) and creates a Janus session.
    void open(int timeoutMs, std::function<void(bool ok, int error, const std::string& why)> done);

    // Sends a request of the session; "transaction", "session_id" and "apisecret" are added.
    // Plug-in requests answered asynchronously complete with their event (the "ack" is skipped).
    void request(Json::Value message, int timeoutMs, Reply reply);
    // A plug-in message to a handle: body and, when not null, jsep.
    void message(uint64_t handle, Json::Value body, Json::Value jsep, int timeoutMs, Reply reply);
    // Sends without waiting for an answer.
    void send(Json::Value message);

    // Messages that belong to no pending request (plug-in events, hangups, ...).
    void onEvent(std::function<void(const Json::Value&)> handler) { mEventHandler = handler; }
    // The link went away without close() being called.
    void onLost(std::function<void(const std::string& why)> handler) { mLostHandler = handler; }

    // Destroys the Janus session (best effort) and closes the WebSocket; no callback after it.
    void close();

    uint64_t sessionId() const { return mSessionId; }
    bool isOpen() const { return mConnection != nullptr && mSessionId != 0; }

private:
    struct Pending
    {
        Reply reply;
        GSource* timer = nullptr;
    };

    static void connected(GObject* source, GAsyncResult* result, gpointer data);
    static void received(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data);
    static void closedSignal(SoupWebsocketConnection*, gpointer data);

    void handleText(const char* text, size_t size);
    void finishPending(const std::string& transaction, bool ok, const Json::Value& message,
                       const std::string& why);
    void failAll(const std::string& why);
    void lost(const std::string& why);
    void startKeepalive();
    std::string nextTransaction();
    GSource* addTimeout(int ms, std::function<void()> call);

    GMainContext* mContext;
    std::string mUrl;
    std::string mSecret;
    SoupSession* mSoup = nullptr;
    GCancellable* mCancel = nullptr;
    SoupWebsocketConnection* mConnection = nullptr;
    gulong mMessageHandler = 0;
    gulong mClosedHandler = 0;
    uint64_t mSessionId = 0;
    uint64_t mNextTransaction = 1;
    std::map<std::string, Pending> mPending;
    GSource* mKeepalive = nullptr;
    GSource* mOpenTimer = nullptr;
    bool mClosed = false;
    std::function<void(bool, int, const std::string&)> mOpenDone;
    std::function<void(const Json::Value&)> mEventHandler;
    std::function<void(const std::string&)> mLostHandler;
};

// Runs call on the context's thread (after delayMs, when given); the call owns nothing of the
// caller.
void invokeOn(GMainContext* context, std::function<void()> call, int delayMs = 0);

} // namespace vxrtc
