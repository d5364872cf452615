// The staging layout: names, the resume marker and the committed offset side file.
#include "download/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include "download/downloads.hpp"
#include "download/log.hpp"
#include "download/transfer.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"

namespace qb::download {
namespace {

namespace fsys = std::filesystem;

// Gives each test its own folder, named by process and test so parallel runs do not collide, and
// points the state home into it so that the download log is written there and not in the user's
// real one.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("qb-staging-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    // Held in an optional so that the variable is set only here and restored in TearDown, before
    // the folder it names is removed.
    state_home_.emplace("XDG_STATE_HOME", (dir_ / "state").string());
    // Made up front because some tests put a link, a FIFO or another user's file at the log's name
    // before anything is logged.
    fsys::create_directories(log_file().parent_path());
  }
  void TearDown() override {
    state_home_.reset();
    fsys::remove_all(dir_);
  }
  fsys::path log_file() const { return dir_ / "state" / "quillberg" / "quillberg-download.log"; }
  void write(const fsys::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Writes v as n bytes, lowest first, the form the side file uses: le(40) is the byte 40 followed
  // by seven zeros. The shift wraps after eight bytes, since shifting a 64-bit value by 64 is
  // undefined; the ninth byte of le(40, 9) is therefore 40 again.
  std::string le(std::uint64_t v, int n = 8) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * (i % 8)));
    return s;
  }
  fsys::path dir_;
  std::optional<platform::ScopedEnv> state_home_;
};

TEST_F(StagingTest, Names) {
  EXPECT_EQ(hub_cache_dir_name("org/name"), "models--org--name");
  EXPECT_EQ(hub_cache_dir_name("solo"), "models--solo");
  // Each slash, backslash and colon turns into two underscores, so a nested path becomes a single
  // file name.
  EXPECT_EQ(flat_file_name("a/b\\c:d"), "a__b__c__d");
  EXPECT_EQ(flat_file_name("plain.bin"), "plain.bin");
}

// The marker holds the commit that the partial data belongs to. The call answers true only when it
// emptied data of a different commit; a missing, equal or unreadable marker answers false and
// keeps what is there.
TEST_F(StagingTest, ResumeMarker) {
  const auto repo = dir_ / "r";
  fsys::create_directories(repo / "parts");
  write(repo / "parts" / "x.part", "data");
  // Missing: written, nothing emptied.
  EXPECT_FALSE(check_resume_revision(repo, "o/r", std::string(40, 'a')));
  EXPECT_EQ(read(repo / "resume-revision"), std::string(40, 'a'));
  EXPECT_TRUE(fsys::exists(repo / "parts" / "x.part"));
  // The same commit with a line end counts as equal.
  write(repo / "resume-revision", std::string(40, 'a') + "\n");
  EXPECT_FALSE(check_resume_revision(repo, "o/r", std::string(40, 'a')));
  EXPECT_TRUE(fsys::exists(repo / "parts" / "x.part"));
  // Another commit empties parts and files.
  EXPECT_TRUE(check_resume_revision(repo, "o/r", std::string(40, 'b')));
  EXPECT_FALSE(fsys::exists(repo / "parts" / "x.part"));
  // The new commit is recorded along with the emptying, so the next run with it can resume.
  EXPECT_EQ(read(repo / "resume-revision"), std::string(40, 'b'));
  // Invalid UTF-8 counts as missing.
  fsys::create_directories(repo / "files");
  write(repo / "files" / "f", "x");
  write(repo / "resume-revision", "\xff\xfe");
  // The marker differs from the wanted commit, but as it cannot be read as text it is no proof of
  // another commit, so the file is kept.
  EXPECT_FALSE(check_resume_revision(repo, "o/r", std::string(40, 'c')));
  EXPECT_TRUE(fsys::exists(repo / "files" / "f"));
}

TEST_F(StagingTest, CommittedOffsetIsTrustedOnlyWhenPlausible) {
  const auto part = dir_ / "f.part";
  write(part, std::string(100, 'x'));
  // The side file's raw bytes, the size the whole file should have, and the offset to resume from.
  // The part holds 100 bytes, so 101 is refused for passing the part, and 60 for passing an
  // expected size of 50 although the part is long enough. Every refusal reads as 0, which means
  // starting over.
  struct Case {
    std::string side;
    std::uint64_t expected;
    std::uint64_t want;
  } cases[] = {
      {le(40), 1000, 40},    // good
      {le(40, 7), 1000, 0},  // 7 bytes
      {le(40, 9), 1000, 0},  // 9 bytes
      {le(101), 1000, 0},    // beyond the part
      {le(60), 50, 0},       // beyond the expected size
      {le(100), 100, 100},   // exactly complete
  };
  for (const auto& c : cases) {
    write(offset_file(part), c.side);
    EXPECT_EQ(read_committed_offset(part, c.expected), c.want) << c.side.size();
  }
  fsys::remove(offset_file(part));
  // Without a side file the 100 bytes of the part count for nothing: its length alone does not
  // show what was committed.
  EXPECT_EQ(read_committed_offset(part, 1000), 0u);
}

TEST_F(StagingTest, CommitReplacesTheSideFileAndSurvivesACrashedOne) {
  const auto part = dir_ / "f.part";
  write(part, std::string(100, 'x'));
  const int fd = ::open(part.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(commit_offset(fd, part, 30));
  // A crash between writing the temporary side file and the rename.
  auto tmp = offset_file(part);
  tmp += ".tmp";
  EXPECT_EQ(tmp.filename(), "f.part.off.tmp");
  // 77 would be a plausible offset for this part, so reading 30 next shows that the reader looks
  // only at the final name and never at the temporary one.
  write(tmp, le(77));
  EXPECT_EQ(read_committed_offset(part, 100), 30u);
  // The leftover must not block the next commit: it is replaced, and the rename then takes the
  // temporary name away.
  ASSERT_TRUE(commit_offset(fd, part, 50));
  EXPECT_EQ(read_committed_offset(part, 100), 50u);
  EXPECT_FALSE(fsys::exists(tmp));
  // The side file is exactly eight bytes, with nothing left from the earlier commit of 30.
  EXPECT_EQ(read(offset_file(part)), le(50));
  ::close(fd);
  remove_committed_offset(part);
  EXPECT_FALSE(fsys::exists(offset_file(part)));
}

TEST_F(StagingTest, CommitWritesOnlyInsideThePartsFolder) {
  // A leftover temporary side file that is a link is never followed.
  const auto part = dir_ / "f.part";
  write(part, std::string(100, 'x'));
  const int fd = ::open(part.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto tmp = offset_file(part);
  tmp += ".tmp";
  write(dir_ / "elsewhere", "keep");
  fsys::create_symlink(dir_ / "elsewhere", tmp);
  // The commit fails rather than write through the link, and no side file appears under the final
  // name, so a reader would see no offset.
  EXPECT_FALSE(commit_offset(fd, part, 30));
  EXPECT_EQ(read(dir_ / "elsewhere"), "keep");
  EXPECT_FALSE(fsys::exists(offset_file(part)));
  fsys::remove(tmp);

  // A parts folder removed under an open partial file (a cancelled download) is not made again.
  const auto gone = dir_ / "gone";
  fsys::create_directories(gone);
  const auto gone_part = gone / "g.part";
  write(gone_part, std::string(10, 'x'));
  const int gone_fd = ::open(gone_part.c_str(), O_RDWR);
  ASSERT_GE(gone_fd, 0);
  fsys::remove_all(gone);
  // The descriptor stays valid after the folder is removed; only the path is gone. The commit must
  // report failure and not recreate the folder, or a cancelled download would leave an empty one
  // behind.
  EXPECT_FALSE(commit_offset(gone_fd, gone_part, 5));
  EXPECT_FALSE(fsys::exists(gone));
  ::close(gone_fd);
  ::close(fd);
}

TEST(DownloadChecks, RepositoryPathsAndRevisions) {
  const char* good[] = {"a.bin", "sub/dir/b.safetensors", "with space.txt"};
  for (auto g : good) EXPECT_TRUE(validate_repo_file_path(g)) << g;
  // Strings rather than char pointers, because one entry has a NUL inside: the explicit length 3
  // keeps "a", NUL and "b", where a pointer would end after "a".
  const std::string bad[] = {"",         "/abs", "\\x",   "a\\b", "c:d",
                             "a//b",     "../x", "a/./b", "a/",   std::string("a\0b", 3),
                             "tab\there"};
  for (const auto& b : bad) EXPECT_FALSE(validate_repo_file_path(b)) << b;
  EXPECT_TRUE(validate_repo_paths("org/name", std::nullopt));
  EXPECT_TRUE(validate_repo_paths("solo", std::nullopt));
  // The name is one part or two parts split by a slash; an empty part, a dot-dot step, a colon or
  // a backslash is refused.
  for (auto r : {"", "org/", "/name", "org/../x", "org:x/y", "a\\b/c"}) {
    EXPECT_FALSE(validate_repo_paths(r, std::nullopt)) << r;
  }
  // Exactly 40 hex digits of either case count; 39 digits, or a letter past f, do not.
  EXPECT_TRUE(is_commit_hash(std::string(40, 'A')));
  EXPECT_TRUE(is_commit_hash(std::string(40, '0')));
  EXPECT_FALSE(is_commit_hash(std::string(39, 'a')));
  EXPECT_FALSE(is_commit_hash(std::string(40, 'g')));
  // The count is held between 4 and 8, so 0 and 2 give 4, 6 stays, and 16 gives 8.
  EXPECT_EQ(worker_count(0), 4u);
  EXPECT_EQ(worker_count(2), 4u);
  EXPECT_EQ(worker_count(6), 6u);
  EXPECT_EQ(worker_count(16), 8u);
}

TEST_F(StagingTest, MaterializeCopiesWhenLinkingFailsAndLeavesNoTemp) {
  const auto models = dir_ / "models";
  fsys::create_directories(models / "m");
  write(models / "m" / "old.bin", "old");
  write(dir_ / "src.bin", "new bytes");
  // Fails as a hard link between two file systems would, which forces the copying path without
  // needing a second file system.
  const LinkFn cross_device = [](const fsys::path&, const fsys::path&) {
    return std::make_error_code(std::errc::cross_device_link);
  };
  auto r = materialize_download({{"nested/w.bin", dir_ / "src.bin"}}, models, "m", cross_device);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(models / "m" / "nested" / "w.bin"), "new bytes");
  // The model folder is replaced as a whole, not merged: a file absent from the new list
  // disappears.
  EXPECT_FALSE(fsys::exists(models / "m" / "old.bin"));
  EXPECT_FALSE(fsys::exists(models / ".materialize-m"));
  // A missing source fails and the old model stays.
  auto bad = materialize_download({{"x.bin", dir_ / "missing"}}, models, "m");
  // The failure must come before the old folder is touched, so the w.bin of the first call is
  // still there afterwards. The error names the target file, not the missing source.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to materialize x.bin: ")) << bad.error();
  EXPECT_TRUE(fsys::exists(models / "m" / "nested" / "w.bin"));
}

TEST_F(StagingTest, DownloadLogIsPrivateAndNeverFollowsALink) {
  const auto target = dir_ / "victim";
  write(target, "keep");
  fsys::create_symlink(target, log_file());
  download_log("hello");
  // The line is dropped: a link at the log's name is neither followed nor written through.
  EXPECT_EQ(read(target), "keep");
  fsys::remove(log_file());
  download_log("line one");
  // The leading space is part of the search because the message is not the first thing on its
  // line.
  EXPECT_NE(read(log_file()).find(" line one\n"), std::string::npos);
  EXPECT_EQ(fsys::status(log_file()).permissions() & fsys::perms::all,
            fsys::perms::owner_read | fsys::perms::owner_write);
}

// A FIFO at the log's name, with or without a reader, never holds up the logging call (every
// download logs under the one lock) and gets no line.
TEST_F(StagingTest, DownloadLogNeverWaitsForAFifo) {
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  for (bool with_reader : {false, true}) {
    // Opening a FIFO for reading without blocking returns at once even with no writer, so the test
    // itself cannot get stuck here.
    int reader = with_reader ? ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    auto call = std::async(std::launch::async, [] { download_log("into a fifo"); });
    const bool prompt = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "with reader: " << with_reader;
    // A call still waiting for a reader would also block get() below. Opening the read end now
    // lets it finish, so the test fails instead of hanging.
    if (!prompt && reader < 0) {
      reader = ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    call.get();
    char buf[64];
    // Zero means no writer and no data, and -1 an error or an empty pipe; only a positive count
    // would mean a line was written.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "with reader: " << with_reader;
    ::close(reader);
  }
  fsys::remove(log_file());
  // An earlier refusal does not stick: once the FIFO is gone, the next call creates an ordinary
  // file and logs to it.
  download_log("still logging");
  EXPECT_NE(read(log_file()).find(" still logging\n"), std::string::npos);
}

// The log lives in the user's own state folder, never in the shared temporary one.
TEST_F(StagingTest, DownloadLogDefaultsToTheUsersStateFolder) {
  {
    platform::ScopedEnv state("XDG_STATE_HOME", (dir_ / "own").string());
    EXPECT_EQ(download_log_path(), dir_ / "own" / "quillberg" / "quillberg-download.log");
    // The folder "own" does not exist yet, so this call has to create the whole path; the
    // innermost folder must end up open to its owner alone.
    download_log("to the state folder");
    EXPECT_NE(read(download_log_path()).find(" to the state folder\n"), std::string::npos);
    EXPECT_EQ(fsys::status(dir_ / "own" / "quillberg").permissions() & fsys::perms::all,
              fsys::perms::owner_all);
  }
  {
    // A relative folder does not count; the home folder's default applies.
    platform::ScopedEnv state("XDG_STATE_HOME", "relative/state");
    platform::ScopedEnv home("HOME", (dir_ / "home").string());
    EXPECT_EQ(download_log_path(),
              dir_ / "home" / ".local" / "state" / "quillberg" / "quillberg-download.log");
  }
  // Both inner overrides have ended, so the fixture's own state folder applies again.
  EXPECT_EQ(download_log_path(), log_file());
}

TEST_F(StagingTest, DownloadLogWritesNothingIntoAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  write(log_file(), "");
  ASSERT_EQ(::chown(log_file().c_str(), 65534, 65534), 0);
  // Anyone may write to the file now, so its permissions cannot be the reason the log stays empty;
  // its owner is.
  ASSERT_EQ(::chmod(log_file().c_str(), 0666), 0);
  download_log("model ids and paths");
  EXPECT_EQ(read(log_file()), "");
}

TEST(HubRedirects, TheTokenKeepsToItsOrigin) {
  struct Case {
    const char* from;
    const char* to;
    bool same;
  };
  // An origin is scheme, host and port together. A missing port counts as the scheme's default, so
  // https with and without 443 match, while http on 443 differs from https by scheme alone. Text
  // that is no URL has no origin and does not match even itself.
  const Case cases[] = {
      {"https://hub.example/a", "https://hub.example:443/b?x=1", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/cdn/b", true},
      {"https://HUB.example/a", "https://hub.example/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},  // another port
      {"https://hub.example/a", "http://hub.example/a", false},       // down to http
      {"https://hub.example/a", "http://hub.example:443/a", false},   // same port, other scheme
      {"https://hub.example/a", "https://cdn.example/a", false},
      {"https://hub.example/a", "https://hub.example.evil/a", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases) {
    // The target goes first and the source second, the reverse of the table's columns.
    EXPECT_EQ(net::same_origin(c.to, c.from), c.same) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace qb::download
