// A session's HTTP tunnel over its DataChannel: the table of exchanges in flight, the send slot
// that keeps one frame on the channel at a time, the chunk slot that keeps one chunked upload
// at a time, and doRequest, which carries one request and waits for its response.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2pcore/config.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/session/state.h"
#include "p2pcore/tunnel/frames.h"
#include "p2pcore/tunnel/pending.h"
#include "p2pcore/tunnel/request.h"

namespace p2pcore {

struct SlotToken {};

class HttpTunnel {
 public:
  // Ends the session as FAILED, without a close frame.
  using FailFunc = std::function<void(const base::Error& err)>;

  // `config`, `state` and `sessionCtx` belong to the session and outlive the tunnel.
  HttpTunnel(const Config& config, SessionState& state, base::ContextPtr sessionCtx, FailFunc fail);
  HttpTunnel(const HttpTunnel&) = delete;
  HttpTunnel& operator=(const HttpTunnel&) = delete;

  // Set once, right after the DataChannel is created and before the session can be connected.
  void setDataChannel(std::shared_ptr<DataChannel> channel) { data_ = std::move(channel); }
  const std::shared_ptr<DataChannel>& dataChannel() const { return data_; }

  // Carries one HTTP request to the device and waits for its response. Every error is an
  // `Error`.
  base::Result<HttpResponse> doRequest(const std::shared_ptr<const HttpRequest>& request);

  // One DataChannel message from the device: a response frame for an exchange in flight.
  void handleFrame(std::string_view message);

  // Delivers `err` to every exchange that has not completed and empties the table.
  void failPending(const base::Error& err);
  // Removes the exchange `id`, if present, and releases the body bytes it held.
  void removePending(const std::string& id);

 private:
  friend struct SessionTestAccess;

  struct SendOutcome {
    bool begun = false;  // the start frame of a chunked upload went out
    base::Error err;
  };
  SendOutcome sendRequest(const base::ContextPtr& requestCtx, const std::string& id,
                          const std::string& method, const std::string& path,
                          const HeaderMap& headers, const std::string& body);
  base::Error sendFrame(const base::ContextPtr& requestCtx, const HttpRequestFrame& frame);
  // Takes a single-slot mutex, giving up when the session or the request ends.
  base::Error takeSlot(base::Channel<SlotToken>& slot, const base::ContextPtr& requestCtx);
  // Why a wait watching the session and the request ended: the session first.
  base::Error waitEnded(const base::ContextPtr& requestCtx) const;

  // With pendingMu_ held: removes the exchange `id`, if present, and delivers `err` to it.
  void finishPendingLocked(const std::string& id, const base::Error& err);
  // With pendingMu_ held: decodes one chunk onto the exchange's body within both limits.
  void appendChunkLocked(const std::string& id, PendingResponse& entry,
                         std::string_view bodyBase64);
  // With pendingMu_ held: the outcome of one response frame for a live exchange.
  void applyResponseFrameLocked(const std::string& id, PendingResponse& entry,
                                const HttpResponseFrame& frame);

  const Config& config_;
  SessionState& state_;
  const base::ContextPtr ctx_;
  const FailFunc fail_;
  std::shared_ptr<DataChannel> data_;
  // Held around one frame send, and across one whole chunked upload.
  base::Channel<SlotToken> sendSlot_{1};
  base::Channel<SlotToken> chunkSlot_{1};
  std::mutex pendingMu_;
  std::map<std::string, PendingResponse> pending_;  // pendingMu_
  int64_t bufferedResponseBody_ = 0;                // pendingMu_
  int64_t requestCount_ = 0;                        // pendingMu_
};

}  // namespace p2pcore
