// Tray icons through libayatana-appindicator3 (or libappindicator3), loaded
// at run time: the StatusNotifierItem protocol that desktop tray hosts
// speak, with the menu exported over com.canonical.dbusmenu.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/glib_owner.h"
#include "shell/modules/menu.h"
#include "shell/modules/resources.h"

namespace qdx::shell {

class TrayImpl;
struct TrayWatcherState;

// The loaded library and the icons by id.
class TrayHost : public std::enable_shared_from_this<TrayHost> {
 public:
  TrayHost();
  ~TrayHost();
  // Why no tray icon can be made here, or nothing. A missing tray host is
  // no reason: the library registers the icon with a host that appears
  // later (a panel started after us).
  std::optional<std::string> unavailable() const;
  qdx::Result<std::shared_ptr<TrayImpl>, std::string> create(TrayIconOptions options);
  std::shared_ptr<TrayImpl> get(std::string_view id) const;
  std::shared_ptr<TrayImpl> remove(std::string_view id);
  // Where icon pictures are written for the tray host to read.
  void set_icon_dir(std::string dir);
  std::string icon_dir() const;

  struct Lib;
  std::shared_ptr<Lib> lib;

  // The session bus the library exports its icons on, and whether a tray
  // watcher owns its name there; on the GUI thread, before the first icon.
  GDBusConnection* bus();
  bool watcher_present() const;

 private:
  qdx::GObjectRef<GDBusConnection> bus_;
  std::shared_ptr<TrayWatcherState> watcher_;
  guint watch_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrayImpl>, std::less<>> icons_;
  std::string icon_dir_;
};

class TrayImpl final : public TrayIcon, public Resource, public std::enable_shared_from_this<TrayImpl> {
 public:
  TrayImpl(std::shared_ptr<TrayHost::Lib> lib, std::weak_ptr<TrayHost> host, TrayIconOptions options);
  ~TrayImpl() override;
  std::string_view resource_kind() const override { return "a tray icon"; }

  std::string id() const override { return id_; }
  OpError set_tooltip(std::string tooltip) override;
  OpError set_title(std::optional<std::string> title) override;
  OpError set_menu(std::shared_ptr<Menu> menu) override;
  OpError set_icon(std::optional<Image> icon) override;
  OpError set_visible(bool visible) override;
  bool connected() const override { return connected_.load(); }

  void set_menu_on_left_click(bool on) { menu_on_left_click_ = on; }
  bool menu_on_left_click() const { return menu_on_left_click_; }
  std::shared_ptr<MenuImpl> menu() const { return menu_; }
  // Becomes invisible; the host forgets it.
  void retire();

  OpError start();
  // The library has exported the icon on the bus.
  void on_exported();

  std::function<void(std::string_view)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::atomic<bool> connected_{false};  // set on the GUI thread, read anywhere

 private:
  std::shared_ptr<TrayHost::Lib> lib_;
  std::weak_ptr<TrayHost> host_;
  std::string id_;
  std::string tooltip_;
  std::optional<std::string> title_;
  std::optional<Image> icon_;
  bool menu_on_left_click_ = false;
  bool visible_ = true;
  std::shared_ptr<MenuImpl> menu_;
  std::shared_ptr<MenuImpl> empty_menu_;
  GObject* indicator_ = nullptr;
  std::string item_path_;
  GSource* export_wait_ = nullptr;
  GCancellable* registering_ = nullptr;
  std::string icon_file_;
  unsigned icon_serial_ = 0;
};

struct Core;
bool tray_module(Core& core, ModuleCall& call);

}  // namespace qdx::shell
