// Status lines for the responses a session hands back.
#pragma once

#include <string>
#include <string_view>

namespace p2pcore {

// The registered reason phrase of `code`, or empty when it has none.
std::string_view statusText(int code);

// The code, a blank and the reason phrase: "404 Not Found", or "299 " without a phrase.
std::string statusLine(int code);

}  // namespace p2pcore
