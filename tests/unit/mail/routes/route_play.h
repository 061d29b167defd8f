// One route handler on a scripted fake-server lease: the route's answer,
// with the script checked (every line the client had to send, and nothing
// after the script's end when it ends with E).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "mail/routes/table.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"

namespace qdx::mail {

// The command limit is 240 ms: a silent server ends a test quickly.
inline SessionLimits quick_limits() { return SessionLimits::standard(0.002); }

inline MailError bad_error(const char* text) { return MailError{400, MailErrorKind::bad, text, std::nullopt}; }
inline MailError timeout_error_of_route() {
  return MailError{502, MailErrorKind::connect, "Mailserver nicht erreichbar (ETIMEDOUT)", std::nullopt};
}

inline const CapabilityFlags kUidplus{.uidplus = true};

// The FETCH items of a summary, as the client sends them.
inline const std::string kSummaryItems =
    "(UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID "
    "REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST LIST-ID PRECEDENCE AUTO-SUBMITTED FEEDBACK-ID "
    "RETURN-PATH X-CSA-COMPLAINTS X-MAILER AUTHENTICATION-RESULTS REPLY-TO X-SPAM-FLAG X-SPAM-STATUS X-SPAM "
    "X-SPAM-SCORE X-MS-EXCHANGE-ORGANIZATION-SCL X-FOREFRONT-ANTISPAM-REPORT X-MICROSOFT-ANTISPAM)])";

// first, first + 1, ..., last.
inline std::vector<std::uint32_t> uid_range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

using RouteSteps = std::function<asio::awaitable<qdx::test::RouteResult>(SessionLease&)>;

inline qdx::test::RouteResult play_steps(const std::string& script, CapabilityFlags caps, RouteSteps steps) {
  qdx::test::FakeServer server(script);
  auto r = qdx::test::on_fake_session<qdx::test::RouteResult>(server.port(), caps, std::move(steps), quick_limits());
  EXPECT_TRUE(server.wait(std::chrono::seconds(5)));
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return r;
}

inline qdx::test::RouteResult play_route(const std::string& script, ImapHandler handler, const nlohmann::json& body,
                                         CapabilityFlags caps = {}) {
  // Outlives the handler's frame, which keeps a reference to it.
  const Account account;
  return play_steps(script, caps, [&](SessionLease& lease) { return handler(lease, body, account); });
}

// The route's answer when the server must see no command at all.
inline qdx::test::RouteResult refused_silently(ImapHandler handler, const nlohmann::json& body) {
  return play_route("E\n", handler, body);
}

}  // namespace qdx::mail
