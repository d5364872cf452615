#pragma once
// Kernel warm-ups: `qb warmup --model <dir>` run in the background while no engine runs,
// one per model, cancelled by an engine start, a conversion, a quit or the model's delete;
// warmup.json records which models were warmed with which engine version.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "engine/runtime.hpp"

namespace qb::engine {

// Returns at once; the warm-up runs on its own thread. Nothing when
// QUILLBERG_NO_KERNEL_WARMUP is "1" or the model has a warm-up already.
void start_kernel_warmup(const EngineRuntime& rt, const std::string& model_id,
                         std::filesystem::path model_dir);
// The thread's body (also callable directly).
void run_kernel_warmup(EngineRuntime rt, std::string model_id, std::filesystem::path model_dir);

// The warm-ups are the runtime state's (rt.state->warmups).
bool is_warmup_running(const EngineRuntime& rt, std::string_view model_id);
// Kills the model's warm-up tree (if any) and waits for it; nothing is reported.
void cancel_warmup_for_model(const EngineRuntime& rt, std::string_view model_id);
void cancel_all_warmups(const EngineRuntime& rt);

// The warm-up's client: the daemon URL and token from the settings alone (the token from
// `secrets` when desktop.json holds none), the environment ignored; the loopback default
// on the port `port` chose otherwise.
daemon::DaemonClient daemon_client_from_settings(platform::SecretStore& secrets,
                                                 const daemon::DaemonPortChoice& port,
                                                 const platform::ListenerTables& tables = {});

void emit_warmup_log(const EventSink& sink, std::string_view text);

std::map<std::string, std::string> load_warmup_record(const std::filesystem::path& config_dir);
bool is_model_warmed(const EngineRuntime& rt, std::string_view model_id);
void mark_model_warmed(const EngineRuntime& rt, std::string_view model_id);

// "exit code: N" (hex when negative as a signed 32-bit value) or "signal: N (SIGNAME)".
std::string warmup_exit_text(const platform::ExitStatus& st);

}  // namespace qb::engine
