/*
 * Sends the program's web-API requests and hands each reply to a listener. A function fills a
 * parameter map, passes it with a lambda to the shared HttpManager and returns; on completion the
 * lambda decodes what it needs from the data and calls the listener. The lambda holds the listener
 * as a plain pointer and can test it only for null, not for a listener that is already destroyed.
 * The timed-out flag is dropped throughout, so listeners learn of a timeout only through what code
 * and msg say.
 */
#include "WebApi.h"

#include "ApiConstants.h"
#include "HttpManager.h"
#include "JsonHelper.h"
#include "PublicKeyInfo.h"
#include "PushStreamInfo.h"
#include "ServerClock.h"
#include "Singleton.h"
#include "UserInfo.h"

#include <QFile>

#include <cstdint>
#include <ctime>

namespace WebApi {

namespace {

using Params = std::map<std::string, std::string>;

// HttpManager belongs to the interface thread, so the functions below must be called there too.
HttpManager* manager()
{
    return Singleton<HttpManager>::getInstance();
}

// programId and userId of the signed-in host.
Params hostParams()
{
    // The ids are copied into the map, so a later change of UserInfo does not alter a request
    // already built.
    const UserInfo* user = UserInfo::getInstance();
    return {{"programId", user->programId}, {"userId", user->userId}};
}

} // namespace

void getServerTime(OnStartListener* listener)
{
    Params params;
    manager()->get(ApiConstants::PATH_SITE_TIME, params,
                   [listener](bool, int code, const std::string&, const Json::Value& data) {
                       long long serverTime = 0;
                       // With another code, or without a readable time, the earlier offset stays
                       // in force.
                       if (code == 200 && JsonHelper::getInt64(data, "time", serverTime) == 0) {
                           // Wrapping arithmetic: an absurd "time" must not overflow.
                           const uint64_t diff = static_cast<uint64_t>(serverTime) -
                                                 static_cast<uint64_t>(std::time(nullptr));
                           // Server minus local time in seconds: 1000 against a local 1060 gives
                           // 2^64 - 60, whose low 32 bits read as int32_t are -60.
                           serverTimeOffset = static_cast<int32_t>(diff);
                       }
                       if (listener)
                           listener->onGetServerTime();
                   });
}

// The caller's own map goes on to HttpManager::post by non-const reference, so it may come back
// changed.
void anchorLogin(Params& params, OnLoginFinishedListener* listener)
{
    manager()->post(
        ApiConstants::PATH_ANCHOR_LOGIN, params,
        [listener](bool, int code, const std::string& msg, const Json::Value& data) {
            if (!listener)
                return;
            // The LoginUserInfo is a temporary that ends with the call, so a listener that needs
            // it later must copy it.
            if (code == 200)
                listener->onLoginSuccess(LoginUserInfo(data));
            else
                listener->onLoginFailed(code, msg);
        },
        true);
}

// The info is built whatever the code, so the listener must look at code before it uses the
// addresses.
void getUrl(OnStartListener* listener)
{
    Params params;
    manager()->post(
        ApiConstants::PATH_GET_URL, params,
        [listener](bool, int code, const std::string&, const Json::Value& data) {
            const CommonUrlInfo info(data);
            if (listener)
                listener->onGetUrlSuc(code, info);
        },
        true);
}

// noEnter is not sent to the server; it travels in the lambda, so overlapping requests each keep
// their own value.
void getPublicKey(OnMainListener* listener, bool noEnter)
{
    Params params;
    manager()->post(
        ApiConstants::PATH_PUBLIC_KEY, params,
        [listener, noEnter](bool, int code, const std::string&, const Json::Value& data) {
            const PublicKeyInfo info(data);
            if (listener)
                listener->onGetPublicKey(code, info.pubKey, noEnter);
        },
        true);
}

// Without a usable server list info keeps dataPort 0 and an empty serverDomain, even on code 200.
void checkEnterRoom(OnMainListener* listener)
{
    Params params = hostParams();
    manager()->post(
        ApiConstants::PATH_CHECK_ENTER_ROOM, params,
        [listener](bool, int code, const std::string&, const Json::Value& data) {
            const RoomServerInfo info(data);
            if (listener)
                listener->onCheckEnterRoom(code, info);
        },
        true);
}

void getPushStream(OnMainListener* listener)
{
    Params params = hostParams();
    params["platformType"] = "ENT";
    params["liveType"] = "PC";
    manager()->post(
        ApiConstants::PATH_GET_PUSH_STREAM, params,
        [listener](bool, int code, const std::string& msg, const Json::Value& data) {
            // Any other code gives an empty address, even when its data carries a source.
            const std::string url = code == 200 ? PushStreamInfo(data).source : std::string();
            if (listener)
                listener->onGetPushStream(code, msg, url);
        },
        true);
}

// Only code and msg go back to the listener; the reply's data is ignored here, as in stopLive and
// saveLiveTime.
void startLive(int width, int height, OnMainListener* listener)
{
    Params params = hostParams();
    params["width"] = std::to_string(width);
    params["height"] = std::to_string(height);
    params["platformType"] = "ENT";
    params["liveType"] = "PC";
    manager()->post(
        ApiConstants::PATH_START_LIVE, params,
        [listener](bool, int code, const std::string& msg, const Json::Value&) {
            if (listener)
                listener->onStartLive(code, msg);
        },
        true);
}

void stopLive(OnMainListener* listener)
{
    Params params = hostParams();
    manager()->post(
        ApiConstants::PATH_STOP_LIVE, params,
        [listener](bool, int code, const std::string& msg, const Json::Value&) {
            if (listener)
                listener->onStopLive(code, msg);
        },
        true);
}

// A call with validTime 60 and stop false sends the texts "60" and "0".
void saveLiveTime(int validTime, bool stop, OnSaveLiveTimeListener* listener)
{
    Params params = hostParams();
    params["stop"] = stop ? "1" : "0";
    params["validTime"] = std::to_string(validTime);
    manager()->post(
        ApiConstants::PATH_SAVE_LIVE_TIME, params,
        [listener](bool, int code, const std::string& msg, const Json::Value&) {
            if (listener)
                listener->onSaveLiveTime(code, msg);
        },
        true);
}

// Reads nothing from UserInfo, so the result of this function does not depend on a host being
// signed in there.
void appCheckUpdate(OnAppUpdateListener* listener)
{
    Params params;
    manager()->post(
        ApiConstants::PATH_VERSION_CLIENT, params,
        [listener](bool, int code, const std::string& msg, const Json::Value& data) {
            const AppUpdateInfo info(data);
            if (listener)
                listener->onAppCheckUpdate(code, msg, info);
        },
        true);
}

// Sends programId alone, hence no hostParams. Both ids in info stay empty unless the data names
// both users.
void getPkInfo(OnMainListener* listener)
{
    Params params = {{"programId", UserInfo::getInstance()->programId}};
    manager()->post(
        ApiConstants::PATH_PK_INFO, params,
        [listener](bool, int code, const std::string&, const Json::Value& data) {
            const PkInfo info(data);
            if (listener)
                listener->onGetPkInfo(code, info);
        },
        true);
}

void uploadFile(const std::string& filePath, OnMainListener* listener, bool closing)
{
    // Stays empty when the file cannot be opened; the request still goes out, so the listener
    // hears back in that case too.
    QByteArray bytes;
    QFile file(QString::fromUtf8(filePath.c_str()));
    if (file.open(QIODevice::ReadOnly)) {
        // The file is read whole into memory and closed before the upload starts, so nothing here
        // touches it afterwards.
        bytes = file.readAll();
        file.close();
    }
    Params params = {{"userId", UserInfo::getInstance()->userId}, {"fileType", "zip"}};
    manager()->upload(bytes, params,
                      [listener, closing](bool, int code, const std::string&, const Json::Value&) {
                          if (listener)
                              listener->onUploadFile(code, closing);
                      });
}

} // namespace WebApi
