// What the reading routes share with their tests and benchmarks: the size
// limit of "raw", the part number reader of "attachment" and its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qdx::mail {

// 25 MiB: the largest message "raw" answers; one byte more is refused.
inline constexpr std::uint64_t kMaxRawMessageBytes = 26'214'400;

// "Anhang nicht gefunden" (500, server): the part number names no part of
// the message, or the server sent no content for it.
inline constexpr std::string_view kAttachmentMissingText = "Anhang nicht gefunden";
// "Anhang konnte nicht gelesen werden" (500, server): a base64 part of
// which nothing decodes.
inline constexpr std::string_view kAttachmentUnreadableText = "Anhang konnte nicht gelesen werden";

// The groups of an IMAP part number ("1.2": 1, 2): digits only, joined by
// single dots, none empty; nothing otherwise. A group past 32 bits reads
// as 0, which no section of a server's answer carries.
std::optional<std::vector<std::uint32_t>> parse_part_number(std::string_view part);

}  // namespace qdx::mail
