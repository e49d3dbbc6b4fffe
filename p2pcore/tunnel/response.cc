// Reassembling the device's response frames into one result per exchange.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "p2pcore/errors.h"
#include "p2pcore/tunnel/frames.h"
#include "p2pcore/tunnel/headers.h"
#include "p2pcore/tunnel/tunnel.h"

namespace p2pcore {
namespace {

ResponseResult failed(const base::Error& err) {
  ResponseResult r;
  r.err = err;
  return r;
}

}  // namespace

void HttpTunnel::handleFrame(std::string_view message) {
  std::optional<HttpResponseFrame> frame;
  if (message.size() <= kMaxResponseFrame) {
    if (auto decoded = decodeResponseFrame(message); decoded.ok()) frame = std::move(*decoded);
  }
  if (!frame || frame->id.empty()) {
    // Not a frame of this protocol at all: the device cannot be trusted with the session.
    fail_(makeError(kSdkProtocolViolation, "invalid HTTP response frame"));
    return;
  }
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(frame->id);
  // Late, duplicate or unknown frames: the exchange has already ended or never existed.
  if (it == pending_.end() || it->second.completed) return;
  applyResponseFrameLocked(it->first, it->second, *frame);
}

void HttpTunnel::applyResponseFrameLocked(const std::string& id, PendingResponse& entry,
                                          const HttpResponseFrame& frame) {
  if (frame.type == kFrameResponseStart) {
    if (entry.started || frame.status < 100 || frame.status > 599) {
      finishPendingLocked(id, makeError(kSdkProtocolViolation, "invalid response start"));
    } else if (!validResponseHeaders(frame.headers)) {
      finishPendingLocked(id, makeError(kSdkProtocolViolation, "response headers exceed limits"));
    } else {
      entry.started = true;
      entry.status = static_cast<int>(frame.status);
      entry.header = cloneHeaders(frame.headers);
    }
  } else if (frame.type == kFrameResponseChunk) {
    if (!entry.started) {
      finishPendingLocked(id, makeError(kSdkProtocolViolation, "invalid response chunk"));
      return;
    }
    appendChunkLocked(id, entry, frame.bodyBase64Text());
  } else if (frame.type == kFrameResponseError) {
    finishPendingLocked(id, validRemoteErrorCode(frame.code)
                                ? makeError(frame.code)
                                : makeError(kSdkProtocolViolation, "remote error code is invalid"));
  } else if (frame.type == kFrameResponseEnd) {
    if (!entry.started) {
      finishPendingLocked(id, makeError(kSdkProtocolViolation, "response ended before start"));
      return;
    }
    entry.completed = true;
    ResponseResult done;
    done.status = entry.status;
    done.header = cloneHeaders(entry.header);
    entry.deliveredBody = static_cast<int64_t>(entry.body.size());
    done.body = std::move(entry.body);
    entry.body.clear();
    (void)entry.result->tryOffer(std::move(done));
  } else {
    finishPendingLocked(id, makeError(kSdkProtocolViolation, "unknown response frame type"));
  }
}

void HttpTunnel::appendChunkLocked(const std::string& id, PendingResponse& entry,
                                   std::string_view bodyBase64) {
  std::string& body = entry.body;
  const size_t before = body.size();
  // A second chunk means a body of unknown, possibly large size: reserve the most it may
  // hold within both limits, and the chunk that would pass them, once, rather than grow by
  // copies. Pages are only touched as bytes arrive.
  if (before > 0 && body.capacity() - before < bodyBase64.size() / 4 * 3) {
    const auto budget = static_cast<size_t>(
        std::max<int64_t>(0, config_.maxBufferedResponseBody - bufferedResponseBody_));
    body.reserve(std::min(kMaxResponseBody, before + budget) + kMaxResponseFrame / 4 * 3);
  }
  if (base::Error e = base::base64::decodeTo(bodyBase64, body, /*skipLineBreaks=*/true)) {
    finishPendingLocked(id, makeError(kSdkProtocolViolation, "invalid response chunk"));
    return;
  }
  const size_t added = body.size() - before;
  // The refused bytes were never counted in the session's buffered total.
  if (body.size() > kMaxResponseBody) {
    body.resize(before);
    finishPendingLocked(id, makeError(kSdkResponseTooLarge));
  } else if (bufferedResponseBody_ + static_cast<int64_t>(added) >
             config_.maxBufferedResponseBody) {
    body.resize(before);
    finishPendingLocked(id, makeError(kSdkResponseBufferFull));
  } else {
    bufferedResponseBody_ += static_cast<int64_t>(added);
  }
}

void HttpTunnel::finishPendingLocked(const std::string& id, const base::Error& err) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingResponse entry = std::move(it->second);
  pending_.erase(it);
  bufferedResponseBody_ -= static_cast<int64_t>(entry.body.size()) + entry.deliveredBody;
  if (bufferedResponseBody_ < 0) bufferedResponseBody_ = 0;
  (void)entry.result->tryOffer(failed(err));
}

}  // namespace p2pcore
