// A libobs video encoder type of the test's own, for the encoder choices of the stream.
#pragma once

#include <obs-module.h>

#include <atomic>

namespace vxtest {

// Video encoder types of the test's own, of any codec. One that opens takes pictures and gives no
// packets; one that does not open fails as a hardware encoder without its device does, with
// kNoDevice as its error.
struct TestEncoder
{
    static constexpr const char* kNoDevice = "test encoder: no device";
    static inline std::atomic<int> opened{0};   // encoders of these types opened so far
    static inline std::atomic<int> pictures{0}; // pictures handed to them
    static inline std::atomic<int> lastBitrate{0};

    // id and codec must live as long as the process (string literals).
    static void registerType(const char* id, const char* codec, bool opens)
    {
        obs_encoder_info info = {};
        info.id = id;
        info.type = OBS_ENCODER_VIDEO;
        info.codec = codec;
        info.type_data = opens ? &kOpens : nullptr;
        info.get_name = [](void*) { return "Test encoder"; };
        info.create = [](obs_data_t* settings, obs_encoder_t* encoder) -> void* {
            if (!obs_encoder_get_type_data(encoder)) {
                obs_encoder_set_last_error(encoder, kNoDevice);
                return nullptr;
            }
            ++opened;
            lastBitrate = static_cast<int>(obs_data_get_int(settings, "bitrate"));
            return new int(0);
        };
        info.destroy = [](void* d) { delete static_cast<int*>(d); };
        info.encode = [](void*, encoder_frame*, encoder_packet*, bool* received) {
            ++pictures;
            *received = false;
            return true;
        };
        info.get_video_info = [](void*, video_scale_info* vi) { vi->format = VIDEO_FORMAT_NV12; };
        obs_register_encoder(&info);
    }

private:
    static inline int kOpens = 1;
};

} // namespace vxtest
