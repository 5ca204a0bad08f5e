#pragma once

#include <QByteArray>
#include <QString>

#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class HttpRequest;

// Owner of every web-API request in flight: builds the address on the API base, gives each
// request a 64-bit id, keeps it alive until its completion and decodes the reply envelope
// ("code", "msg", "data") into one callback. Reached through Singleton<HttpManager>::getInstance;
// interface thread only.
class HttpManager
{
public:
    using Params = std::map<std::string, std::string>;
    using ApiCallback = std::function<void(bool timedOut, int code, const std::string& msg,
                                           const Json::Value& data)>;
    using RawCallback = std::function<void(bool timedOut, int errorCode, const std::string& body)>;

    // How a failed request tells the host ("网络异常"): the interface layer installs its toast here
    // at start-up, so this layer never reaches up to a widget. Interface thread only.
    using NoticeHook = std::function<void(const QString& text, int durationMs)>;
    static void setNetworkNoticeHook(NoticeHook hook);

    HttpManager();

    void post(const std::string& path, Params& params, ApiCallback callback, bool logResponse);
    void get(const std::string& path, Params& params, ApiCallback callback);
    // POST of data to "v1/upload/live-log" with the parameters as query string.
    void upload(const QByteArray& data, Params& params, ApiCallback callback);
    // GET of a full address, with the signed common parameters only when it is an https address
    // on the API host; the raw reply goes to callback.
    void getByUrl(const std::string& url, RawCallback callback);

    void request(const std::string& path, bool isPost, Params& params, ApiCallback callback,
                 bool logResponse);
    long long createSeqId();
    void parseResponse(bool timedOut, int errorCode, const std::string& body,
                       const ApiCallback& callback);

    // Requests sent and not yet completed.
    size_t inFlightCount() const { return requests.size(); }

private:
    // true (and callback told of a failure) when the API base address is not https.
    bool refuseClearText(const std::string& path, const ApiCallback& callback);
    std::shared_ptr<HttpRequest> track(long long seqId, bool logResponse,
                                       std::function<void(bool, int, const std::string&)> done);
    void finish(long long seqId);

    std::map<long long, std::shared_ptr<HttpRequest>> requests;
};
