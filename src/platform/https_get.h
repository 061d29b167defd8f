// One HTTPS GET on the calling thread, for downloads of the program's own
// files (update manifest and packages, the speech model): redirects on
// https only, a cap on the body, progress, and an end to a transfer that
// goes quiet. The program's end (the shared pool stopping) ends it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qdx::platform {

struct HttpsGetLimits {
  std::chrono::milliseconds connect{30'000};
  // No byte from the host for this long, before or in the response, ends it.
  std::chrono::milliseconds stall{60'000};
  // Most body bytes; a response that announces or sends more is refused.
  std::size_t max_body = std::size_t{1} << 20;
};

struct HttpsGetRequest {
  std::string url;
  std::string accept;  // the Accept header; none when empty
  HttpsGetLimits limits;
  // After each piece of a 2xx body: bytes so far, announced length or 0.
  std::function<void(std::size_t received, std::size_t announced)> progress;
};

struct HttpsGetResponse {
  long status = 0;
  // Of the final response (after redirects); Content-Type as sent.
  std::string content_type;
  std::optional<std::size_t> content_length;
  // Only a 2xx body is read; for any other status the transfer ends at the
  // head and this stays empty.
  std::string body;
};

struct HttpsGetFailure {
  enum class Kind {
    Setup,     // no transfer could be made
    Failed,    // name, connection, TLS, redirect, or a body that broke off
    Stalled,   // the host went quiet
    TooLarge,  // beyond max_body, or beyond its own Content-Length
    Stopping,  // the program is ending
  };
  Kind kind = Kind::Failed;
  // The head of the final response had arrived: the host was reached and
  // the failure happened in the body.
  bool responded = false;
  std::string text;  // curl's description, or ours for the kinds it has none for
};

Result<HttpsGetResponse, HttpsGetFailure> https_get(const HttpsGetRequest& request);

// For the tests' stand-ins of the program's hosts: an https URL on a
// loopback host, without user name or password, as the parser writes it
// out. curl need not read odd spellings ("https://localhost\@evil/") as
// the URL standard does, so it gets that form, never the raw text.
std::optional<std::string> loopback_https_url(std::string_view url);

}  // namespace qdx::platform
