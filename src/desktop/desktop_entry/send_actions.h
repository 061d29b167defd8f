// The file managers' "send by mail" actions, with the program path quoted
// for each reader.
#pragma once

#include <string>
#include <string_view>

namespace qdx::desktop::desktop_entry {

inline constexpr const char* kSendActionName = "E-Mail mit Quendarimox.app";

// '…' for sh, every ' written '\''.
std::string shell_form(std::string_view path);

std::string send_script(std::string_view path);
std::string nemo_action(std::string_view path);
std::string service_menu(std::string_view path);

}  // namespace qdx::desktop::desktop_entry
