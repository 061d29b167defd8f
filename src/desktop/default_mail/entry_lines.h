// The line reader that tells whether a desktop entry is the program's own.
#pragma once

#include <string_view>

namespace qdx::desktop::default_mail {

// The MIME type of mailto links.
inline constexpr std::string_view kMailtoType = "x-scheme-handler/mailto";

// The last Exec line names the program (its path, or another path with the
// same file name) and the last MimeType line lists mailto.
bool entry_claims_mailto(std::string_view text, std::string_view program);

}  // namespace qdx::desktop::default_mail
