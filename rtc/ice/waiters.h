// Callers waiting on one shared result (a lookup, the trust store) are answered together.
#pragma once

#include <vector>

namespace rtc::ice {

// Each waiter is answered on its own: one that throws leaves the others answered.
template <class Waiter, class Result>
void answerEach(std::vector<Waiter>& waiters, const Result& result) {
  for (auto& w : waiters) {
    try {
      w(result);
    } catch (...) {
    }
  }
  waiters.clear();
}

}  // namespace rtc::ice
