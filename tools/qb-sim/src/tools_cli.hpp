// The small `qb` subcommands: --version, warmup, launch.
#pragma once

#include <string>
#include <vector>

namespace qbsim {

int run_version_command();
int run_warmup_command(const std::vector<std::string>& args);
int run_launch_command(const std::vector<std::string>& args);

}  // namespace qbsim
