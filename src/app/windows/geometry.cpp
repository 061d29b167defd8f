/*
 * Records how separate windows stand and reopens them later. While a window lives, its recorder
 * keeps the last usable geometry in a GeometryCache; on close it stores the bounded result under
 * the window's kind and, unless main is closing, takes the window off the open list.
 * mail_window_restore checks and recreates the listed windows and writes back what is left.
 * Changes to the store are made under its lock, and save is called after the lock is released.
 */
#include "app/windows/geometry.h"

#include <cmath>

#include "app/lib.h"
#include "app/tray/flags.h"
#include "app/windows/labels.h"

namespace qdx::app::windows {

std::optional<Geometry> to_logical_geometry(shell::Window& w, const Geometry& previous) {
  auto scale = w.scale_factor();
  // A scale the shell never reports (zero, negative, NaN) gives no geometry
  // rather than an infinite one.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
  // A maximized window's current size is not its normal one, so the earlier size is kept and only
  // the flag set: 900 x 800 stays 900 x 800.
  if (w.is_maximized().value_or(false)) {
    Geometry g = previous;
    g.maximized = true;
    return g;
  }
  if (w.is_minimized().value_or(false)) return std::nullopt;
  auto size = w.inner_size();
  if (!size) return std::nullopt;
  auto pos = w.outer_position();
  if (!pos) return std::nullopt;
  // Size is divided by the scale, position is kept as reported: 1800 x 1600 at 100, 50 with scale
  // 2 becomes 900 x 800 at 100, 50.
  return Geometry{size->first / *scale, size->second / *scale, double(pos->first), double(pos->second), false};
}

Geometry bounded_geometry(Geometry g, std::string_view kind) {
  auto [dw, dh] = default_window_size(kind);
  auto pos = [](std::optional<double>& v) {
    if (v && !(std::isfinite(*v) && std::fabs(*v) <= kMaxPosition)) v.reset();
  };
  pos(g.x);
  pos(g.y);
  // An extent out of range falls back to the default, not to the nearest limit: for mail a width
  // of 200 becomes 900, not 360.
  if (!(std::isfinite(g.width) && g.width >= kMinWidth && g.width <= kMaxExtent)) g.width = dw;
  if (!(std::isfinite(g.height) && g.height >= kMinHeight && g.height <= kMaxExtent)) g.height = dh;
  return g;
}

void attach_geometry_recorder(const std::shared_ptr<shell::Window>& w, std::shared_ptr<GeometryCache> cache,
                              std::shared_ptr<WindowStateStore> store) {
  // Weak, because the callback is registered on the window itself: a shared pointer in it could
  // keep the window alive.
  std::weak_ptr<shell::Window> weak = w;
  w->on_geometry_event([weak, cache, store](shell::Window::GeometryEvent ev) {
    auto win = weak.lock();
    if (!win) return;
    if (ev != shell::Window::GeometryEvent::CloseRequested) {
      std::lock_guard lock(cache->mu);
      if (auto g = to_logical_geometry(*win, cache->geometry)) cache->geometry = *g;
      return;
    }
    Geometry copy;
    {
      std::lock_guard lock(cache->mu);
      copy = cache->geometry;
    }
    // A minimized window gives no geometry of its own, so the cached one is stored.
    Geometry g = bounded_geometry(to_logical_geometry(*win, copy).value_or(copy), cache->kind);
    const bool closing = tray::main_closing;
    if (!store) return;
    {
      auto s = store->lock();
      s->lage[cache->kind] = g;
      if (!closing) std::erase_if(s->offen, [&](const OpenWindow& o) { return o.label == cache->label; });
    }
    // Written by the store's writer: the close does not wait for the disk.
    store->save();
  });
}

// Up to 64 ASCII letters, digits and hyphens: no & or = can get through and add a parameter to the
// query.
bool usable_host(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Copies the query piece by piece and changes only haupt=: with host w2, fenster=mail&haupt=w1&x=1
// becomes fenster=mail&haupt=w2&x=1. An unusable host leaves haupt= without a value.
std::string rewrite_host(std::string_view query, std::string_view host) {
  const bool usable = usable_host(host);
  std::string out;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, 6) == "haupt=") {
      out += "haupt=";
      if (usable) out += host;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::size_t mail_window_restore(shell::App& app, const std::shared_ptr<WindowStateStore>& store,
                                const std::string& host, std::function<void(std::size_t)> saved) {
  tray::main_closing = false;
  auto nothing_saved = [&saved] {
    if (saved) saved(0);
    return std::size_t{0};
  };
  if (!store) return nothing_saved();
  auto main = app.window("main");
  if (!main || !main->is_visible().value_or(false)) {
    (void)store->snapshot();
    return nothing_saved();
  }
  const auto list = store->snapshot();
  if (list.empty()) return nothing_saved();

  std::vector<OpenWindow> kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.size() && i < kMaxRestore; ++i) {
    const OpenWindow& e = list[i];
    // The label comes from a file: only one this program could have made
    // for that kind names a window here ("main" or "anmeldung" never do).
    if (!label_matches_kind(e.label, e.kind)) continue;
    // Already open: it stays listed but does not count as opened.
    if (app.window(e.label)) {
      kept.push_back(e);
      continue;
    }
    std::string query = rewrite_host(e.query, host);
    if (!check_window_query(query, e.kind)) continue;
    // A returned text means the build failed; the entry is then left out of kept.
    if (create_mail_window(app, store, e.label, e.kind, query, e.title, false)) continue;
    kept.push_back({e.label, e.kind, std::move(query), e.title});
    ++count;
  }

  {
    auto s = store->lock();
    // Windows listed since the snapshot (opened meanwhile) stay listed.
    std::vector<OpenWindow> next = kept;
    for (const auto& cur : s->offen) {
      // Whole entries are compared with the snapshot but only labels with next, so an entry
      // changed meanwhile is not listed twice.
      bool in_snapshot = std::find(list.begin(), list.end(), cur) != list.end();
      bool in_kept = std::any_of(next.begin(), next.end(), [&](const OpenWindow& k) { return k.label == cur.label; });
      if (!in_snapshot && !in_kept) next.push_back(cur);
    }
    s->offen = s->merken ? std::move(next) : std::vector<OpenWindow>{};
  }
  if (saved)
    store->save([saved = std::move(saved), count] { saved(count); });
  else
    store->save();
  show_main_window(app);
  return count;
}

void mail_window_remember(WindowStateStore& store, bool on, std::function<void()> saved) {
  {
    auto s = store.lock();
    s->merken = on;
    // Switching off forgets the listed windows; switching on does not add those already open.
    if (!on) s->offen.clear();
  }
  store.save(std::move(saved));
}

}  // namespace qdx::app::windows
