// The DataChannels of one SCTP association, on the network thread: stream ids by DTLS
// role (client even, server odd), the open/ack handshake, message framing by payload
// protocol id, exact send accounting, and closing by stream reset.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rtc/datachannel/callback_executor.h"
#include "rtc/datachannel/data_channel.h"
#include "rtc/datachannel/receive_budget.h"
#include "rtc/sctp/sctp_transport.h"

namespace rtc {

class DataChannelManager : public std::enable_shared_from_this<DataChannelManager> {
 public:
  // Called on the callback executor for a channel the remote opened, before its open event.
  // Without one, every channel the remote opens is refused: its stream is reset at once.
  using RemoteChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  DataChannelManager(std::shared_ptr<boost::asio::io_context> io,
                     std::shared_ptr<CallbackExecutor> events, RemoteChannelHandler onRemote);

  // Handlers for the association this manager serves; they hold it weakly.
  sctp::SctpTransport::Handlers handlers();
  // Binds the association (before it starts). Ids are even when `evenIds` (DTLS client).
  // `maxMessageSize` bounds what send() accepts.
  void bind(std::shared_ptr<sctp::SctpTransport> sctp, bool evenIds, uint64_t maxMessageSize);

  // A channel made locally; it opens once the association is up.
  void add(std::shared_ptr<DataChannel> channel);
  void send(DataChannel& channel, std::vector<uint8_t>&& data, bool binary);
  void close(DataChannel& channel);
  // The association has ended or the peer connection closes: every channel closes.
  void closeAll();
  // Room has been made for incoming messages: reading goes on.
  void resumeReading();

  // Bytes of incoming messages waiting on the callback executor before reading stops.
  static constexpr size_t kReceiveBudget = 2 << 20;

 private:
  struct Entry {
    std::shared_ptr<DataChannel> channel;
    std::deque<uint64_t> inflight;  // application sizes of queued messages, in order
    bool acked = false;
    bool closing = false;
  };

  void associationUp();
  void openLocal(const std::shared_ptr<DataChannel>& channel);
  void onMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& data);
  void onControl(uint16_t stream, std::vector<uint8_t>&& data);
  void onSent(uint16_t stream, size_t bytes);
  void onIncomingReset(uint16_t stream);
  void onOutgoingReset(uint16_t stream);
  bool allocateId(uint16_t& id);
  void refuse(uint16_t stream);

  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<CallbackExecutor> events_;
  RemoteChannelHandler onRemote_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  bool connected_ = false;
  bool ended_ = false;
  bool evenIds_ = true;
  uint64_t maxMessageSize_ = 65536;
  uint32_t nextId_ = 0;
  std::vector<std::shared_ptr<DataChannel>> pending_;
  std::map<uint16_t, Entry> channels_;
  const std::shared_ptr<ReceiveBudget> budget_ = std::make_shared<ReceiveBudget>(kReceiveBudget);
};

}  // namespace rtc
