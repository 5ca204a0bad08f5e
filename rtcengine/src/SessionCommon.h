// What the files of ChannelSession share: the bounds of the signalling's waits, the Janus
// codes it acts on, and small helpers for Janus messages and packed pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "rtcengine/MediaEngine.h"

namespace vxrtc {

constexpr int kRequestMs = 5000;
constexpr int kMediaRequestMs = 10000;
constexpr int kGatherMs = 3000;
// Janus VideoRoom error codes we act on.
constexpr int kNoSuchRoom = 426;
constexpr int kRoomExists = 427;
constexpr int kIdExists = 436;
// Encoder bit rate ceiling: pictures stay under 1 Mbit/s on the wire with RTP and SRTP.
constexpr int kMaxBitrateKbps = 850;
// Rounds of creating, checking and joining the channel's room before giving up (a room may go
// between the check and the join).
constexpr int kRoomRounds = 3;
// User ids noted as claimed twice; beyond that no member is shown at all.
constexpr size_t kMaxContested = 1024;

inline int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline size_t packedI420Size(int width, int height)
{
    const size_t cw = static_cast<size_t>(width + 1) / 2;
    const size_t ch = static_cast<size_t>(height + 1) / 2;
    return static_cast<size_t>(width) * height + 2 * cw * ch;
}

// A 4:2:0 frame over one packed buffer (Y, then U, then V, rows without padding): the form in
// which pictures are captured and handed to the renderer.
inline agora::media::IVideoFrameObserver::VideoFrame
packedI420Frame(uint8_t* data, int width, int height, int64_t renderTimeMs)
{
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    agora::media::IVideoFrameObserver::VideoFrame frame;
    frame.type = agora::media::IVideoFrameObserver::FRAME_TYPE_YUV420;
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

inline uint64_t idOf(const Json::Value& value)
{
    return value.isUInt64() ? value.asUInt64() : 0;
}

inline int errorCodeOf(const Json::Value& message)
{
    const Json::Value& code = message["plugindata"]["data"]["error_code"];
    return code.isInt() ? code.asInt() : 0;
}

// A session description as it travels beside a VideoRoom request.
inline Json::Value sessionDescription(const char* type, const std::string& sdp)
{
    Json::Value jsep;
    jsep["type"] = type;
    jsep["sdp"] = sdp;
    return jsep;
}

} // namespace vxrtc
