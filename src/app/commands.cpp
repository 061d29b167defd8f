#include "app/commands.h"

#include <utility>

#include "app/spellcheck_langs.h"

namespace qdx::app {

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
  apply_spellcheck(*window, enabled, std::move(languages));
}

constexpr CommandRow kRows[] = {
    {"spellcheck_configure", Run::Sync, spellcheck_configure},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::app
