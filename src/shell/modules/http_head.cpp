/*
 * Turns the lines curl delivers into a status, a reason text and the name and value pairs the
 * page's fetch takes. take() gets the lines in the order they arrive, and its answer tells the
 * caller when a head is complete. A status line wipes what the head before it left, except
 * set_cookie, which stays set once any head carried a cookie.
 */
#include "shell/modules/http_head.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"

namespace qdx::shell::modules {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Trimmed, a bare CR read as a blank (RFC 9112 section 2.2): curl ends a
// line only at LF.
std::string field_text(std::string_view s) {
  std::string out(qdx::trim_ascii_space(s));
  std::replace(out.begin(), out.end(), '\r', ' ');
  return std::string(qdx::trim_ascii_space(out));
}

}  // namespace

bool is_http_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

ResponseHead::Line ResponseHead::take(std::string_view line) {
  std::string_view bare = qdx::trim_ascii_space(line);
  if (line.starts_with("HTTP/")) {
    headers = Json::array();
    has_location = false;
    dropped_ = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : qdx::trim_ascii_space(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    // "404 Not Found" gives 404 and "Not Found". With no second blank, as in "HTTP/2 200", substr
    // takes the whole rest and the text stays empty.
    status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
    status_text = sp2 == std::string_view::npos ? std::string() : field_text(rest.substr(sp2 + 1));
    return Line::Part;
  }
  if (bare.empty()) return status >= 100 && status < 200 ? Line::Interim : Line::End;
  // bare is not empty here, so front() has something to read. A folded line extends the pair added
  // last; after a dropped field it would land on the wrong header.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!dropped_ && !headers.empty()) {
      auto& last = headers.back()[1].get_ref<std::string&>();
      last = field_text(last + " " + field_text(bare));
    }
    return Line::Part;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Part;
  std::string name = qdx::to_ascii_lower(qdx::trim_ascii_space(line.substr(0, colon)));
  // The page's fetch refuses a name that is no token, and with it the
  // whole head.
  dropped_ = !is_http_token(name);
  if (dropped_) return Line::Part;
  if (name == "location") has_location = true;
  if (name == "set-cookie") set_cookie = true;
  headers.push_back(Json::array({name, field_text(line.substr(colon + 1))}));
  return Line::Part;
}

}  // namespace qdx::shell::modules
