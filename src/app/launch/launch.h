// Launch requests: what a start of the program asks for (files to open,
// files to attach, a mailto: URL, a new item), parsed from an argument list,
// and the one pending request the web interface takes with launch_take.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/app.h"

namespace qdx::app::launch {

inline constexpr std::size_t kMaxEntries = 20;
inline constexpr std::size_t kMaxMailtoArgument = 8192;
inline constexpr std::size_t kMaxMapiMailtoLine = 2 * 1024 * 1024;
inline constexpr std::uintmax_t kMaxMapiJobFile = 4 * 1024 * 1024;
inline constexpr std::uintmax_t kMaxReadFile = 100 * 1024 * 1024;

using Path = std::filesystem::path;

struct LaunchRequest {
  std::vector<Path> files;
  std::vector<Path> attach;
  std::optional<std::string> mailto;
  std::optional<std::string> action;

  bool empty() const { return files.empty() && attach.empty() && !mailto && !action; }
};

// Paths compared component by component: repeated and trailing separators
// do not count, "." after the first component is skipped, ".." stays.
bool same_path(const Path& a, const Path& b);
// Appends p when the list holds fewer than kMaxEntries and no equal path.
bool add_unique(std::vector<Path>& list, Path p);

void merge_launch_request(LaunchRequest& into, LaunchRequest from);

LaunchRequest parse_launch_args(const std::vector<std::string>& args, const Path& cwd);
// Whether a start carries a request, so it need not wait for an older
// instance to end.
bool carries_request(const std::vector<std::string>& args);

std::optional<std::string> parse_new_item_kind(std::string_view arg);
std::optional<std::string> accept_mailto_argument(std::string_view arg);
// /tmp, /var/tmp and XDG_RUNTIME_DIR, each resolved; unresolvable ones left out.
std::vector<Path> temp_attachment_roots();
std::optional<Path> temp_attachment_path(const Path& p, const std::vector<Path>& roots);
std::optional<LaunchRequest> read_mapi_job(const Path& job);
bool launch_file_allowed(const Path& p);

// The pending request, managed state of the shell. Each field has its own
// lock; they are never held together.
struct Pending {
  std::mutex request_mu;
  LaunchRequest request;
  std::mutex taken_mu;
  std::vector<Path> taken_files;
  std::vector<Path> taken_attach;
};

// Emits an event without payload to the window "main".
void emit_to_main(shell::App& app, std::string_view event);

// Merges a non-empty request into the pending one; with show, brings "main"
// forward and tells it with "launch-args".
void store_launch_request(shell::App& app, LaunchRequest req, bool show);

// The second-start callback: brings "main" forward, then stores the later
// start's request with show on.
void forward_launch_request(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Body of launch_take: the answer object, keys in the order "mailto",
// "files", "attach", "action"; the taken paths are kept.
OrderedJson take_pending(shell::App& app);
// The answer when nothing is pending.
OrderedJson empty_take_answer();

}  // namespace qdx::app::launch
