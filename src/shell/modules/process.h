// The process module: exit with a code, and restart. A restart runs the
// program anew in this process (exec) once the shell has ended its loop,
// so the new image starts after this one has let go of the single-instance
// name and its windows.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace qdx::shell::modules {

struct ProcessSettings {
  std::string program;            // run by path
  std::vector<std::string> argv;  // argv[0] and the arguments

  // This program by the path it was started from, with argument 0 alone: a
  // restart is a plain start, not a repeat of the first one's request.
  static ProcessSettings defaults();
};

ModuleHandler make_process_module(ProcessSettings settings = ProcessSettings::defaults());

}  // namespace qdx::shell::modules
