/*
 * Lets one process serve all launches of the application: init either becomes the primary and
 * starts a thread that takes later launches, or forwards this launch and ends the process. The
 * thread and the plug-in share one InstanceLock, and each launch received reaches the callback
 * through run_on_main. Failing to get the folder or the lock is only reported on stderr; init
 * still succeeds, so start-up goes on.
 */
#include "desktop/single_instance_plugin.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace qb::desktop {
namespace {

class SingleInstance : public Plugin {
 public:
  SingleInstance(std::string id, std::function<void(const AppHandle&, const Forwarded&)> cb)
      : id_(std::move(id)), cb_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }

  Status init(const AppHandle& app) override {
    if (id_.empty()) id_ = app.context().identifier;
    auto dir = private_runtime_dir(app.context().program_name);
    if (!dir) {
      // Without a safe folder there is no way to find a running instance; run alone.
      std::fprintf(stderr, "single instance disabled: %s\n", dir.error().c_str());
      return {};
    }
    auto lock = InstanceLock::try_primary(*dir, id_);
    if (!lock) {
      std::fprintf(stderr, "single instance disabled: %s\n", lock.error().c_str());
      return {};
    }
    // A good result holding an empty optional means another process has the lock.
    if (!*lock) {
      Forwarded me;
      me.args = args_;
      std::error_code ec;
      // With an error code current_path does not throw when the working folder is gone; cwd is
      // then empty.
      me.cwd = std::filesystem::current_path(ec).string();
      forward_to_primary(*dir, id_, me, std::chrono::seconds(3));
      // _exit flushes no stdio buffers, so they are written out first.
      std::fflush(nullptr);
      ::_exit(0);
    }
    lock_ = std::make_shared<InstanceLock>(std::move(**lock));
    // Detached on purpose: it serves second launches for the life of the process.
    std::thread([lock = lock_, app, cb = cb_] {
      for (;;) {
        pollfd p{lock->listen_fd(), POLLIN, 0};
        if (lock->listen_fd() < 0) return;
        int r = ::poll(&p, 1, -1);
        if (r < 0) continue;
        // A peer that connects and stays silent holds up the next launch for two seconds at most.
        if (auto f = lock->accept_one(std::chrono::seconds(2))) {
          app.run_on_main([app, cb, f = *f] { cb(app, f); });
        }
      }
    }).detach();
    return {};
  }

  void cleanup() override {
    if (lock_) lock_->release();
  }

  void set_args(std::vector<std::string> a) { args_ = std::move(a); }

 private:
  std::string id_;
  std::function<void(const AppHandle&, const Forwarded&)> cb_;
  std::shared_ptr<InstanceLock> lock_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(
    std::string app_id, std::function<void(const AppHandle&, const Forwarded&)> on_second) {
  return std::make_unique<SingleInstance>(std::move(app_id), std::move(on_second));
}

}  // namespace qb::desktop
