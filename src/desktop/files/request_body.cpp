// Apart from the name rules, which stay free of the JSON readers.
#include "base/json_arg.h"
#include "desktop/files/file_names.h"

namespace qdx::desktop::files {

Result<Bytes, std::string> request_body_bytes(const std::variant<Json, Bytes>& body) {
  if (const Bytes* raw = std::get_if<Bytes>(&body)) return *raw;
  return json_arg::to_bytes(std::get<Json>(body));
}

}  // namespace qdx::desktop::files
