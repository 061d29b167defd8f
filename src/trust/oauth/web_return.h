// The main window's navigation filter for sign-ins that return to the
// product's web host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qdx::shell {
class App;
}

namespace qdx::trust::oauth {

// The address under which the shell serves the embedded web interface.
inline constexpr const char* kStartAddress = "app://localhost/";

// The address to load instead, when url is a return to the product's web
// host; nothing when the navigation goes ahead.
std::optional<std::string> web_return_target(std::string_view url);

// Navigation filter of "main": true allows the navigation.
std::function<bool(const std::string&)> web_return_filter(std::weak_ptr<shell::App> app);

}  // namespace qdx::trust::oauth
