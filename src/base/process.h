// Running a helper program to its end: spawned without a shell, its output
// read with a byte bound and a deadline, killed with everything it started
// when it overstays, and always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdx {

enum class ChildInput { Null, Inherit };
enum class ChildOutput { Pipe, Null, Inherit };
enum class ChildErrors { Null, Inherit };

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name
  bool search_path = true;        // a name without "/" is looked up in PATH
  // Set in the child on top of the inherited environment (an inherited
  // variable of the same name is replaced).
  std::vector<std::pair<std::string, std::string>> env;
  ChildInput input = ChildInput::Null;
  ChildOutput output = ChildOutput::Pipe;
  ChildErrors errors = ChildErrors::Null;
  // A group of its own, so that a time-out also ends what the child started.
  // Off for a child that shares our terminal: outside the foreground group
  // it would be stopped when it reads from it.
  bool own_group = true;
};

struct ProcessLimits {
  // From the start; none waits as long as the child runs.
  std::optional<std::chrono::milliseconds> max;
  std::size_t max_output = std::size_t{1} << 20;
  // How often a child is looked at while no pipe can tell that it ended.
  std::chrono::milliseconds poll{10};
  // Asked every poll while the child runs; true ends the wait as
  // Stopped, the child's group killed (a user who gave up waiting).
  std::function<bool()> stop;
  // Instead: true ends the wait as Left, the child left to finish on its
  // own and reaped by a thread of its own (an installation that must not
  // be cut off when the program ends).
  std::function<bool()> leave;
};

enum class ProcessEnd {
  Exited,          // value: the exit status
  Signaled,        // value: the signal
  NotStarted,      // value: the error number
  TimedOut,        // still running, or its output still open, at the deadline
  OutputTooLarge,  // more than max_output bytes; killed
  Lost,            // a read or wait failed; value: the error number; killed
  Stopped,         // the stop test said so; killed
  Left,            // the leave test said so; still running
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::NotStarted;
  int value = 0;
  std::string output;  // what was read, also when the run failed

  bool succeeded() const { return end == ProcessEnd::Exited && value == 0; }
};

// Blocks until the child has ended and been reaped. On a time-out, a stop,
// too much output or a failed read the child's group (only the child when it has
// none of its own) is killed first, so a descendant that holds the pipe
// open goes too.
ProcessResult run_process(const ProcessSpec& spec, const ProcessLimits& limits = {});

// Whether a regular file named `program` stands in one of the folders of
// `path_var` (a PATH value; an empty entry is the working folder). Links
// are followed; the execute bit is not looked at.
bool program_on_path(std::string_view program, std::string_view path_var);

}  // namespace qdx
