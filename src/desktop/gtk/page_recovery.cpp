#include "desktop/gtk/page_recovery.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "desktop/gtk/signal.hpp"

namespace qb::desktop::gtk {
namespace {

constexpr int kReload = 1, kQuit = 2;

}  // namespace

PageRecovery::PageRecovery(WebView& view, std::function<GtkWindow*()> parent,
                           std::function<void()> quit, NativeFonts& fonts)
    : view_(view), parent_(std::move(parent)), quit_(std::move(quit)), fonts_(fonts) {
  view_.on_process_gone([this](const char* why) { gone(why); });
}

PageRecovery::~PageRecovery() {
  view_.on_process_gone(nullptr);
  if (reload_source_) g_source_remove(reload_source_);
  if (dialog_) gtk_widget_destroy(dialog_);
}

void PageRecovery::set_page_texts(std::string language, std::string quit_label) {
  language_ = std::move(language);
  quit_label_ = std::move(quit_label);
}

void PageRecovery::gone(const char* why) {
  if (dialog_) return;  // the user is choosing already
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget_.window()).count();
  if (!budget_.record(RestartBudget::Clock::now())) {
    std::fprintf(stderr,
                 "window: the page's web process %s, %zu times within %lld s; asking before "
                 "loading the page again\n",
                 why, budget_.recent(), static_cast<long long>(seconds));
    ask();
    return;
  }
  std::fprintf(stderr, "window: the page's web process %s; loading the page again\n", why);
  // Out of the signal: the view finishes its own clean-up of the dead process first.
  if (!reload_source_) {
    reload_source_ = g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<PageRecovery*>(p);
          self->reload_source_ = 0;
          self->view_.reload();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void PageRecovery::ask() {
  const RecoveryTexts t = readable_recovery_texts(fonts_, language_, quit_label_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget_.window()).count();
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  dialog_ = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
      GTK_BUTTONS_NONE, "%s", t.message.c_str());
  const std::string detail = fmt::format(
      fmt::runtime(t.detail), fmt::arg("count", budget_.recent()), fmt::arg("seconds", seconds));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog_), t.quit.c_str(), kQuit);
  GtkWidget* reload = gtk_dialog_add_button(GTK_DIALOG(dialog_), t.reload.c_str(), kReload);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), kReload);
  gtk_widget_grab_focus(reload);
  // Closing the message without a choice reloads: the window must not stay without a page.
  Signal<void(GtkDialog*, gint)>::connect(dialog_, "response", [this](GtkDialog*, gint r) {
    answered(r);
  }).release();
  gtk_window_present(GTK_WINDOW(dialog_));
}

void PageRecovery::answered(int response) {
  GtkWidget* d = dialog_;
  dialog_ = nullptr;
  if (d) gtk_widget_destroy(d);
  budget_.reset();
  // Quitting loads the page too: a quit that fails shows its error there and the program
  // goes on with a working window.
  view_.reload();
  if (response == kQuit && quit_) quit_();
}

}  // namespace qb::desktop::gtk
