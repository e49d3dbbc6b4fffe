#include "signaling/subprotocol.h"

#include <algorithm>

namespace signaling {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

std::string joinSubprotocols(const std::vector<std::string>& offered) {
  std::string out;
  for (const auto& p : offered) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

base::Result<std::string> acceptSelectedSubprotocol(const std::vector<std::string>& offered,
                                                    std::string_view selected) {
  if (selected.empty()) return std::string();
  for (const auto& p : offered) {
    if (equalFold(p, selected)) return std::string(selected);
  }
  return base::Error::make("server selected a subprotocol that was not offered");
}

}  // namespace signaling
