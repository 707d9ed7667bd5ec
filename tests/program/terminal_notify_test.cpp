// The terminal-notification forwarder: its flood rule with an injected
// clock, the text copy, the request body, and the thread against an
// injected send; the session host's worker threads and the stacks they run
// on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "program/program_status.h"
#include "program/program_status_publisher.h"
#include "program/terminal_notify.h"
#include "support/temp_home.h"
#include "support/thread_stack.h"

namespace kel::terminal_notify {
namespace terminal_notify_test {

using namespace std::chrono_literals;

TEST(TerminalNotify, FloodSpacesCollapsesAndDropsRepeats) {
  Flood f;
  const Notification a = Notification::of("Build", "done");
  EXPECT_TRUE(f.accepts(a, 0));
  f.offer(a, 0);
  EXPECT_EQ(f.waitMs(0), 0);
  (void)f.take(0);
  EXPECT_FALSE(f.waitMs(1));
  EXPECT_FALSE(f.accepts(a, 4999));  // the same again within 5 s
  EXPECT_TRUE(f.accepts(a, 5000));

  // Ten different ones within a second: the first went, the newest follows
  // a second after it, the rest never.
  Flood g;
  g.offer(Notification::of("n", "0"), 0);
  (void)g.take(0);
  for (int i = 1; i < 10; ++i) g.offer(Notification::of("n", std::to_string(i)), i * 100);
  EXPECT_EQ(g.waitMs(900), 100);
  EXPECT_EQ(g.take(1000).body, "9");
  EXPECT_FALSE(g.waitMs(1000));
}

TEST(TerminalNotify, TextsKeepWholeCharactersAndTheBodyIsExact) {
  EXPECT_EQ(copyValidUtf8("ab\xff" "c\xc3\xa9"), "abc\xc3\xa9");
  std::string long_title;
  for (int i = 0; i < 1000; ++i) long_title += "\xc3\xa9";  // 2000 bytes
  const std::string cut = copyValidUtf8(long_title);
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(copyValidUtf8("x" + long_title).size(), 1023u);  // never half a character
  auto body = requestBody("s1.g1", Notification::of("Build", "do\"ne"), 77);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"surface_key\":\"s1.g1\",\"notification\":{\"title\":\"Build\",\"body\":\"do\\\"ne\"},\"ts\":77}");
  EXPECT_EQ(requestBody("", Notification::of("a", "b"), 1).error(), Error::MissingSurfaceKey);
  EXPECT_EQ(requestBody(std::string(257, 's'), Notification::of("a", "b"), 1).error(), Error::SurfaceKeyTooLong);
}

TEST(TerminalNotify, TheThreadSendsTheFirstAndTheNewest) {
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<std::int64_t> clock{10'000};
  Forwarder f("/nowhere", "s1.g1",
              [&](std::string_view, std::string_view body) -> Result<void> {
                std::lock_guard lock(mu);
                sent.emplace_back(body);
                return {};
              },
              [&] { return clock.load(); });
  ASSERT_TRUE(f.start());
  f.offer("t", "first");
  ASSERT_TRUE(test::waitUntil([&] { return f.submitted() == 1; }, 5s));
  for (int i = 0; i < 9; ++i) f.offer("t", "later " + std::to_string(i));
  // The newest is offered before the clock moves: the thread may wake on any
  // offer, and once a second has passed it sends whatever is pending then.
  f.offer("t", "newest");
  clock += 1000;  // a second after the first send
  ASSERT_TRUE(test::waitUntil([&] { return f.submitted() == 2; }, 5s));
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"body\":\"first\""), std::string::npos);
  EXPECT_NE(sent[1].find("\"body\":\"newest\""), std::string::npos);
  EXPECT_NE(sent[1].find("\"ts\":11}"), std::string::npos);
}

// A read's capture keeps the last notification the filter takes and hands
// over only that one; one equal to the last sent is not taken.
TEST(TerminalNotify, AReadHandsOverItsLastNotification) {
  std::mutex mu;
  std::vector<std::string> sent;
  Forwarder f("/nowhere", "s1.g1",
              [&](std::string_view, std::string_view body) -> Result<void> {
                std::lock_guard lock(mu);
                sent.emplace_back(body);
                return {};
              },
              [] { return std::int64_t{10'000}; });
  ASSERT_TRUE(f.start());
  Capture read;
  read.publish(f);  // nothing raised, nothing offered
  read.offer(f, "T", "B");
  read.offer(f, "", "N");
  read.publish(f);
  ASSERT_TRUE(test::waitUntil([&] { return f.submitted() == 1; }, 5s));
  read.offer(f, "", "N");  // equal to the one just sent
  read.publish(f);
  read.offer(f, "T", "B");
  read.offer(f, "", "N");
  read.publish(f);  // T;B is kept pending, N refused
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"notification\":{\"title\":\"\",\"body\":\"N\"}"), std::string::npos) << sent[0];
}

// Each row starts the real worker with an injected exchange that records
// the stack it runs on.
TEST(ProgramWorkerThreads, RunOnStacksOfTheirOwn) {
  struct Row {
    const char* name;
    std::function<void(test::ThreadStack&)> run;
  };
  const Row rows[] = {
      {"notification forwarder",
       [](test::ThreadStack& seen) {
         Forwarder f("/nowhere", "s1.g1", [&](std::string_view, std::string_view) -> Result<void> {
           seen.recordHere();
           return {};
         });
         ASSERT_TRUE(f.start());
         f.offer("t", "b");
         EXPECT_TRUE(test::waitUntil([&] { return seen.recorded(); }, 30s));
       }},
      {"status publisher",
       [](test::ThreadStack& seen) {
         namespace pub = program_status_publisher;
         program_status::Table table(std::string(32, 'c'));
         pub::Publisher p("/nowhere", "s1.g1", table.snapshot(),
                          [&](std::string_view, std::string_view, const pub::Attempt&,
                              const program_status::Snapshot&) -> Result<pub::Reply> {
                            seen.recordHere();
                            return fail(Error::ConnectionRefused);
                          });
         ASSERT_TRUE(p.start());
         EXPECT_TRUE(test::waitUntil([&] { return seen.recorded(); }, 30s));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ThreadStack seen;
    row.run(seen);
    EXPECT_GE(seen.stack.load(), std::size_t{16u << 20});
    EXPECT_EQ(seen.guard.load(), 4096u);
  }
}

}  // namespace
}  // namespace kel::terminal_notify
