// The daemon's program-status pieces that need no running broker (the
// dismiss receipt, the dismissal's authority and the marks without a
// broker) and the broker's start on a claimed home, failed and undone.
#include <dirent.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "support/env_guard.h"
#include "support/bare_server_services.h"
#include "support/temp_home.h"

namespace kel::rpc_server {
namespace rpc_server_program_test {

TEST(ProgramDismissReceipt, CarriesTheExchangesReceiptInOrder) {
  program_status_control::Receipt r;
  r.seq = 7;
  r.instance = std::string(32, 'a');
  r.changed = false;
  auto json = programDismissReceipt("s3", "k", r);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"handle\":\"s3\",\"surface_key\":\"k\",\"accepted\":true,\"changed\":false,\"instance\":\"" +
                       std::string(32, 'a') + "\",\"seq\":7}");
  r.changed = true;
  r.instance = "i\"";
  EXPECT_EQ(*programDismissReceipt("s\x01", "k", r),
            "{\"handle\":\"s\\u0001\",\"surface_key\":\"k\",\"accepted\":true,\"changed\":true,\"instance\":\"i\\\"\","
            "\"seq\":7}");
  r.instance = std::string(33, 'a');
  EXPECT_EQ(programDismissReceipt("s3", "k", r).error(), Error::ProgramDismissIndeterminate);
}

TEST(ProgramDismissReceipt, WithoutAStoreOrBrokerThereIsNoTargetAndNoMarks) {
  const DismissAuthority authority{nullptr, "s3"};
  EXPECT_EQ(authority.validate("s3.g1").error(), Error::ProgramSessionUnavailable);
  const auto m = RpcServer::programMark(nullptr, nullptr);
  EXPECT_EQ(m.staged_seq, 0u);
  EXPECT_EQ(m.applied_seq, 0u);
  EXPECT_EQ(m.committed_seq, 0u);
  EXPECT_EQ(m.status, program_status_store::ReceiptStatus::absent);
  program_status_wire::Request request;
  request.key = "s1.g1";
  request.seq = 3;
  EXPECT_EQ(RpcServer::programMark(nullptr, &request).status, program_status_store::ReceiptStatus::absent);
}

// Entries of a /proc directory of this process (its threads, its open
// descriptors), not counting "." and "..".
std::size_t entriesOf(const char* dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), &::closedir);
  if (!d) return 0;
  std::size_t n = 0;
  while (dirent* e = ::readdir(d.get()))
    if (e->d_name[0] != '.') ++n;
  return n;
}

// A start that fails at the push sender, at the first broker thread or at
// the third returns the failure and leaves nothing running or open: the
// threads it started are joined, the broker (its mailbox pipe and directory
// handles) is gone, and the roster's observer no longer points at it (a
// retirement told afterwards would reach freed memory). A start after them
// succeeds.
TEST(ProgramStart, AFailedStartUndoesWhatItDid) {
  test::EnvGuard env;
  // Without a gateway the sender runs no thread, so the broker's threads are
  // all the start adds.
  env.set("KEL_PUSH_GATEWAY", "off");
  test::TempHome home;
  auto store = daemon_state::claim(home.path());
  ASSERT_TRUE(store) << errorName(store.error());
  auto server = RpcServer::initProven(home.path(), 16, {}, std::string(64, 'a'), test::bareServerServices());
  ASSERT_TRUE(server) << errorName(server.error());
  (*server)->setStateStore(*store);
  const struct {
    const char* seam;
    const char* value;
  } failures[] = {
      {"KEL_TEST_PUSH_SENDER_START_REFUSED", "1"},
      {"KEL_TEST_PROGRAM_THREAD_REFUSED", "0"},
      {"KEL_TEST_PROGRAM_THREAD_REFUSED", "2"},
  };
  const std::size_t threads = entriesOf("/proc/self/task");
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.seam) + "=" + f.value);
    const std::size_t fds = entriesOf("/proc/self/fd");
    env.set(f.seam, f.value);
    auto started = (*server)->startProgramStatus();
    env.unset(f.seam);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Error::SystemResources);
    EXPECT_FALSE((*server)->hasProgramBroker());
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
    // A joined thread may still be listed for a moment while the kernel
    // lets it go.
    EXPECT_TRUE(test::waitUntil([&] { return entriesOf("/proc/self/task") == threads; })) << entriesOf("/proc/self/task");
    daemon_state::observeProgramRetirement(home.path(), "s1.g1");
  }
  ASSERT_TRUE((*server)->startProgramStatus());
  EXPECT_TRUE((*server)->hasProgramBroker());
  EXPECT_EQ(entriesOf("/proc/self/task"), threads + 5);
  daemon_state::observeProgramRetirement(home.path(), "s1.g1");
  server->reset();
  daemon_state::release(*store);
}

}  // namespace
}  // namespace kel::rpc_server
