// The HTTP module's reader of a response head, fed the lines curl hands
// over (each up to its line feed; curl refuses a NUL in a head). Every head
// the page gets holds only what the module itself takes in a request: names
// that are tokens in lower case, values and status text without CR or LF,
// trimmed. A well-formed status line gives its three digits as the status,
// and a head holds nothing from before its status line (an interim
// response's fields stay with it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "shell/modules/http_head.h"

namespace http_head_target {

using qdx::shell::modules::ResponseHead;

namespace {

bool tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool clean(std::string_view s) {
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 204 No Content": the status as its three digits, or -1.
long well_formed_status(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return -1;
  std::string_view code = line.substr(sp + 1, 3);
  if (!digit(code[0]) || !digit(code[1]) || !digit(code[2])) return -1;
  char after = line.size() > sp + 4 ? line[sp + 4] : '\n';
  if (after != ' ' && after != '\r' && after != '\n') return -1;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

QDX_FUZZ_TARGET(http_head) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string_view::npos) return 0;
  ResponseHead head;
  std::size_t since_status = 0;
  long status = -1;
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    if (line.starts_with("HTTP/")) {
      since_status = 0;
      status = well_formed_status(line);
    } else {
      ++since_status;
    }
    ResponseHead::Line got = head.take(line);
    if (status >= 0) CHECK(head.status == status);
    if (got != ResponseHead::Line::End) continue;
    CHECK(!(head.status >= 100 && head.status < 200));
    CHECK(head.headers.size() < since_status);  // the blank line is no field
    CHECK(clean(head.status_text));
    for (const qdx::Json& h : head.headers) {
      CHECK(h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string());
      const std::string& name = h[0].get_ref<const std::string&>();
      CHECK(!name.empty());
      for (char c : name) CHECK(tchar(c));
      CHECK(clean(h[1].get_ref<const std::string&>()));
    }
    // What the page gets is written as JSON.
    (void)qdx::Json(head.headers).dump(-1, ' ', false, qdx::Json::error_handler_t::replace);
  }
  return 0;
}

}  // namespace http_head_target
