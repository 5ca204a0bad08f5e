#include "HttpManager.h"

#include "ApiAddress.h"
#include "ApiConstants.h"
#include "BleLog.h"
#include "HttpRequest.h"
#include "JsonHelper.h"
#include "WebApi.h"

#include <QDateTime>
#include <QTimer>

#include <cstdlib>

namespace {
// Process-wide part of the request ids.
unsigned long long seqCounter = 0;

HttpManager::NoticeHook& networkNoticeHook()
{
    static HttpManager::NoticeHook hook;
    return hook;
}
} // namespace

void HttpManager::setNetworkNoticeHook(NoticeHook hook)
{
    networkNoticeHook() = std::move(hook);
}

HttpManager::HttpManager()
{
    srand(static_cast<unsigned>(QDateTime::currentMSecsSinceEpoch()));
}

long long HttpManager::createSeqId()
{
    long long id = 0;
    do {
        ++seqCounter;
        id = QDateTime::currentMSecsSinceEpoch() + rand() + static_cast<long long>(seqCounter);
        // Two ids of the same millisecond can meet; a taken id would replace a request in flight.
    } while (requests.count(id) != 0);
    return id;
}

std::shared_ptr<HttpRequest>
HttpManager::track(long long seqId, bool logResponse,
                   std::function<void(bool, int, const std::string&)> done)
{
    // The request is released with deleteLater, not in place: its completion runs inside a signal
    // of its own network manager, which must not be destroyed under its own feet.
    std::shared_ptr<HttpRequest> request(
        new HttpRequest(
            [done = std::move(done)](bool timedOut, int errorCode, long long,
                                     const std::string& body) { done(timedOut, errorCode, body); },
            logResponse),
        [](HttpRequest* r) { r->deleteLater(); });
    requests[seqId] = request;
    return request;
}

void HttpManager::finish(long long seqId)
{
    auto it = requests.find(seqId);
    if (it != requests.end())
        requests.erase(it);
}

bool HttpManager::refuseClearText(const std::string& path, const ApiCallback& callback)
{
    if (ApiAddress::apiBaseIsHttps())
        return false;
    // Signed parameters and the session id never travel in clear: the request fails as a
    // network failure would, later on this thread like any reply.
    LOG_ERROR("apiBaseUrl is not an https address, path=%s not sent", path.c_str());
    QTimer::singleShot(0, [this, callback] { parseResponse(false, -1, std::string(), callback); });
    return true;
}

void HttpManager::request(const std::string& path, bool isPost, Params& params,
                          ApiCallback callback, bool logResponse)
{
    if (refuseClearText(path, callback))
        return;
    const std::string url = ApiConstants::API_BASE_URL() + path;
    const long long seqId = createSeqId();
    auto req = track(seqId, logResponse,
                     [this, seqId, callback = std::move(callback)](bool timedOut, int errorCode,
                                                                   const std::string& body) {
                         parseResponse(timedOut, errorCode, body, callback);
                         finish(seqId);
                     });
    if (isPost)
        req->PostRequest(url, seqId, params);
    else
        req->GetRequest(url, seqId, params);
}

void HttpManager::post(const std::string& path, Params& params, ApiCallback callback,
                       bool logResponse)
{
    request(path, true, params, std::move(callback), logResponse);
}

void HttpManager::get(const std::string& path, Params& params, ApiCallback callback)
{
    request(path, false, params, std::move(callback), true);
}

void HttpManager::upload(const QByteArray& data, Params& params, ApiCallback callback)
{
    if (refuseClearText(ApiConstants::PATH_UPLOAD_LIVE_LOG, callback))
        return;
    const long long seqId = createSeqId();
    auto req = track(seqId, false,
                     [this, seqId, callback = std::move(callback)](bool timedOut, int errorCode,
                                                                   const std::string& body) {
                         parseResponse(timedOut, errorCode, body, callback);
                         finish(seqId);
                     });
    req->PostFileContent(ApiConstants::API_BASE_URL() + ApiConstants::PATH_UPLOAD_LIVE_LOG, data,
                         seqId, params);
}

void HttpManager::getByUrl(const std::string& url, RawCallback callback)
{
    const long long seqId = createSeqId();
    auto req = track(seqId, false,
                     [this, seqId, callback = std::move(callback)](bool timedOut, int errorCode,
                                                                   const std::string& body) {
                         if (callback)
                             callback(timedOut, errorCode, body);
                         finish(seqId);
                     });
    // The session id and a valid signature go only to the API host over https; any other
    // address (an avatar may name any host) is fetched as it is.
    if (ApiAddress::isApiAddress(url)) {
        Params params;
        req->GetRequest(url, seqId, params);
    } else {
        req->GetUnsigned(url, seqId);
    }
}

void HttpManager::parseResponse(bool timedOut, int errorCode, const std::string& body,
                                const ApiCallback& callback)
{
    if (timedOut || errorCode != 0) {
        if (callback)
            callback(timedOut, -10001, std::string(), Json::Value());
        if (networkNoticeHook())
            networkNoticeHook()(QString::fromUtf8("网络异常"), 3000);
        return;
    }
    Json::Value root;
    if (JsonHelper::parse(body, root) != 0) {
        if (callback)
            callback(false, -10000, std::string(), Json::Value());
        return;
    }
    int code = 0;
    if (JsonHelper::getInt(root, "code", code) != 0)
        code = 0;
    if (code == -12) {
        // The server refused our clock: learn its time again; the caller decides about a retry.
        WebApi::getServerTime(nullptr);
    }
    std::string msg;
    JsonHelper::getString(root, "msg", msg);
    Json::Value data;
    JsonHelper::getObject(root, "data", data);
    if (callback)
        callback(false, code, msg, data);
}
