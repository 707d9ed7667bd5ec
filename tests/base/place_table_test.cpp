// The table rule: room while a place is free; at a full table the longest
// silent place gives way once silent the floor, unless its socket holds
// bytes not yet read; a place that speaks never does; refused only when
// every place speaks; a newcomer waits while silent places are short of
// the floor; a place whose process already lost one goes first, and
// without the floor.
#include "base/place_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace kel {
namespace place_table_test {
namespace {

using place_table::Admission;
using place_table::Place;

// A connected pair whose first end is the place's socket; `sent` bytes
// wait unread in it.
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(bool sent) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    if (sent) {
      EXPECT_EQ(::write(fd[1], "x", 1), 1);
    }
  }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(PlaceTable, TheLongestSilentGivesWayAndOnlySpeakersAreNeverEvicted) {
  struct Row {
    bool speaks;
    std::int64_t heard_ms;
    bool unread;
    bool returned = false;
  };
  struct Case {
    const char* name;
    std::vector<Row> places;
    std::size_t held, limit;
    Admission::Kind kind;
    std::size_t index;  // evict: the place; wait: the ms left
  };
  const std::vector<Case> cases = {
      {"a free place takes the newcomer", {{false, 1, false}}, 1, 2, Admission::Kind::room, 0},
      {"the longest silent gives way", {{false, 30, false}, {false, 10, false}, {false, 20, false}}, 3, 3,
       Admission::Kind::evict, 1},
      {"a speaker never gives way, however old", {{true, 1, false}, {false, 50, false}}, 2, 2,
       Admission::Kind::evict, 1},
      {"bytes unread in its socket count as sent", {{false, 1, true}, {false, 9, false}}, 2, 2,
       Admission::Kind::evict, 1},
      {"every place speaks: refused", {{true, 1, false}, {false, 2, true}}, 2, 2, Admission::Kind::refuse, 0},
      {"an empty table at its limit of zero refuses", {}, 0, 0, Admission::Kind::refuse, 0},
      {"silent places short of the floor make the newcomer wait", {{false, 95, false}, {false, 98, false}}, 2, 2,
       Admission::Kind::wait, 5},
      {"one past the floor goes though a shorter one waits", {{false, 95, false}, {false, 50, false}}, 2, 2,
       Admission::Kind::evict, 1},
      {"a place past the floor with unread bytes leaves the wait", {{false, 50, true}, {false, 95, false}}, 2, 2,
       Admission::Kind::wait, 5},
      {"a returned process's place goes before one silent longer", {{false, 10, false}, {false, 50, false, true}}, 2,
       2, Admission::Kind::evict, 1},
      {"of returned places the longest silent goes",
       {{false, 40, false, true}, {false, 20, false, true}, {false, 5, false}}, 3, 3, Admission::Kind::evict, 1},
      {"a returned place goes at once, without the floor", {{false, 10, false}, {false, 99, false, true}}, 2, 2,
       Admission::Kind::evict, 1},
      {"a returned place with unread bytes is passed over", {{false, 10, false}, {false, 20, true, true}}, 2, 2,
       Admission::Kind::evict, 0},
      {"a returned place with unread bytes short of the floor leaves the newcomer to wait",
       {{false, 95, false}, {false, 99, true, true}}, 2, 2, Admission::Kind::wait, 5},
      {"of returned places just dialled the longest silent goes",
       {{true, 1, false}, {false, 99, false, true}, {false, 97, false, true}, {false, 95, false}}, 4, 4,
       Admission::Kind::evict, 2},
      {"a returned place just dialled goes though a place of another waits",
       {{false, 95, false}, {false, 100, false, true}}, 2, 2, Admission::Kind::evict, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<Place> places;
    for (const Row& r : c.places) {
      pairs.push_back(std::make_unique<Pair>(r.unread));
      places.push_back(Place{pairs.back()->fd[0], r.speaks, r.heard_ms, r.returned});
    }
    // Now is 100, the floor 10: a place heard at 90 or before may go.
    const Admission a = place_table::admit(places, c.held, c.limit, 100, 10);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == Admission::Kind::evict) {
      EXPECT_EQ(a.index, c.index);
    }
    if (c.kind == Admission::Kind::wait) {
      EXPECT_EQ(a.wait_ms, static_cast<std::int64_t>(c.index));
    }
  }
}

// The processes that lost a place are told by the pid at a socket's other
// end, forgotten when their server says so, and past the bound the one
// that lost a place the longest ago is forgotten first.
TEST(PlaceTable, ReturnsRemembersTheProcessesThatLostAPlace) {
  Pair pair(false);
  const pid_t self = place_table::Returns::holder(pair.fd[0]);
  EXPECT_EQ(self, ::getpid());
  EXPECT_EQ(place_table::Returns::holder(-1), 0);
  place_table::Returns r;
  EXPECT_FALSE(r.returned(self));
  r.gaveWay(self);
  EXPECT_TRUE(r.returned(self));
  r.gaveWay(0);
  EXPECT_FALSE(r.returned(0));
  // Forgotten once it gave a sign no redialer gives; lost again, returned.
  r.forget(self);
  EXPECT_FALSE(r.returned(self));
  r.forget(self);
  r.gaveWay(self);
  EXPECT_TRUE(r.returned(self));
  const pid_t first = 1000000;
  for (std::size_t i = 0; i < place_table::Returns::kReturnsMax; ++i) r.gaveWay(first + static_cast<pid_t>(i));
  // `self` lost its place first and is forgotten; the rest are kept.
  EXPECT_FALSE(r.returned(self));
  EXPECT_TRUE(r.returned(first));
  r.gaveWay(first);  // lost another: now the latest
  r.gaveWay(first - 1);
  EXPECT_TRUE(r.returned(first));
  EXPECT_FALSE(r.returned(first + 1));
}

}  // namespace
}  // namespace place_table_test
}  // namespace kel
