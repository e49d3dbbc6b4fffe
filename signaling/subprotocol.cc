/*
 * Builds the offered Sec-WebSocket-Protocol value and checks the server's answer against the
 * offered list.
 */
#include "signaling/subprotocol.h"

#include "base/ascii.h"

namespace signaling {

std::string joinSubprotocols(const std::vector<std::string>& offered) {
  std::string out;
  for (const auto& p : offered) {
    // The comma goes only between entries, so an empty list gives "".
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

base::Result<std::string> acceptSelectedSubprotocol(const std::vector<std::string>& offered,
                                                    std::string_view selected) {
  // Choosing no subprotocol is accepted whatever was offered.
  if (selected.empty()) return std::string();
  for (const auto& p : offered) {
    if (base::ascii::equalFold(p, selected)) return std::string(selected);
  }
  return base::Error::make("server selected a subprotocol that was not offered");
}

}  // namespace signaling
