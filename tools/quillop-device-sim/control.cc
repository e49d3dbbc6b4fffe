/*
 * Handles one line of the control interface. The line is read first for its "op"; only for "mint"
 * is it read again as a MintRequest. A minted ticket's stream is registered and logged before the
 * answer is built.
 */
#include "tools/quillop-device-sim/control.h"

#include "base/json.h"

namespace devsim {
namespace {

namespace json = base::json;

struct ControlOrder {
  std::string op;
  template <class F>
  void fields(F& f) {
    f("op", op);
  }
};

// Builds a one-line refusal answer whose error text is `why`.
std::string failure(const std::string& why) {
  return json::write(json::Value::object({{"ok", false}, {"error", why}}));
}

}  // namespace

void registerMinted(const Minted& minted, StreamTable& streams, EventLog& log) {
  streams.add(minted.grant);
  log.write("minted", json::Value::object({{"stream", minted.streamId},
                                           {"sessionId", minted.sessionId},
                                           {"policy", minted.grant.transportPolicy},
                                           {"fault", std::string(faultName(minted.grant.fault))}}));
}

ControlAnswer handleControlLine(const std::string& line, const Minter& minter, StreamTable& streams,
                                EventLog& log) {
  ControlOrder order;
  // The parse error itself is dropped; only a fixed text reaches the answer.
  if (auto err = json::read(line, order)) return {failure("unreadable order")};
  // Only this branch sets the quit flag, and the caller acts on it after writing the answer.
  if (order.op == "quit") return {json::write(json::Value::object({{"ok", true}})), true};
  if (order.op != "mint") return {failure("unknown op")};
  MintRequest request;
  // The whole line is read again, so mint members sit beside "op" at the top level.
  if (auto err = json::read(line, request)) return {failure("unreadable mint order")};
  auto minted = minter.mint(request, WallClock::now());
  // The minter's error text is passed unchanged into the answer line.
  if (!minted.ok()) return {failure(minted.error().text())};
  registerMinted(*minted, streams, log);
  return {json::write(json::Value::object({{"ok", true},
                                           {"connectLine", minted->connectLine},
                                           {"sessionId", minted->sessionId},
                                           {"streamId", minted->streamId}}))};
}

}  // namespace devsim
