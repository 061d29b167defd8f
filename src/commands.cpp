#include "commands.h"

#include <utility>

#include "cache_dir.h"
#include "spellcheck_langs.h"

namespace qdx {

void apply_spellcheck(shell::Window& window, bool enabled, std::vector<std::string> languages) {
  window.set_spellcheck(enabled, normalize_language_tags(std::move(languages)));
}

namespace {

void spellcheck_configure(Call& c) {
  auto window = c.window();
  bool enabled = c.boolean("enabled");
  auto languages = c.texts("languages");
  if (!c.ok()) return;
  // The window posts the change to the GUI thread; the answer does not wait.
  apply_spellcheck(*window, enabled, normalize_language_tags(std::move(languages)));
}

void clear_temp_files_command(Call&) { clear_temp_files(); }

struct Row {
  const char* name;
  Run run;
  void (*handler)(Call&);
};

// One row per command whose body exists.
constexpr Row kCommands[] = {
    {"spellcheck_configure", Run::Sync, spellcheck_configure},
    {"clear_temp_files", Run::Sync, clear_temp_files_command},
};

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    for (const Row& r : kCommands) t.add(r.name, r.run, r.handler);
    return t;
  }();
  return table;
}

bool dispatch_command(shell::Invocation& inv) { return command_table().dispatch(inv); }

}  // namespace qdx
