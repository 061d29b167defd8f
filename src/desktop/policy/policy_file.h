// The administrator's policy file: its text, handed over only when root
// owns it and nobody else may write it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qdx::desktop::policy {

inline constexpr const char* kPolicyPath = "/etc/quendarimox/richtlinie.json";
inline constexpr std::size_t kMaxPolicyBytes = 65536;

// UTF-16 LE after an FF FE mark, else UTF-8 (a UTF-8 mark stays).
Result<std::string, std::string> decode_policy_text(std::string_view bytes);

// Nothing when there is no file at the path.
Result<std::optional<std::string>, std::string> read_policy_file_at(const std::filesystem::path& path);

}  // namespace qdx::desktop::policy
