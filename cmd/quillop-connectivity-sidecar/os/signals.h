// The interrupt and termination signals (console events on Windows). The OS-specific part
// lives in signals_<os>.cc.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace sidecar {

class SignalSubscription {
 public:
  virtual ~SignalSubscription() = default;
  // After this returns `onFirst` is never called; signals go on being absorbed until the
  // process exits.
  virtual void stop() = 0;
};

// From now until the process exits, the interrupt and termination signals no longer end
// the process. The first one runs `onFirst` on a thread of the subscription; later ones
// are absorbed. Call before any other thread is started.
base::Result<std::unique_ptr<SignalSubscription>> subscribeToSignals(std::function<void()> onFirst);

// Writing to a pipe whose reader has gone fails instead of ending the process.
void ignoreBrokenPipe();

}  // namespace sidecar
