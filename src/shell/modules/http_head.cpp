#include "shell/modules/http_head.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"

namespace qdx::shell::modules {

bool is_http_token(std::string_view s) {
  auto t = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; };
  return !s.empty() && std::all_of(s.begin(), s.end(), t);
}

ResponseHead::Line ResponseHead::take(std::string_view line) {
  std::string_view bare = qdx::trim_ascii_space(line);
  if (line.starts_with("HTTP/")) {
    headers = Json::array();
    has_location = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : qdx::trim_ascii_space(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
    status_text = sp2 == std::string_view::npos ? std::string() : std::string(qdx::trim_ascii_space(rest.substr(sp2 + 1)));
    return Line::Part;
  }
  if (bare.empty()) return status >= 100 && status < 200 ? Line::Interim : Line::End;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    auto& last = headers.back()[1];
    last = last.get<std::string>() + " " + std::string(bare);
    return Line::Part;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Part;
  std::string name = qdx::to_ascii_lower(qdx::trim_ascii_space(line.substr(0, colon)));
  if (name == "location") has_location = true;
  if (name == "set-cookie") set_cookie = true;
  headers.push_back(Json::array({name, std::string(qdx::trim_ascii_space(line.substr(colon + 1)))}));
  return Line::Part;
}

}  // namespace qdx::shell::modules
