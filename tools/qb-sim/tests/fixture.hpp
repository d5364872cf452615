// A daemon run in-process on a free loopback port, with seeded demo models and fast time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "checkpoint.hpp"
#include "daemon.hpp"
#include "sim_client.hpp"
#include "util.hpp"

namespace simtest {

// Gives each test a temporary directory of seeded models, speeds up simulated time and can run a
// daemon inside the test process. A test that wants the daemon calls start_daemon() first, because
// start_engine() and faults() post to the port it records. TearDown() drops the daemon before
// deleting the directory.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    models = dir + "/models";
    ASSERT_EQ(qbsim::run_seed_models_command({models}), 0);
    knob("QBSIM_TIME_SCALE", "0.05");
  }
  void TearDown() override {
    daemon.reset();
    // Knobs are shared by the whole process, so values left set would carry over into the next
    // test.
    for (auto& [k, v] : qbsim::Knobs::global().overlay())
      qbsim::Knobs::global().set(k, std::nullopt);
    remove_tree(dir);
  }
  void knob(const std::string& k, const std::string& v) { qbsim::Knobs::global().set(k, v); }

  void start_daemon(std::optional<std::string> token = std::nullopt, std::string state_dir = "") {
    qbsim::DaemonConfig cfg;
    // Port 0 lets the system pick a free one; the real number is read back after start().
    cfg.port = 0;
    cfg.sim_control = true;
    cfg.qb_path = qb_path();
    cfg.token = token;
    cfg.state_dir = state_dir;
    daemon = std::make_unique<qbsim::Daemon>(cfg);
    auto r = daemon->start();
    ASSERT_TRUE(r.has_value()) << r.error();
    port = daemon->port();
  }

  // Starts an engine on a model and waits until its /health is ready.
  uint16_t start_engine(const std::string& model = "Demo-Dense-0.5B",
                        nlohmann::json args = nlohmann::json::array(), bool wait_ready = true) {
    uint16_t ep = free_port();
    auto r = post(port, "/engine/start",
                  {{"args", args}, {"model", models + "/" + model}, {"port", ep}});
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(r.status, 200) << r.body;
    if (wait_ready) {
      EXPECT_TRUE(wait_until([&] {
        auto h = get(ep, "/health");
        return h.status == 200 && h.json().value("status", "") == "ok";
      }));
    }
    return ep;
  }

  nlohmann::json faults(const nlohmann::json& f) {
    return post(port, "/_sim/faults", {{"faults", f}}).json();
  }

  std::string dir, models;
  std::unique_ptr<qbsim::Daemon> daemon;
  uint16_t port = 0;
};

}  // namespace simtest
