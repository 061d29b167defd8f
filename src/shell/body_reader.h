// Reading a request body without holding up the GUI thread, with a cap.
// GIO types only; no GTK or WebKit here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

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

using BodyDone = std::function<void(qdx::Result<qdx::Bytes, BodyError>)>;

// Reads the whole stream in chunks on the calling thread's main context and
// calls done there once. A declared length over the cap is refused before
// anything is read; otherwise reading stops at the first byte past the cap.
// A null stream is an empty body. The stream is kept alive while reading.
void read_body_async(GInputStream* stream, std::size_t cap, std::optional<std::size_t> declared_length,
                     BodyDone done);

// Parses a JSON request body, then overwrites its bytes with zeros: the
// text may carry a key or a PIN, and memory goes back to the allocator as
// it is.
qdx::ParsedJson parse_json_body(qdx::Bytes& body);

}  // namespace qdx::shell
