#pragma once

#include <string>

// Named constants of the platform's web API. The secret and the base address are settings
// ("appSecret" and "apiBaseUrl" in settings.ini), never part of the code.
namespace ApiConstants {

inline constexpr const char* APP_KEY = "vx_client";
inline constexpr const char* CLIENT_TYPE = "vxc";

// The application secret: mixed into every signature, never sent and never logged.
std::string APP_SECRET();
// "https://" + API host + "/": put in front of every path.
std::string API_BASE_URL();

inline constexpr const char* PATH_SITE_TIME = "site/time";
inline constexpr const char* PATH_ANCHOR_LOGIN = "v1/user/anchor-login";
inline constexpr const char* PATH_GET_URL = "v1/common/get-url";
inline constexpr const char* PATH_PUBLIC_KEY = "v1/common/public-key";
inline constexpr const char* PATH_CHECK_ENTER_ROOM = "v1/room/check-enter-room";
inline constexpr const char* PATH_GET_PUSH_STREAM = "v1/program/get-push-stream";
inline constexpr const char* PATH_START_LIVE = "v1/program/start-live";
inline constexpr const char* PATH_STOP_LIVE = "v1/program/stop-live";
inline constexpr const char* PATH_SAVE_LIVE_TIME = "v1/program/save-live-time";
inline constexpr const char* PATH_VERSION_CLIENT = "v1/version/client";
inline constexpr const char* PATH_PK_INFO = "v1/pk/pk-info";
inline constexpr const char* PATH_UPLOAD_LIVE_LOG = "v1/upload/live-log";

} // namespace ApiConstants
