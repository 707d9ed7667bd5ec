// The program-status publisher: its policy driven step by step with an
// injected clock, the receipt reader, and the thread against a fake broker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "program/program_status.h"
#include "program/program_status_publisher.h"
#include "support/temp_home.h"

namespace kel::program_status_publisher {
namespace program_publisher_test {

using namespace std::chrono_literals;

const std::string kBroker(32, 'a');

// The status text sets a flag for "error" and "absent" only. The replies for staged, applied and
// committed differ in nothing but their three sequence numbers.
Reply receipt(std::string_view status, std::uint64_t staged, std::uint64_t applied, std::uint64_t committed,
              const std::string& broker = kBroker) {
  Reply r;
  r.staged_seq = staged;
  r.applied_seq = applied;
  r.committed_seq = committed;
  r.broker_instance = broker;
  r.refused = status == "error";
  r.absent = status == "absent";
  return r;
}

TEST(ProgramPublisherPolicy, ReceiptsDecideTheNextExchange) {
  struct Case {
    const char* what;
    bool empty;
    Reply reply;
    bool confirmed;
    ExchangeKind next;
    std::int64_t next_in_ms;  // from the answer
  };
  // Sequence 5 is the one offered in each row. A commit of 5 confirms it, while 5 merely applied
  // or staged leads to a sync that asks again. An absent answer means publishing again if records
  // are held, but counts as confirmed when the snapshot was empty.
  const Case cases[] = {
      {"committed", false, receipt("committed", 5, 5, 5), true, ExchangeKind::publish, 0},
      {"applied", false, receipt("applied", 5, 5, 0), false, ExchangeKind::sync, kAppliedSyncMs},
      {"staged", false, receipt("staged", 5, 0, 0), false, ExchangeKind::sync, 250},
      {"absent, records held", false, receipt("absent", 0, 0, 0), false, ExchangeKind::publish, 250},
      {"absent, nothing held", true, receipt("absent", 0, 0, 0), true, ExchangeKind::publish, 0},
      {"refused", false, receipt("error", 0, 0, 0), false, ExchangeKind::sync, 250},
  };
  for (const Case& c : cases) {
    Policy p;
    p.offer(5, c.empty, 1000);
    ASSERT_EQ(p.waitMs(1000), 0) << c.what;
    Attempt a = p.take(1000);
    EXPECT_EQ(a.kind, ExchangeKind::publish);
    // waitMs has no value while an attempt is out, which differs from 0, meaning start now.
    EXPECT_FALSE(p.waitMs(1000)) << "one exchange at a time";
    p.answered(a, c.reply, 1100);
    EXPECT_EQ(p.confirmed_seq >= 5, c.confirmed) << c.what;
    if (c.confirmed) {
      EXPECT_FALSE(p.waitMs(1100)) << c.what << ": idle until the next offer";
      continue;
    }
    EXPECT_EQ(p.next_kind, c.next) << c.what;
    // The delay counts from the answer at 1100 and not from the start at 1000, so the staged row
    // is due at 1350.
    EXPECT_EQ(p.next_ms, 1100 + c.next_in_ms) << c.what;
  }
}

TEST(ProgramPublisherPolicy, FailuresBackOffToThirtySeconds) {
  Policy p;
  p.offer(1, true, 0);
  std::int64_t now = 0;
  std::vector<std::int64_t> delays;
  for (int k = 0; k < 10; ++k) {
    // Moves the injected clock exactly to the next permitted start. A value must be present here,
    // as failed has ended the attempt before it.
    now += *p.waitMs(now);
    Attempt a = p.take(now);
    p.failed(a, now);
    EXPECT_EQ(p.next_kind, ExchangeKind::sync);
    delays.push_back(p.next_ms - now);
  }
  // The delay doubles from 250, and the eighth would be 32000, so it is held at 30000 from there
  // on.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A fresh offer publishes again as soon as the last start is a quarter
  // second old.
  p.offer(2, false, now);
  // The offer itself is due now, but the last exchange started at this same moment, so waitMs
  // still adds the 250 ms spacing. The offer also undoes the long back-off.
  EXPECT_EQ(p.next_ms, now);
  EXPECT_EQ(p.waitMs(now), 250);
  EXPECT_EQ(p.next_kind, ExchangeKind::publish);
  EXPECT_EQ(p.backoff_ms, 250);
}

TEST(ProgramPublisherPolicy, ExchangesStartAtLeastAQuarterSecondApart) {
  Policy p;
  p.offer(1, true, 0);
  Attempt a = p.take(0);
  // A burst of offers while the first exchange runs collapses into one.
  for (std::uint64_t s = 2; s <= 100; ++s) p.offer(s, false, 10);
  p.answered(a, receipt("committed", 1, 1, 1), 20);
  // The commit covers sequence 1 while 100 has been offered, so another exchange is needed. The
  // first started at 0, the next may start at 250, and 230 of that is left at 20.
  EXPECT_EQ(p.waitMs(20), 230);
  Attempt b = p.take(250);
  EXPECT_EQ(b.seq, 100u);
  EXPECT_EQ(b.kind, ExchangeKind::publish);
}

TEST(ProgramPublisherPolicy, ANewBrokerOrAReconnectStartsOver) {
  Policy p;
  p.offer(3, false, 0);
  p.answered(p.take(0), receipt("committed", 3, 3, 3), 10);
  ASSERT_EQ(p.confirmed_seq, 3u);
  // The daemon restarted: the receipt names another broker.
  p.next_start_ms = 0;
  p.reconnect(20);
  // What one broker confirmed says nothing about the broker found after a reconnect, so the
  // confirmation is dropped and a sync asks what is held there.
  EXPECT_EQ(p.confirmed_seq, 0u);
  EXPECT_EQ(p.next_kind, ExchangeKind::sync);
  Attempt a = p.take(20);
  p.answered(a, receipt("absent", 0, 0, 0, std::string(32, 'b')), 30);
  EXPECT_EQ(p.next_kind, ExchangeKind::publish);
  // The table above delays the publish after an absent answer by 250 ms. Here, after a sync
  // answered by another broker, it is due at the moment of the answer.
  EXPECT_EQ(p.next_ms, 30);
  EXPECT_EQ(*p.broker_instance, std::string(32, 'b'));
  // An exchange begun before a reconnect changes nothing when it ends.
  Attempt stale = p.take(300);
  p.reconnect(310);
  // By its numbers this receipt would confirm sequence 3. It is ignored because its attempt was
  // taken before the reconnect at 310.
  p.answered(stale, receipt("committed", 3, 3, 3, std::string(32, 'b')), 320);
  EXPECT_EQ(p.confirmed_seq, 0u);
}

TEST(ProgramPublisherReceipt, Reading) {
  const std::string ok = "{\"broker_instance\":\"" + kBroker +
                         "\",\"status\":\"applied\",\"staged_seq\":4,\"applied_seq\":4,\"committed_seq\":2,\"err\":null}";
  auto r = decodeReply(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied_seq, 4u);
  EXPECT_FALSE(r->refused);
  const std::string refused = "{\"broker_instance\":\"" + kBroker +
                              "\",\"status\":\"error\",\"staged_seq\":0,\"applied_seq\":0,\"committed_seq\":0,"
                              "\"err\":\"ProgramStatusUnavailable\"}";
  // A refusal is still a well-formed receipt, so decoding succeeds and the refusal travels in the
  // flag.
  ASSERT_TRUE(decodeReply(refused));
  EXPECT_TRUE(decodeReply(refused)->refused);
  // In turn: an error without its reason, an unknown status, counters that rise from staged 0 to
  // applied 1 to committed 2, a broker id of the wrong length, and a good receipt followed by 1024
  // blanks.
  const std::string bad[] = {
      "{\"broker_instance\":\"" + kBroker + "\",\"status\":\"error\",\"staged_seq\":0,\"applied_seq\":0,"
                                            "\"committed_seq\":0,\"err\":null}",
      "{\"broker_instance\":\"" + kBroker + "\",\"status\":\"held\",\"staged_seq\":0,\"applied_seq\":0,"
                                            "\"committed_seq\":0,\"err\":null}",
      "{\"broker_instance\":\"" + kBroker + "\",\"status\":\"applied\",\"staged_seq\":0,\"applied_seq\":1,"
                                            "\"committed_seq\":2,\"err\":null}",
      "{\"broker_instance\":\"short\",\"status\":\"absent\",\"staged_seq\":0,\"applied_seq\":0,"
      "\"committed_seq\":0,\"err\":null}",
      ok + std::string(1024, ' '),
  };
  for (const auto& b : bad) {
    auto e = decodeReply(b);
    ASSERT_FALSE(e) << b.substr(0, 120);
    EXPECT_EQ(e.error(), Error::InvalidProgramReceipt);
  }
}

TEST(ProgramPublisher, ThreadPublishesTheNewestSnapshotUntilCommitted) {
  program_status::Table table(std::string(32, 'c'));
  // Guards seen, which the publisher's thread fills through the fake while the test reads it. The
  // down flag is atomic because the test flips it without this lock.
  std::mutex mu;
  std::vector<std::pair<ExchangeKind, std::uint64_t>> seen;
  std::atomic<bool> down{true};
  Exchange fake = [&](std::string_view, std::string_view key, const Attempt& a,
                      const program_status::Snapshot& s) -> Result<Reply> {
    EXPECT_EQ(key, "s1.g1");
    std::lock_guard lock(mu);
    seen.emplace_back(a.kind, s.seq);
    if (down) return fail(Error::ConnectionRefused);
    return receipt("committed", s.seq, s.seq, s.seq);
  };
  {
    // The inner scope destroys the publisher before the last checks and before the locals that the
    // fake captured by reference. The socket path does not matter, as the fake ignores it.
    Publisher pub("/nonexistent/kel.sock", "s1.g1", table.snapshot(), fake);
    ASSERT_TRUE(pub.start());
    ASSERT_TRUE(test::waitUntil([&] {
      std::lock_guard lock(mu);
      return seen.size() >= 2;
    }));
    down = false;
    table.apply("state=working:id=a", 1, std::nullopt);
    // Changing the table does not reach the publisher by itself; it works from the snapshot last
    // offered.
    pub.offer(table.snapshot());
    ASSERT_TRUE(test::waitUntil([&] { return pub.policyForTest().confirmed_seq == table.seq(); }));
  }
  std::lock_guard lock(mu);
  // A new table starts at sequence 1, and the single update above takes it to 2, the number
  // expected of the last exchange.
  EXPECT_EQ(seen.front(), std::make_pair(ExchangeKind::publish, std::uint64_t{1}));
  EXPECT_EQ(seen[1].first, ExchangeKind::sync);  // a failure retries as a sync
  EXPECT_EQ(seen.back(), std::make_pair(ExchangeKind::publish, table.seq()));
}

TEST(ProgramStatusSnapshot, JsonForm) {
  program_status::Table table(std::string(32, '0'));
  table.apply("state=working:id=b:progress=40", 7, std::nullopt);
  table.apply("state=blocked:id=a:kind=question:app=vim", 8, 42);
  const program_status::Snapshot s = table.snapshot();
  // Fields that were not reported are left out, and a comes before b although it was applied
  // second. The sequence is 1 for a new table plus one for each of the two updates.
  EXPECT_EQ(s.json(), "{\"instance\":\"00000000000000000000000000000000\",\"seq\":3,\"records\":["
                      "{\"id\":\"a\",\"state\":\"blocked\",\"kind\":\"question\",\"app\":\"vim\",\"since_ms\":8,"
                      "\"updated_ms\":8},"
                      "{\"id\":\"b\",\"state\":\"working\",\"progress\":40,\"since_ms\":7,\"updated_ms\":7}]}");
  EXPECT_EQ(program_status::Table(std::string(32, '1')).snapshot().json(),
            "{\"instance\":\"11111111111111111111111111111111\",\"seq\":1,\"records\":[]}");
}

TEST(ProgramStatusTable, ForegroundStampsRetireAProgramsRecords) {
  program_status::Table table(std::string(32, '0'));
  table.apply("state=working:id=mine", 1, 900);
  table.apply("state=working:id=other", 1, 901);
  // Read between the updates on purpose. The drop retires records of 900 up to this order, so mine
  // goes, later survives as the newer one, and other stays because it belongs to 901.
  const std::uint64_t order = table.updateOrder();
  table.apply("state=working:id=later", 2, 900);
  EXPECT_TRUE(table.drop(program_status::Drop{program_status::Drop::Kind::foreground, 0, order, 900}));
  ASSERT_EQ(table.count(), 2u);
  for (std::size_t i = 0; i < table.count(); ++i) EXPECT_NE(table.record(i).id, "mine");
}

}  // namespace
}  // namespace kel::program_status_publisher
