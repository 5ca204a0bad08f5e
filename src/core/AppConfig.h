#pragma once

#include <string>

// Process-wide strings of the client; written on the interface thread, read anywhere.
class AppConfig
{
public:
    static AppConfig* getInstance();

    std::string clientVersion;  // file version of the executable; set by main
    std::string qqLoginUrl;     // default: siteBaseUrl + "auth/auto?type=qq&from=pcClient"
    std::string wechatLoginUrl; // default: siteBaseUrl + "auth/auto?type=weixin&from=pcClient"
    std::string enterRoomUrl;   // default: siteBaseUrl + "auth/enter-room"
    std::string pubKey;         // server's RSA public key text

private:
    AppConfig();
};
