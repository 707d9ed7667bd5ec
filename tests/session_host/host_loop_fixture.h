// The forked-host fixture of the event loop's tests: each test forks a host
// for a real /bin/sh under a pseudo-terminal and talks to it over the
// session socket with real frames.
#pragma once

#include "session_host/host_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_services/host_services.h"
#include "agent/agent_binding.h"
#include "program/program_capture.h"
#include "program/program_resume_launch.h"
#include "program/resume_capture.h"
#include "relay/client_metadata_server.h"
#include "relay/relay_admission.h"
#include "session_host/cfg.h"
#include "session_host/focus_merge.h"
#include "session_host/ipc.h"
#include "session_host/host_record.h"
#include "session_host/socket.h"
#include "session_host/spawn_hooks.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/host_client.h"
#include "support/temp_home.h"

namespace kel::host_loop::test_fixture {

using test::readFile;
using test::waitUntil;
using namespace std::chrono_literals;

// One connection to a host: frames out, frames in.
using Conn = test::HostClient;

inline pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("DOD_SESSION_PREFIX");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    // The account home was made last and took KEL_HOME: clients of this
    // host (the relay, the verbs) must find the host's own home.
    env_.set("KEL_HOME", home_.path());
    auto c = cfg::initCfg(home_.path());
    ASSERT_TRUE(c);
    cfg_ = *c;
  }
  void TearDown() override {
    for (pid_t shell : shells_) test::killGroup(shell);
    if (host_ > 0) ::kill(host_, SIGKILL);
    int st;
    while (::waitpid(-1, &st, 0) > 0) {
    }
  }

  // Starts a host for `name` running `command` and learns its pids.
  void start(const std::string& name, std::vector<std::string> command, bool with_services = true,
             const std::function<void(Services&)>& adjust = {}) {
    name_ = name;
    d_ = std::make_unique<host_record::Record>(cfg_, name);
    d_->command = std::move(command);
    d_->quiet = true;
    Services services;
    spawn_hooks::Services spawn;
    if (with_services) {
      services = host_services::baseServices();
      relay_admission::install(services);
      client_metadata_server::install(services);
      program_capture::install(services);
      resume_capture::install(services);
      agent_binding::install(spawn, services);
      program_resume_launch::install(spawn);
      host_services::installSpawnServices(spawn, account_.path());
    }
    if (adjust) adjust(services);
    if (adjust_spawn) adjust_spawn(spawn);
    installHooks(*d_, std::move(services));
    if (with_services) spawn_hooks::install(*d_, std::move(spawn));
    if (before_session) before_session(*d_);
    auto made = d_->ensureSession();
    ASSERT_TRUE(made) << errorName(made.error());
    auto probe = ipc::probeSessionBy(d_->socket_path, ipc::Deadline::after(5'000'000'000ull));
    ASSERT_TRUE(probe) << errorName(probe.error());
    shell_ = probe->info.pid;
    shells_.push_back(shell_);
    host_ = parentOf(shell_);
    ASSERT_GT(host_, 1);
  }
  std::string path() const { return d_->socket_path; }
  std::string log() const { return readFile(cfg_.log_dir + "/" + name_ + ".log"); }
  bool hostGone(std::chrono::milliseconds limit = 10s) {
    return waitUntil(
        [&] {
          int st;
          return ::waitpid(host_, &st, WNOHANG) == host_;
        },
        limit);
  }
  ipc::Info info() {
    auto probe = ipc::probeSessionBy(path(), ipc::Deadline::after(5'000'000'000ull));
    EXPECT_TRUE(probe);
    return probe ? probe->info : ipc::Info{};
  }
  // An attached terminal client that has seen the shell answer.
  std::unique_ptr<Conn> attach(std::uint16_t rows = 24, std::uint16_t cols = 80) {
    auto c = std::make_unique<Conn>(path());
    EXPECT_TRUE(c->ok());
    c->init(rows, cols);
    return c;
  }
  std::size_t countIn(const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }

  // Last changes to the host's hooks before it is forked.
  std::function<void(host_record::Record&)> before_session;
  // Changes the spawn hooks of a start with services before they are installed.
  std::function<void(spawn_hooks::Services&)> adjust_spawn;
  test::EnvGuard env_{"DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS", "PS1", "ENV", "PATH", "KEL_HOME", "SSH_AUTH_SOCK"};
  test::TempHome home_;
  test::TempHome account_;  // where the birth ledger is kept
  cfg::Cfg cfg_;
  std::unique_ptr<host_record::Record> d_;
  std::string name_;
  pid_t shell_ = 0;
  pid_t host_ = 0;
  std::vector<pid_t> shells_;
};

}  // namespace kel::host_loop::test_fixture
