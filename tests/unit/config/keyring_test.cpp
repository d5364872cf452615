// Secrets through the real Secret Service. Run by run-with-keyring.sh (a private session
// bus with an unlocked gnome-keyring), and once more with no bus at all.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.hpp"
#include "config/config_dir.hpp"
#include "config/documents.hpp"
#include "config/settings_keys.hpp"
#include "platform/env.hpp"
#include "platform/secrets.hpp"
#include "temp_home.hpp"

namespace qb::config {
namespace {

using testing::read_file;

// Only the exact value "1" turns a flag on; an unset variable or any other value leaves it off.
bool flag(const char* name) {
  return platform::env_get(name).value_or("") == "1";
}

// Each test needs an unlocked keyring and is skipped without the flag. The members are built
// before SetUp runs, so even a skipped test creates the temporary home and the store. Their order
// matters: docs_ is constructed from store_. Keyring entries are not part of the temporary home
// and outlive a test, so the tests clear what they set.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flag("QB_TEST_KEYRING")) GTEST_SKIP() << "needs run-with-keyring.sh";
  }
  testing::TempHome tmp_;
  std::shared_ptr<platform::SecretStore> store_ = platform::make_libsecret_store();
  DocumentState docs_{store_};
};

TEST_F(Keyring, StoreRoundTrip) {
  auto store = platform::make_libsecret_store();
  // Clears an entry that an earlier run or test may have left, so that the next lookup starts from
  // nothing.
  ASSERT_TRUE(store->remove("hf_token"));
  EXPECT_EQ(store->get("hf_token").value(), std::nullopt);
  // The length is given because construction from a plain literal would stop at the NUL. It counts
  // bytes: h is 1, the accented letter 2, "llo" 3, the NUL 1 and x 1, which makes 8.
  const std::string value("h\xc3\xa9llo\0x", 8);  // non-ASCII and a NUL survive
  ASSERT_TRUE(store->set("hf_token", value));
  EXPECT_EQ(store->get("hf_token").value(), value);
  ASSERT_TRUE(store->set("hf_token", "second"));
  EXPECT_EQ(store->get("hf_token").value(), "second");
  EXPECT_EQ(store->get("daemon_token").value(), std::nullopt);
  ASSERT_TRUE(store->remove("hf_token"));
  ASSERT_TRUE(store->remove("hf_token"));  // already gone
  EXPECT_EQ(store->get("hf_token").value(), std::nullopt);
}

TEST_F(Keyring, SettingsSecretsNeverReachTheFile) {
  ASSERT_TRUE(save_settings(
      docs_,
      R"({"version":2,"hf_token":"hf_real_secret","proxy_password":"p@ss","daemon_token":"dtok"})"));
  // Reads the file directly, since load_settings puts the secrets back into the document it
  // returns and would hide whether they were written.
  std::string file = read_file(settings_path());
  EXPECT_EQ(file, "{\n  \"version\": 2\n}");
  for (const char* s : {"hf_real_secret", "p@ss", "dtok"}) {
    EXPECT_EQ(file.find(s), std::string::npos);
  }
  EXPECT_EQ(settings_hf_token(*store_), "hf_real_secret");
  EXPECT_EQ(settings_daemon_token(*store_), "dtok");
  EXPECT_EQ(read_proxy_settings(*store_).password, "p@ss");

  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["hf_token"], "hf_real_secret");
  EXPECT_EQ(loaded["proxy_password"], "p@ss");

  // A secret key left out of the document is a request to delete its entry, so this save clears
  // all three and leaves the keyring empty of them for the other tests.
  ASSERT_TRUE(save_settings(docs_, R"({"version":2})"));
  // A newly made store is asked, so the answer does not depend on anything the fixture's store
  // object might hold.
  EXPECT_EQ(platform::make_libsecret_store()->get("hf_token").value(), std::nullopt);
  EXPECT_EQ(settings_hf_token(*store_), std::nullopt);
}

// Loading is what triggers the move: the caller still gets the token in the returned document,
// while the file is rewritten without it and the keyring gains the entry.
TEST_F(Keyring, ClearTextDocumentIsMigrated) {
  testing::write_file(settings_path(), R"({"hf_token":"old_clear","theme":"dark"})");
  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["hf_token"], "old_clear");
  EXPECT_EQ(read_file(settings_path()), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(platform::make_libsecret_store()->get("hf_token").value(), "old_clear");
  ASSERT_TRUE(platform::make_libsecret_store()->remove("hf_token"));
}

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flag("QB_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs a process without a bus";
  }
  testing::TempHome tmp_;
  std::shared_ptr<platform::SecretStore> store_ = platform::make_libsecret_store();
  DocumentState docs_{store_};
};

// A missing service shows up differently by operation: get and set fail with the unavailable mark,
// while remove succeeds. Settings without secrets still load and save, and only a save that
// carries a secret is refused.
TEST_F(NoSecretService, ReadsFindNothingAndSecretSavesFail) {
  auto store = platform::make_libsecret_store();
  auto got = store->get("hf_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().unavailable) << got.error().message;
  EXPECT_TRUE(store->remove("hf_token"));  // nothing there to delete
  auto set = store->set("hf_token", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().unavailable);

  testing::write_file(settings_path(), R"({"version":2})");
  EXPECT_EQ(load_settings(docs_).value(), "{\n  \"version\": 2\n}");
  EXPECT_EQ(settings_hf_token(*store_), std::nullopt);
  EXPECT_TRUE(save_settings(docs_, R"({"version":2,"a":1})"));

  auto r = save_settings(docs_, R"({"version":2,"hf_token":"never-in-clear"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`hf_token`"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("no Secret Service is reachable"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(settings_path()).find("never-in-clear"), std::string::npos);
}

// A Secret Service that takes calls and never answers (run-with-keyring.sh with the stand-in).
class StalledSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flag("QB_TEST_STALLED_KEYRING")) GTEST_SKIP() << "needs the stalled stand-in";
  }
  testing::TempHome tmp_;
  std::shared_ptr<platform::SecretStore> store_ = platform::make_libsecret_store();
  DocumentState docs_{store_};
};

// The order of steps matters: the first load uses up the wait for the keyring, and the later
// checks rely on that call still being unanswered.
TEST_F(StalledSecretService, SettingsComeWithinTheBoundAndEverySecretIsUnreadForNow) {
  using clock = std::chrono::steady_clock;
  testing::write_file(settings_path(), R"({"version":2,"language":"en"})");
  auto t0 = clock::now();
  EXPECT_EQ(load_settings(docs_).value(), "{\n  \"version\": 2,\n  \"language\": \"en\"\n}");
  // The margin of 2 s covers slow machines but not a second wait. With the 3 s named in the error
  // message the limit is 5 s, and two waits in a row would take 6 s.
  EXPECT_LT(clock::now() - t0, platform::kSecretServiceWait + std::chrono::seconds(2));
  // While that call goes unanswered, every lookup fails at once, whoever's store asks.
  t0 = clock::now();
  EXPECT_EQ(settings_hf_token(*platform::make_libsecret_store()), std::nullopt);
  auto got = store_->get("daemon_token");
  ASSERT_FALSE(got);
  // A service that is there but silent is a different failure from one that cannot be reached, so
  // the unavailable mark stays off.
  EXPECT_FALSE(got.error().unavailable);
  EXPECT_EQ(got.error().message, "the keyring did not answer within 3 s");
  // Covers both lookups above; a single fresh wait of 3 s would already break it.
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(1));
  // A save without secrets goes through; one with a secret fails and writes nothing.
  ASSERT_TRUE(save_settings(docs_, R"({"version":2,"language":"zh"})"));
  auto r = save_settings(docs_, R"({"version":2,"hf_token":"never-in-clear"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("did not answer"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(settings_path()).find("never-in-clear"), std::string::npos);
  // Finding "zh" shows that the refused save left the document of the save before it in place.
  EXPECT_NE(read_file(settings_path()).find("zh"), std::string::npos);
}

}  // namespace
}  // namespace qb::config
