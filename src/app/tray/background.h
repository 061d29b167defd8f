// Background mode: the tray icon "main" with its menu, the next calendar
// event shown in it, and the commands that configure them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/api/app.h"

namespace qdx::app::tray {

// The native menu and tray operations background mode needs. The shell's
// implementation sits behind it; tests give their own.
class Item {
 public:
  virtual ~Item() = default;
  virtual shell::OpError set_text(std::string text) = 0;
};
class Menu {
 public:
  virtual ~Menu() = default;
  virtual shell::OpError insert(std::shared_ptr<Item> item, std::size_t position) = 0;
  virtual shell::OpError remove(const std::shared_ptr<Item>& item) = 0;
};
class Icon {
 public:
  virtual ~Icon() = default;
  virtual shell::OpError set_tooltip(std::string tooltip) = 0;
  virtual shell::OpError set_title(std::optional<std::string> title) = 0;
  virtual shell::OpError set_menu(std::shared_ptr<Menu> menu) = 0;
};
class Port {
 public:
  virtual ~Port() = default;
  virtual Result<std::shared_ptr<Item>, std::string> item(std::string id, std::string text) = 0;
  virtual Result<std::shared_ptr<Item>, std::string> separator() = 0;
  virtual Result<std::shared_ptr<Menu>, std::string> menu(std::vector<std::shared_ptr<Item>> items) = 0;
  // Builds the icon "main": menu not on left click, tooltip "Quendarimox.app",
  // the handlers, the default window icon when there is one.
  virtual Result<std::shared_ptr<Icon>, std::string> icon(std::shared_ptr<Menu> menu,
                                                          std::function<void(std::string_view)> on_menu,
                                                          std::function<void(bool left_release)> on_icon) = 0;
  virtual std::shared_ptr<Icon> find(std::string_view id) = 0;
  // Opens a URL with the desktop's default handler.
  virtual void open_url(const std::string& url) = 0;
};

struct NextEvent {
  std::string id, start, text;
  std::optional<std::string> url;
  bool operator==(const NextEvent&) const = default;
};
Result<NextEvent, std::string> read_next_event(const shell::Json& v);

struct BackgroundTray {
  std::shared_ptr<Port> port;
  std::shared_ptr<Item> open_item, compose_item, quit_item;
  std::shared_ptr<Menu> menu;
  std::shared_ptr<Item> event_item, join_item, event_separator;
  std::mutex mu;
  std::string join_label;
  std::optional<NextEvent> next_event;
};

// Control characters become spaces, "&" is doubled (menu mnemonics).
std::string clean_menu_label(std::string_view text);
// "" for 0, the number up to 999, "999+" beyond.
std::optional<std::string> unread_title(std::uint32_t count);

// Builds menu and icon and stores BackgroundTray. An error of the menu is
// the setup's error; an icon that cannot be built is reported on standard
// error and leaves tray_ready false.
Result<Unit, std::string> build_tray(shell::App& app, std::shared_ptr<Port> port);

void on_tray_menu_event(shell::App& app, std::string_view id);

// Asks whether a tray host is registered now; the answer comes later, once,
// on the GUI thread.
using AskHost = std::function<void(std::function<void(bool registered)>)>;

// Closing "main" hides it in the tray while close-to-tray is on, the icon
// was built and a tray host shows it; otherwise the separate windows go
// with it. With both flags on, the close is stopped while the host is
// asked, and then "main" is hidden or closed.
void on_window_event(shell::App& app, shell::WindowEvent& ev, const AskHost& ask_host);
std::optional<NextEvent> current_next_event(shell::App& app);

void background_configure(shell::App& app, bool close_to_tray, const std::string& open, const std::string& compose,
                          const std::string& quit);
void background_unread(shell::App& app, std::uint32_t count, const std::string& tooltip);
void background_next_event(shell::App& app, std::optional<NextEvent> next, const std::string& join);

}  // namespace qdx::app::tray
