/*
 * Takes the file bytes and the sanitized file name from a call; the JSON payload counts only
 * without a raw body.
 */
#include "desktop/files/raw_request.h"

#include "desktop/files/file_names.h"

namespace qdx::desktop::files {

Result<Bytes, std::string> take_body(Call& c) {
  if (std::optional<Bytes> raw = c.take_raw_body()) return std::move(*raw);
  return request_body_bytes(*c.json_payload());
}

std::string file_name_of(Call& c) { return sanitize_file_name(read_file_name_header(c.headers())); }

}  // namespace qdx::desktop::files
