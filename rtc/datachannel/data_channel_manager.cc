/*
 * Ties DataChannel objects to the streams of one SCTP association, all on the network thread. bind
 * must come before the association starts. add holds channels in pending_ until associationUp
 * sends each its open, and incoming control messages either mark an ack or create a remote
 * channel. channels_ maps a stream id to an Entry, whose inflight queue pairs each sent-completion
 * with the application size that enqueue counted. A close resets the outgoing stream, and only the
 * reset's completion erases the entry and fires closed. closeAll empties everything and sets
 * ended_, so later adds close at once.
 */
#include "rtc/datachannel/data_channel_manager.h"

#include <algorithm>

#include "rtc/datachannel/dcep.h"

namespace rtc {

DataChannelManager::DataChannelManager(std::shared_ptr<boost::asio::io_context> io,
                                       std::shared_ptr<CallbackExecutor> events,
                                       RemoteChannelHandler onRemote)
    : io_(std::move(io)), events_(std::move(events)), onRemote_(std::move(onRemote)) {}

// Once the manager is gone, mayRead answers true, so a dead manager never holds reading back.
// Closed and failed both end every channel; the error is not used.
sctp::SctpTransport::Handlers DataChannelManager::handlers() {
  std::weak_ptr<DataChannelManager> weak = weak_from_this();
  sctp::SctpTransport::Handlers h;
  h.state = [weak](TransportState s, const base::Error&) {
    auto self = weak.lock();
    if (!self) return;
    if (s == TransportState::kConnected) self->associationUp();
    if (s == TransportState::kClosed || s == TransportState::kFailed) self->closeAll();
  };
  h.message = [weak](uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& data) {
    if (auto self = weak.lock()) self->onMessage(stream, ppid, std::move(data));
  };
  h.mayRead = [weak] {
    auto self = weak.lock();
    return !self || self->budget_->admit();
  };
  h.sent = [weak](uint16_t stream, size_t bytes) {
    if (auto self = weak.lock()) self->onSent(stream, bytes);
  };
  h.incomingReset = [weak](uint16_t stream) {
    if (auto self = weak.lock()) self->onIncomingReset(stream);
  };
  h.outgoingReset = [weak](uint16_t stream) {
    if (auto self = weak.lock()) self->onOutgoingReset(stream);
  };
  return h;
}

// nextId_ starts at 0 or 1 and steps by 2, so each side draws only ids of its own parity.
void DataChannelManager::bind(std::shared_ptr<sctp::SctpTransport> sctp, bool evenIds,
                              uint64_t maxMessageSize) {
  sctp_ = std::move(sctp);
  evenIds_ = evenIds;
  nextId_ = evenIds ? 0 : 1;
  maxMessageSize_ = maxMessageSize;
}

// attach comes first, so even a channel closed here still reaches this manager from a later
// close().
void DataChannelManager::add(std::shared_ptr<DataChannel> channel) {
  channel->attach(weak_from_this());
  if (ended_) {
    channel->closed();
    return;
  }
  if (connected_) {
    openLocal(channel);
  } else {
    pending_.push_back(std::move(channel));
  }
}

// The moved-from vector is in an unspecified state; clear() makes it empty before the channels
// open.
void DataChannelManager::associationUp() {
  connected_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ch : pending) openLocal(ch);
}

// Ids already in channels_ are skipped. For example, with a limit of 10 and even ids, 0, 2, 4, 6
// and 8 are handed out, then false. nextId_ is 32 bits wide, so adding 2 never wraps past 65535.
// With no transport the limit is 0, and no id is given.
bool DataChannelManager::allocateId(uint16_t& id) {
  // A channel is one stream each way: the peer answers on the id it is opened on.
  const uint32_t limit = sctp_ ? std::min(sctp_->outboundStreams(), sctp_->inboundStreams()) : 0;
  while (nextId_ < limit && channels_.count(static_cast<uint16_t>(nextId_))) nextId_ += 2;
  if (nextId_ >= limit) return false;
  id = static_cast<uint16_t>(nextId_);
  nextId_ += 2;
  return true;
}

// A state other than kConnecting means the application closed the channel before it could open.
void DataChannelManager::openLocal(const std::shared_ptr<DataChannel>& ch) {
  uint16_t id = 0;
  if (ch->readyState() != ReadyState::kConnecting || ch->label().size() > dcep::kMaxLabelBytes ||
      ch->protocol().size() > dcep::kMaxProtocolBytes || !allocateId(id)) {
    ch->closed();  // closed before it could open, a name too long, or no stream left
    return;
  }
  ch->assignId(id);
  ch->setMaxMessageSize(maxMessageSize_);
  channels_[id] = Entry{ch, {}, false, false};
  auto open = dcep::makeOpen(ch->label(), ch->protocol(), ch->ordered(), ch->maxRetransmits(),
                             ch->maxPacketLifeTime());
  // A truthy result is an error; the entry is removed again, so the id can be reused.
  if (sctp_->send(id, dcep::kPpidControl, dcep::encode(open), {})) {
    channels_.erase(id);
    ch->closed();
    return;
  }
  // Messages may follow the open at once: they travel ordered behind it until the ack.
  ch->opened();
}

// A message is rejected, and its bytes drained, when the channel has no id, its stream is unmapped
// or maps to another object, it is closing, or there is no transport. Until the ack, sends are
// forced ordered so data cannot overtake the open. Its size goes into inflight before sending, so
// onSent's front matches; on failure it is popped back. An empty message records 0, so its
// completion drains 0.
void DataChannelManager::send(DataChannel& ch, std::vector<uint8_t>&& data, bool binary) {
  const uint64_t size = data.size();
  auto id = ch.id();
  auto it = id ? channels_.find(*id) : channels_.end();
  if (it == channels_.end() || it->second.channel.get() != &ch || it->second.closing || !sctp_) {
    ch.drained(size);
    return;
  }
  Entry& e = it->second;
  uint32_t ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
  if (data.empty()) {
    // An empty message travels as one zero byte under its own payload id.
    ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    data.push_back(0);
  }
  sctp::SendOptions opts;
  opts.ordered = ch.ordered() || !e.acked;
  opts.maxRetransmits = ch.maxRetransmits();
  opts.maxLifetimeMs = ch.maxPacketLifeTime();
  e.inflight.push_back(size);
  if (sctp_->send(*id, ppid, std::move(data), opts)) {
    e.inflight.pop_back();
    ch.drained(size);
  }
}

// keep holds a strong reference, because erasing may drop the last one before closed() runs.
void DataChannelManager::close(DataChannel& ch) {
  auto pending =
      std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == &ch; });
  if (pending != pending_.end()) {
    auto keep = *pending;
    pending_.erase(pending);
    keep->closed();
    return;
  }
  auto id = ch.id();
  auto it = id ? channels_.find(*id) : channels_.end();
  if (it == channels_.end() || it->second.channel.get() != &ch) {
    ch.closed();
    return;
  }
  // Without a live association no reset can complete, so the channel closes at once.
  if (it->second.closing) return;
  it->second.closing = true;
  if (!connected_ || !sctp_) {
    ch.closed();
    return;
  }
  sctp_->resetStream(*id);  // after every message already queued on it
}

// Both containers are emptied before any closed() call, so nothing seen after this point finds a
// channel still listed.
void DataChannelManager::closeAll() {
  connected_ = false;
  ended_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& ch : pending) ch->closed();
  for (auto& [id, e] : channels) e.channel->closed();
}

// Messages on unknown streams or closed channels are dropped. Partial payload ids are delivered as
// whole messages with the same text flag, and the empty ids deliver an empty vector, discarding
// the placeholder byte.
void DataChannelManager::onMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& data) {
  if (ppid == dcep::kPpidControl) {
    onControl(stream, std::move(data));
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto& ch = it->second.channel;
  if (ch->readyState() == ReadyState::kClosed) return;
  // Anything that is not a control message acknowledges the open as well.
  it->second.acked = true;
  switch (ppid) {
    case dcep::kPpidString:
    case dcep::kPpidStringPartial:
      ch->received(std::move(data), true, budget_);
      break;
    case dcep::kPpidBinary:
    case dcep::kPpidBinaryPartial:
      ch->received(std::move(data), false, budget_);
      break;
    case dcep::kPpidStringEmpty:
      ch->received({}, true, budget_);
      break;
    case dcep::kPpidBinaryEmpty:
      ch->received({}, false, budget_);
      break;
    default:
      break;  // unknown payload: not ours to deliver
  }
}

// Called on the network thread after a delivery has paid the budget back.
void DataChannelManager::resumeReading() {
  if (sctp_) sctp_->service();
}

// An ack only marks the entry. Any other message on a stream already mapped is ignored, whether it
// parsed or not. Otherwise an open that fails to parse, or arrives with no handler set, is
// refused.
void DataChannelManager::onControl(uint16_t stream, std::vector<uint8_t>&& data) {
  auto msg = dcep::parse(data);
  if (msg.ok() && msg->type == dcep::kMessageAck) {
    if (auto it = channels_.find(stream); it != channels_.end()) it->second.acked = true;
    return;
  }
  if (channels_.count(stream) || !sctp_) return;  // a second open on a live stream
  if (!msg.ok() || !onRemote_) {
    refuse(stream);  // an open this side does not take, or cannot read
    return;
  }
  const dcep::Open& open = *msg->open;
  DataChannelInit init;
  init.ordered = open.ordered();
  init.maxRetransmits = open.maxRetransmits();
  init.maxPacketLifeTime = open.maxLifetimeMs();
  init.protocol = open.protocol;
  auto ch = std::make_shared<DataChannel>(open.label, std::move(init), io_, events_);
  ch->attach(weak_from_this());
  ch->assignId(stream);
  ch->setMaxMessageSize(maxMessageSize_);
  // The entry starts acked: this side's own data follows its ack on the ordered stream.
  channels_[stream] = Entry{ch, {}, true, false};
  if (sctp_->send(stream, dcep::kPpidControl, dcep::encodeAck(), {})) return;
  if (onRemote_) {
    events_->post([handler = onRemote_, ch] { handler(ch); });
  }
  // The handler is posted before opened() posts the open event, so it can set onOpen in time.
  ch->opened();
}

// Closing the stream is how a channel is closed: the remote's opener sees its channel close,
// and nothing of it is kept here.
void DataChannelManager::refuse(uint16_t stream) {
  sctp_->resetStream(stream);
}

// Completions are paired with inflight in FIFO order. A stream with nothing in flight has only
// control messages pending.
void DataChannelManager::onSent(uint16_t stream, size_t) {
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second.inflight.empty()) return;  // control messages
  const uint64_t size = it->second.inflight.front();
  it->second.inflight.pop_front();
  it->second.channel->drained(size);
}

// The remote reset its side. kClosing makes sendable reject new sends, and our own reset follows;
// its completion in onOutgoingReset fires closed.
void DataChannelManager::onIncomingReset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  Entry& e = it->second;
  if (e.closing) return;  // our own reset is under way; its completion closes the channel
  // The remote closed the channel: close our side as well.
  e.closing = true;
  e.channel->state_.store(ReadyState::kClosing);
  if (sctp_) sctp_->resetStream(stream);
}

// The shared_ptr is copied before the erase, so the channel lives through closed().
void DataChannelManager::onOutgoingReset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second.channel;
  channels_.erase(it);
  ch->closed();
}

}  // namespace rtc
