// Path operations with the POSIX rules web code knows from Node's `path`,
// and the user's folders after the XDG base and user-directory rules. No
// GTK here, so the rules are testable on their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace qdx::shell::paths {

std::string normalize(std::string_view p);
std::string join(const std::vector<std::string>& parts);
std::string dirname(std::string_view p);
std::string basename(std::string_view p, std::string_view ext = {});
std::string extname(std::string_view p);
bool is_absolute(std::string_view p);
// Right to left until a part is absolute, then against cwd; no trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// The bases of every folder name; an empty text is a folder the system
// does not name.
struct Folders {
  std::map<std::string, std::string, std::less<>> base;
  // From the environment and the XDG user-dirs file of this user.
  static Folders from_system(std::string_view identifier);
  // From given values (tests): home, XDG variables, user dirs, executable.
  static Folders from(std::string_view identifier, std::string_view home,
                      const std::map<std::string, std::string, std::less<>>& env,
                      const std::map<std::string, std::string, std::less<>>& user_dirs,
                      std::string_view executable);
};

// `directory` is a folder name ("appData", "download"...); `sub` a relative
// path that must stay inside it.
qdx::Result<std::string, std::string> resolve_directory(const Folders& f, std::string_view directory,
                                                       std::string_view sub);

}  // namespace qdx::shell::paths

namespace qdx::shell {
struct Core;
bool path_module(Core& core, ModuleCall& call);
}  // namespace qdx::shell
