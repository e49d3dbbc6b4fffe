#include "p2pcore/errors.h"

#include <gtest/gtest.h>

namespace p2pcore {
namespace {

TEST(CoreError, TextIsCodeThenCause) {
  EXPECT_EQ(makeError(kSdkInvalidConfig).text(), "SDK_INVALID_CONFIG");
  EXPECT_EQ(makeError(kSdkInvalidConfig, "x").text(), "SDK_INVALID_CONFIG: x");
  base::Error cause = base::Error::make("ticket expiry is invalid");
  base::Error e = makeError(kSdkInvalidSession, cause);
  EXPECT_TRUE(e.is(cause));
  EXPECT_EQ(e.as<Error>()->unwrap(), cause);
  EXPECT_EQ(e.as<Error>()->code(), "SDK_INVALID_SESSION");
}

TEST(CoreError, ErrorCodeFindsTheFirstErrorInTheChain) {
  const struct {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::Error(), ""},
      {base::Error::make("plain"), ""},
      {base::Error::wrap("outer", base::Error::make("inner")), ""},
      {makeError(kSdkConnectTimeout), "SDK_CONNECT_TIMEOUT"},
      {base::Error::wrap("outer", makeError(kSdkPathPolicyFailed, "x")), "SDK_PATH_POLICY_FAILED"},
      {makeError("REMOTE_CODE", makeError(kSdkInvalidSession)), "REMOTE_CODE"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.err), c.code) << c.err.text();
}

TEST(CoreError, DirectFailureReasonNeedsCodeAndReason) {
  auto timeout = makeDirectFailure(FallbackReason::kDirectTimeout);
  auto ice = makeDirectFailure(FallbackReason::kIceFailed);
  const struct {
    base::Error err;
    std::string reason;
  } cases[] = {
      {makeError(kSdkDirectUnavailable, timeout), "DIRECT_TIMEOUT"},
      {makeError(kSdkDirectUnavailable, ice), "ICE_FAILED"},
      {base::Error::wrap("ctx", makeError(kSdkDirectUnavailable, base::Error::wrap("w", ice))),
       "ICE_FAILED"},
      {makeError(kSdkConnectTimeout, timeout), ""},
      {makeError(kSdkDirectUnavailable), ""},
      {makeError(kSdkDirectUnavailable, makeDirectFailure("OTHER")), ""},
      {makeError(kSdkDirectUnavailable, makeDirectFailure("")), ""},
      {timeout, ""},
      // The first Error decides, even when a later one would qualify.
      {makeError(kSdkConnectTimeout, makeError(kSdkDirectUnavailable, timeout)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(directFailureReason(c.err), c.reason) << c.err.text();
  EXPECT_EQ(timeout.text(), "DIRECT_TIMEOUT");
}

TEST(CoreError, RemoteCodePattern) {
  const struct {
    std::string code;
    bool valid;
  } cases[] = {
      {"A", true},
      {"DEVICE_BUSY", true},
      {"E2E_9", true},
      {"A" + std::string(63, 'Z'), true},
      {"A" + std::string(64, 'Z'), false},
      {"", false},
      {"SDK_INVALID_SESSION", false},
      {"SDK_", false},
      {"SDK", true},
      {"IPC_PROTOCOL_MISMATCH", false},
      {"IPC_", false},
      {"IPC", true},
      {"IPCX_BUSY", true},
      {"CLIENT_TIMEOUT", false},
      {"CLIENT_", false},
      {"CLIENT", true},
      {"CLIENTS_BUSY", true},
      {"DEVICE_IPC_", true},
      {"9LIVES", false},
      {"_X", false},
      {"lower", false},
      {"DEVICE-BUSY", false},
      {"DEVICE BUSY", false},
      {"DEVICE_BUSY\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRemoteErrorCode(c.code), c.valid) << c.code;
}

TEST(TextEnums, ValidAcceptsExactlyTheKnownValues) {
  for (const char* p : {"electron", "uni_native"}) EXPECT_TRUE(ClientPlatform(p).valid()) << p;
  for (const char* p : {"Electron", "ELECTRON", " electron", "electron ", "", "web"}) {
    EXPECT_FALSE(ClientPlatform(p).valid()) << p;
  }
  for (const char* p : {"SOVEREIGN_DIRECT_ONLY", "REMOTEOPS_COMPATIBILITY"}) {
    EXPECT_TRUE(ConnectionProfile(p).valid()) << p;
  }
  for (const char* p : {"sovereign_direct_only", "remoteops_compatibility", ""}) {
    EXPECT_FALSE(ConnectionProfile(p).valid()) << p;
  }
}

}  // namespace
}  // namespace p2pcore
