/*
 * Runs one end of the probe with a single main loop that drains a Queue of closures. Those
 * closures are posted by the peer connection's callbacks, the stdin reader thread and the hold
 * timer, and only the answerer's echo and its byte counter run off the main thread. The offerer
 * creates the channel and the offer, then both ends exchange candidates, holding them until a
 * description has been sent or applied. Once the channel opens, the offerer pumps a repeating
 * pattern within a window and checks every echoed byte, while the answerer sends back each message
 * it receives. The loop ends when done_ is set or the deadline passes, and then either the report
 * or the error goes to standard error.
 */
#include "tools/rtc-probe/probe.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "rtc/peer_connection/peer_connection.h"
#include "tools/rtc-probe/frames.h"

namespace probe {
namespace {

namespace json = base::json;

// Only the offerer uses this label; the answerer accepts whatever channel arrives.
constexpr const char* kLabel = "quillop.p2p-http.v1";
// Bytes the offerer lets travel unechoed, and how much it queues in the channel.
constexpr uint64_t kWindow = 8u << 20;
// kWindow is 8 MiB and kQueueLimit is 1 MiB; the channel's low-water mark is set at a quarter of
// the queue limit, 256 KiB.
constexpr uint64_t kQueueLimit = 1u << 20;
// The pattern repeats with a prime period, so no message boundary lines up with it.
constexpr size_t kPatternPeriod = 65521;
// pattern_ holds one period plus the larger of this and --message-size, so a slice starting
// anywhere in the first period covers a whole message.
constexpr uint64_t kDefaultMessageSize = 65536;

// Work for the main thread, posted from the callback executor and the input reader.
class Queue {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not block on it.
    cv_.notify_one();
  }
  // The next item, or nullopt once `deadline` has passed.
  std::optional<std::function<void()>> next(Clock::time_point deadline) {
    std::unique_lock l(mu_);
    // The predicate is checked first, so a waiting item is returned even after the deadline;
    // nullopt only comes when the queue is still empty at the deadline.
    if (!cv_.wait_until(l, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    auto fn = std::move(items_.front());
    items_.pop_front();
    return fn;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
};

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string millis(double ms) {
  char buf[32];
  // Negative durations print as 0.000.
  std::snprintf(buf, sizeof buf, "%.3f", ms < 0 ? 0.0 : ms);
  return buf;
}

// "ip:port" as this end's stack sees the candidate; an IPv6 address goes in brackets.
std::string endpoint(const rtc::CandidateInfo& c) {
  // Any colon marks IPv6: "::1" with port 5000 gives "[::1]:5000".
  const bool v6 = c.address.find(':') != std::string::npos;
  return (v6 ? "[" + c.address + "]" : c.address) + ":" + std::to_string(c.port);
}

class Probe {
 public:
  Probe(const Options& o, Clock::time_point start) : o_(o), start_(start) {
    pattern_.resize(kPatternPeriod + std::max(o.messageSize, kDefaultMessageSize));
    for (size_t i = 0; i < pattern_.size(); ++i) {
      // Each byte depends only on i modulo the period, so pattern_[off % period + k] equals the
      // byte at stream offset off + k. pump and echoed both rely on this.
      pattern_[i] = static_cast<uint8_t>(((i % kPatternPeriod) * 131 + 7) & 0xff);
    }
  }

  int run() {
    rtc::Configuration config;
    for (const auto& url : o_.iceServers) {
      rtc::ice::IceServer s;
      s.urls = {url};
      // Only URLs starting with "turn" get the username and credential; STUN entries go without
      // them.
      if (url.rfind("turn", 0) == 0) {
        s.username = o_.username;
        s.credential = o_.credential;
      }
      config.iceServers.push_back(std::move(s));
    }
    if (o_.relayOnly) config.iceTransportPolicy = rtc::ice::TransportPolicy::kRelay;
    auto made = rtc::PeerConnection::create(std::move(config));
    if (!made.ok()) return fail("peer connection: " + made.error().text());
    pc_ = std::move(*made);
    // The end-of-gathering signal (nullopt) is ignored.
    pc_->onLocalCandidate([this](std::optional<rtc::IceCandidateInit> c) {
      if (c) queue_.post([this, c = *c] { localCandidate(c); });
    });
    pc_->onConnectionStateChange(
        [this](rtc::PeerConnectionState s) { queue_.post([this, s] { stateChanged(s); }); });
    // This is not posted to the queue: remoteChannel must attach its handlers on the callback
    // executor itself.
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) { remoteChannel(ch); });
    // The reader starts only after every callback is registered, so no frame can reach a
    // half-built connection.
    startReader();

    if (o_.offer) {
      auto ch = pc_->createDataChannel(kLabel);
      if (!ch.ok()) return fail("data channel: " + ch.error().text());
      watchOfferChannel(*ch);
      auto offer = pc_->createOffer();
      if (!offer.ok()) return fail("offer: " + offer.error().text());
      if (auto err = pc_->setLocalDescription(*offer)) return fail("offer: " + err.text());
      write(encodeDescription(*offer));
      offerAt_ = Clock::now();
      // Set right after the description is written, on the main thread, so no local candidate can
      // slip between the flush below and direct writing.
      descriptionSent_ = true;
      for (const auto& c : earlyCandidates_) write(encodeCandidate(c));
      earlyCandidates_.clear();
    }

    // The deadline counts from process start, so option parsing and setup use up part of the
    // timeout.
    const auto deadline = start_ + std::chrono::milliseconds(o_.timeoutMs);
    while (!done_) {
      auto fn = queue_.next(deadline);
      if (!fn) {
        error_ = "timed out";
        break;
      }
      (*fn)();
    }
    // The selected pair is read before the connection is destroyed.
    auto pair = pc_->selectedCandidatePair();
    // Destroying the connection lets its last packets leave before the process ends.
    pc_.reset();
    if (!error_.empty()) return fail(error_);
    report(pair);
    return 0;
  }

 private:
  // ---- signaling ----------------------------------------------------------------------

  void startReader() {
    // Detached and holding `this`, which is one reason run never deletes the Probe.
    std::thread([this] {
      // Whole reads split into lines: a frame arrives in one read rather than a
      // character at a time through the stream.
      std::string pending;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // A signal retries the read; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // For "a\nb", "a" is posted and "b" stays in pending until its newline or end of input
        // arrives.
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          std::string line = pending.substr(start, end - start);
          queue_.post([this, line = std::move(line)] { onLine(line); });
        }
        pending.erase(0, start);
      }
      // A last line without its newline still counts, as it did for getline.
      if (!pending.empty()) queue_.post([this, line = pending] { onLine(line); });
      // Posted after the last line, so the queue's FIFO order handles every line before the close.
      queue_.post([this] {
        inputClosed_ = true;
        checkInputEnd();
      });
    }).detach();
  }

  void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void onLine(const std::string& line) {
    // Blank lines are skipped rather than treated as invalid frames.
    if (line.empty()) return;
    auto frame = decodeFrame(line);
    if (!frame.ok()) return stop("invalid signaling frame: " + frame.error().text());
    // Only an answerer takes an offer, and only the first one; later offers, and frames of the
    // wrong role, match no branch and are ignored.
    if (frame->type == "offer" && !o_.offer && !remoteSet_) {
      // On the answerer, offer_to_open_ms is measured from the moment the offer arrives.
      offerAt_ = Clock::now();
      if (auto err = pc_->setRemoteDescription({rtc::SdpType::kOffer, frame->sdp})) {
        return stop("offer rejected: " + err.text());
      }
      // Buffered remote candidates are added before the answer is created.
      remoteApplied();
      auto answer = pc_->createAnswer();
      if (!answer.ok()) return stop("answer: " + answer.error().text());
      if (auto err = pc_->setLocalDescription(*answer)) return stop("answer: " + err.text());
      write(encodeDescription(*answer));
      descriptionSent_ = true;
      for (const auto& c : earlyCandidates_) write(encodeCandidate(c));
      earlyCandidates_.clear();
    } else if (frame->type == "answer" && o_.offer && !remoteSet_) {
      if (auto err = pc_->setRemoteDescription({rtc::SdpType::kAnswer, frame->sdp})) {
        return stop("answer rejected: " + err.text());
      }
      remoteApplied();
    } else if (frame->type == "candidate" && frame->candidate) {
      // Candidates that arrive before the remote description are held; remoteApplied adds them
      // once it is set.
      if (!remoteSet_) {
        remoteCandidates_.push_back(*frame->candidate);
      } else if (auto err = pc_->addIceCandidate(*frame->candidate)) {
        return stop("remote candidate: " + err.text());
      }
    }
  }

  void remoteApplied() {
    remoteSet_ = true;
    for (const auto& c : remoteCandidates_) {
      if (auto err = pc_->addIceCandidate(c)) return stop("remote candidate: " + err.text());
    }
    remoteCandidates_.clear();
  }

  void checkInputEnd() {
    // End of input after the remote description is harmless; the rest of the run needs no more
    // signaling.
    if (inputClosed_ && !remoteSet_) stop("signaling input closed before the negotiation");
  }

  void localCandidate(const rtc::IceCandidateInit& c) {
    if (descriptionSent_) {
      write(encodeCandidate(c));
    } else {
      earlyCandidates_.push_back(c);
    }
  }

  void stateChanged(rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::kFailed) {
      // stop is a no-op once done_ is set, so a failure after a finished transfer does not turn
      // into an error.
      stop(opened_ ? "connection failed after the channel opened" : "connection failed");
    }
    // Only the answerer ends on close, and only after its channel opened; the offerer ends when
    // every byte has been echoed.
    if (s == rtc::PeerConnectionState::kClosed && !o_.offer && opened_) finish();
  }

  // ---- the offerer's channel ------------------------------------------------------------

  void watchOfferChannel(const std::shared_ptr<rtc::DataChannel>& ch) {
    channel_ = ch;
    // pump runs again each time the buffered amount drops below 256 KiB.
    ch->setBufferedAmountLowThreshold(kQueueLimit / 4);
    // Timed as the channel reports it, not when the main thread gets to it.
    ch->onOpen([this] {
      const auto at = Clock::now();
      queue_.post([this, at] { offerOpened(at); });
    });
    ch->onBufferedAmountLow([this] { queue_.post([this] { pump(); }); });
    ch->onMessage([this](std::vector<uint8_t>&& d, bool) {
      queue_.post([this, d = std::move(d)] { echoed(d); });
    });
    ch->onClose([this] {
      queue_.post([this] {
        // A close that follows a finished or stopped run is ignored.
        if (!done_) stop("channel closed before the transfer completed");
      });
    });
  }

  void offerOpened(Clock::time_point at) {
    opened_ = true;
    openAt_ = at;
    messageSize_ = o_.messageSize;
    // With a remote max of 16384 this gives 16384; with 262144 it gives 65536.
    if (messageSize_ == 0) messageSize_ = std::min(kDefaultMessageSize, channel_->maxMessageSize());
    // An oversized --message-size only matters when there is something to send.
    if (messageSize_ > channel_->maxMessageSize() && o_.bytes > 0) {
      return stop("--message-size exceeds the remote's max-message-size of " +
                  std::to_string(channel_->maxMessageSize()));
    }
    if (o_.holdMs > 0) {
      // The sleep runs off the main thread, so the loop keeps handling signaling and state changes
      // during the hold.
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.holdMs));
        queue_.post([this] { beginTransfer(); });
      }).detach();
      return;
    }
    beginTransfer();
  }

  void beginTransfer() {
    // With nothing to send the run finishes at once, and transfer_ms is reported as 0.
    if (o_.bytes == 0) return finish();
    firstSendAt_ = Clock::now();
    pump();
  }

  void pump() {
    // Before beginTransfer sets firstSendAt_, low-buffer events do nothing.
    if (done_ || !firstSendAt_) return;
    // Sending stops at the total, at 8 MiB unechoed, or at 1 MiB queued, whichever comes first.
    while (sent_ < o_.bytes && sent_ - echoed_ < kWindow &&
           channel_->bufferedAmount() < kQueueLimit) {
      // The last message is shorter: for 100000 bytes at 65536 each, the sends are 65536 and then
      // 34464.
      const uint64_t n = std::min<uint64_t>(messageSize_, o_.bytes - sent_);
      const uint8_t* p = pattern_.data() + (sent_ % kPatternPeriod);
      if (auto err = channel_->send({p, n})) return stop("send: " + err.text());
      sent_ += n;
    }
  }

  void echoed(const std::vector<uint8_t>& d) {
    if (done_) return;
    // Echoes may come back split differently from the sends, so each one is checked by stream
    // offset; more bytes than were sent is also corruption.
    if (echoed_ + d.size() > sent_ ||
        (!d.empty() &&
         std::memcmp(d.data(), pattern_.data() + (echoed_ % kPatternPeriod), d.size()) != 0)) {
      return stop("echo corrupted");
    }
    echoed_ += d.size();
    if (echoed_ == o_.bytes) {
      lastEchoAt_ = Clock::now();
      return finish();
    }
    pump();
  }

  // ---- the answerer's channel -------------------------------------------------------------

  // On the callback executor: handlers go on before the open event.
  void remoteChannel(const std::shared_ptr<rtc::DataChannel>& ch) {
    // A raw pointer keeps the handler from holding its own channel's shared_ptr.
    rtc::DataChannel* raw = ch.get();
    ch->onMessage([this, raw](std::vector<uint8_t>&& d, bool isText) {
      const size_t size = d.size();
      // The echo runs directly on the callback thread; echoedBytes_ is atomic because report reads
      // it from the main thread.
      if (auto err = echo(*raw, std::move(d), isText)) {
        queue_.post([this, err] { stop("echo: " + err.text()); });
        return;
      }
      echoedBytes_ += size;
    });
    ch->onOpen([this, ch] {
      const auto at = Clock::now();
      queue_.post([this, ch, at] {
        // Only the first channel to open is recorded.
        if (opened_) return;
        opened_ = true;
        openAt_ = at;
        channel_ = ch;
      });
    });
    ch->onClose([this] {
      queue_.post([this] {
        if (opened_) finish();
      });
    });
  }

  // The remote may send more than it takes (its limit is what it announced, not what it
  // sends): a larger message goes back in pieces, as the offerer checks bytes, not boundaries.
  static base::Error echo(rtc::DataChannel& ch, std::vector<uint8_t>&& d, bool isText) {
    // The limit is at least 1, so the loop always advances even when the announced maximum is 0.
    const size_t limit = std::max<uint64_t>(1, ch.maxMessageSize());
    // Text messages go back as text and binary messages as binary.
    if (d.size() <= limit) return ch.send(std::move(d), !isText);
    for (size_t at = 0; at < d.size(); at += limit) {
      const size_t n = std::min(limit, d.size() - at);
      if (auto err = ch.send(std::span<const uint8_t>(d).subspan(at, n), !isText)) return err;
    }
    return {};
  }

  // ---- outcome ----------------------------------------------------------------------------

  void stop(std::string error) {
    // The first error wins; later stops do nothing.
    if (done_) return;
    error_ = std::move(error);
    done_ = true;
  }
  // This leaves error_ alone, so an earlier stop still ends as a failure.
  void finish() { done_ = true; }

  int fail(const std::string& error) {
    json::Value v;
    v.set("error", error);
    std::fprintf(stderr, "%s\n", json::write(v).c_str());
    std::fflush(stderr);
    return 1;
  }

  // The report's keys keep the documented order, so it is written by hand.
  void report(const std::optional<rtc::CandidatePair>& pair) {
    std::string out = "{\"report\":{";
    auto number = [&out](const char* key, const std::string& value) {
      out += '"';
      out += key;
      out += "\":";
      out += value;
      out += ',';
    };
    auto text = [&out](const char* key, const std::string& value) {
      out += '"';
      out += key;
      out += "\":";
      json::appendQuoted(out, value);
      out += ',';
    };
    // Both times run up to when the channel opened, as the open callback saw it.
    number("connected_ms", millis(msBetween(start_, openAt_)));
    number("offer_to_open_ms", millis(msBetween(offerAt_, openAt_)));
    if (o_.offer) {
      // The offerer's bytes are the requested total; the answerer's are what it actually echoed.
      number("transfer_ms", millis(o_.bytes == 0 ? 0 : msBetween(*firstSendAt_, lastEchoAt_)));
      number("bytes", std::to_string(o_.bytes));
    } else {
      number("bytes", std::to_string(echoedBytes_.load()));
    }
    text("local_candidate_type", pair ? pair->local.type : "");
    text("remote_candidate_type", pair ? pair->remote.type : "");
    text("protocol", pair ? pair->local.protocol : "");
    // As a browser reports it: only for a relayed local candidate.
    if (pair && pair->local.type == "relay" && !pair->local.relayProtocol.empty()) {
      text("relay_protocol", pair->local.relayProtocol);
    }
    text("local_address", pair ? endpoint(pair->local) : "");
    text("remote_address", pair ? endpoint(pair->remote) : "");
    // Every branch writes a trailing comma, so the last one becomes the closing brace.
    out.back() = '}';
    out += '}';
    std::fprintf(stderr, "%s\n", out.c_str());
    std::fflush(stderr);
  }

  const Options o_;
  const Clock::time_point start_;
  Queue queue_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::vector<uint8_t> pattern_;

  bool done_ = false;
  std::string error_;
  bool inputClosed_ = false;
  bool remoteSet_ = false;
  bool descriptionSent_ = false;
  bool opened_ = false;
  std::vector<rtc::IceCandidateInit> earlyCandidates_, remoteCandidates_;
  Clock::time_point offerAt_{}, openAt_{}, lastEchoAt_{};
  std::optional<Clock::time_point> firstSendAt_;
  uint64_t messageSize_ = kDefaultMessageSize;
  uint64_t sent_ = 0, echoed_ = 0;
  std::atomic<uint64_t> echoedBytes_{0};
};

}  // namespace

int run(const Options& options, Clock::time_point processStart) {
  // Lives until the process ends: the input reader may still be blocked on a read.
  auto* probe = new Probe(options, processStart);
  return probe->run();
}

}  // namespace probe
