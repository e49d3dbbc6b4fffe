// The device's end of the HTTP tunnel on one DataChannel: assembles requests (whole or
// chunked), answers each on a thread of its own so slow and endless answers do not hold up
// the others (threads of finished answers take the next ones), and sends the response frames
// within a bounded send buffer.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rtc/datachannel/data_channel.h"
#include "tools/quillop-device-sim/event_log.h"
#include "tools/quillop-device-sim/faults.h"
#include "tools/quillop-device-sim/handlers.h"
#include "tools/quillop-device-sim/worker_pool.h"

namespace devsim {

inline constexpr const char* kTunnelLabel = "quillop.p2p-http.v1";

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::shared_ptr<rtc::DataChannel> channel, HandlerContext context, EventLog& log,
         Fault fault);

  // One DataChannel message; called on the peer connection's callback executor.
  void onMessage(std::vector<uint8_t>&& data);
  // Ends every answer in progress; no frame is sent after it.
  void stop();

 private:
  struct Upload {
    TunnelRequest request;
    size_t chunks = 0;
    bool tooLarge = false;
  };
  void dispatch(TunnelRequest request, size_t chunks, bool tooLarge);
  void serve(const TunnelRequest& request, bool tooLarge);
  // Holds the answer until its group is complete; the last to arrive sends them all in turns.
  void sendTogether(const std::string& id, TunnelReply reply);
  bool send(const std::string& frame);
  // Sleeps for `d`; false when stopped meanwhile.
  bool pause(std::chrono::milliseconds d);
  bool stopped();

  std::shared_ptr<rtc::DataChannel> channel_;
  const HandlerContext context_;
  EventLog& log_;
  const Fault fault_;
  std::map<std::string, Upload> uploads_;  // callback executor only

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::pair<std::string, TunnelReply>> together_;  // the group being gathered
  WorkerPool workers_;
};

}  // namespace devsim
