// URL parsing, percent escaping and IP address text: no crash, and the invariants below.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ip.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto absolute = base::url::parse(text);
  auto reference = base::url::parseReference(text);
  if (absolute.ok()) {
    // Every absolute URL is also a reference, with the same parts.
    if (!reference.ok() || reference->scheme != absolute->scheme ||
        reference->host != absolute->host || reference->path != absolute->path) {
      std::abort();
    }
  }

  auto back = base::url::unescape(base::url::escapePathSegment(text));
  if (!back.ok() || *back != text) std::abort();

  if (auto a = base::ip::parse(text)) {
    auto again = base::ip::parse(a->toString());
    if (!again || !(*again == *a)) std::abort();
  }
  (void)base::ip::parseZoned(text);
  return 0;
}
