// Opening, saving and revealing attachments the web interface hands over.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"
#include "commands/dispatch.h"
#include "shell/api/desktop.h"

namespace qdx::desktop::attachments {

std::span<const CommandRow> command_rows();

// Removes copy folders whose modification time lies more than a day before
// now_ns (nanoseconds since the epoch); files, links and future entries stay.
void prune_attachment_copies(const std::filesystem::path& dir, __int128 now_ns);

// Writes bytes to path through a file beside it renamed over it, so that a
// failed write leaves an existing file whole; in place only when no file
// can be made beside it. A system error text on failure.
Result<Unit, std::string> write_file_replacing(const std::filesystem::path& path, const Bytes& bytes);

// {"path", "folder"} of a written file; bytes that are no UTF-8 become
// U+FFFD.
OrderedJson save_answer(const std::string& path);

// The save dialog's one filter for the name's extension, if it has a
// short alphanumeric one.
std::vector<shell::FileFilter> save_filters(const std::string& name);

}  // namespace qdx::desktop::attachments
