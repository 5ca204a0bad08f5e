// Feeds arbitrary server bytes to the room-message client's frame parser, in passes the way its
// receive thread does: bytes left after a pass are kept in front of the next chunk.
#include "ChatClient.h"
#include "UserInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class ChatClientProbe
{
public:
    static void reset(ChatClient& client)
    {
        client.mParseState = 1;
        client.mBodySize = 0;
    }
    static void parse(ChatClient& client, QByteArray& buffer) { client.parseMsg(buffer); }
    static void check(const ChatClient& client)
    {
        if (client.mParseState != 1 && client.mParseState != 2) {
            abort();
        }
    }
};

namespace {

ChatClient* gClient = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // Anything the events write (the user settings file, synced to disk on every save) lands in a
    // throw-away folder, in memory where the system offers one.
    static QTemporaryDir work(QDir("/dev/shm").exists()
                                  ? "/dev/shm/chat_parse_fuzzer-XXXXXX"
                                  : QDir::tempPath() + "/chat_parse_fuzzer-XXXXXX");
    QDir(work.path()).mkpath("plugin_config");
    QDir::setCurrent(work.path());
    // Every room passes the filter, so the event contents are parsed too.
    UserInfo::getInstance()->programId.clear();
    // Never connects: no event loop runs, so the socket only ever has a pending attempt.
    gClient = new ChatClient("127.0.0.1", "9", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ChatClientProbe::reset(*gClient);
    // The first byte picks the chunk size, so frames split at every position get exercised.
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    QByteArray buffer;
    for (size_t pos = 1; pos < size; pos += chunk) {
        const size_t n = size - pos < chunk ? size - pos : chunk;
        buffer.append(reinterpret_cast<const char*>(data + pos), static_cast<int>(n));
        ChatClientProbe::parse(*gClient, buffer);
        ChatClientProbe::check(*gClient);
        if (buffer.size() > ChatClient::kMaxBodySize + 8 + static_cast<int>(chunk)) {
            abort(); // buffered beyond what one unfinished frame may hold
        }
    }
    return 0;
}
