/*
 * Implements the tray's Port on top of the shell. ShellItem, ShellMenu and ShellIcon each hold one
 * shell object and pass calls on to it; ShellPort builds these wrappers. The Port interface deals
 * in the abstract types, so a wrapper is cast back to reach its shell object before the shell gets
 * it. Items come first, then the menu made of them, then the icon that carries the menu.
 */
#include "app/tray/shell_port.h"

#include <gio/gio.h>

#include "base/glib_owner.h"

namespace qdx::app::tray {
namespace {

struct ShellItem : Item {
  explicit ShellItem(std::shared_ptr<shell::MenuItem> i) : inner(std::move(i)) {}
  shell::OpError set_text(std::string text) override { return inner->set_text(std::move(text)); }
  std::shared_ptr<shell::MenuItem> inner;
};

// Gives null for a null pointer as well as for an Item of another class. insert and remove turn
// that null into an error text.
std::shared_ptr<shell::MenuItem> unwrap(const std::shared_ptr<Item>& i) {
  auto* s = dynamic_cast<ShellItem*>(i.get());
  return s ? s->inner : nullptr;
}

struct ShellMenu : Menu {
  explicit ShellMenu(std::shared_ptr<shell::Menu> m) : inner(std::move(m)) {}
  shell::OpError insert(std::shared_ptr<Item> item, std::size_t position) override {
    auto i = unwrap(item);
    if (!i) return std::string("menu entry of another kind");
    return inner->insert(std::move(i), position);
  }
  shell::OpError remove(const std::shared_ptr<Item>& item) override {
    auto i = unwrap(item);
    if (!i) return std::string("menu entry of another kind");
    return inner->remove(i);
  }
  std::shared_ptr<shell::Menu> inner;
};

struct ShellIcon : Icon {
  explicit ShellIcon(std::shared_ptr<shell::TrayIcon> i) : inner(std::move(i)) {}
  shell::OpError set_tooltip(std::string t) override { return inner->set_tooltip(std::move(t)); }
  shell::OpError set_title(std::optional<std::string> t) override { return inner->set_title(std::move(t)); }
  shell::OpError set_menu(std::shared_ptr<Menu> m) override {
    auto* s = dynamic_cast<ShellMenu*>(m.get());
    if (!s) return std::string("menu of another kind");
    return inner->set_menu(s->inner);
  }
  std::shared_ptr<shell::TrayIcon> inner;
};

class ShellPort : public Port {
 public:
  // Weak: the port lives in the app's own state.
  explicit ShellPort(std::weak_ptr<shell::App> app) : weak_(std::move(app)) {}

  Result<std::shared_ptr<Item>, std::string> item(std::string id, std::string text) override {
    // The lock holds the app only for the length of this call. Once the app is gone, item,
    // separator, menu and icon fail with kNoGuiText, while find gives null.
    auto app_ = weak_.lock();
    if (!app_) return err(std::string(shell::kNoGuiText));
    auto r = app_->menu_item(std::move(id), std::move(text), true);
    if (!r.ok()) return err(r.error());
    return std::shared_ptr<Item>(std::make_shared<ShellItem>(*r));
  }
  Result<std::shared_ptr<Item>, std::string> separator() override {
    auto app_ = weak_.lock();
    if (!app_) return err(std::string(shell::kNoGuiText));
    auto r = app_->menu_separator();
    if (!r.ok()) return err(r.error());
    return std::shared_ptr<Item>(std::make_shared<ShellItem>(*r));
  }
  Result<std::shared_ptr<Menu>, std::string> menu(std::vector<std::shared_ptr<Item>> items) override {
    auto app_ = weak_.lock();
    if (!app_) return err(std::string(shell::kNoGuiText));
    std::vector<std::shared_ptr<shell::MenuItem>> inner;
    for (const auto& i : items) inner.push_back(unwrap(i));
    auto r = app_->menu(std::move(inner));
    if (!r.ok()) return err(r.error());
    return std::shared_ptr<Menu>(std::make_shared<ShellMenu>(*r));
  }
  Result<std::shared_ptr<Icon>, std::string> icon(std::shared_ptr<Menu> menu,
                                                  std::function<void(std::string_view)> on_menu,
                                                  std::function<void(bool)> on_icon) override {
    auto app_ = weak_.lock();
    if (!app_) return err(std::string(shell::kNoGuiText));
    shell::TrayIconOptions o;
    o.id = "main";
    // Without a ShellMenu the icon is still built, with no menu set here.
    if (auto* m = dynamic_cast<ShellMenu*>(menu.get())) o.menu = m->inner;
    // Keeps the left click for on_icon instead of opening the menu.
    o.menu_on_left_click = false;
    o.tooltip = "Quendarimox.app";
    o.icon = app_->default_window_icon();
    o.on_menu_event = std::move(on_menu);
    // on_icon runs for each icon event but gets true only when the left button is let go: a left
    // press gives false, its release true, a right release false.
    o.on_icon_event = [on_icon = std::move(on_icon)](const shell::TrayIconEvent& e) {
      on_icon(e.kind == shell::TrayIconEvent::Kind::Click && e.button == shell::TrayIconEvent::Button::Left &&
              e.state == shell::TrayIconEvent::State::Up);
    };
    auto r = app_->tray_icon(std::move(o));
    if (!r.ok()) return err(r.error());
    return std::shared_ptr<Icon>(std::make_shared<ShellIcon>(*r));
  }
  std::shared_ptr<Icon> find(std::string_view id) override {
    auto app_ = weak_.lock();
    auto t = app_ ? app_->tray_by_id(id) : nullptr;
    // Wraps anew on each look-up, so two finds of one id give different Icon pointers.
    return t ? std::make_shared<ShellIcon>(std::move(t)) : nullptr;
  }
  void open_url(const std::string& url) override {
    // A failed launch stays in e: the method returns nothing, so the caller does not learn of it.
    GErrorOwner e;
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, e.out());
  }

 private:
  std::weak_ptr<shell::App> weak_;
};

}  // namespace

std::shared_ptr<Port> shell_port(std::weak_ptr<shell::App> app) { return std::make_shared<ShellPort>(std::move(app)); }

}  // namespace qdx::app::tray
