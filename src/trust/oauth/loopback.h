// The local HTTP endpoint that an OAuth sign-in in the user's browser
// returns to: a listener on 127.0.0.1 that answers one request carrying
// "code=" or "error=" with a short page, and everything else with 404.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"
#include "trust/oauth/limits.h"

namespace qdx::trust::oauth {

// The page the browser shows once the sign-in has reached us.
std::string_view loopback_success_page();
std::string loopback_success_answer();
std::string_view loopback_refusal_answer();

// A listener on 127.0.0.1 at a port the system picks, kept in the process's
// table under that port. Errors are system error texts, or the text of a
// broken table lock.
Result<std::uint16_t, std::string> open_loopback_listener();
// Takes the port's listener out of the table: "Kein Anmeldeport" when there
// is none.
Result<Fd, std::string> take_loopback_listener(std::uint16_t port);

// Serves the listener until a request target carries "code=" or "error="
// (that target is the result) or the overall limit passes. Blocks; closes
// the listener when it returns.
Result<std::string, std::string> serve_loopback_redirect(Fd listener, const LoopbackLimits& limits);

// The request target of one request line as the receiver reads it: the
// second piece of the text split at Unicode white space.
std::string loopback_request_target(std::string_view received);

}  // namespace qdx::trust::oauth
