#include "shell/body_reader.h"

#include <gio/gio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "base/glib_owner.h"

namespace qdx::shell {

std::size_t BodyPieces::size() const {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

qdx::Bytes BodyPieces::join() && {
  if (pieces.size() == 1) return std::move(pieces.front());
  qdx::Bytes out;
  out.reserve(size());
  for (auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
    // The joined copy is wiped after parsing; its pieces are wiped here.
    explicit_bzero(p.data(), p.size());
    qdx::Bytes().swap(p);
  }
  pieces.clear();
  return out;
}

namespace {

// Large enough that a 100 MiB body takes a few hundred main-loop turns,
// small enough that each turn is short.
constexpr std::size_t kChunk = 256 * 1024;
// Most calls carry a few bytes of JSON: a body of unknown length starts in
// a small buffer that doubles, not in a chunk-sized one per call.
constexpr std::size_t kFirstBuffer = 4 * 1024;

struct BodyRead {
  qdx::GObjectRef<GInputStream> stream;
  std::size_t cap = 0;
  std::optional<std::size_t> declared;
  bool pieces = false;
  std::vector<qdx::Bytes> full;  // pieces done
  std::size_t in_full = 0;
  qdx::Bytes buf;  // the piece being filled
  std::size_t used = 0;
  BodyDone done;

  std::size_t total() const { return in_full + used; }
};

void read_next(std::unique_ptr<BodyRead> r);

void on_chunk(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(data));
  qdx::GErrorOwner e;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, e.out());
  if (n < 0) {
    auto done = std::move(r->done);
    r.reset();
    done(qdx::err(BodyError{BodyError::Kind::ReadFailed, e.message("read failed")}));
    return;
  }
  if (n == 0) {
    r->buf.resize(r->used);
    if (r->used > 0 || r->full.empty()) r->full.push_back(std::move(r->buf));
    auto done = std::move(r->done);
    BodyPieces body{std::move(r->full)};
    r.reset();
    done(std::move(body));
    return;
  }
  r->used += static_cast<std::size_t>(n);
  if (r->total() > r->cap) {
    auto done = std::move(r->done);
    r.reset();  // the rest stays unread
    done(qdx::err(BodyError{BodyError::Kind::TooLarge, {}}));
    return;
  }
  read_next(std::move(r));
}

void read_next(std::unique_ptr<BodyRead> r) {
  if (r->used == r->buf.size()) {
    // Within a declared length the reserved buffer fills a chunk at a time,
    // with one byte more to see the end. Otherwise the buffer doubles; in
    // pieces only up to a chunk, and every further piece is a chunk of its
    // own. One byte past the cap is enough to know the body is too large.
    std::size_t size = 0;
    if (r->declared && r->total() <= *r->declared) {
      size = std::min(*r->declared + 1, r->used + kChunk);
    } else if (!r->pieces) {
      size = std::max(kFirstBuffer, 2 * r->used);
    } else if (r->used >= kChunk) {
      r->in_full += r->used;
      r->full.push_back(std::move(r->buf));
      r->buf = {};
      r->used = 0;
      size = kChunk;
    } else {
      size = std::min(kChunk, std::max(kFirstBuffer, 2 * r->used));
    }
    r->buf.resize(std::min(size, r->cap + 1 - r->in_full));
  }
  const std::size_t want = std::min(kChunk, r->buf.size() - r->used);
  BodyRead* raw = r.release();
  g_input_stream_read_async(raw->stream.get(), raw->buf.data() + raw->used, want, G_PRIORITY_DEFAULT, nullptr,
                            on_chunk, raw);
}

}  // namespace

void read_body_async(GInputStream* stream, std::size_t cap, std::optional<std::size_t> declared_length,
                     BodyShape shape, BodyDone done) {
  if (declared_length && *declared_length > cap) {
    done(qdx::err(BodyError{BodyError::Kind::TooLarge, {}}));
    return;
  }
  if (!stream) {
    done(BodyPieces{});
    return;
  }
  auto r = std::make_unique<BodyRead>();
  r->stream = qdx::GObjectRef<GInputStream>::ref(stream);
  r->cap = cap;
  r->pieces = shape == BodyShape::Pieces;
  r->done = std::move(done);
  r->declared = declared_length;
  if (declared_length) r->buf.reserve(*declared_length + 1);
  read_next(std::move(r));
}

qdx::ParsedJson parse_json_body(qdx::Bytes& body) {
  qdx::ParsedJson parsed =
      qdx::parse_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  explicit_bzero(body.data(), body.size());
  return parsed;
}

}  // namespace qdx::shell
