// Whether we are the desktop's mail program, and making us so, through
// xdg-mime and the program's own desktop entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/bundle_kind.h"
#include "desktop/files/limits.h"

namespace qdx::desktop::default_mail {

// The user's applications folder first, then those of XDG_DATA_DIRS.
std::vector<std::filesystem::path> application_folders();
std::optional<std::filesystem::path> user_applications_folder();

// The running executable, or APPIMAGE when that is set; nothing when the
// executable cannot be named.
std::optional<std::string> own_program_path();

// The file name of the first entry whose Exec names the program (the path
// or just its file name) and whose MimeType holds mailto.
std::optional<std::string> find_own_desktop_entry_in(const std::vector<std::filesystem::path>& folders,
                                                     std::string_view program);
std::optional<std::string> find_own_desktop_entry();

// {"platform", "state", "canSet"}.
OrderedJson default_mail_status(const files::DesktopToolLimits& limits);
// "set" or the failure text.
Result<std::string, std::string> default_mail_set(const std::optional<std::string>& kind,
                                                  const files::DesktopToolLimits& limits);
// {"os", "bundle"}.
OrderedJson desktop_info(std::optional<config::BundleKind> kind);

}  // namespace qdx::desktop::default_mail
