// The checkpoint job runner: one converter child at a time, its output into the log and its
// final state line into the job.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "daemon_internal.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Returns nothing when the arguments pass, otherwise the reason for the 400 answer. The staging
// path is derived from the source: with id "foo" and source "/m/foo" it must be "/m/.convert-foo",
// so it lies beside the source.
static std::optional<std::string> check_checkpoint_args(const std::vector<std::string>& a,
                                                        const std::string& id) {
  if (a.size() != 10) return "expected exactly ten arguments";
  const char* fixed[][2] = {
      {"--moe-backend", "offload"}, {"--dtype", "bfloat16"}, {"--shard-gib", "8"}};
  if (a[0] != "--model" || a[2] != "--out")
    return "arguments must start with --model <src> --out <staging>";
  // Round i checks the pair at a[4 + 2i] and a[5 + 2i], so the last round ends at a[9]; the size
  // check above keeps this in range.
  for (int i = 0; i < 3; ++i)
    if (a[4 + 2 * i] != fixed[i][0] || a[5 + 2 * i] != fixed[i][1])
      return std::string("expected ") + fixed[i][0] + " " + fixed[i][1];
  const std::string& src = a[1];
  const std::string& out = a[3];
  // The source must be longer than the id, or the index of the character before the id would
  // underflow. Requiring a slash there makes the id match from the start of a path component:
  // "/m/xfoo" fails for "foo".
  if (id.empty() || src.size() <= id.size() ||
      src.compare(src.size() - id.size(), id.size(), id) != 0 ||
      src[src.size() - id.size() - 1] != '/')
    return "the source path must end with the model id";
  std::string staging = src.substr(0, src.size() - id.size()) + ".convert-" + id;
  if (out != staging) return "the staging path must be " + staging;
  return std::nullopt;
}

void Daemon::on_checkpoint_start(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b || !b->is_object() || !b->contains("id") || !(*b)["id"].is_string() ||
      !b->contains("args") || !(*b)["args"].is_array()) {
    c.respond_json(400, {{"detail", "body must hold args (array of strings) and id (string)"}});
    return;
  }
  std::vector<std::string> args;
  for (auto& a : (*b)["args"]) {
    if (!a.is_string()) {
      c.respond_json(400, {{"detail", "args must be strings"}});
      return;
    }
    args.push_back(a.get<std::string>());
  }
  std::string id = (*b)["id"].get<std::string>();
  if (auto bad = check_checkpoint_args(args, id)) {
    c.respond_json(400, {{"detail", "bad checkpoint arguments: " + *bad}});
    return;
  }
  auto job = std::make_shared<CheckpointJob>();
  job->id = id;
  {
    // The running check, the claim of job_ and the thread count change under one lock, so two
    // starts at once cannot both pass. The code that ends the job takes the count down again.
    std::lock_guard lk(mu_);
    if (job_ && job_->state == "running") {
      c.respond_json(409, {{"detail", "a checkpoint job is already running"}});
      return;
    }
    job_ = job;
    ++threads_;
  }
  // The slot is already claimed here, so a second start gets 409 while the directory is made. On
  // failure no thread will run, so this branch ends the job and lowers the count itself.
  if (!mkdirs(args[3])) {
    std::lock_guard lk(mu_);
    job->state = "failed";
    job->exit_code = 2;
    --threads_;
    c.respond_json(500, {{"detail", "cannot create " + args[3]}});
    return;
  }
  std::vector<std::string> argv = {cfg_.qb_path, "checkpoint"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::thread([this, job, argv] { supervise_checkpoint(job, argv); }).detach();
  // Waits for the supervisor to report a pid or an early end. The pid is null if the spawn failed
  // or ten seconds passed without one.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return job->pid > 0 || job->state != "running"; });
  c.respond_json(200, {{"pid", job->pid > 0 ? json(job->pid) : json(nullptr)}});
}

// Runs on its own detached thread: starts the child, reads its output to the end, reaps it, then
// settles the job's state and wakes those waiting on cv_.
void Daemon::supervise_checkpoint(std::shared_ptr<CheckpointJob> job,
                                  std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = argv;
  o.env = child_environment();
  o.pipe_stdout = true;
  o.merge_stderr = true;
  o.kill_with_parent = true;
  auto sp = spawn_process(o);
  if (!sp) {
    append_log("daemon", "ERROR: cannot start the converter: " + sp.error());
    std::lock_guard lk(mu_);
    job->state = "failed";
    job->exit_code = 127;
    --threads_;
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard lk(mu_);
    job->pid = sp->pid;
    cv_.notify_all();
  }
  append_log("daemon",
             "INFO: checkpoint job " + job->id + " started with pid " + std::to_string(sp->pid));
  std::string buf;
  auto emit = [&](const std::string& line) {
    // The prefix is 13 characters long, hence the substr. Such a line stays out of the log; one
    // that does not parse is dropped, and a later valid one replaces an earlier one.
    if (starts_with(line, "QBSIM_RESULT ")) {
      try {
        auto j = json::parse(line.substr(13));
        std::lock_guard lk(mu_);
        job->result = j;
      } catch (const std::exception&) {
      }
      return;
    }
    append_log("convert", line);
  };
  {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(sp->out_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // A read may end in the middle of a line, so the unfinished rest stays in buf for the next
      // chunk.
      while ((pos = buf.find('\n')) != std::string::npos) {
        emit(buf.substr(0, pos));
        buf.erase(0, pos + 1);
      }
    }
    // The last line may come without a newline.
    if (!buf.empty()) emit(buf);
  }
  ::close(sp->out_fd);
  int status = 0;
  while (::waitpid(sp->pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = decode_wait_status(status);
  std::lock_guard lk(mu_);
  // A requested cancel outranks the child's own result, and that result outranks the exit code.
  if (job->cancel_requested) {
    job->state = "cancelled";
  } else if (job->result && job->result->contains("state")) {
    job->state = (*job->result)["state"].get<std::string>();
    if (job->result->contains("exitCode") && (*job->result)["exitCode"].is_number_integer())
      job->exit_code = (*job->result)["exitCode"].get<int>();
  } else if (code == 0) {
    job->state = "done";
  } else {
    job->state = "failed";
    job->exit_code = code;
  }
  append_log("daemon", "INFO: checkpoint job " + job->id + " ended: " + job->state);
  --threads_;
  cv_.notify_all();
}

void Daemon::on_checkpoint_status(Conn& c) {
  std::lock_guard lk(mu_);
  if (!job_) {
    c.respond_json(200, {{"job", nullptr}});
    return;
  }
  ojson job;
  job["id"] = job_->id;
  job["state"] = job_->state;
  job["exitCode"] = job_->exit_code ? ojson(*job_->exit_code) : ojson(nullptr);
  ojson out;
  out["job"] = job;
  c.respond_json_text(200, out.dump());
}

// Answers ok also when nothing matches. A body without an id cancels whichever job is running.
void Daemon::on_checkpoint_cancel(Request& r, Conn& c) {
  auto b = body_json(r);
  std::string id;
  if (b && b->is_object() && b->contains("id") && (*b)["id"].is_string())
    id = (*b)["id"].get<std::string>();
  std::unique_lock lk(mu_);
  // This copy keeps the job alive while the waits release the lock, when a new start may replace
  // job_.
  auto job = job_;
  if (job && job->state == "running" && (id.empty() || id == job->id)) {
    job->cancel_requested = true;
    // The pid is -1 until the child has started, and kill with -1 would signal every process it
    // may reach.
    if (job->pid > 0) ::kill(job->pid, SIGTERM);
    if (!cv_.wait_for(lk, 2s, [&] { return job->state != "running"; }) && job->pid > 0) {
      ::kill(job->pid, SIGKILL);
      cv_.wait_for(lk, 2s, [&] { return job->state != "running"; });
    }
  }
  lk.unlock();
  c.respond_json(200, {{"ok", true}});
}

}  // namespace qbsim
