#include "shell/body_reader.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/glib_owner.h"

namespace qdx::shell {
namespace {

using Outcome = qdx::Result<qdx::Bytes, BodyError>;

qdx::Bytes pattern(std::size_t n) {
  qdx::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  return b;
}

using Pieces = qdx::Result<BodyPieces, BodyError>;

Outcome joined(Pieces r) {
  if (!r.ok()) return qdx::err(r.error());
  return std::move(r.value()).join();
}

// Runs the default main context until the read has answered.
Pieces read_pieces(GInputStream* s, std::size_t cap, std::optional<std::size_t> declared,
                   BodyShape shape = BodyShape::Whole) {
  std::optional<Pieces> out;
  read_body_async(s, cap, declared, shape, [&](Pieces r) { out.emplace(std::move(r)); });
  while (!out) g_main_context_iteration(nullptr, TRUE);
  return std::move(*out);
}

Outcome read_all(GInputStream* s, std::size_t cap, std::optional<std::size_t> declared) {
  return joined(read_pieces(s, cap, declared));
}

TEST(BodyReader, ReadsUpToTheCapAndNoFurther) {
  constexpr std::size_t cap = 1 << 20;  // several chunks
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::size_t> declared;
    bool ok;
    // How far the stream may have been read at most.
    std::size_t read_at_most;
  } rows[] = {
      {"empty body", 0, std::nullopt, true, 0},
      {"small body", 11, std::nullopt, true, 11},
      {"exactly the cap", cap, std::nullopt, true, cap},
      {"one byte over the cap", cap + 1, std::nullopt, false, cap + 1},
      {"far over the cap stops one byte past it", 8 * cap, std::nullopt, false, cap + 1},
      {"declared length at the cap", cap, cap, true, cap},
      {"declared length over the cap is refused unread", 10, cap + 1, false, 0},
  };
  for (const auto& r : rows) {
    const qdx::Bytes body = pattern(r.size);
    auto stream = qdx::GObjectRef<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
    Outcome out = read_all(stream.get(), cap, r.declared);
    ASSERT_EQ(out.ok(), r.ok) << r.name;
    if (r.ok)
      EXPECT_TRUE(out.value() == body) << r.name << ": " << out.value().size() << " bytes";
    else
      EXPECT_EQ(out.error().kind, BodyError::Kind::TooLarge) << r.name;
    EXPECT_LE(static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(stream.get()))), r.read_at_most) << r.name;
  }
}

// Every call's body is read this way, most of them a few bytes of JSON:
// the buffer a body ends in, and is held in while its call runs, is about
// its size, not a read chunk's.
TEST(BodyReader, TheBufferFitsTheBody) {
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::size_t> declared;
    std::size_t capacity_at_most;
  } rows[] = {
      {"few bytes of unknown length", 11, std::nullopt, 4096},
      {"few bytes of declared length", 11, 11, 12},
      {"declared, larger than a read chunk", 300000, 300000, 300001},
      {"unknown length, larger than a read chunk", 300000, std::nullopt, 600000},
  };
  for (const auto& r : rows) {
    const qdx::Bytes body = pattern(r.size);
    auto stream = qdx::GObjectRef<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
    Outcome out = read_all(stream.get(), 1 << 20, r.declared);
    ASSERT_TRUE(out.ok()) << r.name;
    EXPECT_TRUE(out.value() == body) << r.name;
    EXPECT_LE(out.value().capacity(), r.capacity_at_most) << r.name;
  }
}

// A body of unknown length read in pieces is kept as it was read, none
// larger than a read chunk (256 KiB): a large one is never moved or cleared
// as a whole while it grows in the main loop.
TEST(BodyReader, InPiecesAnUnknownLengthComesInChunks) {
  constexpr std::size_t chunk = 256 * 1024;
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::size_t> declared;
    std::size_t pieces;
  } rows[] = {
      {"few bytes", 11, std::nullopt, 1},
      {"one chunk", chunk, std::nullopt, 1},
      {"a byte past a chunk", chunk + 1, std::nullopt, 2},
      {"many chunks", 40 * chunk + 7, std::nullopt, 41},
      {"declared length: one piece", 3 * chunk + 7, 3 * chunk + 7, 1},
  };
  for (const auto& r : rows) {
    const qdx::Bytes body = pattern(r.size);
    auto stream = qdx::GObjectRef<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
    Pieces out = read_pieces(stream.get(), 64 * chunk, r.declared, BodyShape::Pieces);
    ASSERT_TRUE(out.ok()) << r.name;
    EXPECT_EQ(out.value().pieces.size(), r.pieces) << r.name;
    if (!r.declared) {
      for (const auto& p : out.value().pieces) EXPECT_LE(p.capacity(), chunk) << r.name;
    }
    EXPECT_EQ(out.value().size(), r.size) << r.name;
    EXPECT_TRUE(std::move(out.value()).join() == body) << r.name;
  }
}

TEST(BodyReader, NoStreamIsAnEmptyBody) {
  Outcome out = read_all(nullptr, 10, std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().empty());
}

TEST(BodyReader, AFailingStreamReportsTheSystemError) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto stream = qdx::GObjectRef<GInputStream>::adopt(g_unix_input_stream_new(fd, TRUE));
  Outcome out = read_all(stream.get(), 1 << 20, std::nullopt);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, BodyError::Kind::ReadFailed);
  EXPECT_FALSE(out.error().message.empty());
}

// The writer sends each piece only after the main loop has run a callback
// it queued: a reader that held the loop while waiting for data would never
// let that callback run, and the writer would give up.
TEST(BodyReader, MainLoopKeepsRunningWhileTheBodyArrives) {
  // Owned by this thread throughout, so the writer's callback can only run
  // inside this thread's loop, never directly on the writer.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto stream = qdx::GObjectRef<GInputStream>::adopt(g_unix_input_stream_new(fds[0], TRUE));
  constexpr int kPieces = 8;
  constexpr std::size_t kPiece = 100000;
  const qdx::Bytes body = pattern(kPieces * kPiece);

  std::atomic<int> turns_seen{0};
  std::thread writer([&] {
    for (int k = 0; k < kPieces; ++k) {
      std::promise<void> ran;
      auto done = ran.get_future();
      g_main_context_invoke(
          nullptr,
          [](gpointer p) {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &ran);
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) break;
      ++turns_seen;
      const auto* piece = body.data() + k * kPiece;
      for (std::size_t off = 0; off < kPiece;) {
        ssize_t n = ::write(fds[1], piece + off, kPiece - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fds[1]);
  });
  std::optional<Outcome> out;
  read_body_async(stream.get(), body.size(), std::nullopt, BodyShape::Whole,
                  [&](Pieces r) { out.emplace(joined(std::move(r))); });
  while (!out) g_main_context_iteration(nullptr, TRUE);
  writer.join();
  g_main_context_release(nullptr);
  EXPECT_EQ(turns_seen.load(), kPieces);
  ASSERT_TRUE(out->ok());
  EXPECT_TRUE(out->value() == body) << out->value().size() << " bytes";
}

// A call's body may carry the vault key or a PIN: once parsed, whether it
// was JSON or not, none of its bytes are left in the buffer.
TEST(BodyReader, ParsedJsonBodyIsOverwritten) {
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {R"({"key":"c2VjcmV0LXZhdWx0LWtleS0wMTIzNDU2Nzg5","pin":"4711"})", true},
      {R"({"pin":"4711")", false},
  };
  for (const auto& r : rows) {
    qdx::Bytes body(r.text.begin(), r.text.end());
    qdx::ParsedJson parsed = parse_json_body(body);
    EXPECT_EQ(!parsed.value.is_discarded(), r.valid) << r.text;
    if (r.valid) EXPECT_EQ(parsed.value["pin"], "4711");
    ASSERT_EQ(body.size(), r.text.size()) << "overwritten in place";
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b == 0; })) << r.text;
  }
}

}  // namespace
}  // namespace qdx::shell
