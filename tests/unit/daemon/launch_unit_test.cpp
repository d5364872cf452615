#include <gtest/gtest.h>

#include "daemon/launch.hpp"

namespace {

using namespace qb::daemon;

TEST(PortOwnerName, QbServeByCommandLine) {
  struct Case {
    std::vector<std::string> cmdline;
    std::optional<std::string> exe;
    std::string name;
  } cases[] = {
      {{"/opt/bin/qb", "serve", "--model", "m"}, "qb", "qb serve"},
      {{"C:\\x\\QB.EXE", "serve"}, "qb.exe", "qb serve"},
      {{"python3", "-m", "quillberg.cli", "serve"}, "python3.11", "qb serve"},
      {{"python3", "-m", "quillberg.cli", "daemon"}, "python3.11", "python3.11"},
      {{"/opt/bin/qb", "daemon"}, "qb", "qb"},
      {{"/opt/bin/qbx", "serve"}, "qbx", "qbx"},
      {{"qb/", "serve"}, "sh", "sh"},
      {{"-m", "quillberg.cli"}, std::nullopt, "unknown"},
      {{"/usr/bin/nc", "-l"}, "nc", "nc"},
      {{}, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_owner_name(c.cmdline, c.exe), c.name);
}

TEST(ProbePort, ClassifiesBindOutcomes) {
  struct Case {
    BindOutcome bind;
    PortOwner owner;
    PortProbe::Kind kind;
    std::uint32_t pid;
    std::string name;
  } cases[] = {
      {BindOutcome::Bound, {7, "x"}, PortProbe::Kind::Free, 0, ""},
      {BindOutcome::AccessDenied, {0, "unknown"}, PortProbe::Kind::Reserved, 0, ""},
      {BindOutcome::AccessDenied, {7, "qb serve"}, PortProbe::Kind::Owned, 7, "qb serve"},
      {BindOutcome::Failed, {0, "unknown"}, PortProbe::Kind::Owned, 0, "unknown"},
      {BindOutcome::Failed, {9, "nc"}, PortProbe::Kind::Owned, 9, "nc"},
  };
  for (const auto& c : cases) {
    int owner_calls = 0;
    auto p = probe_port_with(
        "127.0.0.1", 5000, [&](const std::string&, std::uint16_t) { return c.bind; },
        [&](std::uint16_t port) {
          EXPECT_EQ(port, 5000);
          ++owner_calls;
          return c.owner;
        });
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(owner_calls, c.bind == BindOutcome::Bound ? 0 : 1);
  }
}

}  // namespace
