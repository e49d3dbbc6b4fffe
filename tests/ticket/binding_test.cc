#include "ticket/binding.h"

#include <gtest/gtest.h>

#include <functional>

namespace ticket {
namespace {

Binding directBinding() {
  Binding b;
  b.deviceId = "device-1";
  b.applicationId = "app-1";
  b.clientPlatform = "electron";
  b.requestedScopes = {"device:read", "http.proxy"};
  b.purpose = "remote-support";
  b.profile = "SOVEREIGN_DIRECT_ONLY";
  b.transportPolicy = "DIRECT_ONLY";
  return b;
}

Binding turnBinding() {
  Binding b = directBinding();
  b.profile = "REMOTEOPS_COMPATIBILITY";
  b.transportPolicy = "TURN_ONLY";
  b.fallbackFromSessionId = "session-0";
  b.fallbackReason = "DIRECT_TIMEOUT";
  return b;
}

TEST(ValidBinding, Rules) {
  const struct {
    const char* name;
    std::function<Binding()> base;
    std::function<void(Binding&)> change;
    bool valid;
  } cases[] = {
      {"direct", directBinding, [](Binding&) {}, true},
      {"turn", turnBinding, [](Binding&) {}, true},
      {"turn after ICE failure", turnBinding, [](Binding& b) { b.fallbackReason = "ICE_FAILED"; },
       true},
      {"empty device", directBinding, [](Binding& b) { b.deviceId = ""; }, false},
      {"device of 256 bytes", directBinding, [](Binding& b) { b.deviceId = std::string(256, 'd'); },
       true},
      {"device of 257 bytes", directBinding, [](Binding& b) { b.deviceId = std::string(257, 'd'); },
       false},
      {"device of spaces is only length-checked", directBinding,
       [](Binding& b) { b.deviceId = "  "; }, true},
      {"application of 128 bytes", directBinding,
       [](Binding& b) { b.applicationId = std::string(128, 'a'); }, true},
      {"application of 129 bytes", directBinding,
       [](Binding& b) { b.applicationId = std::string(129, 'a'); }, false},
      {"empty application", directBinding, [](Binding& b) { b.applicationId = ""; }, false},
      {"uni_native", directBinding, [](Binding& b) { b.clientPlatform = "uni_native"; }, false},
      {"Electron", directBinding, [](Binding& b) { b.clientPlatform = "Electron"; }, false},
      {"no scopes", directBinding, [](Binding& b) { b.requestedScopes.clear(); }, false},
      {"32 scopes", directBinding,
       [](Binding& b) {
         b.requestedScopes.clear();
         for (int i = 0; i < 32; ++i) b.requestedScopes.push_back("s" + std::to_string(i));
       },
       true},
      {"33 scopes", directBinding,
       [](Binding& b) {
         b.requestedScopes.clear();
         for (int i = 0; i < 33; ++i) b.requestedScopes.push_back("s" + std::to_string(i));
       },
       false},
      {"repeated scope", directBinding,
       [](Binding& b) {
         b.requestedScopes = {"a", "b", "a"};
       },
       false},
      {"scope with a capital", directBinding, [](Binding& b) { b.requestedScopes = {"Device"}; },
       false},
      {"scope with every allowed character", directBinding,
       [](Binding& b) { b.requestedScopes = {"a0._:-z"}; }, true},
      {"scope starting with a digit", directBinding, [](Binding& b) { b.requestedScopes = {"0a"}; },
       false},
      {"scope of 128 bytes", directBinding,
       [](Binding& b) { b.requestedScopes = {std::string(128, 's')}; }, true},
      {"scope of 129 bytes", directBinding,
       [](Binding& b) { b.requestedScopes = {std::string(129, 's')}; }, false},
      {"scope with trailing line feed", directBinding,
       [](Binding& b) { b.requestedScopes = {"device\n"}; }, false},
      {"empty scope", directBinding, [](Binding& b) { b.requestedScopes = {""}; }, false},
      {"purpose with a colon", directBinding, [](Binding& b) { b.purpose = "a:b"; }, false},
      {"purpose with an underscore", directBinding, [](Binding& b) { b.purpose = "a_b"; }, false},
      {"purpose with dots and hyphens", directBinding, [](Binding& b) { b.purpose = "a.b-c9"; },
       true},
      {"empty purpose", directBinding, [](Binding& b) { b.purpose = ""; }, false},
      {"purpose of 129 bytes", directBinding, [](Binding& b) { b.purpose = std::string(129, 'p'); },
       false},
      {"direct under remoteops", directBinding,
       [](Binding& b) { b.profile = "REMOTEOPS_COMPATIBILITY"; }, false},
      {"direct with fallback reason", directBinding,
       [](Binding& b) { b.fallbackReason = "DIRECT_TIMEOUT"; }, false},
      {"direct with failed session", directBinding,
       [](Binding& b) { b.fallbackFromSessionId = "s0"; }, false},
      {"turn under sovereign", turnBinding, [](Binding& b) { b.profile = "SOVEREIGN_DIRECT_ONLY"; },
       false},
      {"turn without failed session", turnBinding, [](Binding& b) { b.fallbackFromSessionId = ""; },
       false},
      {"turn with failed session of 129 bytes", turnBinding,
       [](Binding& b) { b.fallbackFromSessionId = std::string(129, 's'); }, false},
      {"turn with failed session holding a line feed", turnBinding,
       [](Binding& b) { b.fallbackFromSessionId = "s\n0"; }, false},
      {"turn with other reason", turnBinding, [](Binding& b) { b.fallbackReason = "TIMEOUT"; },
       false},
      {"unknown policy", directBinding, [](Binding& b) { b.transportPolicy = "ANY"; }, false},
      {"unknown profile", directBinding, [](Binding& b) { b.profile = "sovereign_direct_only"; },
       false},
  };
  for (const auto& c : cases) {
    Binding b = c.base();
    c.change(b);
    EXPECT_EQ(validBinding(b), c.valid) << c.name;
  }
}

base::json::Value directTicketDoc() {
  return base::json::Value::object({
      {"transport_policy", "DIRECT_ONLY"},
      {"data_path_policy", "DIRECT_ONLY"},
      {"protocol_version", "quillop.connectivity.v1"},
      {"session_id", "session-1"},
  });
}

base::json::Value message(base::json::Value ticket, Binding b = directBinding()) {
  base::json::Value bindingDoc = base::json::parse(base::json::writeFields(b)).value();
  return base::json::Value::object({
      {"protocol_version", 1},
      {"type", "request"},
      {"operation", "connect"},
      {"request_id", "r1"},
      {"binding", bindingDoc},
      {"ticket", ticket.isString() ? ticket : base::json::Value(base::json::write(ticket))},
  });
}

TEST(PrepareConnect, StepsAndTheirCodes) {
  auto ticketWith = [](std::string key, base::json::Value v) {
    base::json::Value t = directTicketDoc();
    t.set(std::move(key), std::move(v));
    return t;
  };
  const struct {
    const char* name;
    base::json::Value doc;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"accepted", message(directTicketDoc()), nullptr},
      {"type close",
       [] {
         auto m = message(directTicketDoc());
         m.set("type", "close");
         return m;
       }(),
       "IPC_INVALID_MESSAGE"},
      {"empty ticket", message(base::json::Value("")), "IPC_INVALID_MESSAGE"},
      {"ticket not a string",
       [] {
         auto m = message(directTicketDoc());
         m.set("ticket", directTicketDoc());
         return m;
       }(),
       "IPC_INVALID_MESSAGE"},
      {"binding missing",
       [] {
         auto m = message(directTicketDoc());
         m.set("binding", nullptr);
         return m;
       }(),
       "SDK_INVALID_SESSION"},
      {"binding with uni_native",
       [] {
         Binding b = directBinding();
         b.clientPlatform = "uni_native";
         return message(directTicketDoc(), b);
       }(),
       "SDK_INVALID_SESSION"},
      {"ticket of 32768 bytes is read",
       [] {
         std::string padded = base::json::write(directTicketDoc());
         padded.insert(padded.size() - 1, std::string(32768 - padded.size(), ' '));
         return message(base::json::Value(padded));
       }(),
       nullptr},
      {"ticket of 32769 bytes",
       [] {
         std::string padded = base::json::write(directTicketDoc());
         padded.insert(padded.size() - 1, std::string(32769 - padded.size(), ' '));
         return message(base::json::Value(padded));
       }(),
       "SDK_INVALID_SESSION"},
      {"ticket not JSON", message(base::json::Value("{")), "SDK_INVALID_SESSION"},
      {"ticket null", message(base::json::Value("null")), "SDK_INVALID_SESSION"},
      {"no data-path policy", message(ticketWith("data_path_policy", nullptr)),
       "SDK_INVALID_SESSION"},
      {"other protocol version", message(ticketWith("protocol_version", "quillop.connectivity.V1")),
       "SDK_INVALID_SESSION"},
      {"ticket policy differs", message(ticketWith("transport_policy", "TURN_ONLY")),
       "SDK_INVALID_SESSION"},
  };
  for (const auto& c : cases) {
    auto in = prepareConnect(c.doc);
    if (c.code == nullptr) {
      ASSERT_TRUE(in.ok()) << c.name << ": " << in.error().text();
    } else {
      ASSERT_FALSE(in.ok()) << c.name;
      EXPECT_EQ(in.error().text(), c.code) << c.name;
    }
  }
}

TEST(PrepareConnect, BuildsTheRequestAndTicketFromTheBinding) {
  Binding b = turnBinding();
  base::json::Value ticket = base::json::Value::object({
      {"transportPolicy", "TURN_ONLY"},
      {"dataPathPolicy", "TURN_ONLY"},
      {"protocolVersion", "quillop.connectivity.v1"},
      {"deviceId", "ticket-device"},
  });
  auto in = prepareConnect(message(ticket, b));
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->profile, "REMOTEOPS_COMPATIBILITY");
  EXPECT_EQ(in->request.deviceId, "device-1");
  EXPECT_EQ(in->request.applicationId, "app-1");
  EXPECT_EQ(in->request.clientPlatform, "electron");
  EXPECT_EQ(in->request.transportPolicy, "TURN_ONLY");
  EXPECT_EQ(in->request.fallbackFromSessionId, "session-0");
  EXPECT_EQ(in->request.fallbackReason, "DIRECT_TIMEOUT");
  EXPECT_EQ(in->ticket.deviceId, "ticket-device");  // the ticket's own value is kept
  EXPECT_EQ(in->ticket.applicationId, "app-1");     // taken from the binding
  EXPECT_EQ(in->ticket.clientPlatform, "electron");
}

}  // namespace
}  // namespace ticket
