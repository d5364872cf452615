/*
 * Serves the open, save and message commands of the page with GTK dialogs. Each command's options
 * are read into one JSON object, from which a show function builds a dialog, connects its response
 * handler and returns at once. The answer comes later, when the main loop delivers the response;
 * that handler resolves the responder and then releases the dialog. The plug-in holds only the
 * parent getter, the fonts and the command table, so several dialogs may be open together.
 */
#include "desktop/gtk/dialogs.hpp"

#include <filesystem>

#include "desktop/gtk/signal.hpp"

namespace qb::desktop::gtk {
namespace {

// The dialog's options: under "options", else the call's own keys.
struct Options {
  using value_type = Json;
  // Never fails: a payload that is missing or no object reads as {}. Both
  // {"options":{"title":"A"}} and {"title":"A"} give {"title":"A"}; an "options" that is no object
  // leaves the whole payload as the options.
  std::expected<Json, std::string> read(const Args& a) const {
    const Json* all = a.payload_json();
    if (!all || !all->is_object()) return Json::object();
    auto it = all->find("options");
    return it != all->end() && it->is_object() ? *it : *all;
  }
};

// A missing key and a value of another type both give the empty string, which callers treat as not
// given.
std::string text_of(const Json& opts, const char* k) {
  auto it = opts.find(k);
  return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void show_message(GtkWindow* parent, NativeFonts& fonts, const Json& opts, const Responder& r) {
  const std::string kind = text_of(opts, "kind");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  const std::string message = text_of(opts, "message");
  (void)fonts.readable({message}, DrawnBy::Process);  // the page's own words: no other to show
  // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        GTK_BUTTONS_OK, "%s", message.c_str());
  const std::string title = readable_title(fonts, text_of(opts, "title"),
                                           kind == "error"     ? TitleOf::Error
                                           : kind == "warning" ? TitleOf::Warning
                                                               : TitleOf::Info);
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Holds its own copy of r, since the dialog answers after this function has returned. The
  // response code is ignored: closing the dialog answers true just as OK does.
  Signal<void(GtkDialog*, gint)>::connect(d, "response", [r](GtkDialog* dlg, gint) {
    r.resolve(true);
    gtk_widget_destroy(GTK_WIDGET(dlg));
  }).release();
  gtk_widget_show(d);
}

void show_chooser(GtkWindow* parent, NativeFonts& fonts, bool save, const Json& opts,
                  const Responder& r) {
  const bool folder = opts.value("directory", false);
  const std::string title =
      readable_title(fonts, text_of(opts, "title"),
                     save ? TitleOf::SaveFile : (folder ? TitleOf::OpenFolder : TitleOf::OpenFile));
  // A null title or button label leaves GTK its own default. The native chooser is no widget and
  // no parent owns it: the reference made here lasts until the response handler drops it.
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  const std::string def_path = text_of(opts, "defaultPath");
  if (!def_path.empty()) {
    std::filesystem::path dp(def_path);
    // For a save, "/home/u/a.txt" opens the folder "/home/u" with the name "a.txt", while a bare
    // "a.txt" sets only the name. For an open, the whole path is taken as the folder.
    if (save) {
      if (dp.has_parent_path()) gtk_file_chooser_set_current_folder(fc, dp.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, dp.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, def_path.c_str());
    }
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (auto f = opts.find("filters"); f != opts.end() && f->is_array()) {
      for (const auto& flt : *f) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, flt.value("name", std::string()).c_str());
        for (const auto& ext : flt.value("extensions", Json::array())) {
          // "png" becomes the pattern "*.png"; an entry that is no string is skipped.
          if (ext.is_string())
            gtk_file_filter_add_pattern(ff, ("*." + ext.get<std::string>()).c_str());
        }
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(fc, ff);
      }
    }
  }
  Signal<void(GtkNativeDialog*,
              gint)>::connect(d, "response", [r](GtkNativeDialog* dlg, gint resp) {
    if (resp == GTK_RESPONSE_ACCEPT) {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
      // Json copies the path before g_free. An accepted choice without a local path answers null,
      // the same as a cancel.
      r.resolve(f ? Json(f) : Json(nullptr));
      g_free(f);
    } else {
      r.resolve(nullptr);
    }
    g_object_unref(dlg);
  }).release();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

class DialogPlugin : public Plugin {
 public:
  DialogPlugin(std::function<GtkWindow*()> parent, NativeFonts& fonts)
      : parent_(std::move(parent)), fonts_(fonts) {}
  std::string name() const override { return "dialog"; }
  std::span<const PluginOp> ops() const override { return table_; }

 private:
  // Asked anew for each dialog, because the window may not exist yet when the plug-in is made.
  std::function<GtkWindow*()> parent_;
  NativeFonts& fonts_;
  // The handlers capture this and ops() hands out a view of the table, so the plug-in must stay at
  // one address while either is in use.
  std::vector<PluginOp> table_{
      plugin_op(
          "open", "plugin:dialog|open",
          [this](const Responder& r, Json o) { show_chooser(parent_(), fonts_, false, o, r); },
          Options{}),
      plugin_op(
          "save", "plugin:dialog|save",
          [this](const Responder& r, Json o) { show_chooser(parent_(), fonts_, true, o, r); },
          Options{}),
      plugin_op(
          "message", "plugin:dialog|message",
          [this](const Responder& r, Json o) { show_message(parent_(), fonts_, o, r); }, Options{}),
  };
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin(std::function<GtkWindow*()> parent, NativeFonts& fonts) {
  return std::make_unique<DialogPlugin>(std::move(parent), fonts);
}

}  // namespace qb::desktop::gtk
