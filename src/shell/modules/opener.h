// The opener module: URLs and files with the desktop's default handlers
// (GIO), and files shown in the file manager (org.freedesktop.FileManager1
// over the session bus, the containing folder opened as the fallback).
#pragma once

#include <chrono>

#include "base/time_scale.h"
#include "shell/shell.h"

namespace qdx::shell::modules {

struct OpenerLimits {
  // The file manager's answer to ShowItems (awaited without blocking the
  // GUI thread; after it the folder is not opened as well).
  std::chrono::milliseconds reveal_call{5000};

  static OpenerLimits standard(double factor = qdx::time_scale()) {
    OpenerLimits l;
    l.reveal_call = qdx::scale_duration(l.reveal_call, factor);
    return l;
  }
};

// open_url only for the URLs of the grant's scope; open_path and
// reveal_item_in_dir for absolute paths of existing files.
ModuleHandler make_opener_module(OpenerLimits limits = OpenerLimits::standard());

}  // namespace qdx::shell::modules
