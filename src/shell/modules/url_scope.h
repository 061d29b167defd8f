// URL scopes of module grants: the `url` entries of a grant's scope record,
// matched against a URL a page hands to a module before anything is done
// with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.h"

namespace qdx::shell::modules {

// "*" matches any run of characters, everything else itself; over the
// whole text.
bool glob_match(std::string_view pattern, std::string_view text);

// The URL text scopes are matched against: scheme lower-cased; for http and
// https the URL as the URL standard writes it, without the fragment. Empty
// when the text is not an absolute URL, carries user information, holds
// controls, spaces or non-ASCII bytes, or is http(s) without "//" before
// the host.
std::string canonical_scope_url(std::string_view url);

enum class ScopeVerdict { Allowed, Refused, Malformed };

// Allowed when some allow entry of some record matches and no deny entry of
// any record does. No records at all refuse everything.
ScopeVerdict check_url_scope(const std::vector<config::ScopeRecord>& scopes, std::string_view url);

}  // namespace qdx::shell::modules
