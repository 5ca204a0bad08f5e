#include "JanusRoom.h"

#include <cctype>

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

} // namespace

JanusRoom janusRoomFor(const std::string& appId, const std::string& channel)
{
    // App ids compare without case, as hexadecimal digits do.
    std::string id;
    for (char c : appId) {
        id += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    const std::string key = id + '\n' + channel;
    JanusRoom room;
    const std::string digest = sha256Hex("vxrtc room\n" + key);
    room.number = std::stoull(digest.substr(0, 13), nullptr, 16); // 52 bits
    if (room.number == 0) {
        room.number = 1; // Janus reads 0 as "choose one"
    }
    room.pin = sha256Hex("vxrtc pin\n" + key);
    room.secret = sha256Hex("vxrtc secret\n" + key);
    return room;
}

} // namespace vxrtc
