/*
 * Exercises two tables, one that keeps a constructed object per host between uses and one that
 * holds flags and pins per name. In the first, a checkout reuses the kept item or calls the
 * factory, and each successful checkout here is paired with a checkin that keeps or discards the
 * item, while the fixture counts constructions and destructions. In the second, retiring a name
 * drops its entry unless a pin holds it, and rekeying carries flags over to another name where
 * that name can take them.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/exit_targets.h"
#include "state/kept_by_host.h"

namespace kept_tables_test {

namespace kbh = kel::kept_by_host;
using kel::Error;

struct Orchestrator {
  Orchestrator(std::string h, int* d) : host(std::move(h)), destroyed(d) {}
  // Without copies, each construction is matched by one destructor run, so *destroyed counts real
  // objects. The counter must outlive the object that points to it.
  Orchestrator(const Orchestrator&) = delete;
  ~Orchestrator() { ++*destroyed; }
  std::string host;
  int* destroyed;
};

struct Holder {
  // Declared before kept and therefore destroyed after it: items still kept when the holder goes
  // away add to destroyed from their destructors.
  int made = 0, destroyed = 0;
  kbh::KeptByHost<Orchestrator> kept;
  auto make() {
    // The factory captures this, so the holder must outlive every checkout that uses it.
    return [this](const kbh::Identity& id) -> kel::Result<std::unique_ptr<Orchestrator>> {
      ++made;
      return std::make_unique<Orchestrator>(std::string(id.host), &destroyed);
    };
  }
};

TEST(KeptByHost, ReuseAndReplacement) {
  Holder h;
  kbh::Identity a{"alpha", std::nullopt, false};
  auto first = h.kept.checkout(a, h.make());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(h.kept.contains(a));  // checked out still counts
  h.kept.checkin(*first, kbh::Disposition::keep);
  auto second = h.kept.checkout(a, h.make());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->item, first->item);
  h.kept.checkin(*second, kbh::Disposition::keep);

  // Other settings for the same host: the kept item is destroyed.
  for (kbh::Identity other : {kbh::Identity{"alpha", "/r", false}, kbh::Identity{"alpha", "/r", true}}) {
    EXPECT_FALSE(h.kept.contains(other));
    auto third = h.kept.checkout(other, h.make());
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->reused);
    h.kept.checkin(*third, kbh::Disposition::keep);
    EXPECT_TRUE(h.kept.contains(other));
  }
  // An identity matches as a whole, but a host has one place: the first other identity replaces a
  // and the second replaces the first. That makes three constructions and two destructions, with
  // the last item still kept.
  EXPECT_EQ(h.made, 3);
  EXPECT_EQ(h.destroyed, 2);
  EXPECT_FALSE(h.kept.contains(a));
}

TEST(KeptByHost, CapacityAndFailedConstruction) {
  Holder h;
  std::vector<std::string> hosts;
  for (int i = 0; i < 65; ++i) hosts.push_back("host" + std::to_string(i));
  // Items checked in with keep go on counting, so these 64 hosts fill the table and a 65th is
  // refused.
  for (int i = 0; i < 64; ++i) {
    auto held = h.kept.checkout({hosts[i], std::nullopt, false}, h.make());
    ASSERT_TRUE(held.has_value());
    h.kept.checkin(*held, kbh::Disposition::keep);
  }
  kbh::Identity extra{hosts[64], std::nullopt, false};
  EXPECT_EQ(h.kept.checkout(extra, h.make()).error(), Error::HostCapacity);
  // The same identity after a check-in is reused, not counted again.
  auto again = h.kept.checkout({hosts[3], std::nullopt, false}, h.make());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->reused);
  // Discarding gives up host3's place, which is what lets in the host refused above.
  h.kept.checkin(*again, kbh::Disposition::discard);
  auto now = h.kept.checkout(extra, h.make());
  ASSERT_TRUE(now.has_value());
  h.kept.checkin(*now, kbh::Disposition::keep);

  auto refuse = [](const kbh::Identity&) -> kel::Result<std::unique_ptr<Orchestrator>> {
    return kel::fail(Error::ConnectionRefused);
  };
  // The same host with other settings replaces its entry; a failed
  // connection then leaves the slot empty.
  kbh::Identity down{hosts[5], "/elsewhere", false};
  // The table is full again here (64 less host3 plus host64), so this checkout gets as far as the
  // factory only by taking over the place of hosts[5].
  EXPECT_EQ(h.kept.checkout(down, refuse).error(), Error::ConnectionRefused);
  EXPECT_FALSE(h.kept.contains(down));
  // The failed slot is free again.
  auto later = h.kept.checkout(down, h.make());
  ASSERT_TRUE(later.has_value());
  h.kept.checkin(*later, kbh::Disposition::keep);
}

TEST(KeptByHost, WorkersShareTheHolder) {
  Holder h;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  // Each thread has a host of its own, so an item that carries another host's name would show that
  // entries were mixed up between threads.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      std::string host = "h" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto held = h.kept.checkout({host, std::nullopt, false}, h.make());
        if (!held || held->item->host != host) ++failures;
        // The discards fall on i = 49, 99, 149 and 199, so each worker constructs anew at i = 0,
        // 50, 100 and 150. Four constructions for each of eight workers give the 32 expected
        // below.
        if (held) h.kept.checkin(*held, i % 50 == 49 ? kbh::Disposition::discard : kbh::Disposition::keep);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.made, 8 * 4);
}

TEST(ExitTargets, RetireExcludeAndRekey) {
  kel::exit_targets::ExitTargets t;
  auto* e = *t.getOrAdd("s1");
  e->presented = true;
  // Nothing pins s1, so retiring removes the entry, and e must not be used after this call.
  t.retire("s1");
  EXPECT_FALSE(t.contains("s1"));

  auto* pinned = *t.getOrAdd("s2");
  pinned->pins = 1;
  pinned->presence = true;
  t.retire("s2");
  // The pin holds the entry in the table: it is marked retired and loses its presence instead of
  // being removed, so that a holder of the pin can still find it.
  ASSERT_TRUE(t.contains("s2"));
  EXPECT_TRUE(t.find("s2")->retired);
  EXPECT_FALSE(t.find("s2")->presence);

  // Onto a retired name: old retires, the retired one takes no flags.
  (*t.getOrAdd("s3"))->presented = true;
  ASSERT_TRUE(t.rekey("s3", "s2").has_value());
  EXPECT_FALSE(t.contains("s3"));
  EXPECT_FALSE(t.find("s2")->presented);

  // Neither presented nor with presence: only retired, nothing added.
  (*t.getOrAdd("s4"))->pins = 1;
  ASSERT_TRUE(t.rekey("s4", "s5").has_value());
  EXPECT_FALSE(t.contains("s5"));
  // s4 can still be found only because of the pin set above; unpinned, it would be gone like s1.
  EXPECT_TRUE(t.find("s4")->retired);

  (*t.getOrAdd("s6"))->presence = true;
  ASSERT_TRUE(t.rekey("s6", "s6.g2").has_value());
  EXPECT_TRUE(t.find("s6.g2")->presence);
  EXPECT_FALSE(t.contains("s6"));

  t.exclude("s6.g2");
  EXPECT_FALSE(t.contains("s6.g2"));
  t.exclude("absent");
  // s2 and s4 are the two entries still pinned at this point, and their pins are released before
  // the table is cleared.
  t.find("s2")->pins = 0;
  t.find("s4")->pins = 0;
  t.clear();
  EXPECT_EQ(t.size(), 0u);
}

TEST(ExitTargets, FullTableRefusesNewNames) {
  kel::exit_targets::ExitTargets t;
  for (std::size_t i = 0; i < kel::exit_targets::kMaxNames; ++i) {
    (*t.getOrAdd("n" + std::to_string(i)))->presented = true;
  }
  EXPECT_EQ(t.getOrAdd("new").error(), Error::TooManyLifecycleTargets);
  // The target would need a new entry, which the full table refuses. The source must come out of
  // that unchanged, still presented and not retired, or a failed rekey would lose the name.
  EXPECT_EQ(t.rekey("n0", "new").error(), Error::TooManyLifecycleTargets);
  EXPECT_TRUE(t.find("n0")->presented);
  EXPECT_FALSE(t.find("n0")->retired);
  EXPECT_TRUE(t.getOrAdd("n1").has_value());  // existing names still resolve
}

}  // namespace
