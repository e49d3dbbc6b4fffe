// A test suite inside the test network with coturn running for its whole duration.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/rtc_ice/agent_harness.h"

namespace rtc::ice::testing {

// `Verbose` has coturn log each allocation's release, for suites that follow them.
template <bool Verbose = false>
class CoturnSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!insideTestNetwork()) return;
    if (Verbose) setenv("QC_COTURN_VERBOSE", "1", 1);
    coturnUp = std::system(QC_SOURCE_DIR "/scripts/netns/coturn start") == 0;
  }
  static void TearDownTestSuite() {
    if (insideTestNetwork()) (void)std::system(QC_SOURCE_DIR "/scripts/netns/coturn stop");
  }
  void SetUp() override {
    if (!insideTestNetwork()) GTEST_SKIP() << "run inside scripts/netns/run";
    ASSERT_TRUE(coturnUp) << "coturn did not start";
  }
  static inline bool coturnUp = false;
  NetThread net_;
};

}  // namespace rtc::ice::testing
