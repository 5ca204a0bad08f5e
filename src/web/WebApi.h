#pragma once

#include "OnAppUpdateListener.h"
#include "OnLoginFinishedListener.h"
#include "OnMainListener.h"
#include "OnSaveLiveTimeListener.h"
#include "OnStartListener.h"

#include <map>
#include <string>

// One function per web-API endpoint. Each returns at once; the listener (may be null: the request
// is still sent and decoded) is called later on the interface thread and must stay valid until
// then. "programId" and "userId" come from UserInfo at the time of the call.
namespace WebApi {

// "site/time": on code 200 corrects serverTimeOffset; onGetServerTime in every case.
void getServerTime(OnStartListener* listener);
// "v1/user/anchor-login" with the caller's "identity" and "password".
void anchorLogin(std::map<std::string, std::string>& params, OnLoginFinishedListener* listener);
void getUrl(OnStartListener* listener);
// noEnter is handed back unchanged.
void getPublicKey(OnMainListener* listener, bool noEnter);
void checkEnterRoom(OnMainListener* listener);
void getPushStream(OnMainListener* listener);
void startLive(int width, int height, OnMainListener* listener);
void stopLive(OnMainListener* listener);
void saveLiveTime(int validTime, bool stop, OnSaveLiveTimeListener* listener);
void appCheckUpdate(OnAppUpdateListener* listener);
void getPkInfo(OnMainListener* listener);
// Sends the file's bytes (an unreadable file as an empty body); closing is handed back unchanged.
void uploadFile(const std::string& filePath, OnMainListener* listener, bool closing);

} // namespace WebApi
