// Sending request frames over the DataChannel, one at a time, within its send-buffer budget.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/base64.h"
#include "p2pcore/errors.h"
#include "p2pcore/http_headers.h"
#include "p2pcore/http_request_rules.h"
#include "p2pcore/session.h"

namespace p2pcore {
namespace {

// The send buffer is polled rather than watched: a low-water callback would need the stack's
// executor, and a few milliseconds of latency only matter when the buffer is already full.
constexpr auto kBufferPoll = std::chrono::milliseconds(5);

}  // namespace

// Bodies up to kRequestChunkSize go as one request frame. Longer ones go as a start frame, chunk
// frames, then an end frame; a body of 2.5 chunk sizes sends start, three chunks and end. The bool
// is true once the start frame has gone out, so a later failure is reported with it set.
Session::sendOutcome Session::sendHTTPRequest(const base::ContextPtr& requestCtx,
                                              const std::string& id, const std::string& method,
                                              const std::string& path, const headerMap& headers,
                                              const std::string& body) {
  httpRequestFrame frame;
  frame.ID = id;
  frame.Method = method;
  frame.Path = path;
  frame.Headers = cloneHeaders(headers);
  if (body.size() <= kRequestChunkSize) {
    frame.Type = std::string(kFrameRequest);
    frame.BodyBase64 = base::base64::encode(body);
    return {false, sendHTTPFrame(requestCtx, frame)};
  }

  // The start frame carries the method, path and headers but no body.
  frame.Type = std::string(kFrameRequestStart);
  if (base::Error e = sendHTTPFrame(requestCtx, frame)) return {false, e};

  httpRequestFrame chunk;
  chunk.Type = std::string(kFrameRequestChunk);
  chunk.ID = id;
  // substr clamps at the end, so the last chunk holds whatever remains.
  for (size_t offset = 0; offset < body.size(); offset += kRequestChunkSize) {
    chunk.BodyBase64 =
        base::base64::encode(std::string_view(body).substr(offset, kRequestChunkSize));
    if (base::Error e = sendHTTPFrame(requestCtx, chunk)) return {true, e};
  }

  httpRequestFrame end;
  end.Type = std::string(kFrameRequestEnd);
  end.ID = id;
  return {true, sendHTTPFrame(requestCtx, end)};
}

// Encodes before taking the send slot, so only the buffer wait and the send happen while it is
// held. The slot admits one frame at a time.
base::Error Session::sendHTTPFrame(const base::ContextPtr& requestCtx,
                                   const httpRequestFrame& frame) {
  const std::string encoded = encodeRequestFrame(frame);

  if (base::Error e = takeSlot(sendSlot, requestCtx)) return e;
  // Returns the token on every exit after takeSlot succeeded, including early returns from the
  // wait.
  struct releaseSlot {
    base::Channel<slotToken>& slot;
    ~releaseSlot() { (void)slot.tryReceive(); }
  } release{sendSlot};

  // The deadline advances by kBufferPoll each round but never falls behind the clock. If a wait
  // due at t+5 wakes at t+12, the next deadline is t+12, so one check runs at once, and then t+17.
  auto nextTick = base::Clock::now() + kBufferPoll;
  while (data && !fitsDataChannelBuffer(data->bufferedAmount(), config.MaxDataChannelBuffer,
                                        encoded.size())) {
    (void)base::waitAny({ctx.get(), requestCtx.get()}, nextTick);
    // waitAny ends at the deadline or when either context ends. Its result is ignored, and the
    // contexts are checked directly.
    if (ctx->done() || requestCtx->done()) return waitEnded(requestCtx);
    nextTick = std::max(nextTick + kBufferPoll, base::Clock::now());
  }

  // Checked again because the loop may not have run at all.
  if (ctx->done() || requestCtx->done()) return waitEnded(requestCtx);
  if (!data || !data->isOpen()) return makeError(SDK_CONNECTION_CLOSED);
  if (base::Error e = data->sendBinary(encoded)) return makeError(SDK_CONNECTION_CLOSED, e);
  return {};
}

// Tries to place the token at once. Otherwise it waits on a context derived from the request and
// also cancelled when the session ends. The registration and the derived context are both released
// whatever the outcome.
base::Error Session::takeSlot(base::Channel<slotToken>& slot, const base::ContextPtr& requestCtx) {
  if (slot.tryOffer({})) return {};
  // One context that ends with either the request or the session, for the channel's wait.
  auto [waitCtx, cancelWait] = base::Context::withCancel(requestCtx);
  base::Context::Registration onSessionEnd = ctx->onDone(cancelWait);
  base::Error e = slot.send(waitCtx, {});
  onSessionEnd.reset();
  cancelWait();
  return e ? waitEnded(requestCtx) : base::Error();
}

// The session's end takes precedence: if both contexts have ended, the result is connection
// closed.
base::Error Session::waitEnded(const base::ContextPtr& requestCtx) const {
  if (ctx->done()) return makeError(SDK_CONNECTION_CLOSED);
  return makeError(SDK_REQUEST_TIMEOUT, requestCtx->err());
}

}  // namespace p2pcore
