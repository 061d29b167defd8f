// Files that the web interface hands over as a raw request body, and the
// rules that turn a name from an untrusted mail into a safe local name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "shell/api/answer.h"

namespace qdx::desktop::files {

inline constexpr const char* kDefaultFileName = "Anhang";
inline constexpr std::size_t kMaxFileNameChars = 150;

// The decoded "x-file-name" header; empty when missing, empty or holding a
// byte outside visible ASCII and TAB. Never fails.
std::string read_file_name_header(const shell::Headers& headers);

// Raw bytes as they are, or a JSON array of byte numbers.
Result<Bytes, std::string> request_body_bytes(const std::variant<Json, Bytes>& body);

// Never empty; no "/" or "\"; at most 150 characters.
std::string sanitize_file_name(std::string_view name);
// False for a name whose last extension is on the blocked list.
bool extension_allowed(std::string_view name);

std::string_view last_path_component(std::string_view text);
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace qdx::desktop::files
