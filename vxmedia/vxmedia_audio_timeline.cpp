// One continuous timeline for the sound of the PulseAudio captures.
//
// libobs's PulseAudio capture stamps each piece of sound with the moment it arrived, less the
// piece's own length. A sound server that hands an input over in large blocks (an input that
// ignores the 25 ms asked for: PulseAudio's own generators deliver 2 s at a time, and monitors
// and network inputs may too) thus delivers dozens of pieces at once, all stamped with nearly the
// same moment. libobs takes them as overlapping, keeps little of each block, and the broadcast
// hears the input in short bursts (about 0.4 s in every 2 s) while a recorder such as parec hears
// it whole. This filter, on every PulseAudio capture, stamps each piece where the previous one
// ended, as long as that stays within reach of the arrival stamps; a real gap in the sound or a
// stamp far off starts the timeline anew at the arrival stamp. For inputs that keep to small
// pieces nothing changes but libobs's own smoothing of a few milliseconds.
#include "vxmedia_internal.h"

#include <util/util_uint64.h>

#include <cstring>

namespace vxm {

namespace {

// Arrival later than the timeline by more than this: sound was missing; start again there.
constexpr uint64_t kMaxBehindNs = 500ULL * 1000 * 1000;
// Timeline ahead of the arrival by more than this: longer than any block a server hands over.
constexpr uint64_t kMaxAheadNs = 3000ULL * 1000 * 1000;

struct Timeline
{
    uint64_t start = 0;  // stamp of the timeline's first sample; 0: none yet
    uint64_t frames = 0; // frames stamped since
};

obs_audio_data* restamp(void* data, obs_audio_data* audio)
{
    auto* t = static_cast<Timeline*>(data);
    const uint32_t rate = audio_output_get_sample_rate(obs_get_audio());
    if (!rate)
        return audio;
    const uint64_t arrival = audio->timestamp;
    uint64_t next = t->start + util_mul_div64(t->frames, 1000000000ULL, rate);
    if (!t->start || arrival > next + kMaxBehindNs || next > arrival + kMaxAheadNs) {
        t->start = next = arrival;
        t->frames = 0;
    }
    audio->timestamp = next;
    t->frames += audio->frames;
    return audio;
}

obs_source_info makeInfo()
{
    obs_source_info info = {};
    info.id = kAudioTimelineFilter;
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_CAP_DISABLED;
    info.get_name = [](void*) { return "VX audio timeline"; };
    info.create = [](obs_data_t*, obs_source_t*) -> void* { return new Timeline; };
    info.destroy = [](void* data) { delete static_cast<Timeline*>(data); };
    info.filter_audio = restamp;
    return info;
}

bool isPulseCapture(obs_source_t* source)
{
    const char* id = obs_source_get_id(source);
    return id &&
           (strcmp(id, "pulse_input_capture") == 0 || strcmp(id, "pulse_output_capture") == 0);
}

} // namespace

void registerAudioTimelineFilter()
{
    static const obs_source_info info = makeInfo();
    obs_register_source(&info);
}

void keepAudioTimeline(obs_source_t* source)
{
    if (!source || !isPulseCapture(source))
        return;
    OBSSourceAutoRelease mine = obs_source_get_filter_by_name(source, kAudioTimelineFilter);
    if (mine)
        return;
    mine = obs_source_create_private(kAudioTimelineFilter, kAudioTimelineFilter, nullptr);
    if (!mine)
        return;
    obs_source_filter_add(source, mine);
    // The top of the list is the first to see the sound, as the capture stamped it.
    obs_source_filter_set_order(source, mine, OBS_ORDER_MOVE_TOP);
}

} // namespace vxm
