// The portal attempt against the scripted portal on a private bus: what it
// asks, how it reads the answer, and whose answer counts.
#include "desktop/snip/portal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "unit/desktop/snip/snip_env.h"

namespace qdx::test {
namespace {

using desktop::snip::CaptureResult;

std::string show(const CaptureResult& r) {
  switch (r.kind) {
    case CaptureResult::Kind::Image: return "image " + std::string(r.image.begin(), r.image.end());
    case CaptureResult::Kind::Nothing: return "nothing";
    case CaptureResult::Kind::Failure: return "failure " + r.error;
  }
  return "?";
}

class Portal : public SnipEnv {
 protected:
  static constexpr desktop::snip::SnipLimits kLimits{.max = std::chrono::milliseconds(20000), .step = std::chrono::milliseconds(20)};
  std::future<CaptureResult> start(std::uint64_t generation) {
    return std::async(std::launch::async, [generation] { return desktop::snip::portal_capture(generation, kLimits); });
  }
  std::string capture() { return show(desktop::snip::portal_capture(desktop::snip::snip_generation(), kLimits)); }
};

// The request as the portal sees it, and a confirmed selection: the named
// file (a percent-encoded blank in its name) is read and removed.
TEST_F(Portal, ConfirmedSelection) {
  write(root_ / "shots" / "a b.png", "png bytes");
  start_portal("answer:0:file://" + (root_ / "shots").string() + "/a%20b.png");
  const std::uint64_t generation = desktop::snip::snip_generation();
  EXPECT_EQ(show(desktop::snip::portal_capture(generation, kLimits)), "image png bytes");
  EXPECT_FALSE(fs::exists(root_ / "shots" / "a b.png"));
  auto request = nlohmann::json::parse(read(portal_log()));
  EXPECT_EQ(request["parent"], "");
  const std::string token = desktop::snip::portal_handle_token(generation);
  EXPECT_EQ(request["options"], (nlohmann::json{{"handle_token", token}, {"interactive", true}, {"modal", true}}));
  EXPECT_EQ(request["path"], desktop::snip::portal_request_path(request["sender"].get<std::string>(), token));
}

TEST_F(Portal, Answers) {
  write(root_ / "shots" / "%zz.png", "kept percent");
  write(root_ / "shots" / "empty.png", "");
  const std::string dir = "file://" + (root_ / "shots").string();
  struct Case {
    std::string mode;
    const char* want;
  } cases[] = {
      {"answer:1:" + dir + "/%zz.png", "nothing"},
      {"answer:2", "nothing"},
      {"answer:0:" + dir + "/%zz.png", "image kept percent"},
      {"answer:0:" + dir + "/empty.png", "nothing"},
      {"answer:0", "failure failed"},
      {"answer:0:" + dir + "/missing.png", "failure failed"},
      {"answer:0:file://localhost" + (root_ / "shots").string() + "/%zz.png", "failure failed"},
      {"answer:0:sftp:///x.png", "failure failed"},
      {"badbody", "failure Antwort vom Typ (s) statt (ua{sv})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    write(root_ / "shots" / "%zz.png", "kept percent");
    start_portal(c.mode);
    EXPECT_EQ(capture(), c.want);
    stop_portal();
  }
  EXPECT_FALSE(fs::exists(root_ / "shots" / "empty.png"));
}

// Another peer on the bus answers the request first, naming a file of the
// user's: its answer does not count, the file stays, and the portal's own
// answer is taken.
TEST_F(Portal, ForgedResponseIsIgnored) {
  write(root_ / "victim.txt", "private");
  write(root_ / "shots" / "real.png", "real");
  start_portal("hold");
  auto attempt = start(desktop::snip::snip_generation());
  auto request = nlohmann::json::parse(wait_portal_request());
  EXPECT_EQ(run_child({std::string(QDX_TEST_PEERS) + "/fake_screenshot_portal.py", "--forge",
                       request["path"].get<std::string>(), "file://" + (root_ / "victim.txt").string()},
                      {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}),
            0);
  EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(read(root_ / "victim.txt"), "private");
  portal_answer(0, "file://" + (root_ / "shots" / "real.png").string());
  ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(show(attempt.get()), "image real");
  EXPECT_EQ(read(root_ / "victim.txt"), "private");
}

// Failures of the bus itself come back as its description at once; a bus
// that ends while the dialog is open gives "keine Antwort".
TEST_F(Portal, BusFailures) {
  EXPECT_EQ(capture().rfind("failure The name org.freedesktop.portal.Desktop was not provided", 0), 0u) << capture();
  start_portal("hold");
  auto attempt = start(desktop::snip::snip_generation());
  ASSERT_NE(wait_portal_request(), "");
  stop_portal();
  bus_.reset();
  ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(show(attempt.get()), "failure keine Antwort");
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
  EXPECT_EQ(capture().rfind("failure ", 0), 0u);
}

// A cancel ends the wait within a step; the limit gives "timeout".
TEST_F(Portal, CancelAndLimit) {
  start_portal("hold");
  auto attempt = start(desktop::snip::snip_generation());
  ASSERT_NE(wait_portal_request(), "");
  desktop::snip::snip_cancel();
  ASSERT_EQ(attempt.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(show(attempt.get()), "nothing");
  EXPECT_EQ(show(desktop::snip::portal_capture(desktop::snip::snip_generation(), {.max = std::chrono::milliseconds(200),
                                                                 .step = std::chrono::milliseconds(20)})),
            "failure timeout");
}

}  // namespace
}  // namespace qdx::test
