/*
 * Turns the arguments of a start into a LaunchRequest and keeps it until the web interface asks
 * for it. parse_launch_args sorts each argument into a file, an attachment, a mailto URL or a
 * new-item action, and store_launch_request merges the result into the shared Pending state.
 * take_pending empties that request, answers with bare file names and leaves the full paths behind
 * for launch_read. Paths that arrive inside a mailto URL or a MAPI job file are resolved on disk
 * and must lie in a permitted folder, while paths given directly as arguments are not resolved
 * here.
 */
#include "app/launch/launch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/lib.h"
#include "base/ascii.h"
#include "base/percent.h"
#include "base/unicode_text.h"
#include "shell/api/state.h"

namespace qdx::app::launch {
namespace fs = std::filesystem;

namespace {

// "/tmp//a/./b/" gives "/", "tmp", "a", "b". A leading "." is kept, so "./a" and "a" count as
// different paths.
std::vector<std::string> components(const Path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || (!first && s == ".")) continue;
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

bool ordinary_name(const std::string& s) { return !s.empty() && s != "." && s != ".." && s != "/"; }

// Below U+0020 and U+007F to U+009F; bytes that are not UTF-8 count too.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = decode_utf8_lossy(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string_view trim_ws(std::string_view s) {
  // Percent-decoding can yield bytes that are not UTF-8; for those only ASCII white space is
  // trimmed.
  if (is_valid_utf8(s)) return trim_unicode_space(s);
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// Whole components are compared, so "/tmpx/a" is not under "/tmp", while a path is under itself.
// Nothing is resolved here and ".." is an ordinary component, so callers pass canonical paths.
bool is_under(const Path& p, const Path& root) {
  auto pc = components(p), rc = components(root);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (pc[i] != rc[i]) return false;
  return true;
}

Path join_cwd(const std::string& arg, const Path& cwd) {
  if (!arg.empty() && arg[0] == '/') return Path(arg);
  return cwd.empty() ? Path(arg) : cwd / arg;
}

// "file://" already checked; an optional "localhost" (lower case only) is
// skipped and the rest must be an absolute path.
std::optional<std::string> unwrap_file_url(std::string_view url) {
  std::string_view rest = url.substr(7);
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return percent_decode(rest);
}

void path_rule(LaunchRequest& r, Path p, bool send) {
  if (send)
    add_unique(r.attach, std::move(p));
  else if (launch_file_allowed(p))
    add_unique(r.files, std::move(p));
}

// Attachment parameters are cut out of the URL and become paths; the other pieces keep their
// order. "mailto:x?attach=/tmp/a.pdf&subject=hi" leaves "mailto:x?subject=hi", and /tmp/a.pdf is
// attached if it is an existing regular file. A refused attachment is dropped from the URL as
// well.
void mailto_rule(LaunchRequest& r, const std::string& arg) {
  if (!accept_mailto_argument(arg)) return;
  const auto roots = temp_attachment_roots();
  auto q = arg.find('?');
  if (q == std::string::npos) {
    r.mailto = arg;
    return;
  }
  std::string out = arg.substr(0, q);
  std::string_view query = std::string_view(arg).substr(q + 1);
  std::vector<Path> candidates;
  bool any_kept = false;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      std::string_view key = piece.substr(0, piece.find('='));
      if (iequals_ascii(key, "attach") || iequals_ascii(key, "attachment")) {
        std::string_view raw = key.size() < piece.size() ? piece.substr(key.size() + 1) : std::string_view();
        std::string decoded = percent_decode(raw);
        std::string_view v = trim_ws(decoded);
        while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
        std::optional<std::string> value(std::string{v});
        if (value->size() >= 7 && istarts_with_ascii(*value, "file://")) value = unwrap_file_url(*value);
        if (value && !value->empty() && (*value)[0] == '/')
          if (auto ok = temp_attachment_path(Path(*value), roots)) add_unique(candidates, std::move(*ok));
      } else {
        // The first kept piece gets "?" even when attachment pieces stood before it.
        out += any_kept ? '&' : '?';
        out += piece;
        any_kept = true;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  r.mailto = std::move(out);
  for (auto& c : candidates) add_unique(r.attach, std::move(c));
}

}  // namespace

bool same_path(const Path& a, const Path& b) { return components(a) == components(b); }

bool add_unique(std::vector<Path>& list, Path p) {
  // A full list drops further paths silently; callers here ignore the result, so the first 20
  // distinct paths win.
  if (list.size() >= kMaxEntries) return false;
  for (const auto& e : list)
    if (same_path(e, p)) return false;
  list.push_back(std::move(p));
  return true;
}

// For mailto and action the later value replaces the earlier one, while the path lists grow up to
// their limit.
void merge_launch_request(LaunchRequest& into, LaunchRequest from) {
  if (from.mailto) into.mailto = std::move(from.mailto);
  if (from.action) into.action = std::move(from.action);
  for (auto& f : from.files) add_unique(into.files, std::move(f));
  for (auto& a : from.attach) add_unique(into.attach, std::move(a));
}

std::optional<std::string> parse_new_item_kind(std::string_view arg) {
  if (arg.substr(0, 6) != "--neu=") return std::nullopt;
  // "--neu= Termin" gives "termin". For an unknown kind the caller gets nothing and then skips the
  // argument like other "--" options.
  std::string kind = to_ascii_lower(trim_ws(arg.substr(6)));
  for (const char* k : {"mail", "termin", "aufgabe", "kontakt"})
    if (kind == k) return kind;
  return std::nullopt;
}

std::optional<std::string> accept_mailto_argument(std::string_view arg) {
  if (arg.size() > kMaxMailtoArgument || has_control(arg)) return std::nullopt;
  return std::string(arg);
}

std::vector<Path> temp_attachment_roots() {
  std::vector<Path> roots;
  auto add = [&](const char* p) {
    if (!p || !*p) return;
    std::error_code ec;
    // Roots are resolved because temp_attachment_path compares them with resolved paths; a root
    // that is itself a link would otherwise match nothing.
    Path c = fs::canonical(p, ec);
    if (!ec) roots.push_back(std::move(c));
  };
  add("/tmp");
  add("/var/tmp");
  add(std::getenv("XDG_RUNTIME_DIR"));
  return roots;
}

std::optional<Path> temp_attachment_path(const Path& p, const std::vector<Path>& roots) {
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a link in /tmp that points to a file
  // elsewhere is judged by its target. The resolved path is what gets returned.
  Path c = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(c, ec)) return std::nullopt;
  for (const auto& r : roots)
    if (is_under(c, r)) return c;
  return std::nullopt;
}

bool launch_file_allowed(const Path& p) {
  std::string name = p.filename().string();
  if (!ordinary_name(name)) return false;
  auto dot = name.rfind('.');
  // The last dot decides: "a.b.ICS" passes, while ".eml", "eml" and "a." have no usable extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  for (const char* e : {"eml", "mbx", "ics", "ifb", "vcf", "mbox", "ical", "vcard"})
    if (iequals_ascii(ext, e)) return true;
  return false;
}

std::optional<LaunchRequest> read_mapi_job(const Path& job) {
  auto comps = components(job);
  // The path has to end in Quendarimox-MAPI/<folder>/auftrag.txt, ASCII case ignored. The size
  // test comes first because the index comps.size() - 3 below would wrap around on a shorter path.
  if (comps.size() < 3 || !ordinary_name(comps.back()) || !iequals_ascii(comps.back(), "auftrag.txt"))
    return std::nullopt;
  const std::string& outer = comps[comps.size() - 3];
  if (!ordinary_name(outer) || !iequals_ascii(outer, "Quendarimox-MAPI")) return std::nullopt;
  const Path folder = job.parent_path();

  struct stat st;
  if (::stat(job.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxMapiJobFile)
    return std::nullopt;
  std::ifstream in(job, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > kMaxMapiJobFile || !is_valid_utf8(text)) return std::nullopt;

  // The lines name files in the job folder; the folder's canonical form is
  // what each line must resolve into, so a link cannot lead out of it.
  std::error_code ec;
  const Path real_folder = fs::canonical(folder, ec);
  const bool have_real_folder = !ec;

  LaunchRequest r;
  std::size_t pos = 0;
  bool first = true;
  // The loop ends through last, not through this condition: empty text still yields one empty
  // first line, and text ending in a newline yields a final empty line that is skipped.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    bool last = nl == std::string::npos;
    std::string_view line = std::string_view(text).substr(pos, last ? std::string::npos : nl - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (first) {
      first = false;
      if (line.size() >= 7 && istarts_with_ascii(line, "mailto:") && line.size() <= kMaxMapiMailtoLine &&
          !has_control(line))
        r.mailto = std::string(line);
    } else if (!line.empty()) {
      Path p{std::string(line)};
      // The line must spell out the job's own folder; a bare file name has an empty parent and is
      // ignored. This test works on the text alone, the one below on the resolved file.
      if (same_path(p.parent_path(), folder) && !same_path(p, job) && have_real_folder) {
        Path real = fs::canonical(p, ec);
        if (!ec && fs::is_regular_file(real, ec) && same_path(real.parent_path(), real_folder))
          add_unique(r.attach, std::move(real));
      }
    }
    if (last) break;
    pos = nl + 1;
  }
  // A job with attachments but no usable first line still yields a mailto, an empty one.
  if (!r.mailto && !r.attach.empty()) r.mailto = "mailto:";
  if (!r.mailto && r.attach.empty()) return std::nullopt;
  return r;
}

// args[0], the program name, is skipped. "--senden" affects only what follows it: "a.eml --senden
// b.pdf" puts a.eml into files and b.pdf into attach.
LaunchRequest parse_launch_args(const std::vector<std::string>& args, const Path& cwd) {
  LaunchRequest r;
  bool send = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--mapi") {
      if (i + 1 < args.size()) {
        // The argument after "--mapi" is consumed even when its job is unusable, so it is never
        // taken for a file to open.
        ++i;
        if (auto job = read_mapi_job(join_cwd(args[i], cwd))) merge_launch_request(r, std::move(*job));
      }
      continue;
    }
    if (a == "--senden") {
      send = true;
      continue;
    }
    // This has to precede the general skip of "--" arguments, which would swallow "--neu=" too.
    if (auto kind = parse_new_item_kind(a)) {
      r.action = std::move(kind);
      continue;
    }
    if (a.empty() || a.rfind("--", 0) == 0) continue;
    // mailto is tested before the search for "://", since a mailto query may itself contain a URL.
    if (a.size() >= 7 && istarts_with_ascii(a, "mailto:")) {
      mailto_rule(r, a);
    } else if (a.size() >= 7 && istarts_with_ascii(a, "file://")) {
      if (auto p = unwrap_file_url(a)) path_rule(r, Path(*p), send);
    } else if (a.find("://") != std::string::npos) {
      continue;
    } else {
      path_rule(r, join_cwd(a, cwd), send);
    }
  }
  return r;
}

// Only whether something was asked for matters here, so relative paths may stay unresolved against
// a working directory.
bool carries_request(const std::vector<std::string>& args) { return !parse_launch_args(args, Path()).empty(); }

void emit_to_main(shell::App& app, std::string_view event) { app.emit_to("main", event, nullptr); }

void store_launch_request(shell::App& app, LaunchRequest req, bool show) {
  if (req.empty()) return;
  auto pending = app.state().get<Pending>();
  if (!pending) return;
  {
    // The lock ends before the window is shown and the event goes out. The request must be stored
    // by then, because the event carries no data and its receiver has to fetch the request.
    std::lock_guard lock(pending->request_mu);
    merge_launch_request(pending->request, std::move(req));
  }
  if (!show) return;
  show_main_window(app);
  emit_to_main(app, "launch-args");
}

void forward_launch_request(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  // The window comes forward even when the later start carries no request, a case in which
  // store_launch_request returns early.
  show_main_window(app);
  store_launch_request(app, parse_launch_args(args, Path(cwd)), true);
}

OrderedJson take_pending(shell::App& app) {
  LaunchRequest taken;
  auto pending = app.state().get<Pending>();
  if (pending) {
    std::lock_guard lock(pending->request_mu);
    // Taking and clearing happen under one lock, so a request is handed out once and one stored
    // meanwhile waits for the next take.
    taken = std::exchange(pending->request, LaunchRequest{});
  }
  auto names = [](const std::vector<Path>& list) {
    OrderedJson a = OrderedJson::array();
    for (const auto& p : list) {
      std::string n = p.filename().string();
      // A path without an ordinary name still gets an empty entry, so positions in the answer
      // match the indexes that launch_read accepts.
      a.push_back(ordinary_name(n) ? utf8_lossy(n) : std::string());
    }
    return a;
  };
  OrderedJson out = empty_take_answer();
  if (taken.mailto) out["mailto"] = *taken.mailto;
  out["files"] = names(taken.files);
  out["attach"] = names(taken.attach);
  if (taken.action) out["action"] = *taken.action;
  if (pending) {
    std::lock_guard lock(pending->taken_mu);
    // The earlier lists are replaced even when nothing was pending, so indexes from a previous
    // take stop being valid.
    pending->taken_files = std::move(taken.files);
    pending->taken_attach = std::move(taken.attach);
  }
  return out;
}

OrderedJson empty_take_answer() {
  OrderedJson out = OrderedJson::object();
  out["mailto"] = nullptr;
  out["files"] = OrderedJson::array();
  out["attach"] = OrderedJson::array();
  out["action"] = nullptr;
  return out;
}

}  // namespace qdx::app::launch
