// agora_video: the remote co-host's picture. It holds no state; the engine's render
// operation outputs into it through the filter state.
#include "FilterInfo.h"
#include "SourceTypes.h"

namespace {

const char* agoraVideoGetName(void*)
{
    return "agora_video";
}

// The filter must exist first: without its state there is nowhere to register, and returning null
// reports the failure. The source pointer itself serves as the data, a non-null value that stands
// for success, since there is no state to point to.
void* CreateAgoraVideoInput(obs_data_t* settings, obs_source_t* source)
{
    (void)settings;
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!filterInfo) {
        blog(LOG_ERROR, "CreateAgoraVideoInput error, for filterInfo nullptr");
        return nullptr;
    }
    filterInfo->agoraSource = source;
    filterInfo->agoraSourceValid.store(1);
    return source;
}

// Taking sourceMutex waits for a picture that onRenderVideoFrame is handing over, so the source
// does not go away in the middle of it.
void agoraVideoDestroy(void*)
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (filterInfo) {
        filterInfo->agoraSourceValid.store(0);
        filterInfo->agoraSource = nullptr;
    }
}

void agoraVideoDefaults(obs_data_t*) {}

obs_properties_t* agoraVideoProperties(void*)
{
    return nullptr;
}

void agoraVideoUpdate(void*, obs_data_t*) {}
void agoraVideoShow(void*) {}
void agoraVideoHide(void*) {}

struct obs_source_info makeInfo()
{
    struct obs_source_info info = {};
    info.id = "agora_video";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Pictures are pushed in through obs_source_output_video, so no render callback is set. The
    // filter state holds a single agoraSource, so a duplicate could not be fed beside the first.
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = agoraVideoGetName;
    info.create = CreateAgoraVideoInput;
    info.destroy = agoraVideoDestroy;
    info.get_defaults = agoraVideoDefaults;
    info.get_properties = agoraVideoProperties;
    info.update = agoraVideoUpdate;
    info.show = agoraVideoShow;
    info.hide = agoraVideoHide;
    return info;
}

} // namespace

const struct obs_source_info& agoraVideoSourceInfo()
{
    static const struct obs_source_info info = makeInfo();
    return info;
}
