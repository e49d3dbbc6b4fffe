// Reassembling the device's response frames into one result per exchange.
#include <optional>
#include <utility>

#include "base/base64.h"
#include "p2pcore/errors.h"
#include "p2pcore/http_frames.h"
#include "p2pcore/http_headers.h"
#include "p2pcore/session.h"

namespace p2pcore {
namespace {

// A result that holds only the error; status, header and body keep their defaults.
responseResult failed(const base::Error& err) {
  responseResult r;
  r.err = err;
  return r;
}

}  // namespace

void Session::handleHTTPFrame(std::string_view message) {
  std::optional<httpResponseFrame> frame;
  // Oversized messages are never decoded and end up in the same protocol violation as malformed
  // ones.
  if (message.size() <= kMaxResponseFrame) {
    if (auto decoded = decodeResponseFrame(message); decoded.ok()) frame = std::move(*decoded);
  }
  // A frame without an ID cannot be matched to any exchange, so it ends the whole session rather
  // than a single request.
  if (!frame || frame->ID.empty()) {
    // Not a frame of this protocol at all: the device cannot be trusted with the session.
    shutdown(makeError(SDK_PROTOCOL_VIOLATION, "invalid HTTP response frame"),
             ConnectionState::FAILED, false);
    return;
  }
  // The pending table and bufferedResponseBody are shared with Do and are touched only under
  // pendingMu.
  std::lock_guard lock(pendingMu);
  auto it = pending.find(frame->ID);
  // Late, duplicate or unknown frames: the exchange has already ended or never existed.
  if (it == pending.end() || it->second.completed) return;
  // Called with pendingMu still held; the Locked helpers below depend on that.
  applyResponseFrameLocked(it->first, it->second, *frame);
}

void Session::applyResponseFrameLocked(const std::string& id, pendingResponse& entry,
                                       const httpResponseFrame& frame) {
  if (frame.Type == kFrameResponseStart) {
    // A second start, or a status outside 100 to 599, ends only this exchange, not the session.
    if (entry.started || frame.Status < 100 || frame.Status > 599) {
      finishPendingLocked(id, makeError(SDK_PROTOCOL_VIOLATION, "invalid response start"));
    } else if (!validHeaders(frame.Headers)) {
      finishPendingLocked(id, makeError(SDK_PROTOCOL_VIOLATION, "response headers exceed limits"));
    } else {
      entry.started = true;
      entry.status = static_cast<int>(frame.Status);
      entry.header = cloneHeaders(frame.Headers);
    }
  } else if (frame.Type == kFrameResponseChunk) {
    auto chunk = base::base64::decode(frame.BodyBase64, true);
    if (!entry.started || !chunk.ok()) {
      finishPendingLocked(id, makeError(SDK_PROTOCOL_VIOLATION, "invalid response chunk"));
    } else if (entry.body.size() + chunk->size() > kMaxResponseBody) {
      finishPendingLocked(id, makeError(SDK_RESPONSE_TOO_LARGE));
    } else if (bufferedResponseBody + static_cast<int64_t>(chunk->size()) >
               config.MaxBufferedResponseBody) {
      finishPendingLocked(id, makeError(SDK_RESPONSE_BUFFER_FULL));
    } else {
      entry.body.append(*chunk);
      bufferedResponseBody += static_cast<int64_t>(chunk->size());
    }
  } else if (frame.Type == kFrameResponseError) {
    // A device code that passes validRemoteErrorCode becomes the error's code; a code with one of
    // the system's own prefixes becomes a protocol violation instead.
    finishPendingLocked(id,
                        validRemoteErrorCode(frame.Code)
                            ? makeError(frame.Code)
                            : makeError(SDK_PROTOCOL_VIOLATION, "remote error code is invalid"));
  } else if (frame.Type == kFrameResponseEnd) {
    if (!entry.started) {
      finishPendingLocked(id, makeError(SDK_PROTOCOL_VIOLATION, "response ended before start"));
      return;
    }
    // The entry stays in the table, marked completed, so later frames for it are ignored until Do
    // removes it.
    entry.completed = true;
    responseResult done;
    done.status = entry.status;
    done.header = cloneHeaders(entry.header);
    // The body moves into the result, but its size is kept in deliveredBody so the buffered total
    // can still be reduced by that amount when the entry is finished.
    entry.deliveredBody = static_cast<int64_t>(entry.body.size());
    done.body = std::move(entry.body);
    // Clearing leaves the moved-from string definitely empty, so body.size() and deliveredBody are
    // never counted twice.
    entry.body.clear();
    (void)entry.result->tryOffer(std::move(done));
  } else {
    finishPendingLocked(id, makeError(SDK_PROTOCOL_VIOLATION, "unknown response frame type"));
  }
}

void Session::finishPendingLocked(const std::string& id, const base::Error& err) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  pendingResponse entry = std::move(it->second);
  pending.erase(it);
  // Subtracts both the undelivered body and the delivered size; with 300 bytes buffered, an entry
  // with an empty body and 200 delivered brings the total to 100.
  bufferedResponseBody -= static_cast<int64_t>(entry.body.size()) + entry.deliveredBody;
  // Clamped at zero so that an accounting mismatch can never leave a negative total.
  if (bufferedResponseBody < 0) bufferedResponseBody = 0;
  (void)entry.result->tryOffer(failed(err));
}

}  // namespace p2pcore
