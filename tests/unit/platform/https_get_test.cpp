// The one HTTPS GET against the loopback HTTPS peer: which failures count
// as "the host was not reached" and which as "the body broke off", the
// caps, redirects, and the stall limit.
#include "platform/https_get.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/shell/modules/https_peer.h"

namespace qdx::platform {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Result<HttpsGetResponse, HttpsGetFailure>& r) {
  if (r) {
    return fmt::format("ok {} {} cl={}", r->status, r->body.size(),
                       r->content_length ? std::to_string(*r->content_length) : "-");
  }
  static constexpr const char* kKinds[] = {"setup", "failed", "stalled", "too-large", "stopping"};
  return fmt::format("{} {}", kKinds[static_cast<int>(r.error().kind)], r.error().responded ? "in-body" : "no-response");
}

class HttpsGet : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qdx-get-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    body_.resize(3000);
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 7);
    std::ofstream(root_ / "f.bin", std::ios::binary) << body_;
    peer_ = std::make_unique<test::HttpsPeer>(root_.string());
    ASSERT_TRUE(peer_->ok()) << peer_->why();
  }
  void TearDown() override {
    peer_.reset();
    fs::remove_all(root_);
  }

  Result<HttpsGetResponse, HttpsGetFailure> get(const std::string& url, std::size_t max_body = 1 << 20) {
    HttpsGetRequest req{url, "", {.connect = std::chrono::seconds(5), .stall = std::chrono::milliseconds(300),
                                  .max_body = max_body}};
    return https_get(req);
  }

  fs::path root_;
  std::string body_;
  std::unique_ptr<test::HttpsPeer> peer_;
};

TEST_F(HttpsGet, OutcomesTellAnUnreachedHostFromABrokenBody) {
  struct Case {
    std::string url;
    std::size_t max_body;
    const char* expected;
  };
  const std::string http_target = fmt::format("http://127.0.0.1:{}/file/f.bin", peer_->port());
  const std::vector<Case> cases = {
      {peer_->url("/file/f.bin"), 1 << 20, "ok 200 3000 cl=3000"},
      {peer_->url("/file/f.bin?chunked=1"), 1 << 20, "ok 200 3000 cl=-"},
      {peer_->url("/redirect?to=/file/f.bin"), 1 << 20, "ok 200 3000 cl=3000"},
      // A status outside 2xx ends the transfer at its head.
      {peer_->url("/status/404"), 1 << 20, "ok 404 0 cl=10"},
      {peer_->url("/redirect?code=301&to=" + http_target), 1 << 20, "failed no-response"},
      {"https://127.0.0.1:1/file/f.bin", 1 << 20, "failed no-response"},
      {peer_->url("/lying?n=1000"), 1 << 20, "failed in-body"},
      {peer_->url("/stallhead"), 1 << 20, "stalled no-response"},
      {peer_->url("/stall"), 1 << 20, "stalled in-body"},
      // The cap: announced beyond it, sent beyond it, and exactly at it.
      {peer_->url("/big?n=2000"), 1000, "too-large in-body"},
      {peer_->url("/chunked?n=2000"), 1000, "too-large in-body"},
      {peer_->url("/chunked?n=1000"), 1000, "ok 200 1000 cl=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(get(c.url, c.max_body)), c.expected) << c.url;
}

TEST_F(HttpsGet, BodyContentTypeAndProgress) {
  for (const char* path : {"/file/f.bin", "/file/f.bin?chunked=1"}) {
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    HttpsGetRequest req{peer_->url(path), "application/octet-stream", {}};
    req.progress = [&](std::size_t received, std::size_t announced) { seen.emplace_back(received, announced); };
    auto r = https_get(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, body_) << path;
    EXPECT_EQ(r->content_type, "application/octet-stream") << path;
    ASSERT_FALSE(seen.empty()) << path;
    EXPECT_EQ(seen.back(), std::make_pair(body_.size(), r->content_length ? body_.size() : 0)) << path;
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first) << path;
  }
}

TEST_F(HttpsGet, AThrowingProgressEndsTheTransferInsteadOfCrossingCurl) {
  HttpsGetRequest req{peer_->url("/file/f.bin"), "", {}};
  req.progress = [](std::size_t, std::size_t) { throw std::runtime_error("voll"); };
  auto r = https_get(req);
  EXPECT_EQ(outcome(r), "failed in-body");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Antwort nicht lesbar: voll");
}

TEST(HttpsGetOverride, OnlyLoopbackHttpsStandsInForAHost) {
  for (const char* url : {"https://127.0.0.1:4443/a", "https://localhost/a", "https://[::1]:1/a"})
    EXPECT_TRUE(loopback_https_url(url)) << url;
  for (const char* url : {"http://127.0.0.1/a", "https://example.com/a", "https://user@127.0.0.1/a",
                          "https://127.0.0.1.example.com/a", "kein url"})
    EXPECT_FALSE(loopback_https_url(url)) << url;
}

}  // namespace
}  // namespace qdx::platform
