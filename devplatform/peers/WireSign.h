#pragma once

#include <map>
#include <string>

namespace devplatform {

// The web API's signature, written from the wire rules on the server's side: every parameter but
// "sign", plus the application secret under "appSecret", joined as key=value with "&" in
// ascending byte order of the keys, URL-encoded as a whole (unreserved bytes stay, a blank
// becomes "+", every other byte "%XX"), then MD5 in lower-case hexadecimal.
std::string expectedSign(std::map<std::string, std::string> params, const std::string& appSecret);

// Constant-time comparison of two signatures.
bool signMatches(const std::string& a, const std::string& b);

} // namespace devplatform
