// A screenshot through the desktop portal's Screenshot interface: the
// request runs on a thread of its own, which may outlive the capture that
// stops waiting for it (a cancel, the time limit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/snip/capture.h"
#include "desktop/snip/limits.h"
#include "desktop/snip/portal_uri.h"

namespace qdx::desktop::snip {

struct PortalResult {
  enum class Kind { Uri, Nothing, Failure };
  Kind kind = Kind::Nothing;
  std::string text;  // the URI or the failure
};

// "qdx_{pid}_{generation}"
std::string portal_handle_token(std::uint64_t generation);
// The object the portal makes for our request: the unique name without
// its colons, dots turned into "_", and the token.
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// Blocks until the portal answers or the bus connection ends.
PortalResult portal_screenshot(std::uint64_t generation);

// The attempt as a capture sees it: waits for the request's thread in
// steps, ends on a cancel or the limit, reads and removes the image file.
CaptureResult portal_capture(std::uint64_t generation, const SnipLimits& limits);

}  // namespace qdx::desktop::snip
