#pragma once
// Bringing the page back when its web process dies: the page is loaded again as at launch,
// with one line in the log saying why. A process that keeps dying is not restarted by
// itself; a message asks the user to reload or to quit.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "desktop/gtk/native_texts.hpp"
#include "desktop/gtk/web_view.hpp"
#include "desktop/restart_budget.hpp"

namespace qb::desktop::gtk {

// Deaths that are restarted without asking: fewer than this many within the window.
inline constexpr std::size_t kPageDeathLimit = 3;
inline constexpr auto kPageDeathWindow = std::chrono::seconds(60);

class PageRecovery {
 public:
  // quit runs the program's own way out (the tray's quit); parent gives the window the
  // message belongs to; fonts makes its texts readable (it outlives this).
  PageRecovery(WebView& view, std::function<GtkWindow*()> parent, std::function<void()> quit,
               NativeFonts& fonts);
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;
  ~PageRecovery();

  // The page's language as its document declares it ("zh-CN", "en"; empty: not known) and
  // its own text for quitting (empty: not known), for the message.
  void set_page_texts(std::string language, std::string quit_label);

 private:
  void gone(const char* why);
  void ask();
  void answered(int response);

  WebView& view_;
  std::function<GtkWindow*()> parent_;
  std::function<void()> quit_;
  NativeFonts& fonts_;
  RestartBudget budget_{kPageDeathLimit, kPageDeathWindow};
  std::string language_, quit_label_;
  GtkWidget* dialog_ = nullptr;
  guint reload_source_ = 0;
};

}  // namespace qb::desktop::gtk
