/*
 * An identifier is 1 to 128 bytes with no CR, LF or NUL; the explicit length 3 keeps NUL in the
 * refused set.
 */
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"

namespace sidecar {

bool validIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace sidecar
