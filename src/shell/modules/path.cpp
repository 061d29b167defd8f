/*
 * Works on paths as text and names the standard folders for the page. The functions on single
 * paths never look at the disk: ".." removes the name before it, whether or not that is a symbolic
 * link. path_module checks the arguments first and then calls them; join, resolve and the folder
 * lookup all rely on normalize for the final form. Folder names are resolved in two steps: Folders
 * collects the locations from the system, then resolve_directory picks one and adds the relative
 * part.
 */
#include "shell/modules/path.h"

#include <unistd.h>

#include <filesystem>

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell::paths {

// Splits at "/" and builds the path again from the names that remain. "/a/./b//../c/" leaves a and
// c and gives "/a/c/": a trailing slash is kept, which callers that don't want it must remove. An
// empty text becomes ".".
std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  const bool abs = p.front() == '/';
  const bool trailing = p.back() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A name before ".." cancels out with it. At the root there is nothing above, so "/../a"
      // gives "/a"; a relative path must keep it, so "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!abs)
        out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string r = abs ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return abs ? "/" : ".";
  // The root already ends in a slash, and a second one would turn "/" into "//".
  if (trailing && r != "/") r += '/';
  return r;
}

// Empty parts are skipped, so a leading one does not make the result absolute. An absolute part
// does not start over as it does in resolve: "a" and "/b" give "a/b". Without any text the result
// is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string j;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!j.empty()) j += '/';
    j += p;
  }
  return normalize(j);
}

namespace {
// Stops at one character, so "/" and "//" both end as the root and not as an empty text.
std::string_view strip_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

// Cuts the last name without normalizing the rest: "/a/b/" gives "/a", "/a" gives "/", and a lone
// "a" gives ".".
std::string dirname(std::string_view p) {
  if (p.empty()) return ".";
  p = strip_trailing(p);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Repeated slashes leave some behind after the cut: "a//b" is cut to "a/", which must become
  // "a".
  return std::string(strip_trailing(p.substr(0, slash)));
}

std::string basename(std::string_view p, std::string_view ext) {
  p = strip_trailing(p);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The name must be longer than ext, so ".txt" without ".txt" stays whole instead of becoming
  // empty.
  if (!ext.empty() && b.size() > ext.size() && b.ends_with(ext)) b.remove_suffix(ext.size());
  return std::string(b);
}

// Looks at the last name only, so a dot in a folder does not count. "a.tar.gz" gives ".gz", and
// "a." gives ".".
std::string extname(std::string_view p) {
  std::string b = basename(p);
  auto dot = b.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return b.substr(dot);
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Goes from the last part to the first and stops at an absolute one, as everything before it has
// no effect: "/a", "b", "/c", "d" give "/c/d". If none is absolute, cwd goes in front, so an empty
// list gives cwd itself.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string acc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (is_absolute(*it)) break;
  }
  if (!is_absolute(acc)) acc = std::string(cwd) + (acc.empty() ? "" : "/" + acc);
  std::string n = normalize(acc);
  // Unlike normalize, the result carries no trailing slash, except for the root.
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// Depends on its arguments alone and reads nothing from the system. A folder that can't be
// determined is stored as an empty text, which resolve_directory reports as not set.
Folders Folders::from(std::string_view identifier, std::string_view home,
                      const std::map<std::string, std::string, std::less<>>& env,
                      const std::map<std::string, std::string, std::less<>>& user_dirs,
                      std::string_view executable) {
  // An XDG variable counts only when it holds an absolute path.
  auto xdg = [&](std::string_view var, std::string_view fallback) -> std::string {
    auto it = env.find(var);
    if (it != env.end() && is_absolute(it->second)) return normalize(it->second);
    return home.empty() ? std::string() : normalize(std::string(home) + "/" + std::string(fallback));
  };
  auto user = [&](std::string_view key) -> std::string {
    auto it = user_dirs.find(key);
    return it == user_dirs.end() ? std::string() : it->second;
  };
  // An empty base must stay empty; with the identifier added it would name a folder directly under
  // the root.
  auto in = [&](const std::string& base) {
    return base.empty() ? std::string() : base + "/" + std::string(identifier);
  };
  Folders f;
  const std::string data = xdg("XDG_DATA_HOME", ".local/share");
  const std::string config = xdg("XDG_CONFIG_HOME", ".config");
  const std::string cache = xdg("XDG_CACHE_HOME", ".cache");
  // The runtime folder has no fallback and stays empty without its variable, while the temporary
  // folder falls back to "/tmp".
  std::string runtime;
  if (auto it = env.find("XDG_RUNTIME_DIR"); it != env.end() && is_absolute(it->second))
    runtime = normalize(it->second);
  std::string temp = "/tmp";
  if (auto it = env.find("TMPDIR"); it != env.end() && is_absolute(it->second)) temp = normalize(it->second);
  // The log folder tests data itself, because an empty base plus "/logs" would look like a valid
  // path.
  f.base = {
      {"home", home.empty() ? std::string() : normalize(home)},
      {"data", data},
      {"localData", data},
      {"config", config},
      {"cache", cache},
      {"runtime", runtime},
      {"temp", temp},
      {"executable", xdg("XDG_BIN_HOME", ".local/bin")},
      {"font", data.empty() ? std::string() : data + "/fonts"},
      {"desktop", user("DESKTOP")},
      {"document", user("DOCUMENTS")},
      {"download", user("DOWNLOAD")},
      {"audio", user("MUSIC")},
      {"picture", user("PICTURES")},
      {"public", user("PUBLICSHARE")},
      {"template", user("TEMPLATES")},
      {"video", user("VIDEOS")},
      {"resource", executable.empty() ? std::string() : dirname(executable)},
      {"appData", in(data)},
      {"appLocalData", in(data)},
      {"appConfig", in(config)},
      {"appCache", in(cache)},
      {"appLog", data.empty() ? std::string() : in(data) + "/logs"},
  };
  return f;
}

Folders Folders::from_system(std::string_view identifier) {
  std::map<std::string, std::string, std::less<>> env;
  // Unset variables are left out of the map, which makes from use its fallbacks.
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_BIN_HOME",
                        "TMPDIR"})
    if (const char* val = g_getenv(v)) env[v] = val;
  const char* home = g_get_home_dir();
  // GLib reads user-dirs.dirs; it names the home folder itself for a
  // folder the file leaves out, which is no folder of that kind.
  std::map<std::string, std::string, std::less<>> user;
  const std::pair<const char*, GUserDirectory> dirs[] = {
      {"DESKTOP", G_USER_DIRECTORY_DESKTOP},   {"DOCUMENTS", G_USER_DIRECTORY_DOCUMENTS},
      {"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD}, {"MUSIC", G_USER_DIRECTORY_MUSIC},
      {"PICTURES", G_USER_DIRECTORY_PICTURES}, {"PUBLICSHARE", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"TEMPLATES", G_USER_DIRECTORY_TEMPLATES}, {"VIDEOS", G_USER_DIRECTORY_VIDEOS}};
  for (const auto& [key, d] : dirs)
    if (const char* p = g_get_user_special_dir(d); p && (!home || normalize(p) != normalize(home))) user[key] = p;
  std::error_code ec;
  // If the link can't be read, the executable is passed as empty and the "resource" folder counts
  // as not set.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return from(identifier, home ? home : "", env, user, ec ? std::string() : exe.string());
}

qdx::Result<std::string, std::string> resolve_directory(const Folders& f, std::string_view directory,
                                                       std::string_view sub) {
  auto it = f.base.find(directory);
  if (it == f.base.end()) return qdx::err(fmt::format("unknown directory `{}`", directory));
  if (it->second.empty()) return qdx::err(fmt::format("the {} folder is not set on this system", directory));
  if (sub.empty()) return it->second;
  const std::string n = normalize(sub);
  // The check runs on the normalized form, so a climb hidden in the middle is found: "a/../../b"
  // becomes "../b" and is refused, while "a/../b" stays inside as "b". A name such as "..a" is
  // allowed.
  if (is_absolute(sub) || n == ".." || n.starts_with("../"))
    return qdx::err(fmt::format("path `{}` must stay inside the {} folder", sub, directory));
  std::string out = n == "." ? it->second : it->second + "/" + n;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace qdx::shell::paths

namespace qdx::shell {

namespace {

// Paths come as JSON text; a NUL would cut them short at the system calls.
std::optional<std::string> path_arg(const Json& a, std::string_view key) {
  auto p = args::text(a, key);
  if (p && p->find('\0') != std::string::npos) return std::nullopt;
  return p;
}

// One bad entry rejects the whole list. An empty list is valid.
std::optional<std::vector<std::string>> path_list(const Json& a) {
  auto it = a.find("paths");
  if (it == a.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::nullopt;
    out.push_back(p.get<std::string>());
    if (out.back().find('\0') != std::string::npos) return std::nullopt;
  }
  return out;
}

}  // namespace

// True means the call has been answered, be it with an error; false leaves it unanswered because
// the command is not one of these.
bool path_module(Core& core, ModuleCall& call) {
  const std::string& c = call.command;
  const Json& a = call.args;
  auto bad = [&](std::string_view why) { call.respond(Answer::err_text(args::bad(call, why))); };
  if (c == "join" || c == "resolve") {
    auto parts = path_list(a);
    if (!parts) return bad("`paths` must be a list of texts without NUL"), true;
    if (c == "join") return call.respond(Answer::ok(paths::join(*parts))), true;
    std::error_code ec;
    // The working directory may be gone or unreadable; the root then takes its place.
    auto cwd = std::filesystem::current_path(ec);
    return call.respond(Answer::ok(paths::resolve(*parts, ec ? "/" : cwd.string()))), true;
  }
  if (c == "normalize" || c == "dirname" || c == "extname" || c == "basename" || c == "is_absolute") {
    auto p = path_arg(a, "path");
    if (!p) return bad("`path` must be a text without NUL"), true;
    if (c == "normalize") return call.respond(Answer::ok(paths::normalize(*p))), true;
    if (c == "dirname") return call.respond(Answer::ok(paths::dirname(*p))), true;
    if (c == "extname") return call.respond(Answer::ok(paths::extname(*p))), true;
    if (c == "is_absolute") return call.respond(Answer::ok(paths::is_absolute(*p))), true;
    // Left empty, ext makes basename strip nothing. It needs no NUL check, as it is only compared
    // with the end of the name and never becomes part of the result.
    std::string ext;
    if (args::has(a, "ext")) {
      auto e = args::text(a, "ext");
      if (!e) return bad("`ext` must be a text"), true;
      ext = *e;
    }
    return call.respond(Answer::ok(paths::basename(*p, ext))), true;
  }
  if (c == "resolve_directory") {
    auto dir = args::text(a, "directory");
    if (!dir) return bad("`directory` must be a folder name"), true;
    std::string sub;
    if (args::has(a, "path")) {
      auto p = path_arg(a, "path");
      if (!p) return bad("`path` must be a text without NUL"), true;
      sub = *p;
    }
    // The folders are collected anew for each call, so no state is kept between calls.
    auto r = paths::resolve_directory(paths::Folders::from_system(core.ctx.config.identifier), *dir, sub);
    if (!r.ok()) return call.respond(Answer::err_text(r.error())), true;
    return call.respond(Answer::ok(r.value())), true;
  }
  return false;
}

}  // namespace qdx::shell
