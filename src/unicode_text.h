// Small UTF-8 helpers for texts that come from the environment, /proc and
// child processes.
#pragma once

#include <string_view>

namespace qdx {

bool is_valid_utf8(std::string_view s);
// White space as Unicode defines it (White_Space property), on valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);
std::string_view skip_leading_unicode_space(std::string_view s);

}  // namespace qdx
