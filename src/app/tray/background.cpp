/*
 * Runs the tray icon, its menu and the decision between hiding and closing the main window.
 * build_tray creates the menu objects and puts them into the app's state; the later functions
 * fetch them from there and skip the tray work when they are absent. The next event arrives as
 * JSON or as a struct, is shown in the menu under the tray's mutex, and is copied out again when
 * its entry is clicked. Closing "main" depends on two flags and on an answer that comes later from
 * the tray host.
 */
#include "app/tray/background.h"

#include <cstdio>

#include "app/lib.h"
#include "app/tray/flags.h"
#include "app/windows/labels.h"
#include "base/unicode_text.h"
#include "shell/api/state.h"
#include "platform/url.h"

namespace qdx::app::tray {

// Checks id, start and text in that order and reports the first problem: an object with just an id
// gives "missing field `start`". A missing or null url means there is none, while a url of another
// type is an error.
Result<NextEvent, std::string> read_next_event(const shell::Json& v) {
  // A repeated key cannot reach here: the JSON reader keeps the last one.
  if (!v.is_object()) return err(std::string("invalid type: expected struct NextEvent"));
  NextEvent e;
  // The two arrays are matched by index, so their order must stay the same.
  std::string* fields[] = {&e.id, &e.start, &e.text};
  const char* names[] = {"id", "start", "text"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return err(std::string("missing field `") + names[i] + "`");
    if (!it->is_string()) return err(std::string("invalid type: expected a string"));
    *fields[i] = it->get<std::string>();
  }
  if (auto it = v.find("url"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return err(std::string("invalid type: expected a string"));
    e.url = it->get<std::string>();
  }
  return e;
}

std::string clean_menu_label(std::string_view text) {
  std::string out;
  // The decoder moves i forward itself, by whole characters, so multi-byte letters are not split.
  // "R&D", a tab and "Team" become "R&&D Team".
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8_lossy(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      out += ' ';
    else if (c == '&')
      out += "&&";
    else
      append_utf8(out, c);
  }
  return out;
}

// 999 gives "999" and 1000 gives "999+". Zero gives no value, which the caller passes on as the
// icon's title.
std::optional<std::string> unread_title(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count >= 1000) return std::string("999+");
  return std::to_string(count);
}

// Any menu error returns before the state is stored, so the other functions then find no tray. A
// failed icon does not stop the setup: the menu objects are stored all the same.
Result<Unit, std::string> build_tray(shell::App& app, std::shared_ptr<Port> port) {
  auto t = std::make_shared<BackgroundTray>();
  t->port = port;
  auto take = [](Result<std::shared_ptr<Item>, std::string> r, std::shared_ptr<Item>& into) -> std::optional<std::string> {
    if (!r.ok()) return r.error();
    into = std::move(*r);
    return std::nullopt;
  };
  std::shared_ptr<Item> separator;
  if (auto e = take(port->item("tray-open", "Öffnen"), t->open_item)) return err(*e);
  if (auto e = take(port->item("tray-compose", "Neue E-Mail"), t->compose_item)) return err(*e);
  if (auto e = take(port->item("tray-quit", "Beenden"), t->quit_item)) return err(*e);
  if (auto e = take(port->separator(), separator)) return err(*e);
  auto menu = port->menu({t->open_item, t->compose_item, separator, t->quit_item});
  if (!menu.ok()) return err(menu.error());
  t->menu = *menu;
  // These three are created now but stay out of the menu until background_next_event inserts them
  // for an event.
  if (auto e = take(port->item("tray-event", ""), t->event_item)) return err(*e);
  if (auto e = take(port->item("tray-join", "Beitreten"), t->join_item)) return err(*e);
  if (auto e = take(port->separator(), t->event_separator)) return err(*e);

  // The handlers run as long as the shell, which owns the app handle.
  auto icon = port->icon(
      t->menu, [&app](std::string_view id) { on_tray_menu_event(app, id); },
      [&app](bool left_release) {
        if (left_release) show_main_window(app);
      });
  if (icon.ok()) {
    // Until this is set, closing "main" really closes it, since a hidden window would have no icon
    // to bring it back.
    tray_ready = true;
  } else {
    std::fprintf(stderr, "Symbol im Infobereich nicht verfügbar: %s\n", icon.error().c_str());
    std::fflush(stderr);
  }
  app.state().manage<std::shared_ptr<BackgroundTray>>(t);
  return Unit{};
}

namespace {

std::shared_ptr<BackgroundTray> background(shell::App& app) {
  auto p = app.state().get<std::shared_ptr<BackgroundTray>>();
  return p ? *p : nullptr;
}

}  // namespace

// Returns a copy taken under the lock, so callers can emit or open links without holding the
// mutex.
std::optional<NextEvent> current_next_event(shell::App& app) {
  auto t = background(app);
  if (!t) return std::nullopt;
  std::lock_guard lock(t->mu);
  return t->next_event;
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "tray-open") {
    show_main_window(app);
  } else if (id == "tray-compose") {
    show_main_window(app);
    app.emit_to("main", "tray-compose", nullptr);
  } else if (id == "tray-quit") {
    app.exit(0);
  } else if (id == "tray-event") {
    show_main_window(app);
    // The event may have been cleared since the menu was opened; the window is still shown, but
    // nothing is emitted.
    if (auto e = current_next_event(app))
      app.emit_to("main", "tray-open-event",
                  {{"id", e->id}, {"start", e->start}, {"text", e->text},
                   {"url", e->url ? shell::Json(*e->url) : shell::Json(nullptr)}});
  } else if (id == "tray-join") {
    if (auto e = current_next_event(app); e && e->url)
      if (auto t = background(app)) t->port->open_url(*e->url);
  }
}

namespace {

// The close goes ahead: separate windows are destroyed with "main" and keep
// their entries in the open-window list.
void close_separate_windows(shell::App& app) {
  // Set before the first destroy, so code that runs during the destroys already sees it.
  main_closing = true;
  for (const auto& w : app.windows())
    if (w && windows::is_separate_label(w->label())) w->destroy();
}

// One answer awaited at a time; further close requests meanwhile are
// stopped and wait for it. GUI thread only.
bool host_asked = false;

}  // namespace

// ask_host must answer each question once: until it does, host_asked stays true and every further
// close request for "main" is stopped without a new question.
void on_window_event(shell::App& app, shell::WindowEvent& ev, const AskHost& ask_host) {
  if (ev.kind != shell::WindowEvent::Kind::CloseRequested || ev.label != "main") return;
  if (!(close_to_tray && tray_ready)) return close_separate_windows(app);
  ev.prevent_close = true;
  if (host_asked) return;
  host_asked = true;
  ask_host([&app](bool registered) {
    host_asked = false;
    // Looked up when the answer arrives, because the window may be gone by then.
    auto main = app.window("main");
    if (registered) {
      if (main) main->hide();
      app.emit("hidden-to-tray", nullptr);
      return;
    }
    close_separate_windows(app);
    // The original close was stopped, so "main" has to be destroyed here explicitly.
    if (main) main->destroy();
  });
}

void background_configure(shell::App& app, bool on, const std::string& open, const std::string& compose,
                          const std::string& quit) {
  // Set before the tray is looked up, so the choice is kept even when there is no tray.
  close_to_tray = on;
  auto t = background(app);
  if (!t) return;
  t->open_item->set_text(open);
  t->compose_item->set_text(compose);
  t->quit_item->set_text(quit);
}

void background_unread(shell::App& app, std::uint32_t count, const std::string& tooltip) {
  if (auto t = background(app))
    if (auto icon = t->port->find("main")) {
      icon->set_tooltip(tooltip);
      icon->set_title(unread_title(count));
    }
  // The badge does not depend on the tray and gets the full number: for 1500 the title is "999+"
  // and the badge 1500.
  if (auto main = app.window("main"))
    main->set_badge_count(count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
}

// Changes the menu by the difference between the old and the new event, so entries already in
// place are neither added twice nor removed when absent. The mutex is held throughout, which keeps
// the menu and the stored event in step.
void background_next_event(shell::App& app, std::optional<NextEvent> next, const std::string& join) {
  auto t = background(app);
  if (!t) return;
  std::lock_guard lock(t->mu);
  // Links other than http and https are dropped before the comparison and before storing, so the
  // join entry cannot open them.
  if (next && next->url) {
    auto u = platform::parse_url(*next->url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) next->url.reset();
  }
  if (next == t->next_event && join == t->join_label) return;
  if (next) t->event_item->set_text(clean_menu_label(next->text));
  t->join_item->set_text(clean_menu_label(join));
  // A reference, not a copy: next_event must keep its old value until all the menu changes below
  // are made.
  const auto& old = t->next_event;
  if (old) {
    if ((!next || !next->url) && old->url) t->menu->remove(t->join_item);
    if (!next) {
      t->menu->remove(t->event_item);
      t->menu->remove(t->event_separator);
    }
  } else if (next) {
    // Both go in at 0, separator first, so the event ends up above it. The join entry then goes in
    // at 1, giving event, join, separator, and after them the fixed entries.
    t->menu->insert(t->event_separator, 0);
    t->menu->insert(t->event_item, 0);
  }
  // Covers a new event with a link as well as a link added to an event already shown; if the old
  // one had a link, the entry is in place.
  if (next && next->url && (!old || !old->url)) t->menu->insert(t->join_item, 1);
  if (auto icon = t->port->find("main")) icon->set_menu(t->menu);
  t->next_event = std::move(next);
  t->join_label = join;
}

}  // namespace qdx::app::tray
