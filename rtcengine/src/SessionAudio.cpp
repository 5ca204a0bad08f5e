// ChannelSession's sound: the devices (the microphone through echo cancellation, the speaker
// behind the echo probe) in one pipeline of their own that lives for the whole stay, the
// microphone's branch of the sending pipeline, each member's decoding branch, and the mixer
// thread that plays the members every 10 ms and never waits for any of them.
#include "ChannelSession.h"

#include <algorithm>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/gstaudiobasesink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "MediaSetup.h"
#include "SessionCommon.h"

namespace vxrtc {

using agora::media::IAudioFrameObserver;
using agora::rtc::IRtcEngineEventHandler;

namespace {

const char* const kPcmCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";
// Elements of the microphone's side of the device pipeline carry this prefix: an error from one
// of them costs the microphone only.
const char* const kMicrophonePrefix = "mic";
std::atomic<unsigned> gProbeCounter{0};

IAudioFrameObserver::AudioFrame pcmFrame(int16_t* samples, int count)
{
    IAudioFrameObserver::AudioFrame frame;
    frame.type = IAudioFrameObserver::FRAME_TYPE_PCM16;
    frame.samples = count;
    frame.bytesPerSample = 2;
    frame.channels = 1;
    frame.samplesPerSec = kSoundRate;
    frame.buffer = samples;
    frame.renderTimeMs = monotonicMs();
    return frame;
}

GstBuffer* pcmBuffer(const int16_t* samples, int count)
{
    const size_t bytes = static_cast<size_t>(count) * sizeof(int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    if (buffer) {
        gst_buffer_fill(buffer, 0, samples, bytes);
    }
    return buffer;
}

// What the mixer plays, stamped with the moment it will sound: the echo probe matches each
// microphone buffer with the played sound of the same moment by these stamps. The mixer's own
// stamp (when it was queued) lies a queue's length (up to 200 ms) earlier, and the speaker holds
// another 50-100 ms; the canceller's filter does not reach that far.
struct SpeakerTiming
{
    GstAudioBaseSink* sink = nullptr;
    GstClockTime written = 0; // sound handed to the speaker, in the time of its own clock
    std::atomic<int64_t>* held = nullptr; // the session's: what the speaker still holds (ns)
};

// The speaker takes no more than its buffer (buffer-time, below) and what the sound server
// holds beyond it.
constexpr GstClockTime kSpeakerBuffer = 100 * GST_MSECOND;
constexpr GstClockTime kSpeakerMostHeld = kSpeakerBuffer + 50 * GST_MSECOND;

GstPadProbeReturn stampPlayTime(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* timing = static_cast<SpeakerTiming*>(data);
    GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
    GstElement* element = GST_ELEMENT(gst_pad_get_parent(pad));
    GstClock* clock = element ? gst_element_get_clock(element) : nullptr;
    GstClock* played = nullptr;
    GST_OBJECT_LOCK(timing->sink);
    if (timing->sink->provided_clock) {
        played = GST_CLOCK(gst_object_ref(timing->sink->provided_clock));
    }
    GST_OBJECT_UNLOCK(timing->sink);
    if (element && clock && played && buffer) {
        // The speaker's clock tells how much it has played; what it was handed beyond that it
        // still holds. Where it ran dry, new sound plays at once. The clock never goes back: if
        // the sound server's guess ran ahead (a speaker that waited to start), the clock stands
        // still until the sound catches up, and meanwhile the count goes no further than the
        // speaker can hold.
        const GstClockTime playedUpTo = gst_clock_get_internal_time(played);
        timing->written = std::clamp(timing->written, playedUpTo, playedUpTo + kSpeakerMostHeld);
        const GstClockTime held = timing->written - playedUpTo;
        timing->held->store(static_cast<int64_t>(held));
        timing->written +=
            gst_util_uint64_scale_int(gst_buffer_get_size(buffer) / 2, GST_SECOND, kSoundRate);
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(element);
        if (now >= base) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_PTS(buffer) = now - base + held;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    for (GstObject* object : {GST_OBJECT(played), GST_OBJECT(clock), GST_OBJECT(element)}) {
        if (object) {
            gst_object_unref(object);
        }
    }
    return GST_PAD_PROBE_OK;
}

// The samples of an appsink's next buffer, into `out` (empty when there are none).
void pullSamples(GstAppSink* sink, std::vector<int16_t>* out)
{
    out->clear();
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        return;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        out->resize(map.size / sizeof(int16_t));
        memcpy(out->data(), map.data, out->size() * sizeof(int16_t));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
}

// The microphone, echo-cancelled, on the device pipeline's streaming thread.
GstFlowReturn recordedSample(GstAppSink* sink, gpointer data)
{
    thread_local std::vector<int16_t> samples;
    pullSamples(sink, &samples);
    if (!samples.empty()) {
        static_cast<ChannelSession*>(data)->recorded(samples.data(),
                                                     static_cast<int>(samples.size()));
    }
    return GST_FLOW_OK;
}

// A member's decoded sound, on its streaming thread: queued for the mixer, the oldest dropped
// beyond the backlog so that a member never holds more than that.
GstFlowReturn decodedSound(GstAppSink* sink, gpointer data)
{
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    thread_local std::vector<int16_t> samples;
    pullSamples(sink, &samples);
    if (samples.empty()) {
        return GST_FLOW_OK;
    }
    const size_t backlog = kSoundRate * kSoundBacklogMs / 1000;
    const size_t start = kSoundRate * kSoundStartMs / 1000;
    std::lock_guard<std::mutex> lock(slot->soundMutex);
    slot->sound.insert(slot->sound.end(), samples.begin(), samples.end());
    if (slot->sound.size() > backlog) {
        slot->sound.erase(slot->sound.begin(),
                          slot->sound.begin() + static_cast<long>(slot->sound.size() - start));
    }
    return GST_FLOW_OK;
}

// RTP of one member's sound before the depayloader: packets no Opus sender makes (empty, too
// large) and packets beyond the rate of one per 10 ms are dropped.
GstPadProbeReturn limitOpusRtp(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* slot = static_cast<ChannelSession::Slot*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return GST_PAD_PROBE_DROP;
    }
    const size_t payload = gst_rtp_buffer_get_payload_len(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    slot->soundBytes += gst_buffer_get_size(buffer);
    const int64_t now = monotonicMs();
    if (now - slot->soundSecondStart >= 1000) {
        slot->soundSecondStart = now;
        slot->soundPackets = 0;
    }
    ++slot->soundPackets;
    const bool pass = payload > 0 && payload <= kMaxOpusPayload &&
                      slot->soundPackets <= kMaxSoundPacketsPerSecond;
    return pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void setIfPresent(GstElement* element, const char* property, gboolean value)
{
    if (element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), property)) {
        g_object_set(element, property, value, nullptr);
    }
}

gboolean soundBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        static_cast<ChannelSession*>(data)->soundDeviceError(message);
    }
    return G_SOURCE_CONTINUE;
}

std::string errorText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_free(debug);
    return text;
}

} // namespace

void ChannelSession::startSoundDevices()
{
    if (!mConfig.audio) {
        return;
    }
    const std::string missing = missingSoundElement();
    if (!missing.empty()) {
        soundWarning(agora::rtc::WARN_AUDIO_PLAYOUT_FAILED,
                     "no sound: the GStreamer element " + missing + " is missing");
        return;
    }
    mSoundOn = true; // the connections carry sound from here on, devices or not
    mProbeName = "vxrtcprobe" + std::to_string(++gProbeCounter);
    std::string why;
    if (buildSoundDevices(true, true, &why)) {
        return;
    }
    const std::string first = why;
    if (buildSoundDevices(false, true, &why)) {
        soundWarning(agora::rtc::WARN_AUDIO_RECORDING_FAILED, "no microphone: " + first);
        return;
    }
    const std::string speakerWhy = why;
    if (buildSoundDevices(true, false, &why)) {
        soundWarning(agora::rtc::WARN_AUDIO_PLAYOUT_FAILED, "no sound output: " + speakerWhy);
        return;
    }
    soundWarning(agora::rtc::WARN_AUDIO_RECORDING_FAILED, "no microphone: " + why);
    soundWarning(agora::rtc::WARN_AUDIO_PLAYOUT_FAILED, "no sound output: " + speakerWhy);
}

bool ChannelSession::buildSoundDevices(bool microphone, bool speaker, std::string* why)
{
    stopSoundDevices();
    std::string description;
    if (speaker) {
        // What the mixer plays passes the echo probe, so that the microphone's echo
        // cancellation knows what comes back from the speaker.
        description += std::string("appsrc name=play is-live=true format=time do-timestamp=true "
                                   "block=false max-bytes=19200 caps=") +
                       kPcmCaps + " ! webrtcechoprobe name=" + mProbeName +
                       " ! audioconvert ! audioresample ! pulsesink name=speaker sync=false "
                       "buffer-time=" +
                       std::to_string(kSpeakerBuffer / GST_USECOND) + " latency-time=10000 ";
    }
    if (microphone) {
        description += std::string("pulsesrc name=micsrc buffer-time=100000 latency-time=10000 "
                                   "! audioconvert name=micconvert ! audioresample "
                                   "name=micresample ! capsfilter name=miccaps caps=") +
                       kPcmCaps + " ! ";
        if (speaker) {
            description += "webrtcdsp name=micdsp probe=" + mProbeName + " ! ";
        }
        // async=false: the devices share one pipeline, which would otherwise wait for the
        // microphone's first sound before it plays anything (a microphone that delivers late
        // held the speaker for 5 s, and what the partner said meanwhile was lost).
        description += "appsink name=micsink sync=false async=false max-buffers=10 drop=true";
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        *why = error ? error->message : "cannot build the sound pipeline";
        g_clear_error(&error);
        if (pipeline) {
            gst_object_unref(pipeline);
        }
        return false;
    }
    // The devices run on the system clock and neither follows the other's: each keeps its own
    // pace, and the mixer its own (10 ms steps) in front of the speaker.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
    for (const char* name : {"micsrc", "speaker"}) {
        if (GstElement* device = gst_bin_get_by_name(GST_BIN(pipeline), name)) {
            g_object_set(device, "provide-clock", FALSE, nullptr);
            gst_util_set_object_arg(G_OBJECT(device), "slave-method", "none");
            gst_object_unref(device);
        }
    }
    mSoundDevices = pipeline;
    mMicrophoneOn = microphone;
    mSpeakerOn = speaker;
    if (GstElement* dsp = gst_bin_get_by_name(GST_BIN(pipeline), "micdsp")) {
        // Echo cancellation only: a steady voice (or a test tone) is no noise to remove, and the
        // level is the host's to set. The echo's delay is known here (the probe and the
        // microphone share the pipeline's clock); guessing it instead costs the host's own voice
        // several dB whenever the partner speaks.
        setIfPresent(dsp, "echo-cancel", TRUE);
        setIfPresent(dsp, "noise-suppression", FALSE);
        setIfPresent(dsp, "gain-control", FALSE);
        setIfPresent(dsp, "delay-agnostic", FALSE);
        setIfPresent(dsp, "extended-filter", TRUE);
        gst_object_unref(dsp);
    }
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "micsink")) {
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = recordedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    }
    GstElement* probe = gst_bin_get_by_name(GST_BIN(pipeline), mProbeName.c_str());
    GstElement* speakerSink = gst_bin_get_by_name(GST_BIN(pipeline), "speaker");
    if (probe && speakerSink) {
        // The sink lives as long as the pipeline, and so does the pad with this probe.
        auto* timing = new SpeakerTiming;
        timing->sink = GST_AUDIO_BASE_SINK(speakerSink);
        timing->held = &mSpeakerHeldNs;
        mSpeakerHeldNs = 0;
        GstPad* pad = gst_element_get_static_pad(probe, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampPlayTime, timing,
                          [](gpointer data) { delete static_cast<SpeakerTiming*>(data); });
        gst_object_unref(pad);
    }
    for (GstElement* element : {probe, speakerSink}) {
        if (element) {
            gst_object_unref(element);
        }
    }
    if (GstElement* play = gst_bin_get_by_name(GST_BIN(pipeline), "play")) {
        // The mixer never waits: when the speaker falls behind, the oldest sound goes.
        gst_app_src_set_leaky_type(GST_APP_SRC(play), GST_APP_LEAKY_TYPE_DOWNSTREAM);
        std::lock_guard<std::mutex> lock(mSoundMutex);
        mSpeakerAppsrc = play;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        *why = message ? errorText(message) : "the sound devices do not start";
        if (message) {
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        stopSoundDevices();
        return false;
    }
    // Later failures (a device that goes, a stream the server refuses) come on the bus.
    mSoundBusWatch = gst_bus_create_watch(bus);
    g_source_set_callback(mSoundBusWatch, G_SOURCE_FUNC(soundBusMessage), this, nullptr);
    g_source_attach(mSoundBusWatch, mContext);
    gst_object_unref(bus);
    return true;
}

void ChannelSession::stopSoundDevices()
{
    {
        std::lock_guard<std::mutex> lock(mSoundMutex);
        if (mSpeakerAppsrc) {
            gst_object_unref(mSpeakerAppsrc);
            mSpeakerAppsrc = nullptr;
        }
        mRecordedSound.clear();
    }
    if (mSoundBusWatch) {
        g_source_destroy(mSoundBusWatch);
        g_source_unref(mSoundBusWatch);
        mSoundBusWatch = nullptr;
    }
    if (mSoundDevices) {
        gst_element_set_state(mSoundDevices, GST_STATE_NULL); // its streaming threads are done
        gst_object_unref(mSoundDevices);
        mSoundDevices = nullptr;
    }
    mMicrophoneOn = false;
    mSpeakerOn = false;
}

// A device failed while running: the other one goes on alone.
void ChannelSession::soundDeviceError(GstMessage* message)
{
    const std::string why = errorText(message);
    const char* name = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "";
    const bool microphoneFailed =
        name && strncmp(name, kMicrophonePrefix, strlen(kMicrophonePrefix)) == 0;
    const bool microphone = mMicrophoneOn && !microphoneFailed;
    const bool speaker = mSpeakerOn && microphoneFailed;
    stopSoundDevices();
    soundWarning(microphoneFailed ? agora::rtc::WARN_AUDIO_RECORDING_FAILED
                                  : agora::rtc::WARN_AUDIO_PLAYOUT_FAILED,
                 (microphoneFailed ? "microphone failed: " : "sound output failed: ") + why);
    std::string again;
    if ((microphone || speaker) && !buildSoundDevices(microphone, speaker, &again)) {
        soundWarning(microphone ? agora::rtc::WARN_AUDIO_RECORDING_FAILED
                                : agora::rtc::WARN_AUDIO_PLAYOUT_FAILED,
                     (microphone ? "no microphone: " : "no sound output: ") + again);
    }
}

// Once per direction and stay: a device that keeps failing does not flood the log.
void ChannelSession::soundWarning(int code, const std::string& why)
{
    bool& warned = code == agora::rtc::WARN_AUDIO_RECORDING_FAILED ? mRecordWarned : mPlayoutWarned;
    if (warned) {
        return;
    }
    warned = true;
    warn(code, why);
}

std::string ChannelSession::publisherSoundBranch(const std::string& ssrc) const
{
    // Opus at 32 kbit/s, 20 ms frames: under 64 kbit/s on the wire with RTP and SRTP.
    return std::string(" appsrc name=soundsrc is-live=true format=time do-timestamp=true "
                       "block=false max-bytes=9600 caps=") +
           kPcmCaps +
           " ! queue max-size-buffers=20 max-size-bytes=0 max-size-time=0 leaky=downstream "
           "! audioconvert ! opusenc bitrate=32000 frame-size=20 "
           "! rtpopuspay pt=111 ssrc=" +
           ssrc +
           " ! application/x-rtp,media=audio,encoding-name=OPUS,encoding-params=(string)2,"
           "payload=111,clock-rate=48000,ssrc=(uint)" +
           ssrc + " ! rtc.";
}

void ChannelSession::recorded(int16_t* samples, int count)
{
    if (IAudioFrameObserver* observer = mShared->audio()) {
        IAudioFrameObserver::AudioFrame frame = pcmFrame(samples, count);
        observer->onRecordAudioFrame(frame);
    }
    {
        std::lock_guard<std::mutex> lock(mPublishMutex);
        if (mSoundAppsrc && mPublishing.load()) {
            if (GstBuffer* buffer = pcmBuffer(samples, count)) {
                gst_app_src_push_buffer(GST_APP_SRC(mSoundAppsrc), buffer);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mSoundMutex);
    mRecordedSound.insert(mRecordedSound.end(), samples, samples + count);
    const size_t keep = 4 * kSoundStep;
    if (mRecordedSound.size() > 2 * keep) {
        mRecordedSound.erase(mRecordedSound.begin(),
                             mRecordedSound.end() - static_cast<long>(keep));
    }
}

// A member's sound pad: decoded into the member's slot, or (sound off) taken and dropped.
void ChannelSession::soundPad(GstElement* pipeline, GstPad* pad, Slot* slot, bool play)
{
    GstElement* first = nullptr;
    if (!play) {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        gst_element_sync_state_with_parent(sink);
        first = sink;
    } else {
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
        GstElement* decoder = gst_element_factory_make("opusdec", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!queue || !depay || !decoder || !convert || !resample || !sink) {
            for (GstElement* element : {queue, depay, decoder, convert, resample, sink}) {
                if (element) {
                    gst_object_unref(element);
                }
            }
            return;
        }
        g_object_set(queue, "max-size-buffers", 50, "max-size-bytes", 0, "max-size-time",
                     (guint64)0, "leaky", 2, nullptr);
        // Lost packets are concealed instead of leaving a gap.
        g_object_set(decoder, "plc", TRUE, nullptr);
        GstCaps* pcm = gst_caps_from_string(kPcmCaps);
        g_object_set(sink, "caps", pcm, "sync", FALSE, "max-buffers", 10, "drop", TRUE,
                     "enable-last-sample", FALSE, nullptr);
        gst_caps_unref(pcm);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = decodedSound;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, slot, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), queue, depay, decoder, convert, resample, sink,
                         nullptr);
        gst_element_link_many(queue, depay, decoder, convert, resample, sink, nullptr);
        GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
        gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_BUFFER, limitOpusRtp, slot, nullptr);
        gst_object_unref(depaySink);
        for (GstElement* element : {sink, resample, convert, decoder, depay, queue}) {
            gst_element_sync_state_with_parent(element);
        }
        first = queue;
    }
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// Every 10 ms: each member's next 10 ms (none from a member that has none: nobody waits), the
// observer's word on each, the mix played and shown to the observer with the microphone's.
void ChannelSession::soundLoop()
{
    if (!mConfig.audio) {
        return;
    }
    std::vector<int16_t> member(kSoundStep);
    std::vector<int16_t> mix(kSoundStep);
    std::vector<int16_t> mixed(kSoundStep);
    std::vector<int32_t> sum(kSoundStep);
    std::vector<std::shared_ptr<Slot>> slots;
    const size_t start = kSoundRate * kSoundStartMs / 1000;
    const auto step = std::chrono::milliseconds(10);
    auto next = std::chrono::steady_clock::now();
    while (!mStop.load()) {
        next += step;
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            mWake.wait_until(lock, next, [this] { return mStop.load(); });
        }
        if (mStop.load()) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (next + 10 * step < now) {
            next = now; // far behind (a stalled machine): start again rather than burst
        }
        if (!mSoundOn.load()) {
            continue;
        }
        slots.clear();
        {
            std::lock_guard<std::mutex> lock(mSlotsMutex);
            for (auto& entry : mSlots) {
                slots.push_back(entry.second);
            }
        }
        IAudioFrameObserver* observer = mShared->audio();
        // What the speaker holds before a sound is heard: its input queue, then its own buffer.
        // None while there is no speaker: then no picture waits for sound.
        int speakerHoldMs = -1;
        {
            std::lock_guard<std::mutex> lock(mSoundMutex);
            if (mSpeakerAppsrc) {
                const guint64 queued =
                    gst_app_src_get_current_level_bytes(GST_APP_SRC(mSpeakerAppsrc));
                speakerHoldMs = static_cast<int>(queued / sizeof(int16_t) * 1000 / kSoundRate +
                                                 mSpeakerHeldNs.load() / 1000000);
            }
        }
        std::fill(sum.begin(), sum.end(), 0);
        for (auto& slot : slots) {
            size_t taken = 0;
            size_t queued = 0;
            {
                std::lock_guard<std::mutex> lock(slot->soundMutex);
                if (!slot->soundStarted && slot->sound.size() >= start) {
                    slot->soundStarted = true;
                }
                if (slot->soundStarted) {
                    taken = std::min(slot->sound.size(), static_cast<size_t>(kSoundStep));
                    std::copy(slot->sound.begin(), slot->sound.begin() + static_cast<long>(taken),
                              member.begin());
                    slot->sound.erase(slot->sound.begin(),
                                      slot->sound.begin() + static_cast<long>(taken));
                    slot->soundStarted = !slot->sound.empty(); // dry: fills up again first
                }
                queued = slot->soundStarted ? slot->sound.size() : 0;
            }
            // The member's pictures wait as long as its sound is held here and in the speaker,
            // smoothed over some 150 ms so that the queue's 10 ms steps do not shake them. While
            // none of its sound is heard they catch up, over a second or so.
            double& hold = slot->soundHoldSmoothedMs;
            if (taken > 0 && speakerHoldMs >= 0) {
                const double target =
                    queued * 1000.0 / kSoundRate + speakerHoldMs + kSoundSentLaterMs;
                hold = hold == 0 ? target : hold + (target - hold) / 16;
            } else {
                hold = hold < 1 ? 0 : hold - hold / 64;
            }
            slot->soundHoldMs = static_cast<int>(hold);
            if (taken == 0) {
                continue;
            }
            std::fill(member.begin() + static_cast<long>(taken), member.end(), 0);
            IAudioFrameObserver::AudioFrame frame = pcmFrame(member.data(), kSoundStep);
            if (observer && !observer->onPlaybackAudioFrameBeforeMixing(slot->uid, frame)) {
                continue;
            }
            for (int i = 0; i < kSoundStep; ++i) {
                sum[i] += member[i];
            }
        }
        for (int i = 0; i < kSoundStep; ++i) {
            mix[i] = static_cast<int16_t>(std::clamp<int32_t>(sum[i], -32768, 32767));
        }
        if (observer) {
            IAudioFrameObserver::AudioFrame frame = pcmFrame(mix.data(), kSoundStep);
            observer->onPlaybackAudioFrame(frame);
        }
        bool recorded = false;
        {
            std::lock_guard<std::mutex> lock(mSoundMutex);
            if (mSpeakerAppsrc) {
                if (GstBuffer* buffer = pcmBuffer(mix.data(), kSoundStep)) {
                    gst_app_src_push_buffer(GST_APP_SRC(mSpeakerAppsrc), buffer);
                }
            }
            if (mRecordedSound.size() >= static_cast<size_t>(kSoundStep)) {
                std::copy(mRecordedSound.begin(), mRecordedSound.begin() + kSoundStep,
                          mixed.begin());
                mRecordedSound.erase(mRecordedSound.begin(), mRecordedSound.begin() + kSoundStep);
                recorded = true;
            }
        }
        if (observer) {
            for (int i = 0; i < kSoundStep; ++i) {
                const int32_t both = (recorded ? mixed[i] : 0) + mix[i];
                mixed[i] = static_cast<int16_t>(std::clamp<int32_t>(both, -32768, 32767));
            }
            IAudioFrameObserver::AudioFrame frame = pcmFrame(mixed.data(), kSoundStep);
            observer->onMixedAudioFrame(frame);
        }
    }
}

} // namespace vxrtc
