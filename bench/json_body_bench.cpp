// How long a call with a large JSON body holds the GUI thread, in a real
// WebKitGTK window, to a command that ignores its arguments. A heartbeat on
// the GUI loop notes its longest gap from just before the call until the
// answer. The JSON body is the shape of local editing, {"name", "bytes":
// [n, ...]}. Baselines: the same body to a command the permission check
// refuses, whose body is never read (what WebKit itself costs the GUI
// thread to hand the request over), the same number of bytes as a raw
// body, and an empty object. The kinds take turns, so load on the machine
// hits them alike.
//   json_body_bench [ELEMENTS] [ROUNDS]   (run under tests/peers/with-display.sh)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "shell/shell.h"

#include "page_script.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The longest time the GUI loop went without turning since begin().
struct Heartbeat {
  Clock::time_point last = Clock::now();
  double longest = 0;
  bool on = false;

  void begin() {
    last = Clock::now();
    longest = 0;
    on = true;
  }
  void beat() {
    if (on) longest = std::max(longest, ms_since(last));
    last = Clock::now();
  }
  // Counts the gap that is still open.
  double now() const { return std::max(longest, ms_since(last)); }
};

const char* kScript = R"JS(
const until = performance.now() + 30000;
while (!(window.__QDX__ && window.__QDX__.invoke)) {
  if (performance.now() > until) throw new Error('no bridge after 30 s');
  await new Promise((r) => setTimeout(r, 20));
}
const q = window.__QDX__;
const n = ELEMENTS, rounds = ROUNDS;
const bytes = new Array(n);
for (let i = 0; i < n; ++i) bytes[i] = (i * 31) & 255;
const args = {name: 'bench.bin', bytes};
const size = JSON.stringify(args).length;
const raw = new Uint8Array(size);
const settle = () => new Promise((r) => setTimeout(r, 200));
const one = async (cmd, body) => {
  await settle();
  await q.invoke('bench_begin');
  await q.invoke(cmd, body).catch(() => {});
  return await q.invoke('bench_end');
};
const out = {json: [], refused: [], raw: [], small: []};
const kinds = [['json', 'bench_ignore', args], ['refused', 'plugin:window|set_title', args],
               ['raw', 'bench_ignore', raw], ['small', 'bench_ignore', {}]];
for (let i = 0; i < rounds; ++i)
  for (let k = 0; k < kinds.length; ++k) {
    const [kind, cmd, body] = kinds[(i + k) % kinds.length];
    out[kind].push(await one(cmd, body));
  }
return JSON.stringify({elements: n, body_bytes: size, ...out});
)JS";

double nearest_rank(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(i, 1, v.size()) - 1];
}

std::string spread(const std::vector<double>& v, const char* unit) {
  return fmt::format("{:.3g}{} (p10 {:.3g}, p90 {:.3g})", nearest_rank(v, 0.5), unit, nearest_rank(v, 0.1),
                     nearest_rank(v, 0.9));
}

// Per figure: the medians with their spread, and the per-round ratios of a
// JSON call to each baseline of the same round.
std::string summary(const std::string& page) {
  auto r = nlohmann::json::parse(page, nullptr, false);
  if (r.is_discarded() || !r.contains("json")) return page;
  std::string out = fmt::format("{} elements, {} bytes of JSON, {} rounds\n", r["elements"].get<long>(),
                                r["body_bytes"].get<long>(), r["json"].size());
  const char* kinds[] = {"json", "refused", "raw", "small"};
  for (const char* figure : {"before_command_ms", "whole_call_ms"}) {
    std::map<std::string, std::vector<double>> v;
    for (const char* kind : kinds)
      for (const auto& round : r[kind]) v[kind].push_back(round[figure].get<double>());
    out += fmt::format("{}:\n", figure);
    for (const char* kind : kinds) out += fmt::format("  {:8} {}\n", kind, spread(v[kind], " ms"));
    for (const char* base : {"refused", "raw", "small"}) {
      std::vector<double> ratio;
      for (std::size_t i = 0; i < v["json"].size(); ++i) ratio.push_back(v["json"][i] / std::max(v[base][i], 0.001));
      out += fmt::format("  json/{:8} {}\n", base, spread(ratio, ""));
    }
  }
  return out;
}

using Ctx = bench::PageScript;

}  // namespace

int main(int argc, char** argv) {
  const long elements = argc > 1 ? std::atol(argv[1]) : 15000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string script = kScript;
  script.replace(script.find("ELEMENTS"), 8, std::to_string(elements));
  script.replace(script.find("ROUNDS"), 6, std::to_string(rounds));
  std::string result;
  static Heartbeat heart;
  static double before_command = 0;
  qdx::shell::Builder builder;
  builder.invoke_handler([](qdx::shell::Invocation& inv) {
    if (inv.name == "bench_begin") {
      heart.begin();
      before_command = -1;
    } else if (inv.name == "bench_ignore") {
      before_command = heart.now();
    } else if (inv.name == "bench_end") {
      heart.on = false;
      // A refused call never reaches a command.
      const double whole = heart.now();
      inv.respond(qdx::shell::Answer::ok(
          {{"before_command_ms", before_command < 0 ? whole : before_command}, {"whole_call_ms", whole}}));
      return true;
    } else {
      return false;
    }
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
  auto* ctx = new Ctx{&result, script, application->handle()};
  int code = application->run([ctx](qdx::shell::App&, qdx::shell::RunEvent ev) {
    if (ev != qdx::shell::RunEvent::Ready) return;
    g_timeout_add(1, [](gpointer) -> gboolean { return heart.beat(), G_SOURCE_CONTINUE; }, nullptr);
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
      g_signal_connect(view, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer) {
                         std::fprintf(stderr, "web process ended: %s\n",
                                      why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                                      : "crashed or was ended");
                       }),
                       nullptr);
      bench::run_page_script(view, c);
      return G_SOURCE_REMOVE;
    }, ctx);
  });
  delete ctx;
  std::printf("%s", summary(result).c_str());
  return code == 0 && result.rfind("{", 0) == 0 ? 0 : 1;
}
