/*
 * Builds GTK menus and their entries, keeps them in step with the widgets, and lets pages drive
 * them by resource id. An entry's "activate" signal runs activated(), which passes its id to the
 * menu holding it; dispatch() climbs to the topmost menu, whose sinks send it to the page or run
 * an editing command. Menus own their entries, while the links upwards (parent, owner) are weak,
 * so there are no ownership cycles. Widgets are touched on the GUI thread: changes asked for
 * elsewhere are posted there, and making menus through AppImpl elsewhere is refused.
 */
#include "shell/modules/menu.h"

#include <atomic>

#include "shell/core.h"
#include "shell/modules/args.h"
#include "shell/modules/image.h"

namespace qdx::shell {

namespace {

// One counter for the whole process, atomic so that two threads can't draw the same number. The
// first id is "qdx-menu-1".
std::string next_menu_id() {
  static std::atomic<std::uint64_t> n{1};
  return fmt::format("qdx-menu-{}", n++);
}

struct Accel {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// Splits at "+", except where nothing stands before it: then the "+" is itself the key. "Ctrl++"
// becomes "Ctrl" and "+", while "Ctrl+" and an empty text leave no key and are refused.
std::optional<Accel> parse_accelerator(std::string_view text) {
  Accel a;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (cur.empty()) return std::nullopt;
  parts.push_back(cur);
  // All parts but the last must be modifiers, in any case of letters. An unknown one refuses the
  // whole text, since ignoring it would show a different shortcut.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& ch : m) ch = g_ascii_tolower(ch);
    // Cmd and Super are the Control key here, as other desktop shells do,
    // so one accelerator text serves every system.
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" ||
        m == "command")
      a.mods = GdkModifierType(a.mods | GDK_CONTROL_MASK);
    else if (m == "shift")
      a.mods = GdkModifierType(a.mods | GDK_SHIFT_MASK);
    else if (m == "alt" || m == "option" || m == "altgr")
      a.mods = GdkModifierType(a.mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "meta")
      a.mods = GdkModifierType(a.mods | GDK_SUPER_MASK);
    else
      return std::nullopt;
  }
  std::string k = parts.back();
  // Counts characters, not bytes, so "ä" is a single key too. It is lowered so that "S" and "s"
  // mean the same key; Shift comes from the modifiers alone.
  if (g_utf8_strlen(k.c_str(), -1) == 1) {
    a.key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(k.c_str())));
    return a;
  }
  static const std::pair<std::string_view, const char*> names[] = {
      {"enter", "Return"},   {"return", "Return"},     {"esc", "Escape"},     {"escape", "Escape"},
      {"space", "space"},    {"tab", "Tab"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},  {"up", "Up"},             {"down", "Down"},      {"left", "Left"},
      {"right", "Right"},    {"home", "Home"},         {"end", "End"},        {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"plus", "plus"},     {"minus", "minus"},
  };
  std::string lower = k;
  for (auto& ch : lower) ch = g_ascii_tolower(ch);
  for (const auto& [n, sym] : names)
    if (lower == n) {
      a.key = gdk_keyval_from_name(sym);
      return a;
    }
  // Any other key goes by its GDK name, such as "F5". The text is looked up as written, not
  // lowered, because these names are case-sensitive.
  a.key = gdk_keyval_from_name(k.c_str());
  if (a.key == GDK_KEY_VoidSymbol || a.key == 0) return std::nullopt;
  return a;
}

void on_item_activate(GtkMenuItem*, gpointer self) { static_cast<MenuItemImpl*>(self)->activated(); }

}  // namespace

// Pages mark the mnemonic with "&", GTK with "_", so the marker is translated and a real
// underscore is doubled to show as one. "&Save_as && more" becomes "_Save__as & more".
std::string gtk_mnemonic_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      } else {
        out += '&';  // a lone trailing "&" marks nothing
      }
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

MenuItemImpl::MenuItemImpl(Kind kind, std::string id, std::string text, bool enabled)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

// Makes the entry together with its widget, so it has to run on the GUI thread. This is not done
// in the constructor because the submenu's weak owner link needs the shared_ptr, which doesn't
// exist until construction is over.
std::shared_ptr<MenuItemImpl> MenuItemImpl::make(Kind kind, std::string id, std::string text, bool enabled,
                                                 bool checked, bool with_icon) {
  auto item = std::make_shared<MenuItemImpl>(kind, std::move(id), std::move(text), enabled);
  item->checked_ = checked;
  // An icon makes sense on a normal entry alone; for other kinds the wish is dropped, and set_icon
  // later refuses them.
  item->with_icon_ = with_icon && kind == Kind::Normal;
  const std::string label = gtk_mnemonic_label(item->text_);
  GtkWidget* w = nullptr;
  switch (kind) {
    case Kind::Separator:
      w = gtk_separator_menu_item_new();
      break;
    case Kind::Check:
      w = gtk_check_menu_item_new_with_mnemonic(label.c_str());
      // Set before the handler is connected below, so the initial state is not reported as a
      // choice.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
      break;
    case Kind::Submenu:
      w = gtk_menu_item_new_with_mnemonic(label.c_str());
      item->submenu_ = std::make_shared<MenuImpl>();
      item->submenu_->owner = item;
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), item->submenu_->widget());
      break;
    case Kind::Normal:
      if (item->with_icon_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        // The one menu entry with a picture that the tray's menu exporter reads.
        w = gtk_image_menu_item_new_with_mnemonic(label.c_str());
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else {
        w = gtk_menu_item_new_with_mnemonic(label.c_str());
      }
      break;
  }
  // A new widget has a floating reference. Sinking it makes the entry a real owner, so the widget
  // lives on while it is in no menu; the destructor gives this reference back.
  item->widget_ = GTK_WIDGET(g_object_ref_sink(w));
  gtk_widget_set_sensitive(w, enabled);
  gtk_widget_show(w);
  // Separators and submenu entries get no handler, so activate_handler_ stays unset and they
  // dispatch nothing themselves. The handler holds a bare pointer to the entry, not a reference,
  // so that the widget doesn't keep the entry alive.
  if (kind != Kind::Separator && kind != Kind::Submenu)
    item->activate_handler_ = g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), item.get());
  return item;
}

MenuItemImpl::~MenuItemImpl() {
  if (!widget_) return;
  GtkWidget* w = widget_;
  auto sub = std::move(submenu_);
  // Captures the widget, handler and submenu by value and never `this`, since a posted cleanup
  // runs after the entry is gone. The submenu is held so that its widget can be detached before it
  // goes.
  auto cleanup = [w, h = activate_handler_, sub] {
    if (h) g_signal_handler_disconnect(w, h);
    if (sub) gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), nullptr);
    if (GtkWidget* p = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(p), w);
    g_object_unref(w);
  };
  if (on_gui_thread())
    cleanup();
  else
    post_gui(cleanup);
}

std::string MenuItemImpl::text() const { return text_; }

// From another thread, an empty result means that the change was posted, and text() gives the old
// text until it has run. The kind is checked first, so the caller still learns of that refusal.
OpError MenuItemImpl::set_text(std::string text) {
  if (kind_ == Kind::Separator) return std::string("a separator has no text");
  if (!on_gui_thread()) {
    post_gui([self = shared_from_this(), text = std::move(text)]() mutable { self->set_text(std::move(text)); });
    return std::nullopt;
  }
  text_ = std::move(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), gtk_mnemonic_label(text_).c_str());
  // Without this the "_" marks in the label would show as plain characters.
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget_), TRUE);
  return std::nullopt;
}

bool MenuItemImpl::enabled() const { return enabled_; }

OpError MenuItemImpl::set_enabled(bool enabled) {
  if (!on_gui_thread()) {
    post_gui([self = shared_from_this(), enabled] { self->set_enabled(enabled); });
    return std::nullopt;
  }
  enabled_ = enabled;
  gtk_widget_set_sensitive(widget_, enabled);
  return std::nullopt;
}

bool MenuItemImpl::checked() const { return checked_; }

OpError MenuItemImpl::set_checked(bool checked) {
  if (kind_ != Kind::Check) return fmt::format("menu entry `{}` is not a check entry", id_);
  if (!on_gui_thread()) {
    post_gui([self = shared_from_this(), checked] { self->set_checked(checked); });
    return std::nullopt;
  }
  // The block below keeps on_item_activate from running, so activated() won't update this copy: it
  // has to be set here.
  checked_ = checked;
  // set_active activates the entry; a change from here is not a choice.
  g_signal_handler_block(widget_, activate_handler_);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
  g_signal_handler_unblock(widget_, activate_handler_);
  return std::nullopt;
}

// Sets the shortcut shown beside the label; no key is bound here. The text is parsed on the
// calling thread, so a bad one is reported at once even when the label changes later. Without a
// text, key and modifiers are 0.
OpError MenuItemImpl::set_accelerator(std::optional<std::string> accel) {
  if (kind_ == Kind::Separator || kind_ == Kind::Submenu)
    return fmt::format("menu entry `{}` takes no accelerator", id_);
  Accel a;
  if (accel) {
    auto parsed = parse_accelerator(*accel);
    if (!parsed) return fmt::format("invalid accelerator `{}`", *accel);
    a = *parsed;
  }
  auto apply = [self = shared_from_this(), a] {
    if (auto* label = GTK_IS_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(self->widget_)))
                          ? GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(self->widget_)))
                          : nullptr)
      gtk_accel_label_set_accel(label, a.key, a.mods);
  };
  if (on_gui_thread())
    apply();
  else
    post_gui(apply);
  return std::nullopt;
}

OpError MenuItemImpl::set_icon(std::optional<Image> icon) {
  if (!with_icon_) return fmt::format("menu entry `{}` is not an icon entry", id_);
  // Checked before anything is posted, so the error reaches the caller, and before pixbuf_of,
  // which trusts width and height to match the bytes.
  if (icon)
    if (auto e = check_image(*icon)) return e;
  auto apply = [self = shared_from_this(), icon = std::move(icon)] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkImageMenuItem* w = GTK_IMAGE_MENU_ITEM(self->widget_);
    if (!icon) {
      gtk_image_menu_item_set_image(w, nullptr);
    } else {
      auto pb = pixbuf_of(*icon);
      // The image widget takes its own reference to the pixbuf, so pb may let go of its one at the
      // end of the block.
      gtk_image_menu_item_set_image(w, gtk_image_new_from_pixbuf(pb.get()));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  };
  if (on_gui_thread())
    apply();
  else
    post_gui(apply);
  return std::nullopt;
}

void MenuItemImpl::activated() {
  // GTK has already toggled the entry when the handler runs. Copying the state before dispatch
  // lets a sink that asks checked() see the new value.
  if (kind_ == Kind::Check) checked_ = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_));
  if (auto p = parent.lock()) p->dispatch(id_);
}

// ---------------------------------------------------------------------------

MenuImpl::MenuImpl() { menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new())); }

MenuImpl::~MenuImpl() {
  // Entries can outlive the menu, because a page may hold them by resource id. They are let go
  // here and can be put into another menu.
  for (auto& item : items_) item->parent.reset();
  GtkWidget* m = menu_;
  auto widgets = std::make_shared<std::vector<GtkWidget*>>();
  // The extra reference keeps the widget alive until cleanup has run, even if its entry dies in
  // between.
  for (auto& item : items_) widgets->push_back(GTK_WIDGET(g_object_ref(item->widget())));
  auto cleanup = [m, widgets] {
    for (GtkWidget* w : *widgets) {
      // A posted cleanup may run late: by then the widget may have been taken out already or sit
      // in another menu, where it must be left alone.
      if (gtk_widget_get_parent(w) == m) gtk_container_remove(GTK_CONTAINER(m), w);
      g_object_unref(w);
    }
    g_object_unref(m);
  };
  if (on_gui_thread())
    cleanup();
  else
    post_gui(cleanup);
}

std::vector<std::shared_ptr<MenuItem>> MenuImpl::items() const {
  return std::vector<std::shared_ptr<MenuItem>>(items_.begin(), items_.end());
}

OpError MenuImpl::append(std::shared_ptr<MenuItem> item) { return insert_impl(std::move(item), std::nullopt); }
OpError MenuImpl::insert(std::shared_ptr<MenuItem> item, std::size_t position) {
  return insert_impl(std::move(item), position);
}

// On the GUI thread refusals come back to the caller. From elsewhere the empty result means no
// more than that the insertion was posted, and a later refusal is not reported.
OpError MenuImpl::insert_impl(std::shared_ptr<MenuItem> item, std::optional<std::size_t> position) {
  if (!on_gui_thread()) {
    post_gui([self = shared_from_this(), item = std::move(item), position]() mutable {
      self->insert_impl(std::move(item), position);
    });
    return std::nullopt;
  }
  auto entry = std::dynamic_pointer_cast<MenuItemImpl>(item);
  if (!entry) return std::string("not a menu entry of this shell");
  // An entry has one widget, and a widget has one parent, so it must leave its old menu first. If
  // that menu is gone, the weak link is empty and the entry counts as free.
  if (entry->parent.lock()) return fmt::format("menu entry `{}` is already in a menu", entry->id());
  // A submenu may not end up inside itself.
  for (const MenuImpl* m = this; m;) {
    // Climbs from this menu through the entry owning it to the menu holding that entry, up to the
    // top. If A's submenu holds B, putting A into B's submenu is refused: the climb from there
    // reaches A's submenu. An entry without a submenu never matches.
    if (entry->submenu().get() == m) return fmt::format("menu entry `{}` would hold itself", entry->id());
    auto o = m->owner.lock();
    auto p = o ? o->parent.lock() : nullptr;
    m = p.get();
  }
  // A position past the end means the end: 9 in a menu of three entries becomes 3. The same number
  // goes to items_ and to GTK, which keeps both in the same order.
  const std::size_t pos = position ? std::min(*position, items_.size()) : items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), entry);
  entry->parent = weak_from_this();
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), entry->widget(), static_cast<gint>(pos));
  gtk_widget_show(entry->widget());
  return std::nullopt;
}

OpError MenuImpl::remove(const std::shared_ptr<MenuItem>& item) {
  if (!on_gui_thread()) {
    post_gui([self = shared_from_this(), item] { self->remove(item); });
    return std::nullopt;
  }
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item.get()) {
      remove_at(i);
      return std::nullopt;
    }
  return fmt::format("menu entry `{}` is not in this menu", item ? item->id() : std::string());
}

// Doesn't post itself as remove() does, because it has to return the entry: call it on the GUI
// thread. Past the end it gives null.
std::shared_ptr<MenuItemImpl> MenuImpl::remove_at(std::size_t position) {
  if (position >= items_.size()) return nullptr;
  // This copy keeps the entry, and so its widget, alive after the erase, until GTK has let go of
  // it too.
  auto entry = items_[position];
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
  entry->parent.reset();
  gtk_container_remove(GTK_CONTAINER(menu_), entry->widget());
  return entry;
}

// Searches depth first in menu order, a submenu's entry before its contents. Where an id occurs
// twice, the first one met wins.
std::shared_ptr<MenuItemImpl> MenuImpl::find(std::string_view id) const {
  for (const auto& item : items_) {
    if (item->id() == id) return item;
    if (auto sub = item->submenu())
      if (auto found = sub->find(id)) return found;
  }
  return nullptr;
}

void MenuImpl::dispatch(const std::string& id) {
  // The menu at the top decides where a choice goes.
  if (auto o = owner.lock())
    if (auto p = o->parent.lock()) return p->dispatch(id);
  // Works on a copy, so a sink may add or remove sinks while the loop runs. As the lines above
  // climb first, sinks on a submenu stay silent while it hangs in another menu; they serve when it
  // stands alone.
  auto sinks = sinks_;
  for (auto& [key, sink] : sinks) sink(id);
}

// ---------------------------------------------------------------------------

qdx::Result<std::shared_ptr<MenuItem>, std::string> AppImpl::menu_item(std::string id, std::string text,
                                                                       bool enabled) {
  // Refused, not posted as changes are: the caller needs the new entry back now, and its widget
  // can't be made on this thread.
  if (!on_gui_thread()) return qdx::err(std::string("menus are made on the GUI thread only"));
  return std::shared_ptr<MenuItem>(MenuItemImpl::make(MenuItem::Kind::Normal, std::move(id), std::move(text), enabled));
}

qdx::Result<std::shared_ptr<MenuItem>, std::string> AppImpl::menu_separator() {
  if (!on_gui_thread()) return qdx::err(std::string("menus are made on the GUI thread only"));
  return std::shared_ptr<MenuItem>(MenuItemImpl::make(MenuItem::Kind::Separator, "", "", true));
}

qdx::Result<std::shared_ptr<Menu>, std::string> AppImpl::menu(std::vector<std::shared_ptr<MenuItem>> items) {
  if (!on_gui_thread()) return qdx::err(std::string("menus are made on the GUI thread only"));
  auto m = std::make_shared<MenuImpl>();
  for (auto& i : items)
    if (auto e = m->append(i)) return qdx::err(*e);
  return std::shared_ptr<Menu>(m);
}

// ---------------------------------------------------------------------------
// The menu module: pages hold menus and entries as resource ids; a chosen
// entry of a menu a page made reaches that page as "qdx:menu-event".

namespace {

// Gives the same words that make_new takes as `kind`. "icon" and "item" are both normal entries,
// told apart by the icon flag.
const char* kind_name(const MenuItemImpl& i) {
  switch (i.kind_of()) {
    case MenuItem::Kind::Check: return "check";
    case MenuItem::Kind::Separator: return "separator";
    case MenuItem::Kind::Submenu: return "submenu";
    case MenuItem::Kind::Normal: break;
  }
  return i.with_icon() ? "icon" : "item";
}

// An entry keeps the id it already has, so a page sees the same one in every listing. One without
// an id, such as an entry of the default menu, gets it when it is first listed.
std::uint64_t rid_of(Core& core, const std::shared_ptr<Resource>& r) {
  if (auto id = core.resources->find(r.get())) return id;
  return core.resources->add(r);
}

Json entry_json(Core& core, const std::shared_ptr<MenuItemImpl>& i) {
  return Json{{"rid", rid_of(core, i)}, {"id", i->id()}, {"kind", kind_name(*i)}};
}

// The menu a call works on: a menu, or the menu of a submenu entry.
qdx::Result<std::shared_ptr<MenuImpl>, std::string> container(Core& core, const Json& a) {
  // Fetched as a plain Resource because two types are accepted here; the casts below sort them
  // out. A submenu entry stands for its menu, so the page can use one id both to rename it and to
  // fill it.
  auto r = core.resources->get_as<Resource>(a, "rid", "a menu");
  if (!r.ok()) return qdx::err(r.error());
  if (auto m = std::dynamic_pointer_cast<MenuImpl>(r.value())) return m;
  if (auto i = std::dynamic_pointer_cast<MenuItemImpl>(r.value()); i && i->submenu()) return i->submenu();
  return qdx::err(fmt::format("resource id {} is not a menu (it is {})", a["rid"].get<std::uint64_t>(), r.value()->resource_kind()));
}

void listen_for_page(Core& core, const std::shared_ptr<MenuImpl>& m, const ModuleCall& call) {
  std::string label = call.window ? call.window->label() : std::string();
  std::weak_ptr<Core> weak = core.weak_from_this();
  // The sink can outlive the core and the window, so it holds a weak reference and the window's
  // label. When a choice is made and no window has that label any more, the event is emitted
  // without a target.
  m->add_sink(&core, [weak, label](const std::string& id) {
    auto c = weak.lock();
    if (!c) return;
    Json payload = {{"id", id}};
    if (c->window(label))
      c->emit(label, "qdx:menu-event", payload);
    else
      c->emit(std::nullopt, "qdx:menu-event", payload);
  });
}

// The items of `items` as entries; rids that are no entries are refused.
qdx::Result<std::vector<std::shared_ptr<MenuItemImpl>>, std::string> entries_of(Core& core, const Json& a) {
  std::vector<std::shared_ptr<MenuItemImpl>> out;
  auto it = a.find("items");
  if (it == a.end() || it->is_null()) return out;
  // A single id is accepted as a list of one; a missing or null `items` has already given an empty
  // list.
  Json list = it->is_array() ? *it : Json::array({*it});
  for (const auto& v : list) {
    // get_as reads an id from a key of an object, so the bare id is wrapped in one. The first bad
    // id ends the call, before the callers have inserted anything.
    Json one = {{"items", v}};
    auto e = core.resources->get_as<MenuItemImpl>(one, "items", "a menu item");
    if (!e.ok()) return qdx::err(e.error());
    out.push_back(e.value());
  }
  return out;
}

// Reads the options, makes the menu or entry, then fills it. The result is not registered here:
// the caller adds it after success, so a refused option leaves no resource behind.
qdx::Result<std::shared_ptr<Resource>, std::string> make_new(Core& core, const ModuleCall& call) {
  const Json& a = call.args;
  auto kind = args::text(a, "kind");
  const Json opts = a.value("options", Json::object());
  if (!kind || !opts.is_object()) return qdx::err(args::bad(call, "`kind` (text) and `options` (object) are required"));
  // The default is computed even when the page gives an id, so generated numbers can have gaps.
  std::string id = args::text(opts, "id").value_or(next_menu_id());
  std::string text = args::text(opts, "text").value_or("");
  const bool enabled = args::boolean(opts, "enabled").value_or(true);
  const bool checked = args::boolean(opts, "checked").value_or(false);

  std::shared_ptr<MenuImpl> holder;
  std::shared_ptr<Resource> made;
  if (*kind == "menu") {
    auto m = std::make_shared<MenuImpl>();
    holder = m;
    made = m;
  } else {
    MenuItem::Kind k;
    bool icon = false;
    if (*kind == "item") k = MenuItem::Kind::Normal;
    else if (*kind == "icon") k = MenuItem::Kind::Normal, icon = true;
    else if (*kind == "check") k = MenuItem::Kind::Check;
    else if (*kind == "separator") k = MenuItem::Kind::Separator;
    else if (*kind == "submenu") k = MenuItem::Kind::Submenu;
    else return qdx::err(fmt::format("unknown menu kind `{}`", *kind));
    // A separator can't be chosen, so it carries no id, not even a generated one.
    if (k == MenuItem::Kind::Separator) id.clear();
    auto item = MenuItemImpl::make(k, std::move(id), std::move(text), enabled, checked, icon);
    if (auto acc = opts.find("accelerator"); acc != opts.end() && acc->is_string())
      if (auto e = item->set_accelerator(acc->get<std::string>())) return qdx::err(*e);
    if (icon && args::has(opts, "icon")) {
      auto img = core.resources->get_as<ImageResource>(opts, "icon", "an image");
      if (!img.ok()) return qdx::err(img.error());
      if (auto e = item->set_icon(img.value()->image)) return qdx::err(*e);
    }
    holder = item->submenu();
    made = item;
  }
  // Set for menus and submenus alone; for other kinds `items` is not looked at. A submenu gets a
  // listener as well, which serves when it is shown by itself; inside a menu the top one's sinks
  // are used.
  if (holder) {
    auto items = entries_of(core, opts);
    if (!items.ok()) return qdx::err(items.error());
    for (auto& i : items.value())
      if (auto e = holder->append(i)) return qdx::err(*e);
    listen_for_page(core, holder, call);
  }
  return made;
}

// The default menu of a window: the editing commands of its web view.
std::shared_ptr<MenuImpl> default_menu(Core& core, const ModuleCall& call) {
  auto menu = std::make_shared<MenuImpl>();
  auto edit = MenuItemImpl::make(MenuItem::Kind::Submenu, "edit", "&Bearbeiten", true);
  static const std::pair<const char*, const char*> cmds[] = {
      {"cut", "Aus&schneiden"}, {"copy", "&Kopieren"}, {"paste", "E&infügen"}, {"select-all", "&Alles auswählen"}};
  for (const auto& [id, text] : cmds)
    edit->submenu()->append(MenuItemImpl::make(MenuItem::Kind::Normal, id, text, true));
  menu->append(edit);
  std::weak_ptr<Core> weak = core.weak_from_this();
  // Keyed by the menu, while listen_for_page below uses the core as its key, so the two sinks
  // don't share one: a choice both runs the command and reaches the page.
  menu->add_sink(menu.get(), [weak](const std::string& id) {
    auto c = weak.lock();
    if (!c) return;
    const char* cmd = id == "cut" ? WEBKIT_EDITING_COMMAND_CUT
                      : id == "copy" ? WEBKIT_EDITING_COMMAND_COPY
                      : id == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                      : id == "select-all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                           : nullptr;
    // Entries the page adds to this menu later have other ids and run no editing command; the page
    // still gets their event.
    if (!cmd) return;
    std::lock_guard lock(c->mu);
    // The command goes to the window that is active when the choice is made, which need not be the
    // one that asked for the menu.
    for (auto& [label, w] : c->windows)
      if (w->window_ && gtk_window_is_active(GTK_WINDOW(w->window_)) && w->view_)
        webkit_web_view_execute_editing_command(w->view_, cmd);
  });
  listen_for_page(core, menu, call);
  return menu;
}

}  // namespace

// Returns true once the call is answered and false for a command it doesn't know. It makes and
// changes widgets directly, so it must run on the GUI thread, where the refusals from insert and
// remove also come back at once.
bool menu_module(Core& core, ModuleCall& call) {
  const std::string& c = call.command;
  const Json& a = call.args;
  auto fail = [&](std::string text) { call.respond(Answer::err_text(std::move(text))); };
  auto done = [&](OpError e) { e ? fail(*e) : call.respond(Answer::ok(nullptr)); };

  if (c == "new") {
    auto r = make_new(core, call);
    if (!r.ok()) return fail(r.error()), true;
    std::string id;
    if (auto i = std::dynamic_pointer_cast<MenuItemImpl>(r.value())) id = i->id();
    return call.respond(Answer::ok(Json{{"rid", core.resources->add(r.value())}, {"id", id}})), true;
  }
  if (c == "create_default") {
    auto m = default_menu(core, call);
    return call.respond(Answer::ok(Json{{"rid", core.resources->add(m)}, {"id", ""}})), true;
  }
  if (c == "set_as_help_menu_for_nsapp" || c == "set_as_windows_menu_for_nsapp")
    return fail(c + " exists on macOS only"), true;
  if (c == "set_as_app_menu" || c == "set_as_window_menu")
    return fail("menu bars are not shown by this shell; use popup or a tray icon's menu"), true;

  if (c == "append" || c == "prepend" || c == "insert") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    auto items = entries_of(core, a);
    if (!items.ok()) return fail(items.error()), true;
    // The position goes up with each entry, so the given order is kept: prepending A and B to a
    // menu with C gives A, B, C. The first refusal ends the loop, and entries inserted before it
    // stay.
    std::size_t pos = c == "prepend" ? 0 : m.value()->entries().size();
    if (c == "insert") {
      auto p = args::integer(a, "position");
      if (!p || *p < 0) return fail(args::bad(call, "`position` (number from 0) is required")), true;
      pos = static_cast<std::size_t>(*p);
    }
    for (auto& i : items.value()) {
      if (auto e = m.value()->insert(i, pos++)) return fail(*e), true;
    }
    return call.respond(Answer::ok(nullptr)), true;
  }
  if (c == "remove") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    auto item = core.resources->get_as<MenuItemImpl>(a, "item", "a menu item");
    if (!item.ok()) return fail(item.error()), true;
    return done(m.value()->remove(item.value())), true;
  }
  if (c == "remove_at") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    auto p = args::integer(a, "position");
    if (!p || *p < 0) return fail(args::bad(call, "`position` (number from 0) is required")), true;
    // A position past the end is not an error: the answer is null.
    auto gone = m.value()->remove_at(static_cast<std::size_t>(*p));
    return call.respond(Answer::ok(gone ? entry_json(core, gone) : Json(nullptr))), true;
  }
  if (c == "items") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    Json out = Json::array();
    for (auto& i : m.value()->entries()) out.push_back(entry_json(core, i));
    return call.respond(Answer::ok(std::move(out))), true;
  }
  if (c == "get") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    auto id = args::text(a, "id");
    if (!id) return fail(args::bad(call, "`id` (text) is required")), true;
    auto found = m.value()->find(*id);
    return call.respond(Answer::ok(found ? entry_json(core, found) : Json(nullptr))), true;
  }
  if (c == "popup") {
    auto m = container(core, a);
    if (!m.ok()) return fail(m.error()), true;
    std::shared_ptr<GtkWin> win;
    if (auto label = args::text(a, "window")) win = core.window(*label);
    else if (call.window) win = core.window(call.window->label());
    // Placing the menu needs the window's GDK window, which doesn't exist before the widget is
    // realized.
    if (!win || !win->window_ || !gtk_widget_get_realized(win->window_))
      return fail("popup needs a shown window"), true;
    GtkMenu* menu = GTK_MENU(m.value()->widget());
    // A GTK menu can be attached to one widget at a time. One popped up before keeps its first
    // window, and a submenu's menu is already attached to its entry.
    if (!gtk_menu_get_attach_widget(menu)) gtk_menu_attach_to_widget(menu, win->window_, nullptr);
    GdkRectangle at{0, 0, 1, 1};
    if (auto pos = a.find("at"); pos != a.end() && pos->is_object()) {
      // The page's position is divided by the scale factor because GTK counts in logical pixels: x
      // = 300 at scale 2 becomes 150.
      const int s = std::max(1, gtk_widget_get_scale_factor(win->window_));
      at.x = static_cast<int>(pos->value("x", 0.0) / s);
      at.y = static_cast<int>(pos->value("y", 0.0) / s);
    } else {
      // Without `at` the menu opens at the pointer. If there is no seat or pointer, `at` stays at
      // 0, 0, the window's top left corner.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win->window_));
      if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(gtk_widget_get_window(win->window_), p, &at.x, &at.y, nullptr);
    }
    gtk_menu_popup_at_rect(menu, gtk_widget_get_window(win->window_), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    return call.respond(Answer::ok(nullptr)), true;
  }

  // Commands on one entry.
  auto item = core.resources->get_as<MenuItemImpl>(a, "rid", "a menu item");
  if (c == "text" || c == "set_text" || c == "is_enabled" || c == "set_enabled" || c == "is_checked" ||
      c == "set_checked" || c == "set_accelerator" || c == "set_icon") {
    if (!item.ok()) return fail(item.error()), true;
    auto& i = *item.value();
    if (c == "text") return call.respond(Answer::ok(i.text())), true;
    if (c == "is_enabled") return call.respond(Answer::ok(i.enabled())), true;
    if (c == "is_checked") {
      if (i.kind_of() != MenuItem::Kind::Check) return fail(fmt::format("menu entry `{}` is not a check entry", i.id())), true;
      return call.respond(Answer::ok(i.checked())), true;
    }
    if (c == "set_text") {
      auto t = args::text(a, "text");
      if (!t) return fail(args::bad(call, "`text` (text) is required")), true;
      return done(i.set_text(*t)), true;
    }
    if (c == "set_enabled" || c == "set_checked") {
      auto b = args::boolean(a, c == "set_enabled" ? "enabled" : "checked");
      if (!b) return fail(args::bad(call, c == "set_enabled" ? "`enabled` (boolean) is required" : "`checked` (boolean) is required")), true;
      return done(c == "set_enabled" ? i.set_enabled(*b) : i.set_checked(*b)), true;
    }
    if (c == "set_accelerator") {
      // A value that is present but no text is refused here; otherwise it would look like a
      // missing one and clear the shortcut.
      if (args::has(a, "accelerator") && !args::text(a, "accelerator"))
        return fail(args::bad(call, "`accelerator` must be a text or null")), true;
      return done(i.set_accelerator(args::text(a, "accelerator"))), true;
    }
    // set_icon
    std::optional<Image> icon;
    // Without `icon` the optional stays empty, which takes the picture off. The image is copied,
    // so the entry doesn't depend on the page keeping that resource.
    if (args::has(a, "icon")) {
      auto img = core.resources->get_as<ImageResource>(a, "icon", "an image");
      if (!img.ok()) return fail(img.error()), true;
      icon = img.value()->image;
    }
    return done(i.set_icon(std::move(icon))), true;
  }
  return false;
}

}  // namespace qdx::shell
