// Native menus on GTK: entries and menus that the desktop features and the
// page share. Everything here lives on the GUI thread; setters called
// elsewhere are queued there.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/modules/resources.h"

namespace qdx::shell {

class MenuImpl;

class MenuItemImpl final : public MenuItem, public Resource, public std::enable_shared_from_this<MenuItemImpl> {
 public:
  // Use make(): the widget needs the shared object to report to.
  MenuItemImpl(Kind kind, std::string id, std::string text, bool enabled);
  ~MenuItemImpl() override;
  static std::shared_ptr<MenuItemImpl> make(Kind kind, std::string id, std::string text, bool enabled,
                                            bool checked = false, bool with_icon = false);

  std::string_view resource_kind() const override { return "a menu item"; }
  Kind kind_of() const { return kind_; }
  MenuItem::Kind kind() const override { return kind_; }
  std::string id() const override { return id_; }
  std::string text() const override;
  OpError set_text(std::string text) override;
  bool enabled() const override;
  OpError set_enabled(bool enabled) override;

  bool checked() const;
  bool with_icon() const { return with_icon_; }
  OpError set_checked(bool checked);
  // "CmdOrCtrl+Shift+N" and the like; nothing removes it.
  OpError set_accelerator(std::optional<std::string> accel);
  OpError set_icon(std::optional<Image> icon);

  GtkWidget* widget() const { return widget_; }
  // The menu of a submenu entry.
  std::shared_ptr<MenuImpl> submenu() const { return submenu_; }
  // The menu that holds this entry, if any.
  std::weak_ptr<MenuImpl> parent;

  void activated();

 private:
  Kind kind_;
  std::string id_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  bool with_icon_ = false;
  GtkWidget* widget_ = nullptr;  // one strong reference
  gulong activate_handler_ = 0;
  std::shared_ptr<MenuImpl> submenu_;
};

class MenuImpl final : public Menu, public Resource, public std::enable_shared_from_this<MenuImpl> {
 public:
  MenuImpl();
  ~MenuImpl() override;

  std::string_view resource_kind() const override { return "a menu"; }
  std::vector<std::shared_ptr<MenuItem>> items() const override;
  OpError append(std::shared_ptr<MenuItem> item) override;
  OpError insert(std::shared_ptr<MenuItem> item, std::size_t position) override;
  OpError remove(const std::shared_ptr<MenuItem>& item) override;
  // The entry taken out at position, or nothing past the end.
  std::shared_ptr<MenuItemImpl> remove_at(std::size_t position);
  // Depth first through submenus.
  std::shared_ptr<MenuItemImpl> find(std::string_view id) const;
  const std::vector<std::shared_ptr<MenuItemImpl>>& entries() const { return items_; }

  GtkWidget* widget() const { return menu_; }

  // Where a chosen entry's id goes: keyed by who listens (a tray icon, the
  // page that made the menu). A submenu hands it up to its parent menu.
  using Sink = std::function<void(const std::string& id)>;
  void add_sink(const void* key, Sink sink) { sinks_[key] = std::move(sink); }
  void remove_sink(const void* key) { sinks_.erase(key); }
  void dispatch(const std::string& id);
  // The entry whose submenu this is.
  std::weak_ptr<MenuItemImpl> owner;

 private:
  OpError insert_impl(std::shared_ptr<MenuItem> item, std::optional<std::size_t> position);
  GtkWidget* menu_ = nullptr;  // one strong reference
  std::vector<std::shared_ptr<MenuItemImpl>> items_;
  std::map<const void*, Sink> sinks_;
};

// "&" marks the access key of a menu text, "&&" is a literal ampersand
// (the way menu texts are written for every desktop); GTK marks with "_".
std::string gtk_mnemonic_label(std::string_view text);

struct Core;
bool menu_module(Core& core, ModuleCall& call);

}  // namespace qdx::shell
