/*
 * Holds three views of the command names against each other: the hand-kept set kAllCommands, the
 * table as command_names() lists it, and the names found in the page's TypeScript source. The set
 * is the reference, and both the table and the page may use only names from it. The table is then
 * checked against the page, so a new command needs a page method or a place among the exceptions.
 * The page's source is searched as text and not run, so only calls written with a literal name are
 * seen.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/dispatcher.hpp"
#include "build_paths.hpp"

namespace qb::app {
namespace {

// Every command the page and the back end may speak of, by exact name.
const std::set<std::string> kAllCommands = {"system_info",
                                            "models_dir_free_bytes",
                                            "set_tray_labels",
                                            "engine_install_status",
                                            "save_text_file",
                                            "path_disk_space",
                                            "qb_present",
                                            "warmup_mark",
                                            "warmup_is_warmed",
                                            "engine_install",
                                            "engine_install_cancel",
                                            "update_relaunch",
                                            "update_channel",
                                            "apps_status",
                                            "running_apps",
                                            "install_app",
                                            "launch_app",
                                            "load_settings",
                                            "save_settings",
                                            "load_usage",
                                            "save_usage",
                                            "session_read",
                                            "session_write",
                                            "session_delete",
                                            "unreadable_documents",
                                            "read_dir",
                                            "scan_models",
                                            "import_model",
                                            "delete_model",
                                            "open_path",
                                            "models_dir_path",
                                            "catalog_override",
                                            "hardware_snapshot",
                                            "engine_start",
                                            "engine_stop",
                                            "engine_status",
                                            "engine_backend",
                                            "daemon_launch_failure",
                                            "daemon_shutdown",
                                            "accounting_ack",
                                            "accounting_pending",
                                            "convert_model",
                                            "convert_cancel",
                                            "engine_version",
                                            "download_model",
                                            "download_cancel",
                                            "proxy_detect",
                                            "proxy_test",
                                            "probe_reachability",
                                            "update_fetch",
                                            "update_install",
                                            "stop_app",
                                            "bench_profile",
                                            "bench_bw",
                                            "engine_update_status",
                                            "engine_gpu_arg_supported"};

// Collects into a set the names the page's client passes to call(). A file that cannot be opened
// leaves the text empty, so the result is an empty set and not an error, which the page test below
// takes as its reason to skip.
std::set<std::string> page_command_names() {
  std::ifstream in(QB_SOURCE_DIR + "/ui/src/api/backend.ts");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::set<std::string> names;
  // Matches call, an optional type argument in angle brackets, then a quoted name as the first
  // argument, which may stand on the next line because \s takes line breaks. From
  // call<Usage>("load_usage") group 1 is load_usage. The type argument may hold no > of its own,
  // and the name only letters and underscores.
  std::regex call(R"re(call(?:<[^>]*>)?\(\s*"([A-Za-z_]+)")re");
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(CommandNames, BackEndTableIsASubsetOfTheKnownNames) {
  // A set drops duplicates, so a name listed twice would not raise this count. Adding or removing
  // a command means changing the number too.
  ASSERT_EQ(kAllCommands.size(), 56u);
  // This looks one way only: a name in the set that the table lacks passes here.
  for (auto n : command_names()) EXPECT_TRUE(kAllCommands.count(std::string(n))) << n;
}

// Catches a typo in either half: the page's client and the table must agree on names.
TEST(CommandNames, PageClientNamesAreKnownAndEveryBackEndCommandHasOne) {
  auto page = page_command_names();
  if (page.empty()) GTEST_SKIP() << "no page client in this tree";
  for (const auto& n : page) EXPECT_TRUE(kAllCommands.count(n)) << "page calls unknown " << n;
  // The page never asks for the version pair; scripts and the smoke test do. The daemon's
  // shutdown is the back end's own (the tray), never the page's.
  const std::set<std::string> not_on_the_page = {"system_info", "daemon_shutdown"};
  // The reverse direction: each name in the table must appear in a page call. The exceptions are
  // skipped here alone, so a page that did call system_info would still pass the loop above.
  for (auto n : command_names()) {
    if (not_on_the_page.count(std::string(n))) continue;
    EXPECT_TRUE(page.count(std::string(n))) << "no page method for " << n;
  }
}

}  // namespace
}  // namespace qb::app
