/*
 * Hands folders and links to the desktop's default application through GIO and returns failures as
 * text. open_folder turns its path into a file URI and passes it on to launch_default_for_uri,
 * which does the actual launch. GLib's strings and errors are copied into std::string before they
 * are freed.
 */
#include "platform/file_opener.hpp"

#include <gio/gio.h>

#include <system_error>

#include "platform/env.hpp"

namespace qb::platform {

std::expected<void, std::string> open_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // g_filename_to_uri accepts absolute paths only.
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  // A file or a missing path gives way to its parent: "/data/a.bin" opens "/data".
  if (!std::filesystem::is_directory(target, ec)) target = target.parent_path();

  GError* err = nullptr;
  // A URI rather than the raw path: a name starting with "-" can never read as an option.
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &err);
  if (!uri) {
    std::string msg = err ? err->message : "cannot form a file URI";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  std::string text(uri);
  g_free(uri);
  return launch_default_for_uri(text, "no application can open the folder");
}

std::expected<void, std::string> launch_default_for_uri(const std::string& uri,
                                                        const std::string& fallback) {
  GAppLaunchContext* ctx = g_app_launch_context_new();
  // Changes only the environment that this launch context hands to the application; the process's
  // own stays as it is.
  for (const auto& name : env_web_engine_only()) g_app_launch_context_unsetenv(ctx, name.c_str());
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
  g_object_unref(ctx);
  if (!ok) {
    std::string msg = err ? err->message : fallback;
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

}  // namespace qb::platform
