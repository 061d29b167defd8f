// Files staged in the drag-out folder for a drag or a clipboard copy, where
// the target program reads them after the drop or the paste.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qdx::desktop::drag_out {

inline constexpr std::size_t kMaxDragFiles = 20;

// Writes bytes as dir / fresh id / sanitized name; the id, "blocked" for a
// blocked type, or a system error text.
Result<std::string, std::string> stage_file(const std::filesystem::path& dir, std::string_view header_name,
                                            const Bytes& bytes);
// dir / id / the staged file's name, for an id of the staged form whose
// folder holds a regular file that lies inside dir; else "Kennung
// ungültig", "Datei fehlt", "Pfad nicht erlaubt" or a system error text.
Result<std::filesystem::path, std::string> resolve_staged_file(const std::filesystem::path& dir,
                                                               std::string_view id);

// "file://" and the path's bytes, percent-encoded but for letters, digits
// and "-._~/". Bytes that are no UTF-8 are encoded as they are, so the URI
// still names the file.
std::string file_uri(std::string_view path);

// The web interface's preview when it is a PNG of 8 to 262,144 bytes,
// otherwise the built-in image.
Bytes drag_preview(std::optional<Bytes> preview);
// A 64 x 64 RGBA PNG: an orange envelope on a dark grey square.
std::span<const unsigned char> builtin_drag_image();

}  // namespace qdx::desktop::drag_out
