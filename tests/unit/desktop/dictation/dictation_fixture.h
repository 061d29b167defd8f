// What the dictation tests share: one processor, no debugger on a library
// assertion, and calls through the command rows as the dispatcher runs them.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatch.h"
#include "desktop/dictation/commands.h"

namespace qdx::desktop::dictation::test {

// One processor, so recognition takes one thread: the tests run in
// parallel and take the least from each other so. A failed assertion of
// the library aborts at once instead of starting gdb for a backtrace,
// whose children outlive the test.
inline void quiet_single_processor() {
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
  cpu_set_t all, one;
  CPU_ZERO(&one);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  // The processor the scheduler runs us on now, not the first one: tests
  // that all took the first crowded onto it while the others idled.
  int pick = ::sched_getcpu();
  if (pick < 0 || pick >= CPU_SETSIZE || !CPU_ISSET(pick, &all)) {
    pick = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && pick < 0; ++cpu)
      if (CPU_ISSET(cpu, &all)) pick = cpu;
  }
  if (pick < 0) return;
  CPU_SET(pick, &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

// "ok <json>" or "err <text>" of dictation_local_transcribe: an
// asynchronous task, then the blocking pool.
inline std::string transcribe_call(qdx::shell::Json args) {
  qdx::CommandTable table;
  for (const auto& r : command_rows()) table.add(r);
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  qdx::shell::Invocation inv;
  inv.name = "dictation_local_transcribe";
  inv.payload = std::move(args);
  inv.respond = [done](qdx::shell::Answer a) {
    done->set_value(a.kind == qdx::shell::Answer::Kind::Ok
                        ? "ok " + a.json_text()
                        : "err " + (a.value.is_string() ? a.value.get<std::string>() : a.json_text()));
  };
  if (!table.dispatch(inv)) return "not dispatched";
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "unanswered";
  return answer.get();
}

}  // namespace qdx::desktop::dictation::test
