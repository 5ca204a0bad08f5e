// local_agora_video: the host's own co-host picture, 512 x 576. It holds no state; the filter's
// frame path outputs into it through the filter state.
#include "FilterInfo.h"
#include "SourceTypes.h"

namespace {

const char* localVideoGetName(void*)
{
    return "local_agora_video";
}

// Needs the filter to exist already, since the source is published through filterInfo; without it
// the creation fails with null. The source pointer doubles as the type's data pointer, which must
// be non-null to report success; the other callbacks ignore it.
void* LocalCreateAgoraVideoInput(obs_data_t* settings, obs_source_t* source)
{
    (void)settings;
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!filterInfo) {
        blog(LOG_ERROR, "LocalCreateAgoraVideoInput error, for filterInfo nullptr");
        return nullptr;
    }
    filterInfo->localSource = source;
    filterInfo->localSourceValid.store(1);
    blog(LOG_INFO, "LocalCreateAgoraVideoInput");
    return source;
}

// The filter may already be gone, hence the check. Flag and pointer change together under
// sourceMutex, as they do in the creation.
void localVideoDestroy(void*)
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (filterInfo) {
        filterInfo->localSourceValid.store(0);
        filterInfo->localSource = nullptr;
    }
}

void localVideoDefaults(obs_data_t*) {}

obs_properties_t* localVideoProperties(void*)
{
    return nullptr;
}

void localVideoUpdate(void*, obs_data_t*) {}
void localVideoShow(void*) {}
void localVideoHide(void*) {}

struct obs_source_info makeInfo()
{
    struct obs_source_info info = {};
    info.id = "local_agora_video";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Async video means pictures are pushed into the source from outside, which is why no render
    // callback is set below.
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = localVideoGetName;
    info.create = LocalCreateAgoraVideoInput;
    info.destroy = localVideoDestroy;
    info.get_defaults = localVideoDefaults;
    info.get_properties = localVideoProperties;
    info.update = localVideoUpdate;
    info.show = localVideoShow;
    info.hide = localVideoHide;
    return info;
}

} // namespace

const struct obs_source_info& localAgoraVideoSourceInfo()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const struct obs_source_info info = makeInfo();
    return info;
}
