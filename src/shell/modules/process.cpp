/*
 * Serves two page commands through one handler and ends the process only by way of the app. "exit"
 * checks an optional code and passes it on; "restart" stores its settings in the globals below,
 * registers an exit hook and asks the app to end with code 0. The hook runs inside exit() and
 * replaces the process image, so the order is store, register, answer, then end.
 */
#include "shell/modules/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <fstream>
#include <limits>
#include <mutex>

namespace qdx::shell::modules {
namespace {

std::mutex g_mu;
ProcessSettings g_restart;
bool g_restart_armed = false;

void restart_at_exit() {
  ProcessSettings s;
  {
    std::lock_guard lock(g_mu);
    if (!g_restart_armed) return;
    s = g_restart;
  }
  std::vector<char*> argv;
  for (auto& a : s.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec discards the stdio buffers with the old image, so pending output is written
  // first.
  std::fflush(nullptr);
  ::execv(s.program.c_str(), argv.data());
  // Reached only if execv failed, since it does not return on success; the exit then goes on as
  // usual.
  std::perror("Neustart fehlgeschlagen");
}

}  // namespace

ProcessSettings ProcessSettings::defaults() {
  ProcessSettings s;
  char buf[4096];
  // readlink adds no terminating null, so n alone marks the end of the path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A program replaced on disk (an installed update) reads " (deleted)";
  // its path names the new one.
  if (n > 10 && std::string_view(buf, static_cast<std::size_t>(n)).ends_with(" (deleted)")) n -= 10;
  s.program = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "/proc/self/exe";
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // Arguments are separated by null bytes here, so this reads argument 0 and stops.
  std::getline(cmdline, arg0, '\0');
  s.argv.push_back(arg0.empty() ? s.program : arg0);
  return s;
}

ModuleHandler make_process_module(ProcessSettings settings) {
  return [settings = std::move(settings)](ModuleCall& c) {
    if (c.command == "exit") {
      long long code = 0;
      if (c.args.is_object() && c.args.contains("code") && !c.args["code"].is_null()) {
        const Json& v = c.args["code"];
        if (!v.is_number_integer() || v.get<long long>() < std::numeric_limits<int>::min() ||
            v.get<long long>() > std::numeric_limits<int>::max())
          return c.respond(Answer::err_text("Ungültige Argumente: „code“ ist keine ganze Zahl")), true;
        code = v.get<long long>();
      }
      c.respond(Answer::ok(nullptr));
      if (c.app) c.app->exit(static_cast<int>(code));
      return true;
    }
    if (c.command == "restart") {
      bool first;
      {
        std::lock_guard lock(g_mu);
        // A second restart replaces the settings but must not register the hook again.
        first = !g_restart_armed;
        g_restart = settings;
        g_restart_armed = true;
      }
      // The program ends through exit(), which runs this after the loop.
      if (first) std::atexit(restart_at_exit);
      c.respond(Answer::ok(nullptr));
      if (c.app) c.app->exit(0);
      return true;
    }
    return false;
  };
}

}  // namespace qdx::shell::modules
