/*
 * Keeps a copy of the process environment in a sorted map behind a mutex and serves reads, changes
 * and child environments from it. The copy is filled from environ on first use or by
 * env_init_from_process, and later changes stay inside it. env_set_for_web_engine is the
 * exception: it writes to the real environment and records the name, so that env_process_as_given
 * can leave that variable out.
 */
#include "platform/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace qb::platform {
namespace {

struct Overlay {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, std::string> vars;
};

Overlay& overlay() {
  // The process's own environment, as its children get it: outlives every thread, never
  // destroyed.
  static Overlay* o = new Overlay();
  return *o;
}

void load_locked(Overlay& o) {
  o.vars.clear();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". If a name occurs twice, emplace
    // keeps the first.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    o.vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  o.loaded = true;
}

// Call with mu held: this neither locks nor may lock, since the callers already hold the mutex and
// it is not recursive.
Overlay& loaded() {
  Overlay& o = overlay();
  if (!o.loaded) load_locked(o);
  return o;
}

// Written at start-up only, before any other thread; read-only after.
std::vector<std::string>& engine_only() {
  static auto* names = new std::vector<std::string>();
  return *names;
}

}  // namespace

void env_init_from_process(bool reset) {
  Overlay& o = overlay();
  std::lock_guard lk(o.mu);
  if (!o.loaded || reset) load_locked(o);
}

std::optional<std::string> env_get(std::string_view name) {
  Overlay& o = overlay();
  std::lock_guard lk(o.mu);
  auto& vars = loaded().vars;
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

void env_set(std::string_view name, std::string_view value) {
  Overlay& o = overlay();
  std::lock_guard lk(o.mu);
  loaded().vars[std::string(name)] = std::string(value);
}

void env_unset(std::string_view name) {
  Overlay& o = overlay();
  std::lock_guard lk(o.mu);
  loaded().vars.erase(std::string(name));
}

std::map<std::string, std::string> env_snapshot() {
  Overlay& o = overlay();
  std::lock_guard lk(o.mu);
  return loaded().vars;
}

void env_set_for_web_engine(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str())) return;
  // The overlay must be filled before setenv; loaded later, it would pick up the new variable and
  // pass it to every child.
  env_init_from_process();
  ::setenv(name.c_str(), value.c_str(), 0);
  engine_only().push_back(name);
}

std::vector<std::string> env_web_engine_only() {
  return engine_only();
}

std::vector<std::string> env_process_as_given() {
  std::vector<std::string> out;
  const auto& skip = engine_only();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // For a line without "=", find gives npos and substr takes the whole line as the name.
    if (std::ranges::find(skip, kv.substr(0, kv.find('='))) == skip.end()) out.emplace_back(kv);
  }
  return out;
}

std::vector<std::string> env_block(const std::map<std::string, std::string>& extra) {
  auto vars = env_snapshot();
  // Entries in extra win over the overlay for this block only, since vars is a copy.
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// name_ is declared before old_ in the class, so it is already set when env_get reads it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env_get(name_)) {
  if (value)
    env_set(name_, *value);
  else
    env_unset(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    env_set(name_, *old_);
  else
    env_unset(name_);
}

}  // namespace qb::platform
