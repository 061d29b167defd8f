// The head of an HTTP response as curl hands it over, one line at a time:
// the status line, the header lines (folded ones joined), the blank line.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qdx::shell::modules {

// RFC 9110 token: a method or a field name.
bool is_http_token(std::string_view s);

struct ResponseHead {
  long status = 0;
  std::string status_text;
  // [name, value] pairs as the page's fetch takes them: names are tokens
  // in lower case, values hold no CR or LF.
  Json headers = Json::array();
  bool has_location = false;
  bool set_cookie = false;  // in any head of the transfer

  enum class Line { Part, Interim, End };
  // One line with its line end. Interim: the blank line after a 1xx head;
  // End: the blank line after a final one. A status line starts a new head.
  Line take(std::string_view line);

 private:
  bool dropped_ = false;  // the last field line was dropped, and so are its continuations
};

}  // namespace qdx::shell::modules
