// The membership protocol: a session host's answers to queries, the reply
// codec's rules, the verdicts drawn from a reply, and a whole read over a
// socket against a responder that answers as a session host does.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/io_ctx.h"
#include "session_host/ipc.h"
#include "state/presentation_membership.h"

namespace kel::presentation_membership {
namespace presentation_membership_test {

// kView must hold at least 32 characters, since host() copies exactly 32 bytes out of it.
const std::string kInc(32, '9');
const std::string kView(32, 'd');

// The version is pasted in without quotes, so "2" reaches the wire as the number 2. Both expected
// fields are null, which asks for no match on incarnation or terminal; the cases that need such a
// match spell out their JSON themselves.
std::string queryFor(std::string_view backing, std::string_view version = "1") {
  return "{\"version\":" + std::string(version) + ",\"backing_id\":\"" + std::string(backing) +
         "\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":null}";
}

// A host with `clients` interactive clients, the first `bound` of them
// bound to a view.
Responder host(std::uint32_t clients, std::uint32_t bound) {
  Responder r;
  r.backing = "s1.g3";
  r.incarnation = kInc;
  r.pty_rdev = 77;
  // The closure takes both numbers by copy because it runs later, inside answer(), when this
  // function's parameters are gone.
  r.capture = [=](Capture& c) -> Result<void> {
    c.sampled_at_ms = 1000;
    for (std::uint32_t i = 0; i < clients; ++i) {
      // Past kMembersMax a client is still counted but no longer stored, so count can be larger
      // than len. The 129-client case relies on that difference.
      if (c.len < Capture::kMembersMax) {
        auto& m = c.members[c.len++];
        // i + 1 keeps the ids distinct and nonzero: the first client's id is 31 zeros and a 1.
        std::snprintf(m.connection_id.data(), 33, "%032x", i + 1);
        // Clients from index `bound` on keep an empty view_id; they are connected but show no
        // view.
        if (i < bound) {
          std::array<char, 32> v{};
          std::memcpy(v.data(), kView.data(), 32);
          m.view_id = v;
        }
      }
      ++c.count;
    }
    return {};
  };
  return r;
}

// Each row runs the whole path: answer, encodeReply, decodeReply, soleBoundViewer. State and
// failure are checked on the host's own value, the verdict on the decoded copy, so a field lost by
// the codec shows up as a wrong verdict. A second client makes the viewer ambiguous even when it
// is not bound, as {2, 1} shows.
TEST(PresentationMembership, AnswersAndVerdicts) {
  struct Case {
    std::uint32_t clients, bound;
    std::string query;
    State state;
    std::optional<Failure> failure;
    std::optional<Refusal> verdict;  // none: sole
  } cases[] = {
      {1, 1, queryFor("s1.g3"), State::available, std::nullopt, std::nullopt},
      {1, 0, queryFor("s1.g3"), State::available, std::nullopt, Refusal::no_viewer},
      {0, 0, queryFor("s1.g3"), State::available, std::nullopt, Refusal::no_viewer},
      {2, 1, queryFor("s1.g3"), State::available, std::nullopt, Refusal::ambiguous_viewers},
      {129, 1, queryFor("s1.g3"), State::capacity, Failure::capacity, Refusal::ambiguous_viewers},
      {1, 1, queryFor("s1.g3", "2"), State::unsupported, Failure::unsupported_version,
       Refusal::membership_unsupported},
      {1, 1, "{\"version\":1,\"backing_id\":\"s1.g3\"}", State::unsupported, Failure::invalid_query,
       Refusal::membership_unsupported},
      {1, 1, queryFor("s2.g3"), State::unavailable, Failure::target_gone, Refusal::source_gone},
      {1, 1,
       "{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":78}",
       State::unavailable, Failure::source_changed, Refusal::source_changed},
      {1, 1,
       "{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":\"" + std::string(32, '0') +
           "\",\"expected_tty_rdev\":null}",
       State::unavailable, Failure::source_changed, Refusal::source_changed},
  };
  for (const auto& c : cases) {
    const Membership m = answer(host(c.clients, c.bound), c.query);
    EXPECT_EQ(m.state, c.state) << c.clients << " " << c.query;
    EXPECT_EQ(m.failure, c.failure) << c.clients << " " << c.query;
    // What the host encodes, the daemon reads back as it was.
    const std::string wire = encodeReply(m);
    auto back = decodeReply(wire);
    ASSERT_TRUE(back) << wire;
    const Verdict v = soleBoundViewer(*back);
    if (c.verdict) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(v)) << wire;
      EXPECT_EQ(std::get<Refusal>(v), *c.verdict) << wire;
    } else {
      ASSERT_TRUE(std::holds_alternative<Sole>(v)) << wire;
      EXPECT_EQ(std::get<Sole>(v).view, kView);
      EXPECT_EQ(std::get<Sole>(v).incarnation, kInc);
    }
  }
  // Over capacity the reply still gives the true count, 129, but null in place of the list, so a
  // reader never takes a cut list for a full one.
  const std::string capacity = encodeReply(answer(host(129, 1), queryFor("s1.g3")));
  EXPECT_NE(capacity.find("\"client_count\":129,\"clients\":null,\"error\":\"capacity\""), std::string::npos)
      << capacity;
}

TEST(PresentationMembership, PinnedViewerMustStayTheSame) {
  const Membership m = answer(host(1, 1), queryFor("s1.g3"));
  const Sole pinned = std::get<Sole>(soleBoundViewer(m));
  EXPECT_TRUE(std::holds_alternative<Sole>(matchesPinned(m, pinned)));
  Sole other = pinned;
  // View and incarnation still match here; a different connection alone is enough to refuse the
  // pin.
  other.connection = std::string(32, '7');
  EXPECT_EQ(std::get<Refusal>(matchesPinned(m, other)), Refusal::source_changed);
  // The one bound view is made of 'd's, so asking for a view of 'e's finds a viewer, but not the
  // wanted one.
  EXPECT_EQ(std::get<Refusal>(soleViewerFor(m, std::string(32, 'e'))), Refusal::source_changed);
}

TEST(PresentationMembership, RepliesThatBreakTheTableAreInvalid) {
  // Two clients leave room to falsify the count both upwards and downwards.
  const std::string good = encodeReply(answer(host(2, 1), queryFor("s1.g3")));
  ASSERT_TRUE(decodeReply(good));
  // Makes one edit to a copy of the good reply. The check on `at` matters: if the encoder's
  // spelling changed, a case would otherwise no longer test the rule it stands for.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // In order: a count above and below the list's length, an unavailable state without its error,
  // an unknown version, a missing key, an error beside an available state, and a backing id
  // without its second part.
  const std::string bad[] = {
      replaced("\"client_count\":2", "\"client_count\":3"),
      replaced("\"client_count\":2", "\"client_count\":1"),
      replaced("\"state\":\"available\"", "\"state\":\"unavailable\""),
      replaced("\"version\":1", "\"version\":2"),
      replaced(",\"error\":null", ""),
      replaced("\"error\":null", "\"error\":\"capacity\""),
      replaced("\"backing_id\":\"s1.g3\"", "\"backing_id\":\"s1\""),
  };
  for (const auto& b : bad) {
    auto r = decodeReply(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error(), Error::InvalidReply) << b;
  }
}

// A session host's end of one read: the Info probe, then one query.
void serveOnce(int fd, const Responder& responder) {
  auto readFrame = [&](std::string& payload) {
    char h[ipc::kHeaderSize];
    // A short read or a closed peer gives -1, which equals no tag, so serveOnce returns and its
    // thread can be joined.
    if (::recv(fd, h, sizeof h, MSG_WAITALL) != sizeof h) return -1;
    std::uint32_t len = 0;
    // The header is one tag byte followed by a four-byte length in the machine's own byte order,
    // hence the copy from h + 1.
    std::memcpy(&len, h + 1, 4);
    payload.resize(len);
    if (len && ::recv(fd, payload.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return -1;
    // Going through an unsigned byte keeps a tag of 128 or more from turning negative and being
    // mistaken for the -1 of a failed read.
    return static_cast<int>(static_cast<std::uint8_t>(h[0]));
  };
  // MSG_NOSIGNAL turns a write to a reader that has already left into an ignored error; SIGPIPE
  // would end the whole test process.
  auto send = [&](ipc::Tag tag, std::string_view body) {
    auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(body.size()));
    (void)!::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
    (void)!::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  };
  std::string payload;
  if (readFrame(payload) != static_cast<int>(ipc::Tag::Info)) return;
  // A body of kInfoAnswer zero bytes is enough for the exchange to go on to its query.
  send(ipc::Tag::Info, std::string(kInfoAnswer, '\0'));
  if (readFrame(payload) != static_cast<int>(ipc::Tag::Membership)) return;
  send(ipc::Tag::Membership, encodeReply(answer(responder, payload)));
}

TEST(PresentationMembership, ExchangeReadsAHostAndRejectsAnotherBacking) {
  struct Case {
    std::string backing;
    State state;
    std::optional<Failure> failure;
  } cases[] = {
      {"s1.g3", State::available, std::nullopt},
      // The host answers for its own backing; the reader does not take that.
      {"s2.g3", State::unavailable, Failure::invalid_reply},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The peer needs its own thread because exchange() blocks until the answers arrive. It uses sv
    // by reference, so it must be joined before the descriptors are closed.
    std::thread peer([&] { serveOnce(sv[1], host(1, 1)); });
    // The last argument is a point on the monotonic clock in nanoseconds, not a duration: here
    // five seconds from now.
    const Membership m = exchange(sv[0], Query{std::nullopt, c.backing, std::nullopt},
                                  io_ctx::systemClock().monotonicNs() + 5'000'000'000);
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(m.state, c.state) << c.backing;
    EXPECT_EQ(m.failure, c.failure) << c.backing;
  }
  // A host that says nothing runs the read into its deadline.
  int sv[2];
  // The far end stays open and unread, so the reader meets silence and not an end of stream. Its
  // deadline is 50 milliseconds away.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const Membership silent =
      exchange(sv[0], Query{std::nullopt, "s1.g3", std::nullopt}, io_ctx::systemClock().monotonicNs() + 50'000'000);
  EXPECT_EQ(silent.failure, Failure::deadline);
  ::close(sv[1]);
  // The far end is now closed, so the read fails for a different reason than the one before. Only
  // the state is pinned, not which failure is named.
  const Membership closed =
      exchange(sv[0], Query{std::nullopt, "s1.g3", std::nullopt}, io_ctx::systemClock().monotonicNs() + 1'000'000'000);
  EXPECT_EQ(closed.state, State::unavailable);
  ::close(sv[0]);
}

}  // namespace
}  // namespace kel::presentation_membership
