/*
 * Connects to the server in two stages, the WebSocket and then a Janus session on it, and
 * afterwards matches incoming messages to waiting requests by transaction. Each request is held in
 * mPending with its own timer until an answer, the timeout or a lost link completes it; what
 * matches no entry goes to the event handler, apart from stray acks and successes. The object must
 * be owned by a shared_ptr before open() or request(), because timers and the connect callback
 * hold weak references to it. Once close() has run, nothing is sent or reported any more.
 */
#include "JanusSignal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtcengine/RtcEngine.h"

namespace vxrtc {

namespace {

// Janus answers and events stay small (SDP, member lists); anything bigger is refused.
constexpr gsize kMaxMessage = 512 * 1024;
// Janus drops a session that stays silent for too long (60 seconds by default), so this has to
// stay well below that limit.
constexpr int kKeepaliveMs = 20000;
// VXRTC_TRACE=1 prints what the server says (never what we send: it holds the API secret).
const bool gTrace = getenv("VXRTC_TRACE") != nullptr;

// Heap box that carries a std::function through GLib's untyped callback pointer; deleteCall frees
// it when the source goes away, whether or not it ever ran.
struct Call
{
    std::function<void()> call;
};

// Every source fires once; work that repeats, such as the keepalive, arms a new one.
gboolean runCall(gpointer data)
{
    static_cast<Call*>(data)->call();
    return G_SOURCE_REMOVE;
}

void deleteCall(gpointer data)
{
    delete static_cast<Call*>(data);
}

// Takes the pointer by reference and clears it, so a second drop does nothing. A source may be
// dropped from inside its own callback: GLib keeps the closure until the dispatch returns.
void dropSource(GSource*& source)
{
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

} // namespace

void invokeOn(GMainContext* context, std::function<void()> call, int delayMs)
{
    GSource* source =
        delayMs > 0 ? g_timeout_source_new(static_cast<guint>(delayMs)) : g_idle_source_new();
    // Idle sources start at a lower priority than timeouts; this puts both kinds on the same
    // level, so that busy sources do not hold an undelayed call back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runCall, new Call{std::move(call)}, deleteCall);
    g_source_attach(source, context);
    // The context keeps its own reference after the attach. No handle is returned, so a queued
    // call cannot be withdrawn.
    g_source_unref(source);
}

JanusSignal::JanusSignal(GMainContext* context, std::string url, std::string secret)
    : mContext(context), mUrl(std::move(url)), mSecret(std::move(secret))
{
}

// close() can run from here because it never calls shared_from_this(), which would throw in a
// destructor. The soup session outlives close() and is released last.
JanusSignal::~JanusSignal()
{
    close();
    if (mSoup) {
        g_object_unref(mSoup);
    }
}

GSource* JanusSignal::addTimeout(int ms, std::function<void()> call)
{
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(source, runCall, new Call{std::move(call)}, deleteCall);
    g_source_attach(source, mContext);
    return source; // the caller keeps the reference and drops it with dropSource
}

std::string JanusSignal::nextTransaction()
{
    return "t" + std::to_string(mNextTransaction++);
}

// Reports through done once: each ending (bad address, timer, failed connection, session answer)
// moves mOpenDone out before calling it, and the later ones test it first. A bad address is
// reported before open() returns.
void JanusSignal::open(int timeoutMs,
                       std::function<void(bool ok, int error, const std::string& why)> done)
{
    mOpenDone = std::move(done);
    mSoup = soup_session_new_with_options("timeout", 10, "idle-timeout", 0, nullptr);
    SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, mUrl.c_str());
    if (!msg) {
        auto finish = std::move(mOpenDone);
        finish(false, agora::rtc::ERR_INVALID_ARGUMENT, "server address is not a WebSocket URL");
        return;
    }
    mCancel = g_cancellable_new();
    std::weak_ptr<JanusSignal> self = shared_from_this();
    // One timer covers both stages, the WebSocket connection and the session request sent after
    // it.
    mOpenTimer = addTimeout(timeoutMs, [self]() {
        if (auto signal = self.lock()) {
            dropSource(signal->mOpenTimer);
            g_cancellable_cancel(signal->mCancel);
            if (signal->mOpenDone) {
                auto finish = std::move(signal->mOpenDone);
                finish(false, agora::rtc::ERR_TIMEDOUT, "channel server did not answer in time");
            }
        }
    });
    static const char* protocols[] = {"janus-protocol", nullptr};
    // The heap-allocated weak pointer belongs to connected(), which GLib calls even when the
    // attempt is cancelled, so it is freed there.
    soup_session_websocket_connect_async(mSoup, msg, nullptr, const_cast<char**>(protocols),
                                         G_PRIORITY_DEFAULT, mCancel, connected,
                                         new std::weak_ptr<JanusSignal>(self));
    g_object_unref(msg);
}

void JanusSignal::connected(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::weak_ptr<JanusSignal>> weak(
        static_cast<std::weak_ptr<JanusSignal>*>(data));
    GError* error = nullptr;
    SoupWebsocketConnection* connection =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    auto self = weak->lock();
    // The attempt may finish after a timeout, after close() or after the object is gone. A
    // connection that was still made is ours to release.
    if (!self || self->mClosed || !self->mOpenDone) {
        if (connection) {
            g_object_unref(connection);
        }
        g_clear_error(&error);
        return;
    }
    if (!connection) {
        std::string why = std::string("cannot reach the channel server: ") +
                          (error ? error->message : "unknown error");
        g_clear_error(&error);
        dropSource(self->mOpenTimer);
        auto finish = std::move(self->mOpenDone);
        finish(false, agora::rtc::ERR_NET_DOWN, why);
        return;
    }
    self->mConnection = connection;
    soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxMessage);
    soup_websocket_connection_set_keepalive_interval(connection, 5);
    // The handlers receive a raw pointer, so lost() and close() must disconnect them before the
    // connection is given up.
    self->mMessageHandler =
        g_signal_connect(connection, "message", G_CALLBACK(received), self.get());
    self->mClosedHandler =
        g_signal_connect(connection, "closed", G_CALLBACK(closedSignal), self.get());

    Json::Value create;
    create["janus"] = "create";
    std::weak_ptr<JanusSignal> again = self;
    self->request(create, 5000, [again](bool ok, const Json::Value& reply, const std::string& why) {
        auto signal = again.lock();
        if (!signal || !signal->mOpenDone) {
            return;
        }
        dropSource(signal->mOpenTimer);
        auto finish = std::move(signal->mOpenDone);
        const Json::Value& id = reply["data"]["id"];
        // Zero stands for "no session" throughout this class, so it is refused as an id.
        if (!ok || !id.isUInt64() || id.asUInt64() == 0) {
            finish(false, agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                   "channel server refused the session: " + why);
            return;
        }
        // Set before finish runs, so that requests made from inside the callback already carry the
        // session id.
        signal->mSessionId = id.asUInt64();
        signal->startKeepalive();
        finish(true, 0, "");
    });
}

void JanusSignal::startKeepalive()
{
    std::weak_ptr<JanusSignal> self = shared_from_this();
    dropSource(mKeepalive);
    mKeepalive = addTimeout(kKeepaliveMs, [self]() {
        if (auto signal = self.lock()) {
            Json::Value keepalive;
            keepalive["janus"] = "keepalive";
            signal->send(keepalive);
            signal->startKeepalive();
        }
    });
}

void JanusSignal::received(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data)
{
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
        return;
    }
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    static_cast<JanusSignal*>(data)->handleText(text, size);
}

void JanusSignal::closedSignal(SoupWebsocketConnection*, gpointer data)
{
    static_cast<JanusSignal*>(data)->lost("channel server closed the connection");
}

// Sorts one message: an answer to a pending transaction completes that request, anything else may
// be an event. Text that is not a JSON object is dropped.
void JanusSignal::handleText(const char* text, size_t size)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value message;
    std::string errors;
    if (!text || !reader->parse(text, text + size, &message, &errors) || !message.isObject()) {
        return;
    }
    const std::string kind = message["janus"].asString();
    if (gTrace) {
        fprintf(stderr, "%lld janus> %.*s\n", static_cast<long long>(g_get_monotonic_time() / 1000),
                static_cast<int>(size > 300 ? 300 : size), text);
    }
    const Json::Value& transaction = message["transaction"];
    if (transaction.isString() && mPending.count(transaction.asString())) {
        // The entry and its timer stay, so the time limit also covers the wait for the event that
        // follows.
        if (kind == "ack") {
            return; // the answer follows as an event
        }
        if (kind == "error") {
            finishPending(transaction.asString(), false, message,
                          message["error"]["reason"].asString());
            return;
        }
        // An answer without plug-in data leaves this null; it has no error_code and so counts as a
        // success.
        const Json::Value& data = message["plugindata"]["data"];
        if (data.isMember("error_code")) {
            finishPending(transaction.asString(), false, message, data["error"].asString());
            return;
        }
        finishPending(transaction.asString(), true, message, "");
        return;
    }
    // Answers nobody waits for: those to send(), such as the keepalive's ack, and successes that
    // arrive after their request timed out.
    if (kind == "ack" || kind == "success") {
        return;
    }
    if (mEventHandler) {
        mEventHandler(message);
    }
}

void JanusSignal::finishPending(const std::string& transaction, bool ok, const Json::Value& message,
                                const std::string& why)
{
    auto it = mPending.find(transaction);
    if (it == mPending.end()) {
        return;
    }
    // The entry leaves the map before the reply runs, since the reply may start new requests or
    // call close(). The transaction must not be read after the erase: failAll passes a reference
    // to the map's own key.
    Pending pending = std::move(it->second);
    mPending.erase(it);
    dropSource(pending.timer);
    if (pending.reply) {
        pending.reply(ok, message, why);
    }
}

// Without a connection the reply runs at once, before request() returns; otherwise it runs later,
// from the context's loop.
void JanusSignal::request(Json::Value message, int timeoutMs, Reply reply)
{
    if (!mConnection || mClosed) {
        if (reply) {
            reply(false, Json::Value(), "not connected");
        }
        return;
    }
    const std::string transaction = nextTransaction();
    message["transaction"] = transaction;
    Pending pending;
    pending.reply = std::move(reply);
    std::weak_ptr<JanusSignal> self = shared_from_this();
    pending.timer = addTimeout(timeoutMs, [self, transaction]() {
        if (auto signal = self.lock()) {
            signal->finishPending(transaction, false, Json::Value(), "no answer in time");
        }
    });
    // Registered before sending. If send() drops the message because the socket is already
    // closing, the timer or the loss of the link still completes the request.
    mPending.emplace(transaction, std::move(pending));
    send(std::move(message));
}

void JanusSignal::message(uint64_t handle, Json::Value body, Json::Value jsep, int timeoutMs,
                          Reply reply)
{
    Json::Value message;
    message["janus"] = "message";
    message["handle_id"] = Json::UInt64(handle);
    message["body"] = std::move(body);
    if (!jsep.isNull()) {
        message["jsep"] = std::move(jsep);
    }
    request(std::move(message), timeoutMs, std::move(reply));
}

void JanusSignal::send(Json::Value message)
{
    if (!mConnection || mClosed) {
        return;
    }
    if (!message.isMember("transaction")) {
        message["transaction"] = nextTransaction();
    }
    // The "create" request goes out while the id is still 0 and therefore carries no session_id.
    if (mSessionId != 0 && !message.isMember("session_id")) {
        message["session_id"] = Json::UInt64(mSessionId);
    }
    if (!mSecret.empty()) {
        message["apisecret"] = mSecret;
    }
    if (soup_websocket_connection_get_state(mConnection) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(mConnection, compact(message).c_str());
    }
}

void JanusSignal::failAll(const std::string& why)
{
    // Reads the first entry anew each time, because a reply may change the map. lost() clears
    // mConnection beforehand, so a request made from a reply fails at once and adds no entry.
    while (!mPending.empty()) {
        finishPending(mPending.begin()->first, false, Json::Value(), why);
    }
}

void JanusSignal::lost(const std::string& why)
{
    if (mClosed) {
        return;
    }
    // A failed request's handler may drop the session's last reference to us.
    const std::shared_ptr<JanusSignal> keep = shared_from_this();
    dropSource(mKeepalive);
    if (mConnection) {
        g_signal_handler_disconnect(mConnection, mMessageHandler);
        g_signal_handler_disconnect(mConnection, mClosedHandler);
        g_object_unref(mConnection);
        mConnection = nullptr;
    }
    // While the session is still being created, this also fails the "create" request, whose reply
    // then reports the failed open.
    failAll(why);
    if (mLostHandler) {
        // Called through a copy, because the handler may call close(), which resets mLostHandler.
        auto handler = mLostHandler;
        handler(why);
    }
}

void JanusSignal::close()
{
    if (mClosed) {
        return;
    }
    // Set first, so that a connection attempt still under way discards its result. Pending replies
    // are dropped without being called.
    mClosed = true;
    mOpenDone = nullptr;
    mEventHandler = nullptr;
    mLostHandler = nullptr;
    dropSource(mOpenTimer);
    dropSource(mKeepalive);
    if (mCancel) {
        g_cancellable_cancel(mCancel);
        g_object_unref(mCancel);
        mCancel = nullptr;
    }
    // Pending holds a bare source pointer and has no destructor, so clearing the map alone would
    // leave the timers running.
    for (auto& entry : mPending) {
        dropSource(entry.second.timer);
    }
    mPending.clear();
    if (mConnection) {
        if (mSessionId != 0 &&
            soup_websocket_connection_get_state(mConnection) == SOUP_WEBSOCKET_STATE_OPEN) {
            // Built by hand because send() refuses everything once mClosed is set.
            Json::Value destroy;
            destroy["janus"] = "destroy";
            destroy["transaction"] = nextTransaction();
            destroy["session_id"] = Json::UInt64(mSessionId);
            if (!mSecret.empty()) {
                destroy["apisecret"] = mSecret;
            }
            soup_websocket_connection_send_text(mConnection, compact(destroy).c_str());
        }
        // Disconnected before closing, so that our own close is not reported as a lost link.
        g_signal_handler_disconnect(mConnection, mMessageHandler);
        g_signal_handler_disconnect(mConnection, mClosedHandler);
        if (soup_websocket_connection_get_state(mConnection) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(mConnection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        }
        g_object_unref(mConnection);
        mConnection = nullptr;
    }
}

} // namespace vxrtc
