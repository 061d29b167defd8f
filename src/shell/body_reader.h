// Reading a request body without holding up the GUI thread, with a cap.
// GIO types only; no GTK or WebKit here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "base/result.h"

typedef struct _GInputStream GInputStream;

namespace qdx::shell {

struct BodyError {
  enum class Kind { TooLarge, ReadFailed };
  Kind kind;
  std::string message;  // for ReadFailed
};

// A body as it was read: one buffer, or pieces of at most a read chunk, so
// that a large body is never moved or cleared as a whole while it grows in
// the main loop; the one who needs it whole then puts it together.
struct BodyPieces {
  std::vector<qdx::Bytes> pieces;

  std::size_t size() const;
  // The piece itself when there is one.
  qdx::Bytes join() &&;
};

enum class BodyShape { Whole, Pieces };

using BodyDone = std::function<void(qdx::Result<BodyPieces, BodyError>)>;

// Reads the whole stream in chunks on the calling thread's main context and
// calls done there once. A declared length over the cap is refused before
// anything is read; otherwise reading stops at the first byte past the cap.
// A null stream is an empty body. The stream is kept alive while reading.
// A body of declared length comes in one piece whatever the shape.
void read_body_async(GInputStream* stream, std::size_t cap, std::optional<std::size_t> declared_length,
                     BodyShape shape, BodyDone done);

// Parses a JSON request body, then overwrites its bytes with zeros: the
// text may carry a key or a PIN, and memory goes back to the allocator as
// it is.
qdx::ParsedJson parse_json_body(qdx::Bytes& body);

}  // namespace qdx::shell
