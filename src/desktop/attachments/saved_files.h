// Paths that save_attachment wrote in this run, so that only those may be
// revealed in the file manager.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qdx::desktop::attachments {

struct SavedFiles {
  std::mutex mu;
  std::set<std::string> paths;  // as the dialog gave them
};

// Repeated and trailing "/" make no difference.
bool same_path(std::string_view a, std::string_view b);

}  // namespace qdx::desktop::attachments
