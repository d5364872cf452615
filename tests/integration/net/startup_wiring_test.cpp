// Start-up takes the proxy snapshot and applies the proxy environment; every successful
// settings save applies it again, a failed one does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../../unit/config/temp_home.hpp"
#include "app/run.hpp"
#include "app/settings_saved.hpp"
#include "config/config_dir.hpp"
#include "config/documents.hpp"
#include "desktop/testing.hpp"
#include "net/discovery.hpp"
#include "net/network.hpp"
#include "platform/env.hpp"
#include "platform/secrets.hpp"

namespace qb::net {
namespace {

// A save as the page's command makes it: the file, then the application's hooks.
std::expected<void, std::string> save(const desktop::AppSpec& spec, std::string_view json) {
  return app::save_settings(spec.core->states.get<config::DocumentState>(),
                            spec.core->states.get<app::SettingsSaved>(), json);
}

TEST(StartupWiring, SnapshotApplyAndReapplyAfterSave) {
  testing::TempHome home;
  auto store = std::make_shared<platform::MemorySecretStore>();
  platform::ScopedEnv a("HTTPS_PROXY", "http://users-own:3128"), b("NO_PROXY", std::nullopt),
      c("no_proxy", std::nullopt), d("http_proxy", std::nullopt), e("HTTP_PROXY", std::nullopt),
      f("ALL_PROXY", std::nullopt), g("all_proxy", std::nullopt), h("https_proxy", std::nullopt);
  testing::write_file(config::settings_path(), R"({"proxy_mode":"system"})");

  desktop::FakeFace face;
  auto spec = app::assemble(face, {}, store);
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://users-own:3128");
  EXPECT_EQ(platform::env_get("NO_PROXY"), "localhost,127.0.0.1,::1,[::1]");
  EXPECT_EQ(platform::env_get("UV_NATIVE_TLS"), "1");

  ASSERT_TRUE(save(
      spec,
      R"({"proxy_mode":"custom","proxy_url":"http://c:3128","proxy_username":"u","proxy_password":"pw"})"));
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://u:pw@c:3128");
  EXPECT_EQ(platform::env_get("all_proxy"), "http://u:pw@c:3128");
  EXPECT_EQ(testing::read_file(config::settings_path()).find("pw\""), std::string::npos);
  // Discovery still sees the user's own start-up value.
  ASSERT_TRUE(detect_system_proxy().proxy);
  EXPECT_EQ(detect_system_proxy().proxy->url, "http://users-own:3128");

  // A changed password is read again after the save.
  ASSERT_TRUE(save(
      spec,
      R"({"proxy_mode":"custom","proxy_url":"http://c:3128","proxy_username":"u","proxy_password":"pw2"})"));
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://u:pw2@c:3128");

  // A save that fails leaves the proxy environment as it was.
  std::filesystem::remove(config::settings_path());
  std::filesystem::create_directories(config::settings_path() / "blocker");
  ASSERT_FALSE(save(spec, R"({"proxy_mode":"off"})"));
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://u:pw2@c:3128");
}

// After start-up the stored proxy settings are read once per save, not for every request:
// a file whose identity (inode, size, time) did not change is not read again; a save, or an
// edit by hand, is seen at once.
TEST(StartupWiring, StoredProxySettingsAreReadOncePerSave) {
  testing::TempHome home;
  auto store = std::make_shared<platform::MemorySecretStore>();
  const auto path = config::settings_path();
  testing::write_file(path, R"({"proxy_mode":"custom","proxy_url":"http://a:3128"})");
  Network net(store);
  auto after_save = install_proxy_environment(net);
  auto url = [&net] {
    auto s = net.proxy_settings();
    return s.proxy ? s.proxy->url : std::string("none");
  };
  EXPECT_EQ(url(), "http://a:3128");

  // The same bytes count, inode and time, other text: still the kept value.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::string_view(R"({"proxy_mode":"custom","proxy_url":"http://)").size());
    f << "b";
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(url(), "http://a:3128");

  config::DocumentState docs(store);
  ASSERT_TRUE(
      config::save_settings(docs, R"({"proxy_mode":"custom","proxy_url":"http://c:3128"})"));
  after_save();  // as the application does after each save
  EXPECT_EQ(url(), "http://c:3128");
  testing::write_file(path, R"({"proxy_mode":"custom","proxy_url":"http://hand-edited:3128"})");
  EXPECT_EQ(url(), "http://hand-edited:3128");
}

}  // namespace
}  // namespace qb::net
