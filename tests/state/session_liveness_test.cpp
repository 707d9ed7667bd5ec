/*
 * Checks how the state of session hosts is worked out from the sockets in a home's directory, and
 * what may be killed, removed or reported on that evidence. A walk joins three sources: the
 * directory listing, a probe of each socket, and the slots in the state document, with the epoch
 * stamp needed once an owned socket refuses. Tests set these up through Home and use answering,
 * refusing and silent sockets to drive each outcome. Later tests cover exact classification, kill,
 * cleanup guarded by the birth ledger, and waiting on the deaths journal. Several compare the
 * state document before and after, because this process does not own it and must not write it.
 */
#include "state/session_liveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <thread>
#include <type_traits>

#include "base/file_times.h"
#include "base/io_ctx.h"
#include "session_host/socket.h"
#include "state/birth_ledger.h"
#include "state/epoch.h"
#include "state/process_birth.h"
#include "state/watch.h"
#include "support/env_guard.h"
#include "support/fake_session_host.h"
#include "support/own_peer.h"
#include "support/temp_home.h"

namespace kel::session_liveness {
namespace session_liveness_test {

using session_state::BackingGoneClass;
using session_state::BackingSocketPresence;
using session_state::SessionState;
using session_state::ShellSlot;
using test::FakeSessionHost;
using test::readFile;
using test::TempHome;
using test::writeFile;

// A kill-receipt table is built from every one of its functions or it does
// not compile: neither an empty table nor a null entry can count every kill
// as completed.
static_assert(!std::is_default_constructible_v<WorkloadReceipts>);
static_assert(!std::is_constructible_v<Required<WorkloadReceipts::Check>>);
static_assert(!std::is_constructible_v<Required<WorkloadReceipts::Check>, std::nullptr_t>);

std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

// The constructor makes only the directory. Epoch and slots are written by separate calls, so a
// test can leave either out and see how its absence is handled.
struct Home {
  TempHome home;
  std::string stamp = bootId() + "~" + std::string(32, 'a');
  Home() { ::mkdir(dod().c_str(), 0700); }
  std::string dod() const { return home.path() + "/dod"; }
  std::string sock(const std::string& id) const { return dod() + "/" + id; }
  void writeEpoch() const { writeFile(dod() + "/epoch", stamp); }
  void writeSlots(const std::vector<ShellSlot>& slots) const {
    SessionState state;
    state.shell_slots = slots;
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
  }
  // By default a slot belongs to the current epoch. Passing another stamp makes it look as if it
  // was created in an earlier one.
  ShellSlot slot(const std::string& id, std::optional<std::string> creation = std::nullopt) const {
    ShellSlot s;
    s.backing_id = id;
    // The handle is the part before the first dot: "s1.g1" gives "s1".
    s.handle = id.substr(0, id.find('.'));
    s.creation_epoch = creation ? *creation : stamp;
    s.materialized = true;
    return s;
  }
};

ipc::Info info(std::int32_t pid, std::string cmd) {
  ipc::Info i;
  i.pid = pid;
  i.clients_len = 2;
  i.cmd = std::move(cmd);
  i.cwd = "/srv";
  i.created_at = 77;
  return i;
}

// The names are left unsorted on purpose: the walk promises the directory's own order. The type
// filter leaves out the epoch file and the state and log directories beside the sockets.
std::vector<std::string> listingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_SOCK) names.push_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

TEST(SessionLivenessWalk, RowsFollowTheListingAndOwnership) {
  Home h;
  h.writeEpoch();
  // s1 is owned in this epoch, s2 in another boot's, and s3 has a socket below but no slot, so the
  // three rows differ in ownership as well as in their answers.
  h.writeSlots({h.slot("s1.g1"), h.slot("s2.g1", "otherboot-0000~" + std::string(32, 'b'))});
  std::string before = readFile(h.home.file("keld-state.json"));
  FakeSessionHost s1(h.sock("s1.g1"), {info(101, "bash")});
  // Bound but not listening, so a connect is refused at once. The descriptor stays open until the
  // end of the test.
  int refusing = FakeSessionHost::boundOnly(h.sock("s2.g1"));
  FakeSessionHost s3(h.sock("s3.g1"), {info(303, "zsh")});
  ::mkdir((h.dod() + "/state").c_str(), 0700);
  ::mkdir((h.dod() + "/state/s1.g1").c_str(), 0700);
  writeFile(h.dod() + "/state/s1.g1/kel-title", "build log");
  writeFile(h.dod() + "/state/s1.g1/kel-cwd", "");  // empty: absent

  auto walk = walkSockets(h.home.path(), kProbeConfig);
  ASSERT_TRUE(walk) << errorName(walk.error());
  auto order = listingOrder(h.dod());
  ASSERT_EQ(walk->sessions.size(), 3u);
  // `sessions` and `advertised` run in parallel: one index must mean the same socket in both, and
  // in the listing.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& row = walk->sessions[i];
    EXPECT_EQ(row.name, order[i]);
    if (row.name == "s1.g1") {
      EXPECT_FALSE(row.is_error);
      EXPECT_EQ(row.title, std::optional<std::string>("build log"));
      EXPECT_EQ(row.observed_cwd, std::nullopt);
      EXPECT_EQ(row.cmd, std::optional<std::string>("bash"));
      EXPECT_EQ(row.pid, std::optional<std::int32_t>(101));
      // Advertised means that a slot names this backing. It does not depend on the probe, as the
      // refused s2 below is advertised too.
      EXPECT_TRUE(walk->advertised[i]);
    } else if (row.name == "s2.g1") {
      EXPECT_TRUE(row.is_error);
      EXPECT_EQ(row.error_name, std::optional<std::string_view>("ConnectionRefused"));
      EXPECT_TRUE(walk->advertised[i]);
    } else {
      EXPECT_EQ(row.name, "s3.g1");
      EXPECT_FALSE(row.is_error);
      EXPECT_FALSE(walk->advertised[i]);
      // There are two layers here: the call may fail, and a successful call may hold no metadata.
      // An answering row must give both.
      auto meta = shellMetaFromSessionEntry(row);
      ASSERT_TRUE(meta && *meta);
      EXPECT_EQ((*meta)->pid, 303);
      EXPECT_EQ((*meta)->start_dir, "/srv");
    }
  }
  // The list comes from the slots and not from the sockets, so s3 is missing from it although its
  // host answered.
  EXPECT_EQ(walk->materialized, (std::vector<std::string>{"s1.g1", "s2.g1"}));
  EXPECT_EQ(readFile(h.home.file("keld-state.json")), before);
  for (const auto& row : walk->sessions) {
    if (row.is_error) {
      // An error row is no failure of the conversion; it succeeds with nothing in it.
      EXPECT_EQ(*shellMetaFromSessionEntry(row), std::nullopt);
    }
  }
  ::close(refusing);
}

TEST(SessionLivenessWalk, ManyHostsAreListedInTheListingOrder) {
  // Every row carries its own host's answer, in the listing's order.
  Home h;
  h.writeEpoch();
  std::vector<ShellSlot> slots;
  std::vector<std::unique_ptr<FakeSessionHost>> hosts;
  std::vector<int> refusing;
  for (int i = 1; i <= 40; ++i) {
    const std::string id = "s" + std::to_string(i) + ".g1";
    slots.push_back(h.slot(id));
    // Every fifth host refuses, which mixes 8 refusals among 32 answers. Quick and slower probes
    // then finish out of order and would expose rows filled by completion order.
    if (i % 5 == 0) {
      refusing.push_back(FakeSessionHost::boundOnly(h.sock(id)));
    } else {
      // Pid and command are both derived from i, so a row that received a neighbour's answer is
      // noticed.
      hosts.push_back(std::make_unique<FakeSessionHost>(h.sock(id), FakeSessionHost::Options{info(1000 + i, id)}));
    }
  }
  h.writeSlots(slots);
  auto walk = walkSockets(h.home.path(), kProbeConfig);
  ASSERT_TRUE(walk) << errorName(walk.error());
  EXPECT_EQ(listingOrder(h.dod()).size(), 40u);
  ASSERT_EQ(walk->sessions.size(), 40u);
  std::vector<std::string> names;
  for (const auto& row : walk->sessions) {
    names.push_back(row.name);
    // stoi stops at the dot, so "s12.g1" without its first letter gives 12.
    const int n = std::stoi(row.name.substr(1));
    if (n % 5 == 0) {
      EXPECT_TRUE(row.is_error) << row.name;
      EXPECT_EQ(row.error_name, std::optional<std::string_view>("ConnectionRefused")) << row.name;
    } else {
      EXPECT_FALSE(row.is_error) << row.name;
      EXPECT_EQ(row.pid, std::optional<std::int32_t>(1000 + n)) << row.name;
      EXPECT_EQ(row.cmd, std::optional<std::string>(row.name));
    }
  }
  EXPECT_EQ(names, listingOrder(h.dod()));
  for (int fd : refusing) ::close(fd);
}

// Hosts that listen and never answer: each probe runs out its own budget
// (measured from its own start, so no row is cut short by the others) and
// every row names the timeout, in the listing's order.
TEST(SessionLivenessWalk, SilentHostsEachRunOutTheirOwnBudget) {
  Home h;
  h.writeEpoch();
  std::vector<int> silent;
  // These sockets listen, so the kernel completes the connection without an accept. The probe gets
  // through and then waits for an answer that never comes, unlike the refused case.
  for (int i = 1; i <= 12; ++i) silent.push_back(*socket::createSocket(h.sock("s" + std::to_string(i) + ".g1")));
  h.writeSlots({});
  ProbeConfig quick;
  quick.roster_socket_probe_ms = 100;
  const auto t0 = std::chrono::steady_clock::now();
  auto walk = walkSockets(h.home.path(), quick);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(walk) << errorName(walk.error());
  ASSERT_EQ(walk->sessions.size(), 12u);
  std::vector<std::string> names;
  for (const auto& row : walk->sessions) {
    // The error must be the timeout on each row, including those whose probe could start only
    // after another had ended.
    names.push_back(row.name);
    EXPECT_EQ(row.error_name, std::optional<std::string_view>("Timeout")) << row.name;
  }
  EXPECT_EQ(names, listingOrder(h.dod()));
  // More silent hosts than probes at once: some waited after others.
  EXPECT_GE(took, std::chrono::milliseconds(2 * 100));
  for (int fd : silent) ::close(fd);
}

// Hosts that answer only once every one of them has been asked: a walk that
// waited for each answer before asking the next would see the first host
// run out its budget; probes side by side get every answer.
TEST(SessionLivenessWalk, ProbesRunSideBySide) {
  Home h;
  h.writeEpoch();
  h.writeSlots({});
  // The number must not be above the limit on probes. With one host more, its probe would wait for
  // a free place while the gate held back the answers that free one.
  constexpr int kHosts = static_cast<int>(kWalkProbesAtOnce);
  std::vector<int> listeners;
  for (int i = 1; i <= kHosts; ++i) listeners.push_back(*socket::createSocket(h.sock("s" + std::to_string(i) + ".g1")));
  std::atomic<bool> stop{false};
  std::thread gate([&] {
    std::vector<int> asked;
    // The limit, together with `stop`, lets the gate thread end even when the walk fails early, so
    // the join below cannot hang.
    const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + 60'000;
    while (!stop.load() && static_cast<int>(asked.size()) < kHosts &&
           io_ctx::systemClock().monotonicMs() < deadline) {
      std::vector<pollfd> p;
      // Every listener stays in the poll set, also after it has been asked. The short 20 ms
      // timeout is what lets the loop notice `stop`.
      for (int fd : listeners) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const int c = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
        // A connection that closedAsStranger reports as closed is not counted as a probe.
        if (c >= 0 && test::closedAsStranger(c)) continue;
        char request[ipc::kHeaderSize];
        // A host counts as asked only once the whole request header has arrived; a connection
        // alone does not prove that the question was sent.
        if (c >= 0 && test::readExact(c, request, sizeof request)) asked.push_back(c);
        else if (c >= 0) ::close(c);
      }
    }
    // This runs after the collecting loop has ended, so no host answers while another has yet to
    // be asked. The pids follow the order of asking, which may vary, so the test checks only the
    // command.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      auto body = ipc::encodeInfo(info(500 + static_cast<std::int32_t>(i), "sh"));
      auto header = ipc::encodeHeader(ipc::Tag::Info, static_cast<std::uint32_t>(body.size()));
      (void)!::write(asked[i], header.data(), header.size());
      (void)!::write(asked[i], body.data(), body.size());
    }
    for (int c : asked) ::close(c);
  });
  ProbeConfig patient;
  // The budget has to cover the time until the last host has been asked, since the first one gets
  // no answer before that.
  patient.roster_socket_probe_ms = 5000;
  auto walk = walkSockets(h.home.path(), patient);
  // Set after the walk, so that the gate ends even if fewer probes came than it waits for. The
  // listeners are closed only after the join because the thread still polls them.
  stop.store(true);
  gate.join();
  ASSERT_TRUE(walk) << errorName(walk.error());
  ASSERT_EQ(walk->sessions.size(), static_cast<std::size_t>(kHosts));
  for (const auto& row : walk->sessions) {
    EXPECT_FALSE(row.is_error) << row.name << " " << row.error_name.value_or("");
    EXPECT_EQ(row.cmd, std::optional<std::string>("sh")) << row.name;
  }
  for (int fd : listeners) ::close(fd);
}

// Every field of a row, written out so two walks compare byte for byte.
std::string rowBytes(const SessionEntry& r) {
  // An absent value is written as "-" and an empty one as "<>", so the two cannot compare equal.
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    std::ostringstream o;
    o << "<" << *v << ">";
    return o.str();
  };
  std::ostringstream o;
  o << r.name << "|" << opt(r.clients_len) << "|" << opt(r.error_name) << "|" << opt(r.cmd) << "|" << opt(r.cwd) << "|"
    << opt(r.observed_cwd) << "|" << opt(r.foreground) << "|" << opt(r.title) << "|" << opt(r.restored_title) << "|"
    << opt(r.labels) << "|" << r.created_at << "|" << opt(r.pid) << "|" << r.is_error << r.lingering_task << r.reserved;
  return o.str();
}

// Takes in the walk's by-products as well as its rows, so a difference in ownership, materialized
// or reserved lists also breaks equality.
std::string walkBytes(const SocketWalk& w) {
  std::string out;
  for (std::size_t i = 0; i < w.sessions.size(); ++i)
    out += rowBytes(w.sessions[i]) + (w.advertised[i] ? " advertised\n" : "\n");
  for (const auto& m : w.materialized) out += "materialized " + m + "\n";
  for (const auto& r : w.reserved) out += "reserved " + r + "\n";
  return out;
}

// A home with every kind of row the walk makes: answering hosts with and
// without sidecars and labels, a lingering task, owned and unowned
// refusals (settled by the epoch and not), a silent host, a slot without a
// socket and a reserved successor. Walked side by side and in turn, the
// two walks give the same bytes.
TEST(SessionLivenessWalk, SideBySideGivesTheRowsOfAWalkInTurn) {
  Home h;
  h.writeEpoch();
  std::vector<ShellSlot> slots;
  std::vector<std::unique_ptr<FakeSessionHost>> hosts;
  std::vector<int> fds;
  ::mkdir((h.dod() + "/state").c_str(), 0700);
  for (int i = 1; i <= 60; ++i) {
    const std::string id = "s" + std::to_string(i) + ".g1";
    // Over 60 ids the remainders 0, 1 and 2 each give ten refusals: owned in this epoch, owned in
    // another, and unowned. Of the rest, s3 alone stays silent and 29 hosts answer.
    switch (i % 6) {
      case 0: slots.push_back(h.slot(id)); fds.push_back(FakeSessionHost::boundOnly(h.sock(id))); break;
      case 1: slots.push_back(h.slot(id, "otherboot-0000~" + std::string(32, 'b')));
              fds.push_back(FakeSessionHost::boundOnly(h.sock(id))); break;
      case 2: fds.push_back(FakeSessionHost::boundOnly(h.sock(id))); break;
      case 3: if (i == 3) { fds.push_back(*socket::createSocket(h.sock(id))); break; }
              [[fallthrough]];
      default: {
        ipc::Info in = info(2000 + i, "cmd-" + id);
        // A nonzero end time makes the row a lingering task; 10 is such an id, as its remainder by
        // 6 is 4 and it divides by 5.
        if (i % 5 == 0) in.task_ended_at = 9;
        if (i % 7 == 0) in.cwd = std::string(300, 'c');
        // Among the answering hosts only those with remainder 4 are even, so these have slots and
        // the others answer without an owner.
        if (i % 2 == 0) slots.push_back(h.slot(id));
        hosts.push_back(std::make_unique<FakeSessionHost>(h.sock(id), FakeSessionHost::Options{in}));
        const std::string dir = h.dod() + "/state/" + id;
        ::mkdir(dir.c_str(), 0700);
        writeFile(dir + "/kel-title", "title " + id);
        if (i % 3 == 0) writeFile(dir + "/kel-fg", "vim");
        // The text begins and ends with a newline, so both walks have to treat the edges of a
        // labels file alike.
        if (i % 4 == 0) writeFile(dir + "/kel-labels", "\nlabel-" + id + "\n");
      }
    }
  }
  // This slot has no socket. It can appear among the materialized backings but gives no row, which
  // is why 60 rows are expected and not 61.
  ShellSlot gone = h.slot("s99.g1");
  slots.push_back(gone);
  ShellSlot successor = h.slot("s98.g2");
  // Not materialized but carrying a release token and a predecessor: this is the reserved
  // successor, which no row stands for either.
  successor.materialized = false;
  successor.resurrected_from = "s98.g1";
  successor.release_token = std::string(32, 'f');
  slots.push_back(successor);
  h.writeSlots(slots);
  const std::string before = readFile(h.home.file("keld-state.json"));
  ProbeConfig quick;
  // Only s3 uses up this budget, so the walk in turn stays short as well.
  quick.roster_socket_probe_ms = 200;
  // The last argument is the number of probes at once: 1 makes the walk go strictly one after
  // another and serves as the reference.
  auto in_turn = walkSocketsWithRoster(h.home.path(), h.dod(), quick, slots, 1);
  auto side_by_side = walkSocketsWithRoster(h.home.path(), h.dod(), quick, slots);
  ASSERT_TRUE(in_turn) << errorName(in_turn.error());
  ASSERT_TRUE(side_by_side) << errorName(side_by_side.error());
  EXPECT_EQ(in_turn->sessions.size(), 60u);
  EXPECT_EQ(walkBytes(*side_by_side), walkBytes(*in_turn));
  // A walk for liveness alone reads no sidecar file and gives every other
  // field, error row and by-product exactly as the whole walk.
  auto liveness = walkSocketsWithRoster(h.home.path(), h.dod(), quick, slots, kWalkProbesAtOnce, RowDetail::liveness);
  ASSERT_TRUE(liveness) << errorName(liveness.error());
  // The expected result is made from the full walk by clearing the five fields that come from
  // sidecar files. Anything else that differs is an error of the liveness walk.
  SocketWalk stripped = *in_turn;
  std::size_t with_sidecars = 0;
  for (auto& row : stripped.sessions) {
    with_sidecars += row.title || row.foreground || row.labels;
    row.title = row.observed_cwd = row.foreground = row.restored_title = row.labels = std::nullopt;
  }
  // Guards against an empty comparison: if the full walk had read no sidecars, stripping them
  // would prove nothing. All 29 answering hosts were given a title.
  EXPECT_GT(with_sidecars, 10u);
  EXPECT_EQ(walkBytes(*liveness), walkBytes(stripped));
  EXPECT_EQ(readFile(h.home.file("keld-state.json")), before);
  for (int fd : fds) ::close(fd);
}

// Rewrites `path` in place, as a session host writes its sidecars.
void rewriteInPlace(const std::string& path, const std::string& text) {
  // O_TRUNC keeps the same file and inode, so a reader cannot notice the change by identity, as it
  // could with a file renamed into place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Until the file clock has moved far enough past `path`'s last change that a
// listing may remember it.
void awaitSettled(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A limit on the wait: if the clock never counts the change as settled, the test fails after ten
  // seconds and does not hang.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + 10'000;
  while (!file_times::changeSettled(st.st_ctim, io_ctx::systemClock().wallMs())) {
    ASSERT_LT(io_ctx::systemClock().monotonicMs(), deadline);
    ::sched_yield();
  }
}

TEST(SessionLivenessWalk, ASidecarChangedInPlaceShowsAtTheNextWalk) {
  // Listings remember the sidecars that have been still for a while; a
  // rewrite of the same length, an emptied file and a removed one must each
  // show at the very next walk, remembered or not.
  Home h;
  h.writeEpoch();
  h.writeSlots({h.slot("s1.g1")});
  FakeSessionHost s1(h.sock("s1.g1"), {info(101, "bash")});
  const std::string dir = h.dod() + "/state/s1.g1";
  ::mkdir((h.dod() + "/state").c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  const std::string title = dir + "/kel-title", fg = dir + "/kel-fg";
  writeFile(title, "aaaa");
  writeFile(fg, "vim");
  // On a failed walk this gives an empty entry in place of indexing a missing row, so the checks
  // that follow fail in the ordinary way.
  auto walked = [&] {
    auto walk = walkSockets(h.home.path(), kProbeConfig);
    EXPECT_TRUE(walk && walk->sessions.size() == 1);
    return walk && walk->sessions.size() == 1 ? walk->sessions[0] : SessionEntry{};
  };
  using Text = std::optional<std::string>;
  EXPECT_EQ(walked().title, Text("aaaa"));  // just written: read every time
  // Four bytes replace four bytes, so neither the size nor the inode shows the change.
  rewriteInPlace(title, "bbbb");
  EXPECT_EQ(walked().title, Text("bbbb"));
  // Both files must have settled before the loop, or the walks would go on reading them and the
  // remembered path would not be tried.
  awaitSettled(title);
  awaitSettled(fg);
  for (int i = 0; i < 2; ++i) {  // the second walk answers from what the first remembered
    const auto row = walked();
    EXPECT_EQ(row.title, Text("bbbb"));
    EXPECT_EQ(row.foreground, Text("vim"));
  }
  // Both files have been remembered by now. One changes at the same length and the other becomes
  // empty, and an empty sidecar counts as absent.
  rewriteInPlace(title, "cccc");
  rewriteInPlace(fg, "");
  auto row = walked();
  EXPECT_EQ(row.title, Text("cccc"));
  EXPECT_EQ(row.foreground, std::nullopt);
  awaitSettled(title);
  EXPECT_EQ(walked().title, Text("cccc"));
  ASSERT_EQ(::unlink(title.c_str()), 0);
  // A removed file must also drop out of what was remembered; the last title "cccc" must not come
  // back.
  EXPECT_EQ(walked().title, std::nullopt);
}

TEST(SessionLivenessWalk, OwnedRefusalNeedsTheEpochOnlyWhenMet) {
  Home h;
  // The slots are written without an epoch stamp, to find the point at which the walk begins to
  // need it.
  h.writeSlots({h.slot("s1.g1")});
  // No socket: the walk needs no epoch.
  auto empty = walkSockets(h.home.path(), kProbeConfig);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_EQ(empty->materialized, std::vector<std::string>{"s1.g1"});

  int refusing = FakeSessionHost::boundOnly(h.sock("s1.g1"));
  // The same home now has an owned socket that refuses. Deciding what that means takes the epoch,
  // so the whole walk fails instead of returning a guessed row.
  EXPECT_EQ(walkSockets(h.home.path(), kProbeConfig).error(), Error::LivenessEpochMissing);
  // With the stamp the recheck runs; this process owns no state, so nothing is written.
  h.writeEpoch();
  std::string before = readFile(h.home.file("keld-state.json"));
  auto walk = walkSockets(h.home.path(), kProbeConfig);
  ASSERT_TRUE(walk) << errorName(walk.error());
  EXPECT_EQ(walk->sessions[0].error_name, std::optional<std::string_view>("ConnectionRefused"));
  EXPECT_EQ(readFile(h.home.file("keld-state.json")), before);
  auto path = h.sock("s1.g1");
  // Called directly, the recheck succeeds but names this process as not the owner, which is how a
  // caller learns that no proof was stored.
  auto out = persistRefusedProofAfterRecheck(h.home.path(), "s1.g1", path, std::nullopt, kProbeConfig);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tag, PersistRefusedOutcome::Tag::not_owner);
  // Classification does not depend on a stored proof: the refusal seen now is an answer of its
  // own.
  EXPECT_EQ(classifyExactBacking(h.home.path(), "s1.g1", kProbeConfig),
            Result<BackingGoneClass>(BackingGoneClass::probe_refused));
  EXPECT_EQ(readFile(h.home.file("keld-state.json")), before);
  // Scoped proofs succeed without writing outside the owner.
  EXPECT_TRUE(persistScopedGoneProof(h.home.path(), "s1.g1", h.stamp));
  EXPECT_EQ(readFile(h.home.file("keld-state.json")), before);
  ::close(refusing);

  // A document cut off in the middle fails the walk. Treating it as an empty list of slots would
  // make every owned backing look unowned.
  writeFile(h.home.file("keld-state.json"), "[1,");
  EXPECT_EQ(walkSockets(h.home.path(), kProbeConfig).error(), Error::InvalidRosterJson);
}

TEST(SessionLivenessProbe, ClassifiesExactBackings) {
  Home h;
  h.writeEpoch();
  ShellSlot proven = h.slot("s2.g1");
  // The proof carries the current boot id but a different ending, and it is still accepted for its
  // own backing.
  proven.gone_proven_epoch = bootId() + "~other";
  proven.gone_proven_backing = "s2.g1";
  ShellSlot foreign = h.slot("s4.g1");
  foreign.gone_proven_epoch = h.stamp;
  // This proof has the current stamp but names s4.g0, so it says nothing about s4.g1 and the
  // result is no_proof.
  foreign.gone_proven_backing = "s4.g0";
  ShellSlot reserved = h.slot("s5.g1");
  reserved.materialized = false;
  // s3 was created under another epoch and has no socket, which makes it epoch_boundary without
  // any stored proof.
  h.writeSlots({h.slot("s1.g1"), proven, h.slot("s3.g1", "old~x"), foreign, reserved});
  FakeSessionHost live(h.sock("s1.g1"), {info(1, "sh")});
  const std::pair<const char*, Result<BackingGoneClass>> cases[] = {
      {"s1.g1", BackingGoneClass::live},
      {"s2.g1", BackingGoneClass::persisted_proof},
      {"s3.g1", BackingGoneClass::epoch_boundary},
      {"s4.g1", BackingGoneClass::no_proof},
      {"s5.g1", fail(Error::ResurrectUnmaterializedReservation)},
      {"s9.g1", fail(Error::ShellSlotNotFound)},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(classifyExactBacking(h.home.path(), id, kProbeConfig), want) << id;
  ::unlink((h.dod() + "/epoch").c_str());
  // The host of s1.g1 still answers, yet without the stamp even its classification fails.
  EXPECT_EQ(classifyExactBacking(h.home.path(), "s1.g1", kProbeConfig).error(), Error::LivenessEpochMissing);

  // An outer deadline that has passed fails before touching the socket.
  ipc::Deadline passed{ipc::Deadline::nowNs() - 10, 1};
  EXPECT_EQ(probeBackingBy(h.home.path(), "s1.g1", kProbeConfig, passed).error(), Error::Timeout);
  EXPECT_EQ(probeBackingBy(h.home.path(), "s1.g1", kProbeConfig),
            Result<BackingSocketPresence>(BackingSocketPresence::reachable));
  // The id becomes part of a path, so one that would climb out of the directory is refused as an
  // identity before it is used.
  EXPECT_EQ(probeBackingBy(h.home.path(), "../../x", kProbeConfig).error(), Error::InvalidShellIdentity);
}

TEST(SessionLivenessKill, InfoThenKillAndNamedFailures) {
  Home h;
  FakeSessionHost host(h.sock("s1.g1"), {info(1, "sh")});
  ASSERT_TRUE(killSessionWithConfig(h.dod(), "s1.g1", 1000));
  // The call may return before the host's side has handled the message, so the test waits and
  // reads the list of tags only afterwards.
  ASSERT_TRUE(test::waitUntil([&] { return host.killed(); }));
  // The order is part of the contract: the host is first asked who it is, and the kill follows on
  // that answer.
  EXPECT_EQ(host.tags(), (std::vector<ipc::Tag>{ipc::Tag::Info, ipc::Tag::Kill}));
  EXPECT_EQ(killSessionWithConfig(h.dod(), "s7.g1", 1000).error(), Error::SessionNotFound);
  // A missing socket and a refusing one get different errors, so a caller can tell "never there"
  // from "left behind".
  int refusing = FakeSessionHost::boundOnly(h.sock("s8.g1"));
  EXPECT_EQ(killSessionWithConfig(h.dod(), "s8.g1", 1000).error(), Error::SessionRefused);
  EXPECT_EQ(killSessionWithConfig(h.dod(), "../../x", 1000).error(), Error::InvalidShellIdentity);
  ::close(refusing);
}

// Leaves the stale leftovers of a cancelled backing behind.
void plantLeftovers(const Home& h, const std::string& id) {
  ::mkdir((h.dod() + "/logs").c_str(), 0700);
  ::mkdir((h.dod() + "/state").c_str(), 0700);
  ::mkdir((h.dod() + "/state/" + id).c_str(), 0700);
  writeFile(h.dod() + "/state/" + id + "/kel-title", "t");
  // Closing the bound socket in the next line leaves its name in the directory, and later connects
  // are refused. That is how a host that died without cleaning up looks.
  writeFile(h.dod() + "/logs/" + id + ".log", "log");
  ::close(FakeSessionHost::boundOnly(h.sock(id)));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// This layer's tests hold no agent key records: the discard keeps them.
void keepKeyRecord(std::string_view, std::string_view) {}

TEST(SessionLivenessCleanup, ReclaimRemovesOnlyWhatNothingNeeds) {
  Home h;
  h.writeSlots({});
  plantLeftovers(h, "s1.g1");
  // No slot names the backing and nothing answers on the socket, so socket, log and state
  // directory may all go.
  reclaimCancelledBacking(h.home.path(), "s1.g1", 1000, keepKeyRecord);
  EXPECT_FALSE(exists(h.sock("s1.g1")));
  EXPECT_FALSE(exists(h.dod() + "/logs/s1.g1.log"));
  EXPECT_FALSE(exists(h.dod() + "/state/s1.g1"));

  // A slot resurrected from the backing keeps its log and state directory.
  ShellSlot successor = h.slot("s2.g2");
  // The successor still needs what its predecessor left, so only the socket is removed; a refusing
  // socket is of no use to it.
  successor.resurrected_from = "s2.g1";
  h.writeSlots({successor});
  plantLeftovers(h, "s2.g1");
  reclaimCancelledBacking(h.home.path(), "s2.g1", 1000, keepKeyRecord);
  EXPECT_FALSE(exists(h.sock("s2.g1")));
  EXPECT_TRUE(exists(h.dod() + "/logs/s2.g1.log"));
  EXPECT_TRUE(exists(h.dod() + "/state/s2.g1"));

  // A socket that still answers keeps all three.
  h.writeSlots({});
  plantLeftovers(h, "s3.g1");
  {
    // The host runs on the same path as the leftover socket, so a cleanup that judged by the file
    // alone would cut off a live host.
    FakeSessionHost live(h.sock("s3.g1"), {info(1, "sh"), false});
    retireDestroyedShellFiles(h.home.path(), "s3.g1");
    unlinkLeftoverSockets(h.home.path(), "s3.g1", keepKeyRecord);
    EXPECT_TRUE(exists(h.sock("s3.g1")));
    EXPECT_TRUE(exists(h.dod() + "/logs/s3.g1.log"));
  }

  // A name that is not a backing id reaches no path.
  ::mkdir((h.home.path() + "/x").c_str(), 0700);
  writeFile(h.home.path() + "/x/keep", "k");
  // Two spellings are needed because the paths start at different depths. From the state or log
  // directory "../../x" arrives at the home's x; from the socket directory, one level higher, it
  // takes "../../" plus the home's own name.
  std::string outside = "../../" + h.home.path().substr(h.home.path().rfind('/') + 1) + "/x";
  reclaimCancelledBacking(h.home.path(), "../../x", 1000, keepKeyRecord);
  reclaimCancelledBacking(h.home.path(), outside, 1000, keepKeyRecord);
  // Taken from the state directory, ".." would be the socket directory itself, so accepting it
  // would delete the whole tree.
  retireDestroyedShellFiles(h.home.path(), "..");
  EXPECT_TRUE(exists(h.home.path() + "/x/keep"));
  EXPECT_TRUE(exists(h.dod()));
}

// This test process's root as the session host of `backing` in `home`.
birth_ledger::Root selfAsHost(const std::string& home, std::string_view backing) {
  auto me = process_birth::Identity::capture(::getpid());
  EXPECT_TRUE(me) << errorName(me.error());
  birth_ledger::Root root;
  // Start time and pid are those of this running test, so a reader of the ledger finds a process
  // that really matches the entry.
  root.identity = {me.value().start, me.value().pid};
  root.backing = backing;
  root.facts = birth_ledger::LinuxFacts{{}, true};
  root.role = birth_ledger::Role::shell;
  // The digest ties the entry to one home; the same backing id can occur in another.
  root.home = birth_ledger::homeDigest(home);
  return root;
}

TEST(SessionLivenessCleanup, StateDirKeptWhileTheLedgerShowsTheHostRunning) {
  Home h;
  h.writeSlots({});
  plantLeftovers(h, "s4.g1");
  auto store = birth_ledger::Store::init();
  ASSERT_TRUE(store) << errorName(store.error());
  auto fork = store->prepareFork();
  ASSERT_TRUE(fork) << errorName(fork.error());
  const auto root = selfAsHost(h.home.path(), "s4.g1");
  ASSERT_TRUE(fork->append(root));
  auto seen = observeShellDaemon(h.home.path(), "s4.g1");
  EXPECT_EQ(seen.tag, ShellDaemon::Tag::running);
  EXPECT_EQ(seen.pid, ::getpid());
  reclaimCancelledBacking(h.home.path(), "s4.g1", 1000, keepKeyRecord);
  // The ledger shows a running host although its socket refuses. Socket and log are removed all
  // the same, but the state directory is kept for the process that may still write there.
  EXPECT_FALSE(exists(h.sock("s4.g1")));
  EXPECT_FALSE(exists(h.dod() + "/logs/s4.g1.log"));
  EXPECT_TRUE(exists(h.dod() + "/state/s4.g1/kel-title"));
  // The match is on the full backing id, so a running s4.g1 does not make s4.g2 look alive.
  EXPECT_EQ(observeShellDaemon(h.home.path(), "s4.g2").tag, ShellDaemon::Tag::gone);
}

// The observation stands on the whole ledger: a running root of the backing
// ahead of damaged frames does not make it running, and a torn tail after it
// does not hide it.
TEST(SessionLivenessCleanup, ObservingAHostReadsTheWholeLedgerFirst) {
  Home h;
  test::TempDir account;
  test::EnvGuard env;
  // The ledger is moved into a temporary directory because this test damages it. The check on
  // `directory` below proves that the move took effect before anything is written.
  env.set("KEL_TEST_BIRTH_LEDGER_HOME", account.path());
  auto store = birth_ledger::Store::init();
  ASSERT_TRUE(store) << errorName(store.error());
  ASSERT_EQ(store->directory.rfind(account.path(), 0), 0u);
  auto fork = store->prepareFork();
  ASSERT_TRUE(fork) << errorName(fork.error());
  const auto root = selfAsHost(h.home.path(), "s4.g1");
  ASSERT_TRUE(fork->append(root));
  const std::string log = store->directory + "/ledger.log";
  // The log's length after the first entry marks where the second begins, so the damage can be
  // placed behind the entry under test.
  const std::size_t mine = readFile(log).size();
  for (std::int32_t pid : {7, 8}) {
    auto other = root;
    other.identity = {1, pid};
    other.backing = "s5.g1";
    ASSERT_TRUE(fork->append(other));
  }
  const std::string sound = readFile(log);
  std::string torn = sound;
  // Flipping the last byte spoils only the final frame, which is what an interrupted append
  // leaves. The frames before it still count, so the host is seen running.
  torn.back() ^= 1;
  writeFile(log, torn);
  EXPECT_EQ(observeShellDaemon(h.home.path(), "s4.g1").tag, ShellDaemon::Tag::running);
  std::string damaged = sound;
  // Ten bytes into the second frame, with a sound frame after it, this cannot be a torn tail. The
  // observation becomes unverifiable even though the first frame, which names the running host, is
  // intact.
  damaged[mine + 10] ^= 1;
  writeFile(log, damaged);
  auto seen = observeShellDaemon(h.home.path(), "s4.g1");
  EXPECT_EQ(seen.tag, ShellDaemon::Tag::unverifiable);
  EXPECT_EQ(seen.cause, Error::BirthLedgerDamaged);
}

TEST(SessionLivenessDeaths, AbsentJournalMeansNoDeath) {
  Home h;
  auto death = lookupJournaledDeath(h.dod(), "s1.g1");
  ASSERT_TRUE(death) << errorName(death.error());
  EXPECT_FALSE(*death);
  // With no journal there is nothing to read, and the wait still ends after its 30 ms with success
  // and no death.
  auto waited = waitForJournaledDeath(h.dod(), "s1.g1", 30);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
}

// A forked process that appends the deaths of the names given, in order, to
// a home's deaths journal once told to by a pipe, then waits to be reaped.
class DeathAppender {
 public:
  DeathAppender(const std::string& socket_dir, std::vector<std::string> names) {
    int go[2];
    // If the pipe fails, both members stay at -1 and finish() reports -1, which the tests see as a
    // failure.
    if (::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      char c;
      // Only an interrupted read is repeated. The end of the pipe releases the child just as the
      // byte does.
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      for (const auto& name : names) {
        watch::ShellDied died{name, std::nullopt, 1700000000000, watch::ExitCode{watch::ExitCode::Kind::code, 7}};
        // A failed append turns into exit status 1, so the test sees it in finish() and does not
        // blame the waiting side.
        if (!watch::appendLifecycleToJournalWithDurability(socket_dir, died)) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    go_ = go[1];
  }
  ~DeathAppender() { finish(); }
  void start() {
    char c = 'g';
    (void)::write(go_, &c, 1);
  }
  // Closes the pipe before waiting, so a child that was never started is released and cannot block
  // the wait. Both members are reset, which makes the destructor's second call harmless.
  int finish() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST(SessionLivenessDeaths, WaitSeesADeathJournaledWhileItWaits) {
  // Other shells' deaths come first: each wakes the wait, which must look
  // again and go on waiting for its own.
  Home h;
  // This death is in the journal before the wait begins, so the journal exists and the wait has to
  // get past an entry that is not its own.
  watch::ShellDied earlier{"s9.g9", std::nullopt, 1700000000000, std::nullopt};
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(h.dod(), earlier));
  // The awaited name comes last, so a wait that gave up after the first or second wake would miss
  // it.
  DeathAppender appender(h.dod(), {"s2.g1", "s3.g1", "s1.g1"});
  appender.start();
  // The minute is only an upper limit; the wait is expected to end as soon as the third death is
  // written.
  auto waited = waitForJournaledDeath(h.dod(), "s1.g1", 60000);
  EXPECT_EQ(appender.finish(), 0);
  ASSERT_TRUE(waited) << errorName(waited.error());
  ASSERT_TRUE(*waited);
  ASSERT_TRUE((*waited)->exit_code);
  // The code 7 is the one the child wrote, which shows that the returned record is s1.g1's and was
  // read whole.
  EXPECT_EQ((*waited)->exit_code->value, 7);
}

TEST(SessionLivenessDeaths, WaitEndsAtItsDeadlineWhenOnlyOtherDeathsAreJournaled) {
  // Run both ways because without a journal the wait must also cope with the file being created
  // while it waits.
  for (bool journal_exists : {true, false}) {
    SCOPED_TRACE(journal_exists ? "journal present" : "no journal yet");
    Home h;
    if (journal_exists) {
      watch::ShellDied earlier{"s9.g9", std::nullopt, 1700000000000, std::nullopt};
      ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(h.dod(), earlier));
    }
    DeathAppender appender(h.dod(), {"s2.g1", "s3.g1", "s4.g1", "s5.g1"});
    appender.start();
    // None of the four names is s1.g1. Each append may wake the wait, but it must neither return
    // another shell's death nor stop at an error; it ends empty after 300 ms.
    auto waited = waitForJournaledDeath(h.dod(), "s1.g1", 300);
    // A status of 0 shows that all four deaths were really written, so the empty result is not due
    // to an idle journal.
    EXPECT_EQ(appender.finish(), 0);
    ASSERT_TRUE(waited) << errorName(waited.error());
    EXPECT_FALSE(*waited);
  }
}

}  // namespace
}  // namespace kel::session_liveness
