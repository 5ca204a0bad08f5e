// Feeds arbitrary reply bodies to the web-API decoding: the envelope ("code", "msg", "data"),
// every reply record, the session-id masking of logged replies and the server's public key.
#include "AppUpdateInfo.h"
#include "CommonUrlInfo.h"
#include "HttpManager.h"
#include "HttpRequest.h"
#include "JsonHelper.h"
#include "LoginUserInfo.h"
#include "PkInfo.h"
#include "PublicKeyInfo.h"
#include "PushStreamInfo.h"
#include "RoomServerInfo.h"
#include "RsaEncryptor.h"
#include "Singleton.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void decodeRecords(const Json::Value& data)
{
    AppUpdateInfo update(data);
    CommonUrlInfo urls(data);
    LoginUserInfo user(data);
    PkInfo pk(data);
    PublicKeyInfo key(data);
    PushStreamInfo push(data);
    RoomServerInfo room(data);
    (void)update, (void)urls, (void)user, (void)pk, (void)push, (void)room;
    if (!key.pubKey.empty()) {
        // A key that loads encrypts, unless its modulus is too short for the text (then the
        // token is empty by design).
        RsaEncryptor rsa;
        if (rsa.setPubKey(key.pubKey))
            rsa.encrypt("token");
    }
}

// Strict JSON (no comments, nothing after the value): there a plain "sessionId":" can only
// start a member, never stand inside a string.
bool strictJson(const std::string& text)
{
    // The JSON reader stops at a NUL byte, and so does a logged line: text after one is neither.
    if (text.find('\0') != std::string::npos)
        return false;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value ignored;
    return reader->parse(text.data(), text.data() + text.size(), &ignored, nullptr);
}

// The masking keeps the length and only ever writes '*'; in a strict JSON reply it hides every
// plain "sessionId":"<value>" value whole.
void checkMask(const std::string& body)
{
    const std::string masked = HttpRequest::maskSessionId(body);
    if (masked.size() != body.size())
        std::abort();
    for (size_t i = 0; i < body.size(); ++i)
        if (masked[i] != body[i] && masked[i] != '*')
            std::abort();
    if (!strictJson(body))
        return;
    const std::string key = "\"sessionId\":\"";
    // Read left to right: a value that itself looks like "sessionId" is no key.
    for (size_t pos = body.find(key); pos != std::string::npos;) {
        const size_t start = pos + key.size();
        size_t end = start;
        while (end < body.size() && body[end] != '"' && body[end] != '\\')
            ++end;
        if (end >= body.size() || body[end] != '"') {
            pos = body.find(key, pos + 1);
            continue; // only plain values are checked
        }
        for (size_t i = start; i < end; ++i)
            if (masked[i] != '*')
                std::abort();
        pos = body.find(key, end + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    checkMask(body);

    // Code -12 sends a server-time request that only an event loop would ever finish; such
    // replies go to the records directly instead of piling requests up.
    Json::Value root;
    int code = 0;
    if (JsonHelper::parse(body, root) == 0 && JsonHelper::getInt(root, "code", code) == 0 &&
        code == -12) {
        decodeRecords(root);
        return 0;
    }
    Singleton<HttpManager>::getInstance()->parseResponse(
        false, 0, body,
        [](bool, int, const std::string&, const Json::Value& reply) { decodeRecords(reply); });
    decodeRecords(root);
    return 0;
}
