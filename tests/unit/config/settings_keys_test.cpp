/*
 * Checks how single settings are read out of a JSON document on disk and how secrets fall back to
 * a secret store. A test writes a document at settings_path(), calls a reader and compares the
 * optional it returns, where nullopt stands for a value that is missing or not accepted. The token
 * and proxy readers also take the in-memory store held by the fixture. Tables rewrite the document
 * between cases with no other call, so a reader has to pick up the new text on its next call.
 */
#include "config/settings_keys.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/config_dir.hpp"
#include "platform/secrets.hpp"
#include "temp_home.hpp"

namespace qb::config {
namespace {

using testing::write_file;

class SettingsKeys : public ::testing::Test {
 protected:
  // The write truncates, so nothing of an earlier case's document is left behind.
  void doc(std::string_view text) { write_file(settings_path(), text); }

  // Built before the test body runs, so settings_path() is asked for while HOME and the XDG
  // folders already point into the temporary root.
  testing::TempHome tmp_;
  platform::MemorySecretStore store_;
};

using Opt = std::optional<std::string>;

TEST_F(SettingsKeys, StringReaders) {
  struct Case {
    const char* doc;
    std::function<Opt()> read;
    Opt want;
  };
  // These readers need the store, so lambdas bring them to the argument-free form of Case::read.
  // The config:: prefix is required: without it the name would mean the variable being
  // initialised. The store stays empty in this test, so a nullopt also means it had nothing to
  // add.
  auto settings_hf_token = [this] { return config::settings_hf_token(store_); };
  auto settings_daemon_token = [this] { return config::settings_daemon_token(store_); };
  const Case cases[] = {
      {R"({"daemon_url":"  "})", settings_daemon_url, std::nullopt},
      {R"({"daemon_url":" x "})", settings_daemon_url, " x "},
      {R"({"daemon_url":"\u3000\u00a0"})", settings_daemon_url, std::nullopt},
      {R"({"daemon_url":5})", settings_daemon_url, std::nullopt},
      {R"({"daemon_url":"a","daemon_url":"b"})", settings_daemon_url, "b"},
      {R"({"outer":{"daemon_url":"x"}})", settings_daemon_url, std::nullopt},
      {R"({"Daemon_url":"x"})", settings_daemon_url, std::nullopt},
      {R"({"daemon_cwd":"/w"})", settings_daemon_cwd, "/w"},
      {R"({"releaseChannel":"beta"})", settings_release_channel, "beta"},
      {R"({"release_channel":"beta"})", settings_release_channel, std::nullopt},
      {R"({"hf_token":"  hf_x \n"})", settings_hf_token, "hf_x"},
      {R"({"hf_token":" \n"})", settings_hf_token, std::nullopt},
      {R"({"hf_endpoint":"host/"})", settings_hf_endpoint, "https://host"},
      {R"({"hf_endpoint":" http://h/// "})", settings_hf_endpoint, "http://h"},
      {R"({"hf_endpoint":"///"})", settings_hf_endpoint, std::nullopt},
      {R"({"hf_endpoint":"https://mirror.example/hf"})", settings_hf_endpoint,
       "https://mirror.example/hf"},
      {R"({"models_dir":""})", settings_models_dir, std::nullopt},
      {R"({"models_dir":"   "})", settings_models_dir, "   "},
      {R"({"models_dir":"/m"})", settings_models_dir, "/m"},
      {R"({"models_dir":null})", settings_models_dir, std::nullopt},
      {R"({"daemon_token":" t "})", settings_daemon_token, " t "},
      {R"({"daemon_token":""})", settings_daemon_token, std::nullopt},
      // The whole document must parse as one object.
      {"\xEF\xBB\xBF{\"daemon_url\":\"x\"}", settings_daemon_url, std::nullopt},
      {R"({"daemon_url":"x"}{"daemon_url":"y"})", settings_daemon_url, std::nullopt},
      {R"([{"daemon_url":"x"}])", settings_daemon_url, std::nullopt},
      {"", settings_daemon_url, std::nullopt},
      {"{\"daemon_url\":\"x\xff\"}", settings_daemon_url, std::nullopt},
  };
  for (const auto& c : cases) {
    doc(c.doc);
    EXPECT_EQ(c.read(), c.want) << c.doc;
  }
}

TEST_F(SettingsKeys, SettingsStringOnText) {
  EXPECT_EQ(settings_string(R"({"k":" v"})", "k"), " v");
  // In the raw string \t is a JSON escape; it decodes to a tab, so the value counts as blank.
  EXPECT_EQ(settings_string(R"({"k":"\t"})", "k"), std::nullopt);
  // Text after the closing brace voids the whole document, even though the key was already
  // complete.
  EXPECT_EQ(settings_string(R"({"k":"v"} x)", "k"), std::nullopt);
  EXPECT_EQ(settings_string(R"("k")", "k"), std::nullopt);
}

TEST_F(SettingsKeys, DaemonPort) {
  struct Case {
    const char* doc;
    std::optional<std::uint16_t> want;
  };
  // Ports from 1024 to 65535 are taken, and only when written as integers: 19000.0 and 1.9e4 are
  // refused although they equal 19000. 1900 is a special case that needs an integer version of 2
  // or 3 beside it, while its neighbour 1901 passes without one.
  const Case cases[] = {
      {R"({"daemon_port":19000})", 19000},
      {R"({"daemon_port":1024})", 1024},
      {R"({"daemon_port":65535})", 65535},
      {R"({"daemon_port":1023})", std::nullopt},
      {R"({"daemon_port":65536})", std::nullopt},
      {R"({"daemon_port":-1})", std::nullopt},
      {R"({"daemon_port":19000.5})", std::nullopt},
      {R"({"daemon_port":19000.0})", std::nullopt},
      {R"({"daemon_port":1.9e4})", std::nullopt},
      {R"({"daemon_port":"19000"})", std::nullopt},
      {R"({"daemon_port":1900,"version":2})", 1900},
      {R"({"daemon_port":1900,"version":3})", 1900},
      {R"({"daemon_port":1900,"version":1})", std::nullopt},
      {R"({"daemon_port":1900,"version":"2"})", std::nullopt},
      {R"({"daemon_port":1900,"version":2.5})", std::nullopt},
      {R"({"daemon_port":1900})", std::nullopt},
      {R"({"daemon_port":1901})", 1901},
  };
  for (const auto& c : cases) {
    doc(c.doc);
    EXPECT_EQ(settings_daemon_port(), c.want) << c.doc;
  }
}

TEST_F(SettingsKeys, DaemonLaunch) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* doc;
    List want;
  };
  // Items that are not strings are dropped first, then the first one left must not be blank. So
  // [1,"a","b"] gives a and b, the " " in second place is kept, and [1,2] leaves nothing to
  // launch.
  const Case cases[] = {
      {R"({"daemon_launch":[1,"a","b"]})", std::vector<std::string>{"a", "b"}},
      {R"({"daemon_launch":["qb"," ",null,"x"]})", std::vector<std::string>{"qb", " ", "x"}},
      {R"({"daemon_launch":[" ","a"]})", std::nullopt},
      {R"({"daemon_launch":[]})", std::nullopt},
      {R"({"daemon_launch":[1,2]})", std::nullopt},
      {R"({"daemon_launch":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    doc(c.doc);
    EXPECT_EQ(settings_daemon_launch(), c.want) << c.doc;
  }
}

TEST_F(SettingsKeys, ProxySettings) {
  doc(R"({"proxy_mode":"manual","proxy_url":" http://p:3128 ","proxy_username":"",
          "proxy_password":""})");
  auto p = read_proxy_settings(store_);
  EXPECT_EQ(p.mode, "manual");
  EXPECT_EQ(p.url, " http://p:3128 ");
  EXPECT_EQ(p.username, std::nullopt);
  EXPECT_EQ(p.password, "");

  doc(R"({"proxy_mode":" "})");
  p = read_proxy_settings(store_);
  EXPECT_EQ(p.mode, std::nullopt);
  // Neither this document nor the empty store has a password, so there is none at all.
  EXPECT_EQ(p.password, std::nullopt);
}

TEST_F(SettingsKeys, SecretsComeFromTheFileThenTheStore) {
  // value() throws if the set failed, so a later mismatch cannot come from a store that was never
  // filled.
  store_.set("hf_token", " stored ").value();
  store_.set("daemon_token", "dt").value();
  store_.set("proxy_password", "pw").value();
  doc(R"({"version":2})");
  // The file has no hf_token, so the store's " stored " is used, trimmed in the same way as a
  // value from the file.
  EXPECT_EQ(settings_hf_token(store_), "stored");
  EXPECT_EQ(settings_daemon_token(store_), "dt");
  EXPECT_EQ(read_proxy_settings(store_).password, "pw");

  doc(R"({"hf_token":"file","daemon_token":"  ","proxy_password":5})");
  EXPECT_EQ(settings_hf_token(store_), "file");
  EXPECT_EQ(settings_daemon_token(store_), std::nullopt);  // the file's blank string wins
  EXPECT_EQ(read_proxy_settings(store_).password, "pw");   // not a string: the store's

  // The token set above is still in the store, but a failing read gives no token instead of an
  // error.
  store_.fail_get(true);
  doc(R"({})");
  EXPECT_EQ(settings_hf_token(store_), std::nullopt);
}

TEST_F(SettingsKeys, NoDocumentGivesNothing) {
  store_.set("hf_token", "t").value();
  EXPECT_EQ(settings_daemon_url(), std::nullopt);
  EXPECT_EQ(settings_daemon_port(), std::nullopt);
  EXPECT_EQ(settings_daemon_launch(), std::nullopt);
  EXPECT_EQ(settings_models_dir(), std::nullopt);
  // The store holds "t", yet nothing comes back: without a settings file its token is not handed
  // out, unlike with the {"version":2} document above.
  EXPECT_EQ(settings_hf_token(store_), std::nullopt);
  auto p = read_proxy_settings(store_);
  EXPECT_FALSE(p.mode || p.url || p.username || p.password);
}

}  // namespace
}  // namespace qb::config
