/*
 * Checks how an agent-state answer is parsed and how a route is worked out from an agent socket
 * path. The parsing tests start from one accepted JSON document and change it by text replacement,
 * so a refusal can be traced to the edit. The route tests put real listening sockets under a short
 * temporary home: the agent socket in its agent directory, and fake session hosts in its dod
 * directory. The resolver is given the socket path, finds the hosts of that handle, queries them
 * and turns their answers into a tagged route. The fake hosts run on threads of their own, so a
 * test creates them before it asks for a route.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <variant>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_binding.h"
#include "agent/agent_route.h"
#include "agent/agent_state.h"
#include "agent/login_session.h"
#include "agent/host_signing_policy.h"
#include "session_host/ipc.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/fake_route.h"
#include "support/own_peer.h"
#include "support/real_ssh_agent.h"
#include "support/stderr_capture.h"

namespace kel::agent_state {
namespace agent_state_route_test {

namespace fs = std::filesystem;

// The starting document has no upstream, all counts zero, no admission and no grant, so its fields
// agree with each other. The path argument changes only the top-level path; the home stays /h
// whatever path is passed.
std::string baseline(std::string_view path = "/h/agent/s1.sock") {
  return std::string(R"({"version":3,"authority":"home-and-grant-v1","path":")") + std::string(path) +
         R"(","handle":"s1","upstream":null,"declarers":0,"clients":0,"pending_declarations":0,"relays":0,)"
         R"("retained_host_relays":0,"retained_grant_relays":0,"retained_home_relays":0,"retained_declared_relays":0,)"
         R"("admission":{"source":"none","path":null},"creator_grant":null,)"
         R"("host_policy":{"state":"absent","error":null,"home":"/h","socket":null,"consent":null},)"
         R"("home_agent":{"unsupported":{}},"opted_out":false,"provider":null,"provider_path":null})";
}

// Replaces the first match only, so a key that occurs several times needs enough context in the
// needle. The opening quote matters too: "relays":0 matches the total and not
// "retained_host_relays":0, where an underscore comes before the word.
std::string with(std::string doc, std::string_view from, std::string_view to) {
  const auto at = doc.find(from);
  // A needle that is missing marks the test as failed. Without this a refusal case could run on an
  // unedited document after the baseline text changes, and an acceptance case would pass without
  // testing its edit.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Upstream, declarer count, client count and admission are changed together, because they describe
// one fact: a client is attached and its agent is the one admitted. Callers then break a single
// field of this consistent document.
std::string declared(std::string_view upstream, std::string_view path = "/h/agent/s1.sock") {
  std::string d = with(baseline(path), R"("upstream":null,"declarers":0,"clients":0)",
                       std::string(R"("upstream":")") + std::string(upstream) + R"(","declarers":1,"clients":1)");
  // The admission path is set to the same text as the upstream. A caller that later edits only the
  // upstream, as the trailing slash case does, leaves the two different.
  return with(d, R"("admission":{"source":"none","path":null})",
              std::string(R"("admission":{"source":"declared_client","path":")") + std::string(upstream) + "\"}");
}

// Parsing has two layers of result. The outer one must be present for refused documents as well,
// so a failure there fails the test; the inner optional carries the verdict that is returned.
bool accepted(std::string_view doc, std::uint8_t tag = kTag) {
  auto r = parseDaemonAnswer(tag, doc);
  EXPECT_TRUE(r);
  return r && r->has_value();
}

TEST(AgentStateAnswer, BaselineAndUnknownKeysAreAccepted) {
  auto r = parseDaemonAnswer(kTag, baseline());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->capability.source, Source::none);
  EXPECT_EQ((*r)->capability.policy, PolicyState::absent);
  EXPECT_EQ((*r)->capability.home, "/h");
  EXPECT_EQ((*r)->path, "/h/agent/s1.sock");
  // Unknown keys are tried at the top level, with a nested value, and then inside the admission
  // object, so tolerance is checked at both depths.
  EXPECT_TRUE(accepted(with(baseline(), R"("version":3,)", R"("version":3,"later":[1,{"x":2}],)")));
  EXPECT_TRUE(accepted(with(baseline(), R"("source":"none",)", R"("source":"none","extra":true,)")));
  // The root directory is a valid home, and the answer's path still lies under /h, so the parser
  // does not require the path to be inside the reported home.
  EXPECT_TRUE(accepted(with(baseline(), R"("home":"/h")", R"("home":"/")")));
  // Equality is checked on a separate copy, so it has to hold by value and not by identity.
  const auto copy = (*r)->capability;
  EXPECT_EQ(copy, (*r)->capability);
}

TEST(AgentStateAnswer, EdgeListIsRefused) {
  const std::string b = baseline();
  // Exactly 64 relays, all retained by the declared client, is the accepted upper edge. The
  // refused list holds the neighbours: a total of 65, and a total of 64 whose parts are 40 and 30,
  // which sum to 70.
  std::string relays64 = with(declared("/u.sock"), R"("relays":0)", R"("relays":64)");
  relays64 = with(relays64, R"("retained_declared_relays":0)", R"("retained_declared_relays":64)");
  EXPECT_TRUE(accepted(relays64));
  EXPECT_TRUE(accepted(declared("/u.sock")));
  // 9,000 opening and 9,000 closing brackets make 18,000 bytes, more than the 16,385 bytes that
  // are refused further down, so this input is both too deep and too long.
  std::string nested(9000, '[');
  nested += std::string(9000, ']');
  // The entries cover missing and duplicate keys, wrong types, values out of range and fields that
  // contradict each other. A count written as 1.0 is refused although it equals 1, and an object
  // naming two home agent states is refused because it must name one.
  const std::string refused[] = {
      with(b, R"("version":3)", R"("version":2)"),
      with(b, R"("version":3,)", ""),
      with(b, R"("authority":"home-and-grant-v1",)", ""),
      with(b, R"("authority":"home-and-grant-v1")", R"("authority":"other")"),
      with(b, R"("relays":0,)", R"("relays":0,"relays":0,)"),
      with(b, R"("relays":0)", R"("relays":65)"),
      with(with(with(declared("/u.sock"), R"("relays":0)", R"("relays":64)"), R"("retained_home_relays":0)",
                R"("retained_home_relays":40)"),
           R"("retained_declared_relays":0)", R"("retained_declared_relays":30)"),
      with(b, R"("declarers":0,"clients":0)", R"("declarers":3,"clients":2)"),
      with(declared("/u.sock"), R"("declarers":1)", R"("declarers":1.0)"),
      with(b, R"("declarers":0)", R"("declarers":-1)"),
      with(b, R"("declarers":0)", R"("declarers":"1")"),
      with(declared("/u.sock"), R"("upstream":"/u.sock")", R"("upstream":"/u.sock/")"),
      with(b, R"("creator_grant":null)",
           R"("creator_grant":{"state":"displaced","path":"/g.sock","origin":"direct","lifetime":"selected_upstream","revocation_scope":"new_admissions"})") +
          "",
      with(with(b, R"("state":"absent","error":null,"home":"/h","socket":null,"consent":null)",
                R"("state":"enabled","error":null,"home":"/h","socket":"/p.sock","consent":"yes")"),
           R"("opted_out":false)", R"("opted_out":true)"),
      with(b, R"("state":"absent","error":null,"home":"/h","socket":null,"consent":null)",
           R"("state":"enabled","error":null,"home":"/h","socket":"/p.sock","consent":"other-consent")"),
      with(b, R"("state":"absent","error":null,"home":"/h","socket":null,"consent":null)",
           R"("state":"disabled","error":null,"home":"/h","socket":"/p.sock","consent":null)"),
      with(b, R"("home_agent":{"unsupported":{}})", R"("home_agent":{"unsupported":{},"unavailable":{}})"),
      with(b, R"("home_agent":{"unsupported":{}})",
           R"("home_agent":{"inspected":{"version":2,"outcome":"not_applicable","reason":"disabled","enrollment_revision":0,"broker_epoch":1,"route_revision":0}})"),
      with(b, R"("home_agent":{"unsupported":{}})", R"("home_agent":{"unavailable":{}})"),
      with(b, R"("source":"none","path":null)", R"("source":"grant_blocked","path":null)"),
      with(b, R"("home":"/h")", R"("home":"h")"),
      with(b, R"("path":"/h/agent/s1.sock",)", ""),
      with(b, R"("admission":{"source":"none","path":null},)", ""),
      with(b, R"("opted_out":false)", R"("opted_out":null)"),
      with(b, R"("provider_path":null)", R"("provider_path":"/p")"),
  };
  // The document is printed on failure, since the entries have no names of their own.
  for (const auto& doc : refused) EXPECT_FALSE(accepted(doc)) << doc;
  // A revoked grant needs its reason; the admission of a creator grant needs
  // the grant active.
  const std::string revoked_grant =
      R"("creator_grant":{"state":"revoked","path":"/g.sock","origin":"direct","lifetime":"selected_upstream","revocation_scope":"new_admissions"})";
  // This document and the next differ only in the added reason, so the pair shows that the missing
  // reason alone causes the refusal.
  EXPECT_FALSE(accepted(with(with(b, R"("creator_grant":null)", revoked_grant), R"("source":"none")",
                             R"("source":"grant_blocked")")));
  EXPECT_TRUE(accepted(with(with(b, R"("creator_grant":null)",
                                 with(revoked_grant, R"("new_admissions")", R"("new_admissions","reason":"gone")")),
                            R"("source":"none")", R"("source":"grant_blocked")")));
  const std::string active =
      R"("creator_grant":{"state":"active","path":"/g.sock","origin":"direct","lifetime":"selected_upstream","revocation_scope":"new_admissions","anchor":"vouched"})";
  // The admission names the same path as the active grant, which is what lets creator_grant stand
  // as the source. The anchor is then read back to show that the optional field survives parsing.
  auto granted = parseDaemonAnswer(
      kTag, with(with(b, R"("creator_grant":null)", active), R"("source":"none","path":null)",
                 R"("source":"creator_grant","path":"/g.sock")"));
  ASSERT_TRUE(granted && *granted);
  EXPECT_EQ((*granted)->capability.creator_grant->anchor, agent_grant::Anchor::vouched);
  // Frame gates, before any parse.
  EXPECT_FALSE(accepted(b, 32));
  // An empty payload is a refusal, not an error of the outer result.
  EXPECT_FALSE(accepted(""));
  // Trailing spaces are legal JSON, so the padded document is still well formed and its length of
  // 16,385 bytes, one more than 16 KiB, is what gets it refused.
  EXPECT_FALSE(accepted(b + std::string(16385 - b.size(), ' ')));
  EXPECT_FALSE(accepted(nested));
  // Valid JSON whose top level is not an object is refused as well.
  EXPECT_FALSE(accepted("[1]"));
}

// ---- routes over fake session hosts ----

// A session host that answers the Info exchange and then the agent-state
// query with a fixed document (or never answers the query), counting the connections it was asked on.
class FakeHost {
 public:
  // The socket is listening before the thread starts and before the constructor returns, so a
  // client can connect at once and wait in the backlog. One thread serves one connection at a
  // time.
  FakeHost(std::string path, std::optional<std::string> answer) : path_(std::move(path)), answer_(std::move(answer)) {
    fd_ = test::listenAt(path_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Connections this helper reports are skipped before the count, so they do not show up in
        // asked().
        if (test::closedAsStranger(c)) continue;
        // Counting happens before a byte is read, so a connection that sends nothing still counts.
        ++asked_;
        // A control connection opens with the Info exchange.
        char info[8];
        std::size_t had = 0;
        // A stream read may return fewer bytes than asked for, so the loop collects the full
        // 8-byte header and stops early on end of stream or error.
        while (had < sizeof info) {
          const ssize_t n = ::read(c, info + had, sizeof info - had);
          if (n <= 0) break;
          had += static_cast<std::size_t>(n);
        }
        // Info is answered only after a whole header with that tag. No body is read for it, so the
        // next bytes on the stream must already be the query.
        if (had == sizeof info && info[0] == static_cast<char>(ipc::Tag::Info)) {
          const auto body = ipc::encodeInfo(ipc::Info{});
          std::string frame;
          (void)ipc::appendMessage(frame, ipc::Tag::Info, std::string_view(body.data(), body.size()));
          [[maybe_unused]] auto w = ::write(c, frame.data(), frame.size());
        }
        // The query is an 8-byte header and 45 bytes of payload, 53 in all. A shorter read leaves
        // got below 53 and the query unanswered.
        char req[8 + 45];
        std::size_t got = 0;
        while (got < sizeof req) {
          const ssize_t n = ::read(c, req + got, sizeof req - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // The tag byte and the whole payload must match; the header bytes at offsets 1 to 7 are
        // not compared. With no configured answer this test fails at once and the silent branch
        // runs.
        if (answer_ && got == sizeof req && req[0] == 33 && std::string_view(req + 8, 45) == kQuery) {
          std::string frame;
          (void)ipc::appendMessage(frame, ipc::Tag::AgentState, *answer_);
          [[maybe_unused]] auto w = ::write(c, frame.data(), frame.size());
        } else {
          // This read blocks the only serving thread until the peer closes or sends a byte. Later
          // connections wait in the backlog meanwhile.
          char b;
          [[maybe_unused]] auto r = ::read(c, &b, 1);  // silent until the asker gives up
        }
        ::close(c);
      }
    });
  }
  // Shutting down the listener makes the blocked accept return an error, which ends the thread. It
  // does not wake a read on an accepted connection, so askers must have closed theirs before the
  // host is destroyed, or the join waits.
  ~FakeHost() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joining comes before the close, so the thread cannot call accept on a descriptor number that
    // has been closed and given to something else.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int asked() const { return asked_; }

 private:
  std::string path_;
  std::optional<std::string> answer_;
  int fd_;
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// The answer a session host's binding writes for each source a shell's
// agent can have, read back as other kel processes read it: the reader
// accepts it with that source, admission path and home route, and route
// resolution through the host's socket finds the route the binding serves.
TEST(AgentStateAnswer, TheBindingsAnswerOfEverySourceReadsBackAsItsRoute) {
  constexpr std::string_view kNotApplicable =
      R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,"enrollment_revision":0,)"
      R"("broker_epoch":1})";
  // A source id that is not UTF-8 travels as an array, one that is as a string.
  constexpr std::string_view kReady =
      R"({"version":1,"outcome":"ready","reason":null,"source":[255,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
      R"("enrollment_revision":3,"broker_epoch":2,"route_revision":4,"source_epoch":5,"master_generation":6,)"
      R"("conflict":null})";
  constexpr std::string_view kAdmitted =
      R"({"version":1,"outcome":"admitted","reason":null,"source":"0123456789abcdef","enrollment_revision":3,)"
      R"("broker_epoch":2,"route_revision":4,"source_epoch":5,"master_generation":6,"conflict":null})";
  // Says which kind of upstream the loop below sets up; none means that no agent path is handed to
  // the binding.
  enum class Upstream { none, grant, declared, policy };
  // The numbers are the alternative indexes of the parsed home agent variant and are compared with
  // index() below, so they must follow its order.
  enum HomeKind { unsupported = 0, unavailable = 1, inspected = 2 };
  using Tag = agent_grant::Route::Tag;
  // One row is a complete set-up together with what must be read back: the first fields drive the
  // binding, while source, home, provider and tag are expectations.
  struct Case {
    const char* name;
    std::optional<std::string_view> route;  // the home route's status; none: no broker
    bool managed;
    bool denied;
    Upstream upstream;
    Source source;
    HomeKind home;
    bool provider;
    Tag tag;
  };
  // Rows that expect an inspected home route must have a route status, because the comparison
  // below dereferences it. The opted-out row has a status too, yet expects unavailable: the denied
  // standing keeps it from being reported.
  const Case cases[] = {
      {"creation grant", kNotApplicable, true, false, Upstream::grant, Source::creator_grant, inspected, false,
       Tag::granted},
      {"creation grant, unmanaged", std::nullopt, false, false, Upstream::grant, Source::creator_grant, unsupported,
       false, Tag::granted},
      {"attached client", kNotApplicable, true, false, Upstream::declared, Source::declared_client, inspected, false,
       Tag::declared},
      {"host policy", kNotApplicable, true, false, Upstream::policy, Source::host_policy, inspected, false,
       Tag::standing},
      {"home agent", kReady, true, false, Upstream::none, Source::home_daemon, inspected, true, Tag::standing},
      {"home agent admitted", kAdmitted, true, false, Upstream::none, Source::home_daemon, inspected, true,
       Tag::standing},
      {"home agent, no broker", std::nullopt, true, false, Upstream::none, Source::home_daemon, unavailable, false,
       Tag::standing},
      {"none", kNotApplicable, true, false, Upstream::none, Source::none, inspected, false, Tag::no_attached_agent},
      {"none, opted out", kNotApplicable, true, true, Upstream::none, Source::none, unavailable, false,
       Tag::no_attached_agent},
      {"none, unmanaged", std::nullopt, false, false, Upstream::none, Source::none, unsupported, false,
       Tag::no_attached_agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShortDir t;
    const std::string h = t.file("h");
    fs::create_directories(h + "/dod");
    test::RealSshAgent agent(t.file("up.sock"));
    ASSERT_TRUE(agent.ready());
    std::optional<test::FakeRoute> route;
    // The fake route service exists before the binding is built, so it is there when the home
    // route is enabled. Rows without a status leave it out, which gives the no-broker cases.
    if (c.route) route.emplace(h, std::string(*c.route));

    const auto standing = c.denied ? agent_binding::Standing::denied : agent_binding::Standing::allowed;
    agent_binding::BirthRequest req;
    req.standing = standing;
    auto start = agent_binding::prepareStart(h, "s1", &req);
    ASSERT_TRUE(start) << errorName(start.error());
    agent_binding::Birth birth;
    birth.standing = standing;
    if (c.upstream == Upstream::grant) {
      struct stat st {};
      // The grant records the device and inode of the live socket as well as its path, so it
      // identifies this very socket file.
      ASSERT_EQ(::stat(agent.path().c_str(), &st), 0);
      agent_grant::Ready ready;
      ready.endpoint.dev = st.st_dev;
      ready.endpoint.ino = st.st_ino;
      ready.endpoint.uid = ::geteuid();
      ready.endpoint.path = agent.path();
      birth.grant = ready;
    }
    host_signing_policy::Snapshot policy;
    policy.home = h;
    if (c.upstream == Upstream::policy) {
      policy.status = host_signing_policy::Snapshot::Status::enabled;
      policy.agent_socket = agent.path();
    }
    // The binding is built on the listener and path that prepareStart returned, and the same
    // standing was given to both the request and the birth.
    agent_binding::Binding b(start->listener_fd, h, "s1", start->path, birth, policy);
    if (c.managed) {
      ASSERT_TRUE(b.enableHomeRoute("s1.g1", "boot~1"));
    }
    if (c.upstream == Upstream::declared) {
      ASSERT_TRUE(b.declare(40, agent.path()));
    }
    // The binding's loop turns until its upstream serves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Only grants and declared clients need loop turns before they serve. The other rows count as
    // serving at once, so the loop body is skipped for them.
    auto serving = [&] {
      switch (c.upstream) {
        case Upstream::grant: return b.grantState() == agent_binding::GrantState::active;
        case Upstream::declared: return b.activeUpstream() == agent.path();
        default: return true;
      }
    };
    // Nothing turns the binding in the background: the test collects its descriptors, polls them
    // for at most 5 ms and hands the results back, until the upstream serves or ten seconds have
    // passed.
    while (!serving() && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds;
      b.appendPollFds(fds);
      ::poll(fds.data(), fds.size(), 5);
      b.service(fds);
    }
    ASSERT_TRUE(serving());

    const std::string answer = b.stateResponse(kQuery, 1);
    auto parsed = parseDaemonAnswer(kTag, answer);
    ASSERT_TRUE(parsed && *parsed) << answer;
    const Capability& cap = (*parsed)->capability;
    EXPECT_EQ(cap.source, c.source) << answer;
    const bool has_path = c.upstream != Upstream::none;
    // The admission path is expected exactly when an upstream was set up. A home agent row
    // therefore has a source but no path.
    EXPECT_EQ((*parsed)->admission_path, has_path ? std::optional<std::string>(agent.path()) : std::nullopt);
    ASSERT_TRUE(cap.home_agent);
    EXPECT_EQ(cap.home_agent->index(), static_cast<std::size_t>(c.home)) << answer;
    if (const auto* status = std::get_if<home_agent_route::Status>(&*cap.home_agent)) {
      EXPECT_EQ(*status, *home_agent_route::parseStatus(*c.route));
    }
    EXPECT_EQ(cap.provider.has_value(), c.provider) << answer;
    EXPECT_EQ(cap.opted_out, c.denied);

    // The real binding's text is replayed by a fake host at the backing id s1.g1 under the same
    // home, so the resolver reads what the binding wrote.
    FakeHost host(h + "/dod/s1.g1", answer);
    auto resolved = agent_route::resolveAlloc(start->path, 2000);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->tag, c.tag);
    // Only these two tags are checked for a path; the rest are settled by the tag alone.
    if (c.tag == Tag::declared || c.tag == Tag::granted) {
      EXPECT_EQ(resolved->path, agent.path());
    }
  }
}

// A path splits into home and handle only in its exact form. With /agent/s1.sock the home part is
// the root. Doubled or trailing slashes, an empty handle, a dot inside the handle, another
// directory name and a relative path give no location.
TEST(AgentRoute, LocationsOfPaths) {
  auto loc = agent_route::perHandleLocation("/h/agent/s1.sock");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->home, "/h");
  EXPECT_EQ(loc->handle, "s1");
  EXPECT_TRUE(agent_route::perHandleLocation("/agent/s1.sock"));
  for (const char* p : {"/h//agent/s1.sock", "/h/agent/s1.sock/", "/h/agent/.sock", "/h/agents/s1.sock",
                        "/h/agent/s.1.sock", "s1.sock"}) {
    EXPECT_FALSE(agent_route::perHandleLocation(p)) << p;
  }
}

TEST(AgentRoute, OnlyAnAnswerAboutThisSocketIsBelieved) {
  test::ShortDir t;
  const std::string h = t.file("h");
  fs::create_directories(h + "/agent");
  fs::create_directories(h + "/dod");
  const std::string sock = h + "/agent/s1.sock";
  const int served = test::listenAt(sock);
  const std::string other = h + "/agent/s9.sock";
  const int other_fd = test::listenAt(other);
  const std::string up = t.file("up.sock");
  // This host has the right handle in its file name but answers about s9.sock, so its upstream
  // must not be used for s1.sock.
  FakeHost g4(h + "/dod/s1.g4", declared(t.file("wrong.sock"), other));
  FakeHost g5(h + "/dod/s1.g5", declared(up, sock));
  // Its answer does name the right socket, so the count of 0 below shows that it was passed over
  // for its name, without being asked.
  FakeHost old(h + "/dod/s1.old", declared(t.file("old.sock"), sock));
  auto r = agent_route::resolveAlloc(sock, 2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, agent_grant::Route::Tag::declared);
  EXPECT_EQ(r->path, up);
  EXPECT_EQ(old.asked(), 0);
  // As the master pool reads it.
  auto inherited = agent_route::inheritedFor(sock, 2000);
  EXPECT_EQ(inherited.kind, agent_selection::Inherited::Kind::declared);
  EXPECT_EQ(inherited.path, up);
  ::close(served);
  ::close(other_fd);
}

TEST(AgentRoute, NotOursUnansweredAndGone) {
  test::ShortDir t;
  test::LogLevelGuard level(log_sink::Level::debug);
  const std::string h = t.file("h");
  fs::create_directories(h + "/agent");
  fs::create_directories(h + "/dod");
  const std::string sock = h + "/agent/s1.sock";
  const int served = test::listenAt(sock);

  // An ordinary agent outside any home: no query at all.
  test::RealSshAgent agent(t.file("agent.sock"));
  // The watcher answers for the handle s1, so its count shows whether a lookup led to a query: 0
  // after the ordinary agent's path, 1 after the home's own socket.
  FakeHost watcher(h + "/dod/s1", baseline(sock));
  EXPECT_EQ(agent_route::resolveAlloc(agent.path(), 500)->tag, agent_grant::Route::Tag::not_kel);
  EXPECT_EQ(watcher.asked(), 0);
  EXPECT_EQ(agent_route::resolveAlloc(sock, 2000)->tag, agent_grant::Route::Tag::no_attached_agent);
  EXPECT_EQ(watcher.asked(), 1);

  ::unlink((h + "/dod/s1").c_str());
  {
    std::vector<std::unique_ptr<FakeHost>> silent;
    // Nine hosts, one more than the eight that a single resolution may ask. They accept and answer
    // Info but never the query, so none can settle the route.
    for (int g = 1; g <= 9; ++g) {
      silent.push_back(std::make_unique<FakeHost>(h + "/dod/s1.g" + std::to_string(g), std::nullopt));
    }
    test::StderrCapture err;
    // The 100 ms budget may run out before eight hosts have been tried, which is why the count is
    // checked as a range from 1 to 8.
    auto r = agent_route::resolveAlloc(sock, 100);
    const std::string text = err.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, agent_grant::Route::Tag::unresolved);
    int asked = 0;
    for (const auto& s : silent) asked += s->asked();
    EXPECT_LE(asked, 8);
    EXPECT_GE(asked, 1);
    EXPECT_NE(text.find("info (agent_route): "), std::string::npos) << text;
    // Each host answered Info and let the agent question's time run out.
    EXPECT_NE(text.find(" agent route unresolved handle=s1 reason=timed_out\n"), std::string::npos) << text;
    ASSERT_TRUE(r->unasked);
    EXPECT_EQ(r->unasked->why, agent_selection::Unasked::Why::timed_out);
  }

  // The socket removed; links to it and elsewhere.
  ::close(served);
  ::unlink(sock.c_str());
  test::StderrCapture err;
  // A missing socket whose path has the home's form is unresolved, not not_kel: the name alone
  // still marks it as belonging to a home.
  EXPECT_EQ(agent_route::resolveAlloc(sock, 100)->tag, agent_grant::Route::Tag::unresolved);
  ASSERT_EQ(::symlink(sock.c_str(), t.file("link").c_str()), 0);
  // A dangling link is judged by its target. This one points to the home's removed socket and
  // stays unresolved; the next points outside any home and is not_kel. The log line for a link
  // gives both the link and the target.
  EXPECT_EQ(agent_route::resolveAlloc(t.file("link"), 100)->tag, agent_grant::Route::Tag::unresolved);
  ASSERT_EQ(::symlink(t.file("nowhere").c_str(), t.file("elsewhere").c_str()), 0);
  EXPECT_EQ(agent_route::resolveAlloc(t.file("elsewhere"), 100)->tag, agent_grant::Route::Tag::not_kel);
  const std::string text = err.finish();
  EXPECT_NE(text.find("agent route unresolved path=" + sock + " reason=socket_unavailable\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("agent route unresolved path=" + t.file("link") + " target=" + sock +
                      " reason=socket_unavailable\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(agent_route::resolveAlloc("", 100)->tag, agent_grant::Route::Tag::not_kel);
}

// A session host whose every place is held refuses each connection at once
// with a crowded goodbye, as the real one does.
class CrowdedHost {
 public:
  // The goodbye frame is encoded once, and the same bytes are sent to each connection before it is
  // closed. Nothing is read first, so the refusal does not depend on what the client asks.
  explicit CrowdedHost(std::string path) : path_(std::move(path)) {
    fd_ = test::listenAt(path_);
    thread_ = std::thread([this] {
      std::array<char, ipc::kGoodbyeMax> buf{};
      std::string frame;
      (void)ipc::appendMessage(frame, ipc::Tag::Goodbye,
                               ipc::encodeGoodbye(ipc::Goodbye{ipc::GoodbyeCause::crowded, std::nullopt}, buf));
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (test::closedAsStranger(c)) continue;
        // MSG_NOSIGNAL turns a write to a client that has already left into an error return;
        // without it SIGPIPE could end the test process.
        [[maybe_unused]] auto w = ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CrowdedHost() {
    ::shutdown(fd_, SHUT_RDWR);
    // As in the other fake host, the thread has to end before the listener is closed. It never
    // blocks on a client's bytes, so the shutdown is enough to finish it.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

// A host that cannot be asked, because it refused the question as crowded
// or answered Info but let the question's time run out, comes back as what
// it did from both questions, not as a host that gave no answer; the route
// names that shell's host (its home, backing id and the time it was given)
// as the master pool reads it too, and logs why. A host of the same handle
// that answers still settles the route.
TEST(AgentRoute, AHostThatCouldNotBeAskedIsNamedWithTheRoute) {
  using Why = agent_selection::Unasked::Why;
  test::ShortDir t;
  test::LogLevelGuard level(log_sink::Level::debug);
  const std::string h = t.file("h");
  fs::create_directories(h + "/agent");
  fs::create_directories(h + "/dod");
  const std::string sock = h + "/agent/s1.sock";
  const int served = test::listenAt(sock);
  struct Case {
    const char* name;
    // A shared_ptr<void> made from make_shared keeps the destructor of the real type, so hosts of
    // two unrelated classes fit one table and are still stopped properly.
    std::function<std::shared_ptr<void>(const std::string&)> host;
    Error error;
    Why why;
    std::uint32_t budget_ms;  // a crowded host refuses at once; a slow one is waited for
  };
  const Case cases[] = {
      {"crowded", [](const std::string& p) { return std::make_shared<CrowdedHost>(p); }, Error::HostCrowded,
       Why::crowded, 2000},
      {"slow on the question",
       [](const std::string& p) { return std::make_shared<FakeHost>(p, std::nullopt); }, Error::Timeout,
       Why::timed_out, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host lives for one turn of the loop. Its destructor unlinks s1.g1, which frees the path
    // for the next case and for the crowded host after the loop.
    const auto host = c.host(h + "/dod/s1.g1");
    // The two direct queries come first and must report the same error, so the resolver's result
    // below can be compared with what the host did.
    auto state = queryDaemon(h + "/dod/s1.g1", c.budget_ms);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), c.error);
    auto login = login_session::queryDaemon(h + "/dod/s1.g1", c.budget_ms);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), c.error);
    // Capturing starts after the direct queries, so the text holds only what the route resolution
    // logged.
    test::StderrCapture err;
    auto r = agent_route::resolveAlloc(sock, c.budget_ms);
    const std::string text = err.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, agent_grant::Route::Tag::unresolved);
    // The budget is part of the expected value: the crowded case must report 2000 although the
    // host refused at once, so it is the time given and not the time spent.
    const agent_selection::Unasked want{c.why, h, "s1.g1", c.budget_ms};
    EXPECT_EQ(r->unasked, want);
    EXPECT_NE(text.find(std::string(" agent route unresolved handle=s1 reason=") +
                        (c.why == Why::crowded ? "crowded" : "timed_out") + "\n"),
              std::string::npos)
        << text;
    auto inherited = agent_route::inheritedFor(sock, c.budget_ms);
    EXPECT_EQ(inherited.kind, agent_selection::Inherited::Kind::unresolved);
    EXPECT_EQ(inherited.unasked, want);
  }
  // The crowded host is g1 and the answering one g2. Once one of them answers, the refusal of the
  // other leaves no trace in the route, so unasked is empty.
  CrowdedHost crowded(h + "/dod/s1.g1");
  FakeHost answering(h + "/dod/s1.g2", baseline(sock));
  auto settled = agent_route::resolveAlloc(sock, 2000);
  EXPECT_EQ(settled->tag, agent_grant::Route::Tag::no_attached_agent);
  EXPECT_FALSE(settled->unasked);
  ::close(served);
}

}  // namespace
}  // namespace kel::agent_state
