// `qb serve`: the engine process with its page-facing, OpenAI-compatible HTTP API.
#pragma once

#include <string>
#include <vector>

namespace qbsim {

int run_serve_command(const std::vector<std::string>& args);
void print_serve_help();

}  // namespace qbsim
