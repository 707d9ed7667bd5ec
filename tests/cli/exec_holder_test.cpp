// The exec holder a start forks before an admitted launch replaces the
// process: a grandchild that takes the gate ticket over, settles it from the
// launch's evidence or from the end of its death pipe, and, handed the
// launch's admission exchange server, answers that exchange itself.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "cli/new_verb.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"

namespace kel::test {
namespace exec_holder_test {

namespace fs = std::filesystem;
namespace ag = ::kel::agent_gate;
namespace ax = ::kel::admission_exchange;
using namespace std::chrono_literals;

// A process that has ended (a zombie nobody reaps counts as ended).
// The process may be reaped between the open and the read, which then fails
// with ESRCH: read with read(2), where a stream would throw.
bool gone(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

class ExecHolderFork : public ::testing::Test {
 protected:
  void SetUp() override {
    ag::Options o;
    o.gate_dir = dir.file("gate");
    o.selected_agent = std::optional<std::string>(dir.file("agent.sock"));
    o.start_thread = false;
    gate = *ag::AgentGate::initWithOptions(o);
  }
  std::string lane(std::string_view host) const {
    return dir.file("gate") + "/" + gate->key() + "-" + std::string(ag::hostTarget(host).data(), 16) + ".cooloff";
  }
  ShortDir dir;
  std::shared_ptr<ag::AgentGate> gate;
};

TEST_F(ExecHolderFork, TheGrandchildSettlesTheTicketFromEvidenceOrTheDeathPipe) {
  // No ticket to take over.
  auto none = new_verb::forkExecHolderServing(*gate, 4242, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::MissingExecHolder);

  // Evidence: the holder records the success and releases the lock while
  // the death pipe is still open.
  auto r = gate->reserve("box");
  ASSERT_TRUE(r);
  auto t = gate->beginReserved(ag::Class::attach, *r);
  ASSERT_TRUE(t) << errorName(t.error());
  auto held = new_verb::forkExecHolderServing(*gate, *t, nullptr);
  ASSERT_TRUE(held) << errorName(held.error());
  EXPECT_GT(held->pid, 0);
  // Not this process's child: the intermediate child was reaped, the holder
  // belongs to nobody here.
  EXPECT_EQ(::waitpid(held->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The write end survives an exec: whatever the launch starts keeps it.
  EXPECT_EQ(::fcntl(held->death_pipe, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(gone(held->pid));
  std::ofstream((*r)->evidencePath()).close();
  EXPECT_TRUE(waitUntil([&] { return gone(held->pid); }, 10s));
  EXPECT_TRUE(fs::exists(gate->warmPath()));
  EXPECT_FALSE(fs::exists((*r)->evidencePath()));
  ::close(held->death_pipe);

  // No evidence: the end of the pipe (the launch and all it started gone)
  // is a failed authentication against that host.
  auto r2 = gate->reserve("box2");
  auto t2 = gate->beginReserved(ag::Class::attach, *r2);
  ASSERT_TRUE(t2) << errorName(t2.error());
  auto failing = new_verb::forkExecHolderServing(*gate, *t2, nullptr);
  ASSERT_TRUE(failing) << errorName(failing.error());
  EXPECT_FALSE(gone(failing->pid));
  ::close(failing->death_pipe);
  EXPECT_TRUE(waitUntil([&] { return gone(failing->pid); }, 10s));
  EXPECT_EQ(kel::test::readFile(lane("box2")), "1\n");
}

TEST_F(ExecHolderFork, HandedTheServerTheHolderAnswersTheLaunchsExchange) {
  auto server = ax::Server::init();
  ASSERT_TRUE(server) << errorName(server.error());
  ax::Metadata m;
  for (std::size_t i = 0; i < m.id.size(); ++i) m.id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < m.manifest.size(); ++i) m.manifest[i] = static_cast<std::uint8_t>(2 * i + 1);
  auto r = gate->reserve("box");
  ASSERT_TRUE((*r)->bindLaunch(m, "{}"));
  auto t = gate->beginReservedAt(ag::Class::attach, *r, nullptr,
                                 {ag::Admission::Kind::bounded_wait, io_ctx::systemClock().monotonicMs() + 3000});
  ASSERT_TRUE(t) << errorName(t.error());
  auto held = new_verb::forkExecHolderServing(*gate, *t, server->get());
  ASSERT_TRUE(held) << errorName(held.error());
  const std::string path((*server)->path());
  // This process keeps no listener: only the holder can answer now.
  (*server)->leaveToHolder();
  server->reset();
  auto md = ax::receiveMetadata(path, {*t, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 2000);
  ASSERT_TRUE(md) << errorName(md.error());
  std::array<char, ax::kEvidenceBodyMax> buf{};
  auto n = ax::receiveEvidence(path, {*t, m, ax::Operation::evidence}, io_ctx::systemClock().wallMs() + 2000, buf);
  ASSERT_TRUE(n) << errorName(n.error());
  std::ofstream(std::string(buf.data() + 8, *n - 8)).close();
  EXPECT_TRUE(waitUntil([&] { return fs::exists(gate->warmPath()); }, 10s));
  // Settled, it leaves once the launch is gone, taking the endpoint along.
  ::close(held->death_pipe);
  EXPECT_TRUE(waitUntil([&] { return gone(held->pid); }, 10s));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace exec_holder_test
}  // namespace kel::test
