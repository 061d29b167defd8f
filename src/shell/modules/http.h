// The HTTP module: fetch for the web interface, on libcurl, each running
// request on a thread of the shared worker pool (never the GUI thread).
// Requests are refused before a connection is made unless the grant's scope
// admits the URL; redirects are followed by hand so that every hop is
// checked the same way. A request belongs to the page that made it: only
// that page reaches it, and a navigation, reload or the window's end
// cancels it. Cookies live in one jar shared by all requests and persisted
// in ".cookies".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/time_scale.h"
#include "shell/shell.h"

namespace qdx::shell::modules {

struct HttpLimits {
  std::chrono::milliseconds connect{30'000};
  // No byte in either direction for this long ends a request. Time the
  // transfer spends waiting for the page to read the body does not count.
  std::chrono::milliseconds stall{60'000};
  // The largest body one response may bring; the page holds it whole.
  // 512 MiB is above every file the web interface fetches (large
  // attachments from web storage included) and far below what would take
  // the machine down.
  std::size_t max_body = std::size_t{512} << 20;
  // Bytes held for a page that does not read; the transfer waits beyond.
  std::size_t buffer = std::size_t{8} << 20;
  // How long the transfer waits for a page that stopped reading; then the
  // request ends and no longer counts against max_requests.
  std::chrono::milliseconds reader_wait{60'000};
  // The largest chunk one fetch_read_body answers.
  std::size_t chunk = std::size_t{4} << 20;
  // The fetch standard's redirect limit.
  int max_redirects = 20;
  // Requests alive at once (each running one has a worker).
  std::size_t max_requests = 64;

  static HttpLimits standard(double factor = qdx::time_scale()) {
    HttpLimits l;
    l.connect = qdx::scale_duration(l.connect, factor);
    l.stall = qdx::scale_duration(l.stall, factor);
    l.reader_wait = qdx::scale_duration(l.reader_wait, factor);
    return l;
  }
};

struct HttpSettings {
  // The cookie file; empty: cookies live in memory only.
  std::filesystem::path cookie_file;
  HttpLimits limits = HttpLimits::standard();

  // ".cookies" in the application data folder (XDG_DATA_HOME or
  // ~/.local/share, plus the application identifier).
  static HttpSettings defaults();
};

class HttpModule;

// The handler registered as "http". The module lives as long as the
// handler; running requests keep what they need alive by themselves.
ModuleHandler make_http_module(HttpSettings settings = HttpSettings::defaults());

}  // namespace qdx::shell::modules
