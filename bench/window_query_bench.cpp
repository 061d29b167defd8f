// A window query from the page (plugin:window|inner_size) against a call
// that does nothing on the native side, both through the same bridge in a
// real WebKitGTK window. The page times each round trip; the figure is the
// ratio of the medians, measured in one run with the two kinds in
// alternating blocks so load on the machine hits both alike.
//   window_query_bench [BLOCKS]     (run under tests/peers/with-display.sh)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "shell/shell.h"

#include "page_script.h"

namespace {

// The page's clock is coarse (whole milliseconds), so calls are timed in
// blocks of 100 and each block gives one per-call figure.
const char* kScript = R"JS(
// On a busy machine the page may still be loading when the timer fires.
const until = performance.now() + 30000;
while (!(window.__QDX__ && window.__QDX__.invoke)) {
  if (performance.now() > until) throw new Error('no bridge after 30 s');
  await new Promise((r) => setTimeout(r, 20));
}
const q = window.__QDX__;
const blocks = BLOCKS, per = 100;
const run = async (cmd) => {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) await q.invoke(cmd);
  return (performance.now() - t0) / per;
};
for (let i = 0; i < 5; ++i) { await run('bench_noop'); await run('plugin:window|inner_size'); }
const noop = [], query = [];
for (let i = 0; i < blocks; ++i) {
  if (i % 2) { query.push(await run('plugin:window|inner_size')); noop.push(await run('bench_noop')); }
  else { noop.push(await run('bench_noop')); query.push(await run('plugin:window|inner_size')); }
}
const med = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
return JSON.stringify({blocks, calls_per_block: per, noop_median_ms: med(noop), query_median_ms: med(query),
                       ratio: med(query) / med(noop)});
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string script = kScript;
  script.replace(script.find("BLOCKS"), 6, std::to_string(blocks));
  std::string result;
  qdx::shell::Builder builder;
  builder.invoke_handler([](qdx::shell::Invocation& inv) {
    if (inv.name != "bench_noop") return false;
    inv.respond(qdx::shell::Answer::ok(nullptr));
    return true;
  });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "index.html");
    if (auto w = b.build(app); !w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(qdx::shell::embedded_asset_provider()));
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto application = std::move(built.value());
  using Ctx = bench::PageScript;
  auto* ctx = new Ctx{&result, script, application->handle()};
  int code = application->run([ctx](qdx::shell::App&, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    // The page is ready once its own start-up checks have run.
    g_timeout_add(1500, [](gpointer p) -> gboolean {
      auto* c = static_cast<Ctx*>(p);
      GList* all = gtk_window_list_toplevels();
      WebKitWebView* view = nullptr;
      for (GList* l = all; l; l = l->next)
        if (GtkWidget* ch = gtk_bin_get_child(GTK_BIN(l->data)); ch && WEBKIT_IS_WEB_VIEW(ch)) view = WEBKIT_WEB_VIEW(ch);
      g_list_free(all);
      if (!view) {
        c->app->exit(1);
        return G_SOURCE_REMOVE;
      }
      bench::run_page_script(view, c);
      return G_SOURCE_REMOVE;
    }, ctx);
  });
  delete ctx;
  std::printf("%s\n", result.c_str());
  return code == 0 && result.rfind("{", 0) == 0 ? 0 : 1;
}
