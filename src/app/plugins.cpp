#include "app/plugins.hpp"

#include "app/context.hpp"
#include "desktop/autostart.hpp"
#include "desktop/opener.hpp"

namespace qb::app {
namespace {

class SystemLocale : public desktop::Plugin {
 public:
  std::string name() const override { return "system-locale"; }
  std::vector<std::string> init_scripts() const override {
    std::string list;
    try {
      list = dump_json(Json::array());
    } catch (...) {
      list = "[]";
    }
    return {"window.__QB_SYSTEM_LANGS__ = " + list + ";"};
  }
};

class Opener : public desktop::Plugin {
 public:
  std::string name() const override { return "opener"; }
  bool handle(std::string_view op, const Json& args, const desktop::Responder& r,
              const desktop::AppHandle& app) override {
    if (op != "open_url") return false;
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      r.reject("invalid args `url` for command `open_url`: missing or not a string");
      return true;
    }
    const std::string u = url->get<std::string>();
    if (!desktop::url_in_scope(u, app.context().opener_hosts)) {
      r.reject("Not allowed to open url " + u);
      return true;
    }
    auto opened = desktop::launch_default_uri(u);
    if (opened)
      r.resolve(nullptr);
    else
      r.reject(opened.error());
    return true;
  }
};

class Autostart : public desktop::Plugin {
 public:
  explicit Autostart(std::filesystem::path exe) : exe_(std::move(exe)) {}
  std::string name() const override { return "autostart"; }
  bool handle(std::string_view op, const Json&, const desktop::Responder& r,
              const desktop::AppHandle& app) override {
    const std::string& id = app.context().identifier;
    desktop::Status s;
    if (op == "enable")
      s = desktop::autostart_enable(id, app.context().product_name, exe_);
    else if (op == "disable")
      s = desktop::autostart_disable(id);
    else if (op == "is_enabled") {
      r.resolve(desktop::autostart_is_enabled(id));
      return true;
    } else {
      return false;
    }
    if (s)
      r.resolve(nullptr);
    else
      r.reject(s.error());
    return true;
  }

 private:
  std::filesystem::path exe_;
};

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
std::unique_ptr<desktop::Plugin> autostart_plugin(std::filesystem::path exe) {
  return std::make_unique<Autostart>(std::move(exe));
}
std::unique_ptr<desktop::Plugin> updater_plugin() {
  return std::make_unique<Updater>();
}

}  // namespace qb::app
