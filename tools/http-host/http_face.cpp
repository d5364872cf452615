#include "http_face.hpp"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"

namespace qb::httphost {
namespace {

using desktop::AppHandle;
using desktop::Status;

constexpr const char* kServeScript = "/__qb_serve.js";
// The page names its call here so that the call's channel messages, which travel on the
// event stream as "qb-channel" events, can be told apart.
constexpr const char* kCallHeader = "X-Quillberg-Call";
constexpr std::string_view kChannelEvent = "qb-channel";

// A tray without a display: it keeps the menu so set_tray_labels works the same.
class HeadlessTray : public desktop::TrayPort {
 public:
  explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  Status set_menu(const std::vector<desktop::MenuItem>& items) override {
    items_ = items;
    return {};
  }

 private:
  std::string id_;
  std::vector<desktop::MenuItem> items_;
};

// A window without a display: the window operations answer as on the desktop.
class HeadlessWindow : public desktop::WindowPort {
 public:
  std::string label() const override { return "main"; }
  Status show() override { return {}; }
  Status hide() override { return {}; }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  Status minimize() override { return {}; }
  Status toggle_maximize() override {
    maximized_ = !maximized_;
    return {};
  }
  bool is_maximized() const override { return maximized_; }
  Status start_dragging() override { return {}; }
  Status request_close() override { return {}; }
  Status set_zoom(double factor) override {
    if (!(factor > 0)) return std::unexpected("invalid zoom factor");
    return {};
  }

 private:
  std::atomic<bool> maximized_{false};
};

class NamedPlugin : public desktop::Plugin {
 public:
  explicit NamedPlugin(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

class HttpFace : public HttpFaceHandle, public desktop::Host {
 public:
  explicit HttpFace(Options o) : opts_(std::move(o)) {}

  std::unique_ptr<desktop::Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const desktop::Forwarded&)>) override {
    // Any number of hosts may run beside the desktop program.
    return std::make_unique<NamedPlugin>("single-instance");
  }
  std::unique_ptr<desktop::Plugin> dialog_plugin() override {
    return std::make_unique<NamedPlugin>("dialog");
  }

  int run(desktop::AppSpec spec) override;
  void stop() override {
    stopping_ = true;
    close_streams();
    if (server_) server_->stop();
  }
  // Wakes every event stream so the server's threads can end.
  void close_streams() {
    std::lock_guard lk(streams_mu_);
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

  void post_main(std::function<void()> fn) override {
    {
      std::lock_guard lk(main_mu_);
      main_q_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
  }
  void deliver_event(std::string_view name, const Json& payload) override {
    std::string frame = "event: " + std::string(name) + "\ndata: " + dump_json(payload) + "\n\n";
    std::lock_guard lk(streams_mu_);
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->frames.push_back(frame);
      s->cv.notify_one();
    }
  }
  desktop::WindowPort* window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  desktop::TrayPort* tray(std::string_view id) override {
    std::lock_guard lk(tray_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }
  std::expected<desktop::TrayPort*, std::string> create_tray(desktop::TrayDef def) override {
    auto t = std::make_unique<HeadlessTray>(def.id);
    (void)t->set_menu(def.menu);
    std::lock_guard lk(tray_mu_);
    auto* out = t.get();
    trays_[def.id] = std::move(t);
    return out;
  }
  void exit(int code) override {
    desktop::cleanup_plugins(spec_);
    std::fflush(nullptr);
    ::_exit(code);
  }
  // No restart without a window: the host just ends.
  [[noreturn]] void restart() override {
    exit(0);
    ::_exit(0);
  }

 private:
  bool authorised(const httplib::Request& req) const;
  bool same_origin(const httplib::Request& req) const;
  void serve_page(const httplib::Request& req, httplib::Response& res);
  void load_dist();

  Options opts_;
  desktop::AppSpec spec_;
  std::atomic<bool> stopping_{false};
  httplib::Server* server_ = nullptr;
  int bound_port_ = 0;
  std::map<std::string, std::string> dist_files_;

  std::mutex main_mu_;
  std::condition_variable_any main_cv_;
  std::deque<std::function<void()>> main_q_;

  std::mutex streams_mu_;
  std::list<std::shared_ptr<EventStream>> streams_;

  std::mutex tray_mu_;
  std::map<std::string, std::unique_ptr<HeadlessTray>> trays_;
  HeadlessWindow window_;
  std::atomic<std::uint64_t> next_call_{1};
};

bool HttpFace::authorised(const httplib::Request& req) const {
  if (opts_.token.empty()) return true;
  if (desktop::same_secret(req.get_header_value(std::string(desktop::kTokenHeader)), opts_.token))
    return true;
  if (desktop::same_secret(cookie_value(req, "qb_token"), opts_.token)) return true;
  return req.has_param("token") && desktop::same_secret(req.get_param_value("token"), opts_.token);
}

// Refuses requests a foreign web page could make the browser send (DNS rebinding, CSRF).
bool HttpFace::same_origin(const httplib::Request& req) const {
  const std::string port = std::to_string(bound_port_);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  }
  return true;
}

void HttpFace::load_dist() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*opts_.dist, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    dist_files_["/" + fs::relative(it->path(), *opts_.dist).generic_string()] = ss.str();
  }
}

void HttpFace::serve_page(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  if (path == kServeScript) {
    res.set_content("window.__QB_SERVE__ = true;\n", "text/javascript; charset=utf-8");
    return;
  }
  std::string body;
  std::string mime = desktop::mime_for_path(path);
  if (opts_.dist) {
    auto it = dist_files_.find(path);
    if (it == dist_files_.end()) {
      res.status = 404;
      return;
    }
    body = it->second;
  } else {
    auto a = desktop::serve_asset(spec_.core->context, path);
    if (a.status != 200) {
      res.status = 404;
      return;
    }
    body = *a.body;
    mime = a.mime;
  }
  if (path == "/index.html") {
    // The page learns it runs against this host before any of its own scripts.
    auto at = body.find("<script");
    std::string tag = std::string("<script src=\"") + kServeScript + "\"></script>";
    if (at == std::string::npos)
      body += tag;
    else
      body.insert(at, tag);
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_content(body, mime.c_str());
}

int HttpFace::run(desktop::AppSpec spec) {
  spec_ = std::move(spec);
  spec_.core->host = this;
  AppHandle app = spec_.handle();
  if (opts_.dist) load_dist();
  for (auto& p : spec_.plugins) {
    auto s = p->init(app);
    if (!s) {
      std::fprintf(stderr, "error while running application: %s\n", s.error().c_str());
      return 1;
    }
  }

  httplib::Server server;
  server_ = &server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authorised(req)) {
      res.status = 401;
      res.set_content("a token is required", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_param("token") && !opts_.token.empty()) {
      res.set_header("Set-Cookie",
                     "qb_token=" + opts_.token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/api/cmd/([A-Za-z0-9_:|\-]+))", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
    desktop::CommandMessage msg;
    msg.name = req.matches[1];
    msg.window = "main";
    Json args = Json::object();
    if (!req.body.empty()) {
      // The same decoding as the desktop bridge, so a repeated key is answered the same.
      auto decoded = desktop::decode_call_json(req.body);
      if (!decoded) {
        res.status = 400;
        res.set_content(dump_json(Json{{"error", "invalid JSON body: " + decoded.error()}}),
                        "application/json");
        return;
      }
      args = std::move(decoded->value);
      msg.duplicate_key = std::move(decoded->duplicate_key);
    }
    msg.payload = std::move(args);
    auto done = std::make_shared<std::promise<std::tuple<bool, Json, ErrorKind>>>();
    auto fut = done->get_future();
    msg.responder =
        desktop::Responder(desktop::Responder::KindSink([done](bool ok, Json v, ErrorKind kind) {
          done->set_value({ok, std::move(v), kind});
        }));
    std::string call = req.get_header_value(kCallHeader);
    if (call.empty()) call = "host-" + std::to_string(next_call_++);
    msg.channels = [this, call](std::uint64_t id) {
      return desktop::Channel(id, [this, call](std::uint64_t ch, std::uint64_t seq, Json v) {
        Json m = Json::object();
        m["call"] = call;
        m["ch"] = ch;
        m["seq"] = seq;
        m["v"] = std::move(v);
        deliver_event(kChannelEvent, m);
      });
    };
    desktop::route_call(spec_, msg);
    auto [ok, value, kind] = fut.get();
    if (ok) {
      res.set_content(dump_json(value), "application/json");
    } else {
      res.status = kind == ErrorKind::NotFound ? 404 : 500;
      res.set_content(dump_json(Json{{"error", value}}), "application/json");
    }
  });

  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lk(streams_mu_);
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(stream->mu);
          if (stream->closed) return false;
          if (stream->frames.empty()) {
            stream->cv.wait_for(lk, std::chrono::seconds(15));
          }
          if (stream->closed) return false;
          if (stream->frames.empty()) {
            lk.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string out;
          while (!stream->frames.empty()) {
            out += stream->frames.front();
            stream->frames.pop_front();
          }
          lk.unlock();
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          std::lock_guard lk(streams_mu_);
          streams_.remove(stream);
        });
  });

  server.Get(R"(/.*)",
             [this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); });

  bound_port_ = opts_.port == 0 ? server.bind_to_any_port(opts_.host) : opts_.port;
  if (opts_.port != 0 && !server.bind_to_port(opts_.host, opts_.port)) bound_port_ = -1;
  if (bound_port_ <= 0) {
    std::fprintf(stderr, "failed to listen on %s:%d\n", opts_.host.c_str(), opts_.port);
    return 1;
  }

  // The face's main thread: run_on_main work, in order.
  std::jthread main_thread([this](std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(main_mu_);
        if (!main_cv_.wait(lk, st, [&] { return !main_q_.empty(); })) return;
        fn = std::move(main_q_.front());
        main_q_.pop_front();
      }
      fn();
    }
  });

  if (spec_.setup) {
    std::promise<Status> ready;
    post_main([&] { ready.set_value(spec_.setup(app)); });
    auto s = ready.get_future().get();
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
      return 1;
    }
  }
  if (opts_.on_listening) {
    opts_.on_listening(bound_port_);
  } else {
    std::printf("listening on http://%s:%d/\n", opts_.host.c_str(), bound_port_);
    std::fflush(stdout);
  }
  if (!stopping_) server.listen_after_bind();
  close_streams();
  main_thread.request_stop();
  server_ = nullptr;
  return 0;
}

}  // namespace

std::unique_ptr<HttpFaceHandle> make_http_face(Options opts) {
  return std::make_unique<HttpFace>(std::move(opts));
}

}  // namespace qb::httphost
