// The sign-in window "anmeldung": an OAuth provider's authorize page, shown
// until the provider sends the browser to the product's return address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trust/oauth/limits.h"

namespace shell {
class App;
struct Answer;
}

namespace qdx::trust::oauth {

inline constexpr const char* kSignInLabel = "anmeldung";

// The hosts of the allowed sign-in pages: the deployment's, unless a test
// points them at a provider of its own.
struct SignInHosts {
  std::string webex_api;
  std::string slack_web;
  std::string groupware_cloud;
};
SignInHosts sign_in_hosts();
void set_sign_in_hosts(SignInHosts hosts);

// Steps before any window is touched: nothing when the address may be
// opened, else the answer text.
std::optional<std::string> check_sign_in_address(std::string_view url);

// The first value of `name` in an application/x-www-form-urlencoded query.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// Control characters dropped, the first 80 characters kept; "Anmeldung"
// when nothing remains.
std::string sign_in_title(std::string_view title);

// What the sign-in window's web view may load; `capture` gets the address
// when it is the return address (which is never loaded).
bool sign_in_navigation(std::string_view url, const std::function<void(std::string)>& capture);

// Runs one sign-in; on the GUI thread, where calls are served in the order
// they came, so the newest call's window is the one that stays. `done` is
// called once, from any thread, with the command's answer.
void run_sign_in_window(std::shared_ptr<shell::App> app, std::string url, std::string title,
                        SignInWindowLimits limits, std::function<void(shell::Answer)> done);

}  // namespace qdx::trust::oauth
