/*
 * Finds the engine's version, from the daemon when a client resolves and from the local program
 * otherwise, and works out whether its serve command takes "--gpu". The answer is sought from the
 * cheapest source first: the version number, the answer in memory, the JSON record, and last the
 * program's help text. Both stored answers count only for the exact version they were saved with,
 * so an engine update makes them stale by itself.
 */
#include "engine/probe.hpp"

#include <charconv>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "engine/record_file.hpp"
#include "net/proxy.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::engine {
namespace {

constexpr std::string_view kVersionPrefix = "quillberg version ";

// Gives the program's standard output, or none when no binary is configured, it could not be run
// or it exited with a failure; output from a failed run is dropped.
std::optional<std::string> run_qb(const EngineRuntime& rt, std::vector<std::string> args) {
  if (!rt.qb_binary) return std::nullopt;
  args.insert(args.begin(), rt.qb_binary().string());
  auto run = platform::run_capture(args, platform::env_block());
  if (!run || !run->status.success()) return std::nullopt;
  return std::move(run->out);
}

bool host_is_local(const std::string& url) {
  auto host = net::url_host(url);
  return host == "::1" || host == "localhost" || host == "127.0.0.1";
}

// A record that is unreadable, malformed or for another version is simply a miss, so the caller
// probes again. A hit comes back as the text "true" or "false".
std::optional<std::string> version_file_value(const std::filesystem::path& file,
                                              const std::string& version) {
  auto text = read_record_file(file);
  if (!text) return std::nullopt;
  auto v = parse_json_strict(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto ver = v->find("version");
  auto sup = v->find("supported");
  if (ver == v->end() || sup == v->end() || !ver->is_string() || !sup->is_boolean())
    return std::nullopt;
  if (ver->get<std::string>() != version) return std::nullopt;
  return sup->get<bool>() ? "true" : "false";
}

std::optional<daemon::DaemonClient> fresh_client(const EngineRuntime& rt) {
  return rt.resolve_client ? rt.resolve_client() : std::nullopt;
}

// With a client, the daemon's answer is final: if it gives no version, the local program is not
// asked, as it could be a different one.
std::optional<std::string> version_from(const EngineRuntime& rt,
                                        const std::optional<daemon::DaemonClient>& c) {
  if (c) return daemon::daemon_health_version(*c);
  auto out = run_qb(rt, {"--version"});
  if (!out) return std::nullopt;
  return parse_version_output(*out);
}

}  // namespace

std::optional<std::string> parse_version_output(std::string_view out) {
  const std::string decoded = text::lossy_utf8(out);
  auto t = text::trim(decoded);
  if (!t.starts_with(kVersionPrefix)) return std::nullopt;
  auto v = text::trim(t.substr(kVersionPrefix.size()));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> query_engine_version(const EngineRuntime& rt) {
  return version_from(rt, fresh_client(rt));
}

// Never returns false. "0.1.3-rc1" is cut to "0.1.3" and gives true; "0.2" gives none for lack of
// a third number. "0.1.2" also gives none, which sends the probe on to the help text instead of
// ruling the option out. Anything after a third dot is ignored.
std::optional<bool> version_takes_gpu_arg(std::string_view version) {
  auto v = text::trim(version);
  std::size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  v = v.substr(0, n);
  std::uint64_t part[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    auto piece = v.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), part[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      v = {};
    } else {
      v.remove_prefix(dot + 1);
    }
  }
  bool below = part[0] == 0 && (part[1] == 0 || (part[1] == 1 && part[2] < 3));
  if (below) return std::nullopt;
  return true;
}

bool help_lists_gpu_arg(std::string_view help) {
  while (!help.empty()) {
    auto nl = help.find('\n');
    auto line = help.substr(0, nl);
    help = nl == std::string_view::npos ? std::string_view{} : help.substr(nl + 1);
    auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    // Cuts only the leading white space, found from where the trimmed view starts within the line,
    // so a space after the option survives for the test below. "  --gpu N" matches and "
    // --gpu-layers" does not.
    auto t = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (t == "--gpu" || t.starts_with("--gpu ") || t.starts_with("--gpu,")) return true;
  }
  return false;
}

std::optional<bool> probe_gpu_arg_support(const EngineRuntime& rt, bool force) {
  // One client for both steps: the host checked is the daemon asked.
  auto client = fresh_client(rt);
  // The help text comes from the program on this machine, which says nothing about an engine
  // behind a daemon on another host.
  if (client && !host_is_local(client->base_url)) return std::nullopt;
  auto version = version_from(rt, client);
  if (!version) return std::nullopt;
  if (version_takes_gpu_arg(*version)) return true;
  const auto file = rt.config_dir / "gpu-arg-probe.json";
  auto& cache = rt.state->gpu_arg_probe;
  if (!force) {
    {
      std::lock_guard lk(cache.mu);
      if (cache.slot && cache.slot->first == *version) return cache.slot->second;
    }
    if (auto hit = version_file_value(file, *version)) {
      bool supported = *hit == "true";
      std::lock_guard lk(cache.mu);
      // The file's answer is copied to memory, so later calls for this version need not read the
      // file again.
      cache.slot = std::pair{*version, supported};
      return supported;
    }
  }
  auto help = run_qb(rt, {"serve", "--help"});
  if (!help) {
    if (force) {
      // A forced probe that fails also forgets the answer in memory, since the caller asked for it
      // to be checked anew.
      std::lock_guard lk(cache.mu);
      cache.slot.reset();
    }
    return std::nullopt;
  }
  bool supported = help_lists_gpu_arg(*help);
  {
    // Each writer replaces the whole record; the last rename wins.
    Json out = Json::object();
    out["version"] = *version;
    out["supported"] = supported;
    (void)config::write_file_atomic(file, dump_json(out, 2));
  }
  // The mutex covers only the slot, not the program run or the file write, so probes running
  // together may each ask the program. A failed file write is ignored and the answer still holds
  // in memory.
  std::lock_guard lk(cache.mu);
  cache.slot = std::pair{*version, supported};
  return supported;
}

}  // namespace qb::engine
