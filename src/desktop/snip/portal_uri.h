// The file that the portal's answer names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdx::desktop::snip {

// The local path a "file:///..." URI names, percent-decoded and then taken
// as UTF-8 (invalid sequences replaced); nothing for another scheme, a
// host part or a relative path.
std::optional<std::string> portal_uri_path(std::string_view uri);

}  // namespace qdx::desktop::snip
