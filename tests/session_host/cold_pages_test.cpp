// When a session host compresses its cold history: the schedule's timing,
// and a real forked host whose shell printed more than a page of history,
// which gives the memory of those pages back once it has gone quiet and
// still serves every row of it.
#include "session_host/cold_pages.h"

#include "session_host/host_loop_fixture.h"

namespace kel::host_loop {
namespace cold_pages_test {

using namespace test_fixture;

TEST(ColdPagesSchedule, QuietAfterActivityButNeverPostponedPastTheLimit) {
  cold_pages::Schedule s;
  EXPECT_FALSE(s.pollTimeoutMs(0));
  s.noteActivity(1000);
  EXPECT_EQ(s.pollTimeoutMs(1000), cold_pages::kSettleMs);
  s.noteActivity(1500);  // more activity: quiet is counted from here
  EXPECT_EQ(s.pollTimeoutMs(1500), cold_pages::kSettleMs);
  // Activity that never stops: due kMaxDelayMs after the first of it.
  for (std::int64_t t = 1500; t < 1000 + cold_pages::kMaxDelayMs; t += 500) s.noteActivity(t);
  EXPECT_EQ(s.pollTimeoutMs(1000 + cold_pages::kMaxDelayMs), 0);
  EXPECT_EQ(s.pollTimeoutMs(1000 + cold_pages::kMaxDelayMs + 5), 0);
}

long statusKb(pid_t pid, std::string_view key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  return 0;
}

TEST_F(HostLoopTest, AnIdleHostCompressesItsColdHistoryAndStillServesIt) {
  start("s61.g1", {"/bin/sh"});
  {
    auto c = attach();
    c->send(ipc::Tag::Input, "seq 1 20000\r");
    ASSERT_TRUE(c->readUntil(
        [&] {
          auto at = c->output.find("\n20000\r\n");
          return at != std::string::npos && c->output.find("P> ", at) != std::string::npos;
        },
        30s));
  }
  // The scrollback's pages were all resident at the peak; once quiet, the
  // host gives back most of their memory (about 10 MB of pages).
  ASSERT_TRUE(waitUntil([&] { return statusKb(host_, "VmRSS") + 4000 < statusKb(host_, "VmHWM"); }, 20s))
      << statusKb(host_, "VmRSS") << " of a peak of " << statusKb(host_, "VmHWM") << " kB";

  // Every row the host kept reads back in order.
  Conn h(path());
  h.send(ipc::Tag::History, "");
  ASSERT_TRUE(h.readFrame(ipc::Tag::History, 20s));
  std::istringstream rows(*h.frame(ipc::Tag::History));
  std::string row;
  long first = 0, last = 0;
  while (std::getline(rows, row)) {
    if (row.empty() || row.find_first_not_of("0123456789") != std::string::npos) continue;
    const long n = std::stol(row);
    if (first == 0) first = n;
    else ASSERT_EQ(n, last + 1) << row;
    last = n;
  }
  EXPECT_EQ(last, 20000);
  EXPECT_GT(last - first, 10000) << first;
}

}  // namespace
}  // namespace kel::host_loop
