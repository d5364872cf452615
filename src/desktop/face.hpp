#pragma once
// A face runs the assembled back end: the desktop window, or the headless HTTP host.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"

namespace qb::desktop {

// The proxy the web view's own requests take (fonts, the loopback engine): the back end's.
struct NetworkProxy {
  bool use_proxy = false;
  std::string url;
  std::vector<std::string> ignore_hosts;
  bool operator==(const NetworkProxy&) const = default;
};

// Prints the text on standard error, at once.
void print_error(const std::string& msg);
// Prints the text and ends the process with 1, without static destructors: other threads may
// be running by then.
[[noreturn]] void fatal(const std::string& msg);

// The core of every face. run() holds the start-up they all share; a face fills in the steps
// through the protected hooks, and is the application's Host while it runs.
class Face : public Host {
 public:
  Face();

  // The start-up, in this order: the face prepares; it becomes the application's host with its
  // resource folder; the plug-ins start in registration order (a second launch ends in the
  // single-instance one, before anything is shown); the face opens; the set-up hook runs on the
  // face's main thread; then the face's loop, whose result is returned. A step that fails ends
  // the start-up with the text to report: "error while running application: {}" for a plug-in,
  // "Failed to setup app: {}" for the hook, the face's own for its steps.
  int run(AppSpec spec);

  virtual std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)> on_second) = 0;
  virtual std::unique_ptr<Plugin> dialog_plugin() = 0;
  // May come from any thread, and before the window exists; a face without a web view has
  // nothing to apply it to.
  virtual void set_network_proxy(NetworkProxy) {}
  // The theme saved in the settings ("dark", "light"; anything else: none), which the page's
  // first frame takes on every load, before its own storage is read. From any thread, and
  // before the window exists.
  virtual void set_saved_theme(std::string) {}
  // Whether the running program may be written into the login autostart entry: a face
  // that needs arguments (or is not the desktop program) must not be started without them.
  virtual bool launches_at_login() const { return true; }
  // The running program, resolved when the face was made: an update may replace the file
  // while the program runs.
  const std::filesystem::path& executable() const { return exe_; }

 protected:
  // What run() was given: the plug-ins, the hooks, the core the handles share.
  AppSpec& spec() { return spec_; }
  // Runs the plug-ins' clean-up and ends the process with code, without static destructors
  // (other threads may sit in long requests).
  [[noreturn]] void end_process(int code);

  // Before the plug-ins start: what the face needs ready. Its error is the whole text.
  virtual Status prepare() { return {}; }
  // The folder of the program's resources (engine/install.sh): the program's own by default.
  virtual std::filesystem::path resource_dir() { return exe_.parent_path(); }
  // After the plug-ins: the face shows itself (display and window, or a listening socket).
  // Its error is the whole text the face reports.
  virtual Status open() = 0;
  // Runs fn on the face's main thread and answers its result; by default the caller is on that
  // thread already.
  virtual Status on_main(const std::function<Status()>& fn) { return fn(); }
  // The face's loop; returns when it ends.
  virtual int loop() = 0;
  // A start-up that failed: by default the text is told and the process ends with 1.
  virtual int start_failed(const std::string& why) { fatal(why); }

 private:
  Status start();

  std::filesystem::path exe_;
  AppSpec spec_;
};

}  // namespace qb::desktop
