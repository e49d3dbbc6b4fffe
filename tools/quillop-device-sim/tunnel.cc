/*
 * Turns DataChannel messages into tunneled HTTP requests and streams the answers back as response
 * frames. onMessage runs on the callback executor and is the only code touching uploads_, where
 * chunked uploads grow until their end frame. dispatch logs each complete request and hands it to
 * the worker pool, where serve computes the reply and sends its frames. Each send first waits for
 * the channel's buffer to drain and gives up once stop has been called, so a stopped answer ends
 * at its next frame. Replies marked together are held in together_ until their group fills, then
 * interleaved.
 */
#include "tools/quillop-device-sim/tunnel.h"

#include <algorithm>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"

namespace devsim {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Body bytes per response chunk: about 128 KiB of Base64, well inside the 256 KiB frames the
// sidecar reads.
constexpr size_t kChunkBytes = 96 * 1024;
// Sending waits while the channel holds more than this.
constexpr uint64_t kSendHighWater = 2u << 20;
// Uploads past this are answered 413; the sidecar sends at most 2 MiB.
constexpr size_t kMaxUpload = 2u << 20;

}  // namespace

Tunnel::Tunnel(std::shared_ptr<rtc::DataChannel> channel, HandlerContext context, EventLog& log,
               Fault fault)
    : channel_(std::move(channel)), context_(std::move(context)), log_(log), fault_(fault) {}

void Tunnel::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Setting the flag under mu_ and waking cv_ cuts short every pause, so a delayed or
  // backpressured answer returns at once.
  cv_.notify_all();
}

bool Tunnel::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Tunnel::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns true when stopped_ became true, so the result is true only
  // when the whole duration passed without a stop.
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void Tunnel::onMessage(std::vector<uint8_t>&& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto frame = decodeRequestFrame(text);
  auto invalid = [&](const char* why) {
    log_.write("http.invalid", json::Value::object({{"stream", context_.streamId},
                                                    {"reason", why},
                                                    {"bytes", static_cast<int64_t>(data.size())}}));
  };
  if (!frame.ok()) return invalid("undecodable frame");
  RequestFrame& f = *frame;
  if (f.id.empty()) return invalid("frame without id");

  // Appends rather than assigns, so chunk bodies accumulate; an absent body counts as success and
  // undecodable Base64 as failure.
  auto decodeBody = [&](std::string& into) -> bool {
    if (f.bodyBase64.empty()) return true;
    auto body = base::base64::decode(f.bodyBase64);
    if (!body.ok()) return false;
    into += *body;
    return true;
  };

  if (f.type == "http.request") {
    TunnelRequest r{f.id, f.method, f.path, std::move(f.headers), "", false};
    if (!decodeBody(r.body)) return invalid("bad body encoding");
    return dispatch(std::move(r), 0, false);
  }
  if (f.type == "http.request.start") {
    // A second start with the same id discards whatever that upload had gathered.
    uploads_[f.id] = Upload{TunnelRequest{f.id, f.method, f.path, std::move(f.headers), "", true}};
    return;
  }
  auto it = uploads_.find(f.id);
  if (f.type == "http.request.chunk") {
    if (it == uploads_.end()) return invalid("chunk of no upload");
    Upload& u = it->second;
    // Chunks are still counted after the upload was found too large, so the log shows how many
    // arrived.
    ++u.chunks;
    if (u.tooLarge) return;
    // A chunk with bad Base64 is logged but leaves the upload open; later chunks and the end frame
    // still apply to it.
    if (!decodeBody(u.request.body)) return invalid("bad body encoding");
    // Past 2 MiB the body is dropped and later chunks are only counted. For example, a 3 MiB
    // upload in 1 MiB chunks is cleared at the third chunk, and serve answers it 413.
    if (u.request.body.size() > kMaxUpload) {
      u.tooLarge = true;
      u.request.body.clear();
    }
    return;
  }
  if (f.type == "http.request.end") {
    if (it == uploads_.end()) return invalid("end of no upload");
    Upload u = std::move(it->second);
    uploads_.erase(it);
    return dispatch(std::move(u.request), u.chunks, u.tooLarge);
  }
  invalid("unknown frame type");
}

void Tunnel::dispatch(TunnelRequest request, size_t chunks, bool tooLarge) {
  json::Value seen = json::Value::object({{"stream", context_.streamId},
                                          {"id", request.id},
                                          {"method", request.method},
                                          {"path", request.path},
                                          {"bodyBytes", static_cast<int64_t>(request.body.size())},
                                          {"chunked", request.chunked}});
  if (request.chunked) seen.set("chunks", static_cast<int64_t>(chunks));
  log_.write("http.request", std::move(seen));
  // The job holds a shared_ptr to the tunnel, so a Tunnel must be owned by a shared_ptr, and it
  // stays alive while any answer is being served.
  workers_.run([self = shared_from_this(), request = std::move(request), tooLarge] {
    self->serve(request, tooLarge);
  });
}

bool Tunnel::send(const std::string& frame) {
  // Polls every 2 ms while more than 2 MiB is queued on the channel; a stop during the wait ends
  // the answer with false.
  while (channel_->bufferedAmount() > kSendHighWater) {
    if (!pause(2ms)) return false;
  }
  // Checked again because a stop can come while the buffer is already low and no pause ran.
  if (stopped()) return false;
  auto data = std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  return channel_->send(data, true).ok();
}

void Tunnel::serve(const TunnelRequest& request, bool tooLarge) {
  TunnelReply reply;
  if (tooLarge) {
    reply.status = 413;
    reply.body = "upload too large\n";
  } else {
    reply = handleRequest(context_, request);
  }
  const std::string& id = request.id;
  json::Value done = json::Value::object({{"stream", context_.streamId}, {"id", id}});

  // A stop during the reply's delay drops the answer with no frame and no log entry.
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;
  if (reply.together > 0) return sendTogether(id, std::move(reply));
  if (!reply.errorCode.empty()) {
    if (send(responseErrorFrame(id, reply.errorCode))) {
      done.set("code", reply.errorCode);
      log_.write("http.response", std::move(done));
    }
    return;
  }
  // Any failed send from here on ends the answer quietly, with no further frames and no
  // http.response entry.
  if (!send(responseStartFrame(id, reply.status, reply.headers))) return;
  done.set("status", reply.status);
  // An endless reply sends only its start frame and is logged at once, leaving the exchange open.
  if (reply.neverEnd) {
    done.set("endless", true);
    log_.write("http.response", std::move(done));
    return;
  }
  std::string_view body = reply.body;
  // Sends the body in 96 KiB pieces. A 204800-byte body goes out as chunks of 98304, 98304 and
  // 8192 bytes; an empty body sends no chunk, only start and end.
  for (size_t off = 0; off < body.size(); off += kChunkBytes) {
    if (!send(responseChunkFrame(id, body.substr(off, kChunkBytes)))) return;
  }
  if (!send(responseEndFrame(id))) return;
  done.set("bodyBytes", static_cast<int64_t>(body.size()));
  if (fault_ == Fault::kLateResponses) {
    // The sidecar must ignore what follows the end of an exchange.
    send(responseChunkFrame(id, "late"));
    // The results of these extra sends are ignored, and the response is logged whatever became of
    // them.
    send(responseEndFrame(id));
    send(responseStartFrame(id + "-unknown", 200, {}));
    done.set("fault", std::string(faultName(fault_)));
  }
  log_.write("http.response", std::move(done));
}

void Tunnel::sendTogether(const std::string& id, TunnelReply reply) {
  std::vector<std::pair<std::string, TunnelReply>> group;
  {
    std::lock_guard lock(mu_);
    together_.emplace_back(id, std::move(reply));
    // The first reply gathered sets the group size. Earlier workers return here, and only the one
    // that completes the group sends.
    if (together_.size() < together_.front().second.together) return;
    // Swapping empties together_ under the lock, so the next group starts fresh while this one is
    // sent.
    group.swap(together_);
  }
  size_t longest = 0;
  for (const auto& [gid, r] : group) {
    if (!send(responseStartFrame(gid, r.status, r.headers))) return;
    longest = std::max(longest, r.body.size());
  }
  // Round robin by offset. With bodies of 102400 and 10240 bytes, the order is A's first chunk,
  // B's only chunk, then A's last 4096 bytes.
  for (size_t off = 0; off < longest; off += kChunkBytes) {
    for (const auto& [gid, r] : group) {
      if (off >= r.body.size()) continue;
      if (!send(responseChunkFrame(gid, std::string_view(r.body).substr(off, kChunkBytes)))) {
        return;
      }
    }
  }
  for (const auto& [gid, r] : group) {
    // Each reply is logged right after its own end frame; a failed send stops the group and leaves
    // the remaining replies unlogged.
    if (!send(responseEndFrame(gid))) return;
    log_.write("http.response",
               json::Value::object({{"stream", context_.streamId},
                                    {"id", gid},
                                    {"status", r.status},
                                    {"bodyBytes", static_cast<int64_t>(r.body.size())},
                                    {"together", static_cast<int64_t>(group.size())}}));
  }
}

}  // namespace devsim
