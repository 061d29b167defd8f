// The desktop's colour-scheme preference.
#pragma once

#include <string_view>

#include "desktop/appearance/limits.h"

namespace qdx::desktop::appearance {

enum class ColorScheme { None, Dark, Light };

ColorScheme parse_color_scheme_reply(std::string_view text);
// Asks the desktop portal through gdbus; true only for "prefer dark".
bool read_color_scheme(const ColourProbeLimits& limits);

}  // namespace qdx::desktop::appearance
