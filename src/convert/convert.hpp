#pragma once
// Model conversion: convert_model checks the model, clears or promotes what an earlier run
// left behind, and starts one worker per model; the worker runs the daemon's checkpoint job,
// polls it, forwards a cancel, and swaps the converted checkpoint in under the same id.
#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/client.hpp"
#include "engine/runtime.hpp"

namespace qb::convert {

inline constexpr std::string_view kIndexFile = "quillberg_weight.json";

struct ConvertJob {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<daemon::DaemonClient> client;
};

// The running conversions by model id: an entry exists exactly while one runs.
struct ConvertJobs {
  std::mutex mu;
  std::map<std::string, ConvertJob> running;
  std::condition_variable ended;  // notified whenever an entry goes
};

// What a conversion is given: the jobs map, the engine runtime (daemon client, event sink,
// warm-up) and the models directory.
struct ConvertContext {
  std::shared_ptr<ConvertJobs> jobs;
  engine::EngineRuntime rt;
  std::filesystem::path models_dir;
};

std::filesystem::path staging_dir(const std::filesystem::path& models_dir, std::string_view id);
// The ten arguments of the daemon's checkpoint job.
std::vector<std::string> checkpoint_args(const std::filesystem::path& source,
                                         const std::filesystem::path& staging);

std::expected<void, std::string> convert_model(const ConvertContext& ctx, const std::string& id);
// Never fails: unknown or invalid ids do nothing.
void convert_cancel(const ConvertContext& ctx, const std::string& id);

// The completion of a finished job: the complete staging folder replaces models/{id}. Errors:
// the incomplete-checkpoint, remove-source and move-into-place messages.
std::expected<void, std::string> install_converted(const std::filesystem::path& models_dir,
                                                   const std::string& id);

// The worker's body (the thread convert_model starts).
void run_conversion(ConvertContext ctx, std::string id, std::shared_ptr<std::atomic<bool>> cancel,
                    std::optional<daemon::DaemonClient> client);

}  // namespace qb::convert
