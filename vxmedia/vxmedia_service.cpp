// The stream's service: the ingest address and key the caller gives, nothing else. libobs's stock
// service module is not loaded, since it fetches a list of providers from the internet at every
// start, and vxlive talks only to the hosts its settings name.
#include "vxmedia_internal.h"

#include <obs-service.h>

namespace vxm {

namespace {

struct IngestService
{
    char* server = nullptr;
    char* key = nullptr;
};

void ingestUpdate(void* data, obs_data_t* settings)
{
    auto* svc = static_cast<IngestService*>(data);
    bfree(svc->server);
    bfree(svc->key);
    svc->server = bstrdup(obs_data_get_string(settings, "server"));
    svc->key = bstrdup(obs_data_get_string(settings, "key"));
}

void* ingestCreate(obs_data_t* settings, obs_service_t*)
{
    auto* svc = new IngestService;
    ingestUpdate(svc, settings);
    return svc;
}

void ingestDestroy(void* data)
{
    auto* svc = static_cast<IngestService*>(data);
    bfree(svc->server);
    bfree(svc->key);
    delete svc;
}

const char* ingestName(void*)
{
    return "vxmedia RTMP ingest";
}

const char* ingestUrl(void* data)
{
    return static_cast<IngestService*>(data)->server;
}

const char* ingestKey(void* data)
{
    return static_cast<IngestService*>(data)->key;
}

const char* ingestOutputType(void*)
{
    return "rtmp_output";
}

const char** ingestVideoCodecs(void*)
{
    static const char* codecs[] = {kStreamVideoCodec, nullptr};
    return codecs;
}

} // namespace

void registerIngestService()
{
    obs_service_info info = {};
    info.id = kIngestServiceId;
    info.get_name = ingestName;
    info.create = ingestCreate;
    info.destroy = ingestDestroy;
    info.update = ingestUpdate;
    info.get_url = ingestUrl;
    info.get_key = ingestKey;
    info.get_output_type = ingestOutputType;
    info.get_supported_video_codecs = ingestVideoCodecs;
    obs_register_service(&info);
}

} // namespace vxm
