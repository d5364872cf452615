/*
 * Defines the plug-ins for system language, opening links, launch at login and the updater, and
 * hands them out through factory functions. The page reaches an operation by its name in a
 * plug-in's table, which pairs it with a permission string and the function to run. Opening a link
 * and enabling launch at login can each be refused by the code here.
 */
#include "app/plugins.hpp"

#include "app/context.hpp"
#include "desktop/autostart.hpp"
#include "desktop/opener.hpp"

namespace qb::app {
namespace {

using desktop::plugin_op;
using desktop::PluginOp;

class SystemLocale : public desktop::Plugin {
 public:
  std::string name() const override { return "system-locale"; }
  std::vector<std::string> init_scripts() const override {
    // No language tags are known here: the page picks its own default.
    return {"window.__QB_SYSTEM_LANGS__ = [];"};
  }
};

// The url to open, with the text the page has always been shown for anything else.
struct UrlArg {
  using value_type = std::string;
  std::expected<std::string, std::string> read(const desktop::Args& a) const {
    auto v = a.lookup("url", false);
    // Covers a failed lookup, an absent value and a value of another type in turn; the order
    // matters, since each test dereferences what the one before it checked. All three give the
    // same text.
    if (!v || !*v || !(*v)->is_string()) {
      return std::unexpected("invalid args `url` for command `open_url`: missing or not a string");
    }
    return (*v)->get<std::string>();
  }
};

std::expected<void, Error> open_url(const desktop::AppHandle& app, const std::string& url) {
  // The scope check comes before the launch, so a url outside the context's opener hosts never
  // reaches the system's handler. The refusal is marked Forbidden, while a failed launch carries
  // the launcher's own error.
  if (!desktop::url_in_scope(url, app.context().opener_hosts)) {
    return std::unexpected(Error(ErrorKind::Forbidden, "Not allowed to open url " + url));
  }
  if (auto opened = desktop::launch_default_uri(url); !opened) {
    return std::unexpected(Error(std::move(opened.error())));
  }
  return {};
}

class Opener : public desktop::Plugin {
 public:
  std::string name() const override { return "opener"; }
  std::span<const PluginOp> ops() const override {
    // Can be shared by all instances, as the operation keeps no data of its own.
    static const PluginOp table[] = {
        plugin_op("open_url", "plugin:opener|open_url", open_url, UrlArg{}),
    };
    return table;
  }
};

// Holds its table per object, unlike the opener, because the enable operation carries the program
// path given to the constructor. Disabling and querying need just the application identifier, so
// they work without a program.
class Autostart : public desktop::Plugin {
 public:
  explicit Autostart(std::optional<std::filesystem::path> exe)
      : table_{
            plugin_op("enable", "plugin:autostart|enable",
                      [exe = std::move(exe)](const desktop::AppHandle& app) -> desktop::Status {
                        // Refused before the system is touched, so a host without a program leaves
                        // no login entry behind.
                        if (!exe) {
                          return std::unexpected(
                              "failed to enable launch at login: this host cannot be started "
                              "at login, only the desktop program can");
                        }
                        return desktop::autostart_enable(app.context().identifier,
                                                         app.context().product_name, *exe);
                      }),
            plugin_op("disable", "plugin:autostart|disable",
                      [](const desktop::AppHandle& app) {
                        return desktop::autostart_disable(app.context().identifier);
                      }),
            plugin_op("is_enabled", "plugin:autostart|is_enabled",
                      [](const desktop::AppHandle& app) {
                        return desktop::autostart_is_enabled(app.context().identifier);
                      }),
        } {}
  std::string name() const override { return "autostart"; }
  // The span views the member vector, so it is valid only while this plug-in lives and the vector
  // stays unchanged.
  std::span<const PluginOp> ops() const override { return table_; }

 private:
  std::vector<PluginOp> table_;
};

// Supplies a name and overrides nothing else; the update commands are in the application's own
// command table.
class Updater : public desktop::Plugin {
 public:
  std::string name() const override { return "updater"; }
};

}  // namespace

std::unique_ptr<desktop::Plugin> system_locale_plugin() {
  return std::make_unique<SystemLocale>();
}
std::unique_ptr<desktop::Plugin> opener_plugin() {
  return std::make_unique<Opener>();
}
std::unique_ptr<desktop::Plugin> autostart_plugin(std::optional<std::filesystem::path> exe) {
  return std::make_unique<Autostart>(std::move(exe));
}
std::unique_ptr<desktop::Plugin> updater_plugin() {
  return std::make_unique<Updater>();
}

}  // namespace qb::app
