#include "config/documents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "config/config_dir.hpp"
#include "config/kept_copies.hpp"
#include "config/settings_keys.hpp"
#include "temp_home.hpp"

namespace qb::config {
namespace {

using testing::read_file;
using testing::temp_leftovers;
using testing::write_file;

class Documents : public ::testing::Test {
 protected:
  std::string settings_file() { return read_file(settings_path()); }

  // Each kind of document: where it lives, its load and a save of a good document.
  struct Doc {
    const char* kind;
    std::filesystem::path path;
    std::function<std::expected<std::optional<std::string>, Error>()> load;
    std::function<std::expected<void, Error>()> save;
  };
  std::vector<Doc> every_document() {
    return {
        {"settings", settings_path(), [this] { return load_settings(docs_); },
         [this] { return save_settings(docs_, R"({"version":2})"); }},
        {"usage", usage_path(), [this] { return load_usage(docs_); },
         [this] { return save_usage(docs_, R"({"version":2})"); }},
        {"session", tmp_.config() / "sessions" / "chat.json",
         [this] { return session_read(docs_, "chat"); },
         [this] { return session_write(docs_, "chat", R"({"version":2})"); }},
    };
  }

  testing::TempHome tmp_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  DocumentState docs_{store_};
};

TEST_F(Documents, NothingStoredYet) {
  EXPECT_EQ(load_settings(docs_).value(), std::nullopt);
  EXPECT_EQ(load_usage(docs_).value(), std::nullopt);
  EXPECT_EQ(session_read(docs_, "index").value(), std::nullopt);
  EXPECT_TRUE(session_delete(docs_, "never-written"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.config()));

  ASSERT_TRUE(save_usage(docs_, "{\"days\":[]}"));
  EXPECT_EQ(read_file(usage_path()), "{\"days\":[]}");
  EXPECT_EQ(load_usage(docs_).value(), "{\"days\":[]}");
}

TEST_F(Documents, SessionsRoundTrip) {
  ASSERT_TRUE(session_write(docs_, "chat-1", "{\"m\":[1]}"));
  EXPECT_EQ(read_file(tmp_.config() / "sessions" / "chat-1.json"), "{\"m\":[1]}");
  EXPECT_EQ(session_read(docs_, "chat-1").value(), "{\"m\":[1]}");
  ASSERT_TRUE(session_delete(docs_, "chat-1"));
  EXPECT_EQ(session_read(docs_, "chat-1").value(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.config() / "sessions"));
  EXPECT_EQ(temp_leftovers(tmp_.config() / "sessions"), 0);

  // A name the folder cannot hold is the caller's argument at fault, as a reader's rejection is.
  for (const auto& [err, text] : {
           std::pair{session_write(docs_, "a.b", "{}").error(), "invalid session name: \"a.b\""},
           std::pair{session_read(docs_, "").error(), "invalid session name: \"\""},
           std::pair{session_delete(docs_, "x/y").error(), "invalid session name: \"x/y\""},
       }) {
    EXPECT_EQ(err, text);
    EXPECT_TRUE(err.is(ErrorKind::InvalidArgs)) << text;
  }
}

TEST_F(Documents, FolderLoadsAsNullAndBadBytesFail) {
  std::filesystem::create_directories(settings_path());
  EXPECT_EQ(load_settings(docs_).value(), std::nullopt);
  write_file(usage_path(), "{\"a\":\"\xff\"}");
  auto r = load_usage(docs_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to read " + usage_path().string() + ": ")) << r.error();
}

// The load's answer as text, from a child so that a load that waits forever is reported
// ("hung") instead of holding up the test program.
std::string load_outcome(
    const std::function<std::expected<std::optional<std::string>, Error>()>& load) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    auto r = load();
    std::string out = !r ? "error: " + r.error().text : *r ? "text: " + **r : "nothing";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  pollfd pfd{p[0], POLLIN, 0};
  char buf[512];
  bool hung = true;  // until the child's end closes the pipe
  while (::poll(&pfd, 1, 10'000) == 1) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      hung = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (hung) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(p[0]);
  return hung ? "hung" : out;
}

// A FIFO or a device at a document's own name is refused at once with a clear error (it
// would hold the load forever, or give endless bytes); a save then replaces it.
TEST_F(Documents, OnlyRegularFilesAreReadAndNothingWaits) {
  (void)take_unreadable_documents(docs_);
  const auto docs = every_document();
  const auto fifo = tmp_.root() / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Thing {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool refused;  // else it loads as nothing
  } things[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to a fifo", [&](const auto& p) { std::filesystem::create_symlink(fifo, p); }, true},
      {"link to /dev/null", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); },
       true},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       true},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, false},
  };
  for (const auto& d : docs) {
    for (const auto& t : things) {
      SCOPED_TRACE(fmt::format("{} at the {}'s name", t.what, d.kind));
      std::filesystem::remove_all(d.path);
      std::filesystem::create_directories(d.path.parent_path());
      t.make(d.path);
      EXPECT_EQ(load_outcome(d.load),
                t.refused ? "error: failed to read " + d.path.string() + ": not a regular file"
                          : "nothing");
      if (!t.refused) continue;
      ASSERT_TRUE(d.save());
      EXPECT_TRUE(load_outcome(d.load).starts_with("text: {")) << "replaced by a regular file";
      EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    }
  }
  EXPECT_TRUE(take_unreadable_documents(docs_).empty());
}

TEST_F(Documents, SettingsThatAreNotAnObjectAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(save_settings(docs_, R"({"version":2})"));
  const std::string good = settings_file();
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"hf_token":"hf_secret","a":1,})", "invalid settings document: "},
      // JSON.stringify writes a cut emoji as an escaped lone surrogate.
      {R"({"hf_token":"hf_secret","t":"\ud83d"})", "invalid settings document: "},
      {R"({"proxy_password":NaN})", "invalid settings document: "},
      {"[1,2,3]", "invalid settings document: expected a map, found a sequence"},
      {R"("hf_secret")", "invalid settings document: expected a map, found a string"},
      {"garbage hf_secret", "invalid settings document: "},
      {"", "invalid settings document: "},
      {std::string(300, '[') + std::string(300, ']'), "invalid settings document: JSON nested"},
  };
  for (const auto& c : cases) {
    auto r = save_settings(docs_, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // The reader's error never quotes the text it stopped at: it may be a secret.
    EXPECT_EQ(r.error().find("hf_secret"), std::string::npos) << r.error();
    EXPECT_EQ(settings_file(), good);
  }
  EXPECT_TRUE(store_->entries().empty());
  EXPECT_EQ(temp_leftovers(tmp_.config()), 0);
}

TEST_F(Documents, UsageAndSessionsThatCannotBeReadBackLeaveTheGoodOne) {
  ASSERT_TRUE(save_usage(docs_, R"({"days":[1]})"));
  ASSERT_TRUE(session_write(docs_, "chat", R"({"m":[1]})"));
  for (std::string bad : {R"({"days":[1,]})", "NaN", "not json", "", "[1] [2]"}) {
    auto u = save_usage(docs_, bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().starts_with("invalid usage document: ")) << u.error();
    auto s = session_write(docs_, "chat", bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().text.starts_with("invalid session document: ")) << s.error();
  }
  EXPECT_EQ(read_file(usage_path()), R"({"days":[1]})");
  EXPECT_EQ(session_read(docs_, "chat").value(), R"({"m":[1]})");
  // The browser reads an escaped lone surrogate back, so a cut emoji in a title is kept;
  // so are documents of any kind, and a surrogate pair.
  for (std::string ok : {R"({"title":"cut \ud83d","x":"\\ud800"})", R"({"t":"\ud83d\ude00\udc00"})",
                         "[1,2]", "null"}) {
    ASSERT_TRUE(session_write(docs_, "chat", ok)) << ok;
    EXPECT_EQ(session_read(docs_, "chat").value(), ok);
    ASSERT_TRUE(save_usage(docs_, ok)) << ok;
  }
}

unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

TEST_F(Documents, FilesArePrivateAndFoldersNarrowed) {
  ASSERT_TRUE(session_write(docs_, "chat", "{}"));
  EXPECT_EQ(mode_of(tmp_.config()), 0700u);
  EXPECT_EQ(mode_of(tmp_.config() / "sessions"), 0700u);

  // Folders and files left 0755/0644 by an earlier version are narrowed at the next write.
  std::filesystem::permissions(tmp_.config(), std::filesystem::perms(0755));
  std::filesystem::permissions(tmp_.config() / "sessions", std::filesystem::perms(0755));
  write_file(usage_path(), "{}");
  std::filesystem::permissions(usage_path(), std::filesystem::perms(0644));
  ASSERT_TRUE(save_settings(docs_, "{}"));
  ASSERT_TRUE(save_usage(docs_, "{}"));
  ASSERT_TRUE(session_write(docs_, "chat", "{}"));
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  EXPECT_EQ(mode_of(usage_path()), 0600u);
  EXPECT_EQ(mode_of(tmp_.config() / "sessions" / "chat.json"), 0600u);
  EXPECT_EQ(mode_of(tmp_.config()), 0700u);
  EXPECT_EQ(mode_of(tmp_.config() / "sessions"), 0700u);
}

// The kept copies of a document, oldest first.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& document) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(document.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(document.filename().string() + ".unreadable-"))
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each document that exists but cannot be read is kept, whichever write comes to replace it;
// the page hears of it once.
TEST_F(Documents, AnUnreadableDocumentIsKeptBeforeItIsReplaced) {
  (void)take_unreadable_documents(docs_);
  const auto docs = every_document();
  for (const auto& d : docs) {
    SCOPED_TRACE(d.kind);
    // A hand edit with one stray comma: the load answers what it always did.
    const std::string broken = R"({"version":2,"lang":"en",})";
    write_file(d.path, broken);
    ASSERT_EQ(d.load().value(), broken);
    auto copies = kept_copies(d.path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), broken);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    auto told = take_unreadable_documents(docs_);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, d.kind);
    EXPECT_EQ(told[0].document, d.path);
    EXPECT_EQ(told[0].copy, copies[0]);

    // Loaded again and then replaced: still the one copy, and told no more.
    ASSERT_TRUE(d.load());
    ASSERT_TRUE(d.save());
    EXPECT_EQ(kept_copies(d.path), copies);
    EXPECT_TRUE(take_unreadable_documents(docs_).empty());

    // Broken by hand after the last load: kept by the write that replaces it.
    const std::string cut = R"({"version":2,"models":{"a":{"in":1)";
    write_file(d.path, cut);
    ASSERT_TRUE(d.save());
    copies = kept_copies(d.path);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(read_file(copies[1]), cut);
    EXPECT_NE(read_file(d.path), cut);
    told = take_unreadable_documents(docs_);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].copy, copies[1]);

    // Bytes that are not UTF-8 fail the load as before, and are kept.
    write_file(d.path, "{\"a\":\"\xff\"}");
    EXPECT_FALSE(d.load());
    copies = kept_copies(d.path);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(read_file(copies[2]), "{\"a\":\"\xff\"}");
    (void)take_unreadable_documents(docs_);
  }
}

TEST_F(Documents, ReadableDocumentsKeepNoCopy) {
  (void)take_unreadable_documents(docs_);
  // The page reads all of these back: an escaped lone surrogate, a document that is not an
  // object, one written by hand.
  for (std::string ok : {R"({"title":"cut \ud83d"})", "[1,2]", "null", "{\n  \"a\": 1\n}\n"}) {
    write_file(usage_path(), ok);
    ASSERT_EQ(load_usage(docs_).value(), ok);
    ASSERT_TRUE(save_usage(docs_, R"({"version":2})"));
    write_file(settings_path(), ok);
    ASSERT_TRUE(load_settings(docs_));
    ASSERT_TRUE(save_settings(docs_, R"({"version":2})"));
  }
  EXPECT_TRUE(kept_copies(usage_path()).empty());
  EXPECT_TRUE(kept_copies(settings_path()).empty());
  EXPECT_TRUE(take_unreadable_documents(docs_).empty());
}

TEST_F(Documents, OnlyTheNewestCopiesStay) {
  ASSERT_TRUE(save_usage(docs_, "{}"));
  std::vector<std::string> versions;
  for (std::size_t i = 0; i < kKeptUnreadableCopies + 2; ++i) {
    versions.push_back(fmt::format(R"({{"n":{},}})", i));
    write_file(usage_path(), versions.back());
    ASSERT_TRUE(save_usage(docs_, "{}"));
  }
  auto copies = kept_copies(usage_path());
  ASSERT_EQ(copies.size(), kKeptUnreadableCopies);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(read_file(copies[i]), versions[versions.size() - copies.size() + i]);
  }
  EXPECT_EQ(temp_leftovers(tmp_.config()), 0);
  (void)take_unreadable_documents(docs_);
}

TEST_F(Documents, LeftoversOfDeadWritersGoAtTheFirstUse) {
  // A pid that runs no process: a child that has ended and been reaped.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const auto cfg = tmp_.config();
  const auto stale = fmt::format(".tmp.{}-123456789", dead);
  const auto live = fmt::format(".tmp.{}-123456789", ::getppid());
  write_file(cfg / ("desktop.json" + stale), "half");
  write_file(cfg / ("usage.json" + stale), "half");
  write_file(cfg / "sessions" / ("chat.json" + stale), "half");
  write_file(cfg / ("usage.json" + live), "being written");
  write_file(cfg / "notes.tmp.txt", "not ours");
  EXPECT_EQ(load_usage(docs_).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cfg / ("desktop.json" + stale)));
  EXPECT_FALSE(std::filesystem::exists(cfg / ("usage.json" + stale)));
  EXPECT_FALSE(std::filesystem::exists(cfg / "sessions" / ("chat.json" + stale)));
  EXPECT_TRUE(std::filesystem::exists(cfg / ("usage.json" + live)));
  EXPECT_TRUE(std::filesystem::exists(cfg / "notes.tmp.txt"));
}

TEST_F(Documents, DeepestSettingsAcceptedStillRoundTrip) {
  std::string deep = R"({"version":2,"hf_token":"t","x":)" + std::string(kMaxJsonDepth - 1, '[') +
                     std::string(kMaxJsonDepth - 1, ']') + "}";
  ASSERT_TRUE(save_settings(docs_, deep));
  auto back = parse_json_strict(load_settings(docs_).value().value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["hf_token"], "t");
}

TEST_F(Documents, SecretsGoToTheStoreAndKeyOrderIsKept) {
  ASSERT_TRUE(save_settings(
      docs_,
      R"({"version":2,"zeta":1,"hf_token":"hf_abc","alpha":{"b":1,"a":2},"daemon_token":"dt"})"));
  EXPECT_EQ(
      settings_file(),
      "{\n  \"version\": 2,\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": 1,\n    \"a\": 2\n  }\n}");
  auto entries = store_->entries();
  EXPECT_EQ(entries["hf_token"], "hf_abc");
  EXPECT_EQ(entries["daemon_token"], "dt");
  EXPECT_FALSE(entries.contains("proxy_password"));

  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["hf_token"], "hf_abc");
  EXPECT_EQ(loaded["daemon_token"], "dt");
  EXPECT_FALSE(loaded.contains("proxy_password"));
  EXPECT_EQ(loaded.begin().key(), "version");

  // Leaving a key out, or giving it a non-string value, clears its entry.
  ASSERT_TRUE(save_settings(docs_, R"({"version":2,"daemon_token":null})"));
  EXPECT_TRUE(store_->entries().empty());
  EXPECT_EQ(settings_file(), "{\n  \"version\": 2\n}");
  auto again = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_FALSE(again.contains("hf_token"));
}

TEST_F(Documents, ClearTextSecretsAreMigrated) {
  write_file(settings_path(), R"({"version":2,"proxy_password":"pw","hf_token":7})");
  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["proxy_password"], "pw");
  EXPECT_EQ(loaded["hf_token"], 7);  // not a string: not a secret, left alone
  EXPECT_EQ(store_->entries()["proxy_password"], "pw");
  EXPECT_EQ(settings_file(), "{\n  \"version\": 2,\n  \"hf_token\": 7\n}");
  EXPECT_EQ(temp_leftovers(tmp_.config()), 0);
}

TEST_F(Documents, FailedMigrationLeavesTheFile) {
  const std::string text = R"({"hf_token":"clear"})";
  write_file(settings_path(), text);
  store_->set("hf_token", "older").value();
  store_->fail_set(true);
  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["hf_token"], "clear");  // the file's value is the newer one
  EXPECT_EQ(settings_file(), text);
}

TEST_F(Documents, StoreFailureFailsTheSaveAndWritesNothing) {
  write_file(settings_path(), "{\"old\":true}");
  store_->fail_set(true);
  auto r = save_settings(docs_, R"({"hf_token":"x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`hf_token`"), std::string::npos) << r.error();
  EXPECT_EQ(settings_file(), "{\"old\":true}");

  store_->fail_set(false);
  store_->fail_remove(true);
  r = save_settings(docs_, R"({"v":1})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`hf_token`"), std::string::npos) << r.error();
  EXPECT_EQ(settings_file(), "{\"old\":true}");

  store_->fail_remove(false);
  ASSERT_TRUE(save_settings(docs_, R"({"v":1})"));
}

TEST_F(Documents, NoSecretServiceReachable) {
  store_->fail_get(true, /*unavailable=*/true);
  store_->fail_set(true, /*unavailable=*/true);
  store_->fail_remove(true, /*unavailable=*/true);
  write_file(settings_path(), R"({"version":2})");
  EXPECT_EQ(load_settings(docs_).value(), "{\n  \"version\": 2\n}");

  // Nothing to store: the save succeeds.
  ASSERT_TRUE(save_settings(docs_, R"({"version":2,"x":1})"));
  EXPECT_EQ(settings_file(), "{\n  \"version\": 2,\n  \"x\": 1\n}");

  // A secret to store: a clear error, nothing written, never clear text.
  auto r = save_settings(docs_, R"({"version":2,"x":2,"hf_token":"secret"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`hf_token`"), std::string::npos);
  EXPECT_NE(r.error().find("Secret Service"), std::string::npos) << r.error();
  EXPECT_EQ(settings_file(), "{\n  \"version\": 2,\n  \"x\": 1\n}");
}

TEST_F(Documents, AnEntryThatCouldNotBeReadIsNotDeleted) {
  store_->set("hf_token", "keep-me").value();
  store_->set("daemon_token", "dt").value();
  write_file(settings_path(), R"({"version":2})");
  store_->fail_get(true);  // locked keyring at load time
  EXPECT_EQ(load_settings(docs_).value(), "{\n  \"version\": 2\n}");
  store_->fail_get(false);
  // A back-end reader seeing the entry now does not mean the page has seen it.
  EXPECT_EQ(settings_hf_token(*store_), "keep-me");
  ASSERT_TRUE(save_settings(docs_, R"({"version":2})"));
  EXPECT_EQ(store_->entries()["hf_token"], "keep-me");
  EXPECT_EQ(store_->entries()["daemon_token"], "dt");

  // Once read, an omitted key is a request to clear it again.
  auto loaded = parse_ordered_json_strict(load_settings(docs_).value().value()).value();
  EXPECT_EQ(loaded["hf_token"], "keep-me");
  ASSERT_TRUE(save_settings(docs_, R"({"version":2})"));
  EXPECT_TRUE(store_->entries().empty());
}

// A keyring that takes calls and answers none of them until opened.
class StalledStore : public platform::SecretStore {
 public:
  std::expected<std::optional<std::string>, platform::SecretError> get(
      std::string_view key) override {
    hold();
    return entries.get(key);
  }
  std::expected<void, platform::SecretError> set(std::string_view key,
                                                 std::string_view value) override {
    hold();
    return entries.set(key, value);
  }
  std::expected<void, platform::SecretError> remove(std::string_view key) override {
    hold();
    return entries.remove(key);
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  platform::MemorySecretStore entries;

 private:
  void hold() {
    std::unique_lock lk(mu_);
    ++asked_;
    cv_.wait(lk, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int asked_ = 0;
};

TEST(StalledKeyring, SettingsComeWithinTheBoundAndTheUnreadEntryIsKeptAndReadLater) {
  using std::chrono::milliseconds;
  using clock = std::chrono::steady_clock;
  testing::TempHome tmp;
  auto stalled = std::make_shared<StalledStore>();
  stalled->entries.set("hf_token", "keep-me").value();
  DocumentState docs{platform::make_bounded_secret_store(stalled, milliseconds(300))};
  write_file(settings_path(), R"({"version":2,"language":"en"})");

  // One wait for the keyring, not one per secret; the rest of the settings as they are.
  auto t0 = clock::now();
  EXPECT_EQ(load_settings(docs).value(), "{\n  \"version\": 2,\n  \"language\": \"en\"\n}");
  EXPECT_LT(clock::now() - t0, milliseconds(300 * 3));
  EXPECT_EQ(stalled->asked(), 1);

  // Unread is not absent: a save clears nothing, and one with a secret fails clearly.
  ASSERT_TRUE(save_settings(docs, R"({"version":2,"language":"zh"})"));
  auto r = save_settings(docs, R"({"version":2,"hf_token":"new"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to store `hf_token` in the keyring: the keyring did not answer within 0.3 s");
  EXPECT_NE(read_file(settings_path()).find("zh"), std::string::npos);
  EXPECT_EQ(stalled->asked(), 1);

  // Once the keyring has answered, it is asked again.
  stalled->open();
  std::optional<Json> loaded;
  for (auto until = clock::now() + std::chrono::seconds(10); clock::now() < until;) {
    loaded = parse_ordered_json_strict(load_settings(docs).value().value()).value();
    if (loaded->contains("hf_token")) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["hf_token"], "keep-me");
  EXPECT_EQ((*loaded)["language"], "zh");
  EXPECT_EQ(stalled->entries.entries(),
            (std::map<std::string, std::string>{{"hf_token", "keep-me"}}));
}

}  // namespace
}  // namespace qb::config
