// The vxcohost libobs module: declares itself and registers its three source types.
#include <obs-module.h>

#include "SourceTypes.h"
#include "rtcengine/RtcEngine.h"

namespace {
obs_module_t* gModule = nullptr;
lookup_t* gLocale = nullptr;
} // namespace

MODULE_EXPORT void obs_module_set_pointer(obs_module_t* module)
{
    gModule = module;
}

MODULE_EXPORT obs_module_t* obs_current_module(void)
{
    return gModule;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
    return 0x14010003; // libobs API 20.1.3
}

MODULE_EXPORT void obs_module_set_locale(const char* locale)
{
    if (gLocale) {
        text_lookup_destroy(gLocale);
    }
    gLocale = obs_module_load_locale(gModule, "en-US", locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
    text_lookup_destroy(gLocale);
    gLocale = nullptr;
}

MODULE_EXPORT bool obs_module_load(void)
{
    blog(LOG_INFO, "agorafilter obs_module_load");
    // The installed libobs's own description size: a shorter one would drop filter_remove.
    obs_register_source(&agoraVideoSourceInfo());
    obs_register_source(&localAgoraVideoSourceInfo());
    obs_register_source(&agoraFilterInfo());
    // The engine's slow first-time set-up, now rather than when a co-host starts live.
    prepareAgoraRtcEngine();
    return true;
}

MODULE_EXPORT void obs_module_unload(void)
{
    blog(LOG_INFO, "obs_module_unload");
}
