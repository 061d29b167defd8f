// Argument readers shared by the built-in modules: one wrong argument gives
// one short text naming the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/shell.h"

namespace qdx::shell::args {

inline std::string bad(const ModuleCall& call, std::string_view why) {
  return fmt::format("invalid args for command {}: {}", call.command, why);
}

inline bool has(const Json& a, std::string_view key) {
  auto it = a.find(key);
  return it != a.end() && !it->is_null();
}

// Required text; nothing when missing or not a string.
inline std::optional<std::string> text(const Json& a, std::string_view key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<bool> boolean(const Json& a, std::string_view key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

inline std::optional<double> number(const Json& a, std::string_view key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

inline std::optional<std::int64_t> integer(const Json& a, std::string_view key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace qdx::shell::args
