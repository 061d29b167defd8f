// Whole-file reads with a byte cap, for the import commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qdx::desktop::import {

struct ReadFailure {
  int error = 0;          // errno of a failed open, status or read
  bool too_big = false;   // over the cap, or not a regular file
};

// Opens without blocking (a FIFO swapped in cannot hang the GUI thread),
// takes the status of the opened file itself and reads at most limit bytes;
// a file that grows past limit while read is too big.
Result<Bytes, ReadFailure> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit);

// The whole file as UTF-8 text, or the German text of why not (the
// system's error text for a failed open or read).
Result<std::string, std::string> read_utf8_text(const std::filesystem::path& path);

}  // namespace qdx::desktop::import
