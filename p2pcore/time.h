// Wall-clock instants of tickets. The zero value means "not set"; no parsed time is ever zero.
#pragma once

#include <chrono>
#include <functional>

namespace p2pcore {

using Time = std::chrono::system_clock::time_point;

// "Not set". Earlier than every instant a ticket can carry.
inline constexpr Time kZeroTime = Time::min();
inline bool isZero(Time t) {
  return t == kZeroTime;
}

// The source of "now"; tests replace it to make expiry boundaries exact.
using WallClock = std::function<Time()>;
inline Time systemNow() {
  return std::chrono::system_clock::now();
}

}  // namespace p2pcore
