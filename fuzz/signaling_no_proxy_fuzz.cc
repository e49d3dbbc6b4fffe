// NO_PROXY lists and the hosts checked against them, both from arbitrary bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "signaling/no_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // The list runs up to the first newline, the host follows it.
  size_t split = rest.find('\n');
  std::string_view list = rest.substr(0, split);
  std::string_view host = split == std::string_view::npos ? rest : rest.substr(split + 1);
  auto parsed = signaling::NoProxyList::parse(list);
  (void)parsed.bypass(host, port);
  // "*" in front of any list turns every proxy off.
  std::string all = "*,";
  all.append(list);
  if (!signaling::NoProxyList::parse(all).bypass(host, port)) __builtin_trap();
  return 0;
}
