/*
 * Reads an address header with GMime and copies the result into plain records, walking the parsed
 * list recursively so that group members land where their group stood. The strings are copied out
 * before the list is released at the end of the call.
 */
#include "mail/mime/addresses.h"

#include <mutex>
#include <string>

#include <gmime/gmime.h>

#include "base/glib_owner.h"
#include "base/unicode_text.h"

namespace qdx::mail {
namespace {

void collect(InternetAddressList* list, std::vector<WireAddress>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    std::string address(trim_unicode_space(utf8_lossy(addr ? addr : "")));
    if (address.empty()) continue;
    const char* name = internet_address_get_name(a);
    std::string display(trim_unicode_space(utf8_lossy(name ? name : "")));
    // Braced initialisers run left to right, so address is copied as the fallback name before it
    // is moved into the second field.
    out.push_back({display.empty() ? address : std::move(display), std::move(address)});
  }
}

}  // namespace

void ensure_mime_parser() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::vector<WireAddress> parse_address_header(std::string_view value) {
  ensure_mime_parser();
  std::vector<WireAddress> out;
  // GMime takes a null-terminated string, which a string_view does not guarantee, hence the copy.
  std::string text(value);
  auto list = qdx::GObjectRef<InternetAddressList>::adopt(internet_address_list_parse(nullptr, text.c_str()));
  collect(list.get(), out);
  return out;
}

}  // namespace qdx::mail
