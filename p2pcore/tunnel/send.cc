// Sending request frames over the DataChannel, one at a time, within its send-buffer budget.
#include <algorithm>
#include <chrono>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/tunnel/headers.h"
#include "p2pcore/tunnel/request_rules.h"
#include "p2pcore/tunnel/tunnel.h"

namespace p2pcore {
namespace {

// The send buffer is polled rather than watched: a low-water callback would need the stack's
// executor, and a few milliseconds of latency only matter when the buffer is already full.
constexpr auto kBufferPoll = std::chrono::milliseconds(5);

}  // namespace

HttpTunnel::SendOutcome HttpTunnel::sendRequest(const base::ContextPtr& requestCtx,
                                                const std::string& id, const std::string& method,
                                                const std::string& path, const HeaderMap& headers,
                                                const std::string& body) {
  HttpRequestFrame frame;
  frame.id = id;
  frame.method = method;
  frame.path = path;
  frame.headers = cloneHeaders(headers);
  // A 32768-byte body goes in one "http.request" frame. A 32769-byte body is sent as start, a
  // 32768-byte chunk, a 1-byte chunk, then end.
  if (body.size() <= kRequestChunkSize) {
    frame.type = std::string(kFrameRequest);
    frame.body = body;
    // begun is false because no part of a chunked upload went out.
    return {false, sendFrame(requestCtx, frame)};
  }

  frame.type = std::string(kFrameRequestStart);
  // The start frame carries method, path and headers but no body.
  if (base::Error e = sendFrame(requestCtx, frame)) return {false, e};

  HttpRequestFrame chunk;
  chunk.type = std::string(kFrameRequestChunk);
  chunk.id = id;
  for (size_t offset = 0; offset < body.size(); offset += kRequestChunkSize) {
    // The view points into `body`, which outlives the send because sendFrame encodes before
    // returning.
    chunk.body = std::string_view(body).substr(offset, kRequestChunkSize);
    // begun is true from here on, so the caller knows the device has seen a partial upload.
    if (base::Error e = sendFrame(requestCtx, chunk)) return {true, e};
  }

  HttpRequestFrame end;
  end.type = std::string(kFrameRequestEnd);
  end.id = id;
  return {true, sendFrame(requestCtx, end)};
}

base::Error HttpTunnel::sendFrame(const base::ContextPtr& requestCtx,
                                  const HttpRequestFrame& frame) {
  // Encoding happens before the slot is taken, so the slot is held only for the buffer wait and
  // the send.
  const std::string encoded = encodeRequestFrame(frame);

  if (base::Error e = takeSlot(sendSlot_, requestCtx)) return e;
  struct ReleaseSlot {
    base::Channel<SlotToken>& slot;
    // Taking the token back frees the slot on every return path.
    ~ReleaseSlot() { (void)slot.tryReceive(); }
  } release{sendSlot_};

  auto nextTick = base::Clock::now() + kBufferPoll;
  // With no channel, the loop is skipped and the check below reports the connection closed.
  while (data_ && !fitsDataChannelBuffer(data_->bufferedAmount(), config_.maxDataChannelBuffer,
                                         encoded.size())) {
    (void)base::waitAny({ctx_.get(), requestCtx.get()}, nextTick);
    if (ctx_->done() || requestCtx->done()) return waitEnded(requestCtx);
    // The tick advances by a fixed step but never into the past, so a late wakeup does not cause a
    // burst of immediate polls.
    nextTick = std::max(nextTick + kBufferPoll, base::Clock::now());
  }

  // This check is repeated because the loop may end without ever waiting.
  if (ctx_->done() || requestCtx->done()) return waitEnded(requestCtx);
  if (!data_ || !data_->isOpen()) return makeError(kSdkConnectionClosed);
  if (base::Error e = data_->sendBinary(encoded)) return makeError(kSdkConnectionClosed, e);
  return {};
}

base::Error HttpTunnel::takeSlot(base::Channel<SlotToken>& slot,
                                 const base::ContextPtr& requestCtx) {
  // A free slot is taken at once, without creating a wait context.
  if (slot.tryOffer({})) return {};
  // One context that ends with either the request or the session, for the channel's wait.
  auto [waitCtx, cancelWait] = base::Context::withCancel(requestCtx);
  base::Context::Registration onSessionEnd = ctx_->onDone(cancelWait);
  base::Error e = slot.send(waitCtx, {});
  // The registration is dropped and the wait context cancelled even after a successful send, so
  // neither outlives this call.
  onSessionEnd.reset();
  cancelWait();
  // Any failed send is reported through waitEnded as a closed session or a timeout.
  return e ? waitEnded(requestCtx) : base::Error();
}

base::Error HttpTunnel::waitEnded(const base::ContextPtr& requestCtx) const {
  // When the session and the request have both ended, the closed connection is reported rather
  // than a timeout.
  if (ctx_->done()) return makeError(kSdkConnectionClosed);
  return makeError(kSdkRequestTimeout, requestCtx->err());
}

}  // namespace p2pcore
