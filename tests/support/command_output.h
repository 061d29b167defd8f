// What a shell command writes to its standard output, for tests that ask
// another program (node, curl, a checksum tool, doveadm) for its view.
#pragma once

#include <cstdio>
#include <string>

namespace qdx::test {

struct CommandOutput {
  std::string out;
  int status = -1;  // pclose's; -1 when the command could not start
};

inline CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace qdx::test
