/*
 * Turns an app id and a channel name into a fixed room number and PIN, builds the request that
 * creates such a room, and checks a listed room against that request. Engines given the same pair
 * reach the same number and PIN without exchanging anything, since both come from hashes of the
 * same text. Room secrets and claim ids are drawn at random instead. A setting changed in the
 * create request must stay in step with the mismatch check, which compares the two key by key.
 */
#include "JanusRoom.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <sys/random.h>

#include <glib.h>

namespace vxrtc {

namespace {

std::string sha256Hex(const std::string& text)
{
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string result = digest ? digest : "";
    g_free(digest);
    return result;
}

void randomBytes(unsigned char* out, size_t size)
{
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled and retries on EINTR.
    while (filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            // No system random source at all: GLib's generator, seeded from the clock and pid,
            // still keeps the secret out of reach of anything a client holds.
            for (; filled < size; ++filled) {
                out[filled] = static_cast<unsigned char>(g_random_int_range(0, 256));
            }
        }
    }
}

// JSON numbers compare by value, whichever integer type the reader chose.
bool sameValue(const Json::Value& a, const Json::Value& b)
{
    // Json::Value's own == also compares the stored type, so a signed 3 would differ from an
    // unsigned 3.
    if (a.isIntegral() && b.isIntegral()) {
        return a.isUInt64() == b.isUInt64() && a.isInt64() == b.isInt64() &&
               (a.isInt64() ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64());
    }
    return a == b;
}

} // namespace

JanusRoom janusRoomFor(const std::string& appId, const std::string& channel)
{
    // App ids compare without case, as hexadecimal digits do.
    std::string id;
    for (char c : appId) {
        id += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" +
    // "c" and "a" + "bc".
    const std::string key = id + '\n' + channel;
    JanusRoom room;
    const std::string digest = sha256Hex("vxrtc room\n" + key);
    // 13 hexadecimal digits of 4 bits each: the largest result is 2^52 - 1.
    room.number = std::stoull(digest.substr(0, 13), nullptr, 16); // 52 bits
    if (room.number == 0) {
        room.number = 1; // Janus reads 0 as "choose one"
    }
    room.pin = sha256Hex("vxrtc pin\n" + key);
    return room;
}

std::string randomRoomSecret()
{
    unsigned char bytes[16];
    randomBytes(bytes, sizeof(bytes));
    std::string hex;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

uint64_t claimIdFor(uint32_t uid)
{
    uint64_t high = 0;
    // A zero high part would give the plain user id, so it is drawn again. With high = 1 and uid =
    // 7 the id is 4294967303.
    while (high == 0) {
        unsigned char bytes[4];
        randomBytes(bytes, sizeof(bytes));
        high = (static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[1]) << 8 |
                static_cast<uint64_t>(bytes[2]) << 16) &
               0x1FFFFF; // 21 bits: the id stays below 2^53
    }
    return high << 32 | uid;
}

Json::Value roomCreateRequest(const JanusRoom& room, const std::string& secret, int publishers,
                              int bitrate)
{
    Json::Value body;
    body["request"] = "create";
    body["room"] = Json::UInt64(room.number);
    body["permanent"] = false;
    body["is_private"] = false;
    body["secret"] = secret;
    body["pin"] = room.pin;
    body["publishers"] = publishers;
    body["bitrate"] = bitrate;
    body["fir_freq"] = 3;
    body["videocodec"] = "vp8";
    body["audiocodec"] = "opus";
    body["notify_joining"] = true;
    body["record"] = false;
    body["lock_record"] = true;
    body["require_e2ee"] = false;
    return body;
}

std::string roomSettingsMismatch(const Json::Value& listed, const Json::Value& created)
{
    if (!listed.isObject()) {
        return "the room is not listed: its settings cannot be checked";
    }
    // A key missing from the listing reads as null, which is not a bool, so an unreported setting
    // counts as a mismatch here and in the checks below.
    if (!listed["record"].isBool() || listed["record"].asBool()) {
        return "the room records what is sent to it";
    }
    if (listed.isMember("rec_dir") || listed.isMember("record_dir")) {
        return "the room has a recording folder";
    }
    if (!listed["lock_record"].isBool() || !listed["lock_record"].asBool()) {
        return "any member may turn the room's recording on";
    }
    if (!listed["pin_required"].isBool() || !listed["pin_required"].asBool()) {
        return "the room can be joined without its PIN";
    }
    // The listing and the create request name the publisher limit differently, hence the pairs of
    // keys.
    struct
    {
        const char* listedKey;
        const char* createdKey;
    } same[] = {{"max_publishers", "publishers"}, {"bitrate", "bitrate"},
                {"fir_freq", "fir_freq"},         {"videocodec", "videocodec"},
                {"audiocodec", "audiocodec"},     {"notify_joining", "notify_joining"},
                {"require_e2ee", "require_e2ee"}};
    for (const auto& key : same) {
        if (!sameValue(listed[key.listedKey], created[key.createdKey])) {
            return std::string("the room's ") + key.listedKey + " is not ours";
        }
    }
    return "";
}

} // namespace vxrtc
