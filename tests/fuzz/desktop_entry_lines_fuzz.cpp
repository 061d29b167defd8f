// Fuzzes the line reader that finds the program's own desktop entry: any
// file content, any program path; it must not crash, and appending a line
// that names the program and mailto last must always make it match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/default_mail/entry_lines.h"
#include "fuzz_target.h"

namespace desktop_entry_lines_target {

QDX_FUZZ_TARGET(desktop_entry_lines) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the program path, the rest the entry.
  auto nl = in.find('\n');
  std::string_view program = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)qdx::desktop::default_mail::entry_claims_mailto(text, "/usr/bin/torvik-mail");
  (void)qdx::desktop::default_mail::entry_claims_mailto(text, program);
  std::string tail(text);
  tail += "\nExec=/usr/bin/torvik-mail %U\nMimeType=x-scheme-handler/mailto;\n";
  if (!qdx::desktop::default_mail::entry_claims_mailto(tail, "/opt/torvik-mail")) std::abort();
  return 0;
}

}  // namespace desktop_entry_lines_target
