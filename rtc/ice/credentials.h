// ICE username fragments and passwords (RFC 8445 section 5.3): ice-chars, at least 4 and
// 22 characters, from the cryptographic random source.
#pragma once

#include <string>
#include <string_view>

namespace rtc::ice {

std::string randomIceString(size_t length);
std::string generateUfrag();     // 8 characters
std::string generatePassword();  // 24 characters

// ice-chars only, with the minimum lengths (ufrag 4..256, password 22..256).
bool validUfrag(std::string_view ufrag);
bool validPassword(std::string_view password);

}  // namespace rtc::ice
