#pragma once

#include <string>

// Which addresses may receive the host's credentials (the session id with a valid signature, or
// the room-page token): only https addresses on a host the settings name. Addresses are read
// the way they are sent (QUrl, tolerant mode), so the check and the request see the same host.
namespace ApiAddress {

// Whether url is an https address with the same host and port as base, itself https.
bool sameHttpsOrigin(const std::string& url, const std::string& base);
// Whether the API base address of the settings ("apiBaseUrl") is an https address with a host.
bool apiBaseIsHttps();
// Whether the signed common parameters may go to url: https on the API host.
bool isApiAddress(const std::string& url);
// Whether the room-page token may go to url: https on the API host or on the site's host
// ("siteBaseUrl").
bool isRoomPageAddress(const std::string& url);

} // namespace ApiAddress
