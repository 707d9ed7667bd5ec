/*
 * Follows shell events from their JSON text through the deaths journal to a listening hub, and
 * checks how the journal is repaired and leased. Publishing a creation or a death first appends it
 * to the journal, which gives it a cursor, and then sends the numbered copy to the hub socket; a
 * change of clients is sent without being journaled. The journal, its cursor file and its lock lie
 * in the watch directory under the socket directory. A malformed line inside the journal blocks
 * further appends until the quarantine has run. Each test that needs files has a temporary home of
 * its own, and the lease tests fork processes to compete for the lock.
 */
#include "state/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "support/own_peer.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::watch {
namespace watch_test {

using test::readFile;
using test::writeFile;

// Every value but the name is fixed, since some tests compare the journal byte for byte. The
// cursor is left empty because the journal assigns it.
ShellCreated created(std::string name = "s1.g1") {
  return ShellCreated{ShellMeta{std::move(name), 1700000000000, "/tmp", "bash", 4242, 0}, std::nullopt};
}

// The code under test takes this directory and not the path of a socket; the watch directory is
// looked for below it.
std::string sock(const test::TempHome& home) { return home.path() + "/dod"; }

// The mask keeps the permission bits and drops the file type. The struct starts zeroed, so a
// missing file gives 0, which no test expects.
std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WatchEncode, EventsEncodeInTheirMemberOrderWithEscapes) {
  struct Case {
    Event event;
    std::string want;
  } cases[] = {
      {ShellDied{"s3.g7", std::nullopt, std::nullopt, std::nullopt}, R"({"t":"shell_died","name":"s3.g7"})"},
      {ShellDied{"s3.g7", 12, 987, ExitCode{ExitCode::Kind::signal, 9}},
       R"({"t":"shell_died","name":"s3.g7","cursor":12,"exit_code":{"kind":"signal","value":9},"ts":987})"},
      {ShellDetached{"a", std::nullopt}, R"({"t":"shell_detached","name":"a"})"},
      {Overflow{}, R"({"t":"overflow"})"},
      {ShellCreated{ShellMeta{"n", -5, "", "\t\x1f\"\\/\x7f\xc3\xa9", -1, 3}, 2},
       "{\"t\":\"shell_created\",\"name\":\"n\",\"pid\":-1,\"clients\":3,\"created_at\":-5,\"start_dir\":\"\","
       "\"cmd\":\"\\t\\u001f\\\"\\\\/\x7f\xc3\xa9\",\"cursor\":2}"},
  };
  for (const auto& c : cases) {
    auto got = encodeEvent(c.event);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // A byte that is not UTF-8 refuses the whole event; it is neither replaced nor escaped.
  EXPECT_EQ(encodeEvent(ShellDetached{"\xff", std::nullopt}).error(), Error::InvalidUtf8LifecycleString);
}

TEST(WatchParse, JournalLinesAreRefusedByTheFirstFailingRule) {
  // Both parts are pasted in as raw text, so a case can give a cursor as "7.0" or as a quoted
  // string.
  auto line = [](std::string cursor, std::string event) { return "{\"cursor\":" + cursor + ",\"event\":" + event + "}"; };
  // The event says 7. With 8 outside, that is a mismatch; with 0 outside, the cursor's own rule
  // answers before the two are compared.
  std::string died = R"({"t":"shell_died","name":"x","cursor":7})";
  // 9223372036854775808 is one more than a signed 64-bit number holds and fails as a field type,
  // whereas -1 is read and then refused as a number. The pid 2147483648 is one more than 32 signed
  // bits hold. A detach is a valid event but not one that the journal takes.
  struct Case {
    std::string line;
    Error want;
  } cases[] = {
      {"[1]", Error::InvalidLifecycleJournalEntry},
      {line("0", died), Error::InvalidLifecycleJournalCursor},
      {line("-1", died), Error::InvalidNumber},
      {line("\"7\"", died), Error::InvalidFieldType},
      {line("7.0", died), Error::InvalidFieldType},
      {line("9223372036854775808", died), Error::InvalidFieldType},
      {R"({"cursor":7,"cursor":7,"event":{}})", Error::DuplicateField},
      {line("8", died), Error::JournalCursorMismatch},
      {line("7", R"({"t":"shell_died","name":"x"})"), Error::MissingCursor},
      {line("7", R"({"t":"shell_detached","name":"x","cursor":7})"), Error::UnknownLifecycleJournalKind},
      {line("7", R"({"t":"shell_died","name":"x","cursor":7,"exit_code":{"kind":"core","value":1}})"),
       Error::InvalidFieldType},
      {line("7", R"({"t":"shell_died","name":"x","cursor":7,"exit_code":{"kind":"code"}})"), Error::MissingField},
      {line("7", R"({"t":"shell_created","name":"x","pid":2147483648,"clients":0,"created_at":1,"start_dir":"","cmd":"","cursor":7})"),
       Error::InvalidNumber},
      {line("7", R"({"t":"shell_created","name":"x","pid":1,"clients":-1,"created_at":1,"start_dir":"","cmd":"","cursor":7})"),
       Error::InvalidNumber},
      {R"({"cursor":7,"event":)", Error::UnexpectedEndOfInput},
      {"garbage", Error::SyntaxError},
      // Journal strings are text: neither the documents' escaped raw byte
      // nor a raw byte that is not UTF-8 is a name.
      {line("7", R"({"t":"shell_died","name":"x\udc80","cursor":7})"), Error::SyntaxError},
      {line("7", "{\"t\":\"shell_died\",\"name\":\"x\xff\",\"cursor\":7}"), Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto got = parseLifecycleJournalLine(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error(), c.want) << c.line;
  }
  // An exit code given as a bare number is read as kind code, and the extra member source_cursor
  // is passed over without an error.
  auto bare = parseLifecycleJournalLine(line("7", R"({"t":"shell_died","name":"x","cursor":7,"exit_code":3,"source_cursor":1})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<ShellDied>(bare->event).exit_code, (ExitCode{ExitCode::Kind::code, 3}));
}

TEST(WatchParse, EncodedLinesParseBackToTheSameEntry) {
  // The two bits of the mask switch the timestamp and the exit code, so a death is tried with
  // neither, each alone, and both.
  for (int mask = 0; mask < 4; ++mask) {
    ShellDied d{"s3.g7", 5, std::nullopt, std::nullopt};
    if (mask & 1) d.ts = -9;
    if (mask & 2) d.exit_code = ExitCode{ExitCode::Kind::signal, 15};
    for (LifecycleEvent ev : {LifecycleEvent(d), LifecycleEvent(ShellCreated{created().meta, 5})}) {
      // The cursor stands in the entry and again in the event. They have to be equal, or the
      // parser would refuse the line.
      LifecycleJournalEntry e{5, ev};
      auto text = encodeLifecycleJournalLine(e);
      ASSERT_TRUE(text);
      auto back = parseLifecycleJournalLine(*text);
      ASSERT_TRUE(back) << *text;
      EXPECT_EQ(*back, e);
    }
  }
}

TEST(WatchPublish, FreshHomeCreationIsJournaledByteExactWithoutHub) {
  test::TempHome home;
  // No hub is listening in this test. The capture proves that this alone is not reported, while
  // the journal is still written.
  test::StderrCapture err;
  publishBestEffort(sock(home), created());
  std::string w = home.path() + "/dod/watch/";
  EXPECT_EQ(readFile(w + "deaths.jsonl"),
            "{\"cursor\":1,\"event\":{\"t\":\"shell_created\",\"name\":\"s1.g1\",\"pid\":4242,\"clients\":0,"
            "\"created_at\":1700000000000,\"start_dir\":\"/tmp\",\"cmd\":\"bash\",\"cursor\":1}}\n");
  EXPECT_EQ(readFile(w + "deaths.cursor"), "1\n");
  EXPECT_EQ(readFile(w + "deaths.start"), "1\n");
  for (auto f : {"deaths.jsonl", "deaths.cursor", "deaths.start", "deaths.lock"}) EXPECT_EQ(modeOf(w + f), 0600u) << f;
  EXPECT_EQ(modeOf(w), 0700u);
  EXPECT_EQ(err.text(), "");
}

TEST(WatchPublish, HubListenerReceivesTheFrame) {
  test::TempHome home;
  std::string w = home.path() + "/dod/watch";
  // The directories are made by hand because the socket has to be bound inside them before the
  // first publish could create them.
  ASSERT_EQ(::mkdir((home.path() + "/dod").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = w + "/hub.sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::vector<std::string> got;
  // The hub needs its own thread since publishing and accepting go on at the same time. It waits
  // for two deliveries, one for each publish below.
  std::thread hub([&] {
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0 && test::closedAsStranger(c)) {
        --i;  // another account's connection is no delivery
        continue;
      }
      std::string frame;
      char buf[512];
      // A frame ends where the sender closes the connection, so the hub reads to the end of the
      // stream and does not look at the length in the header.
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        frame.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      got.push_back(frame);
    }
  });
  publishBestEffort(sock(home), ShellClientsChanged{"s3.g7", 2});
  auto with_stale_cursor = created();
  with_stale_cursor.cursor = 99;
  publishBestEffort(sock(home), with_stale_cursor);
  // The join comes before got is read, so the two threads do not touch it at the same time and no
  // lock is needed.
  hub.join();
  ::close(lfd);
  // A frame is eight bytes of header and then the payload: 0x0b, the payload's length and six
  // zeros. The first payload has 71 bytes, so its second byte is 71. One byte is enough for the
  // length here because both payloads stay below 256 bytes.
  auto frame = [](const std::string& payload) {
    return std::string(1, '\x0b') + static_cast<char>(payload.size()) + std::string(6, '\0') + payload;
  };
  ASSERT_EQ(got.size(), 2u);
  // This event has no cursor. The creation published after it gets cursor 1, which shows that the
  // change of clients took no number.
  EXPECT_EQ(got[0], frame(R"({"op":"publish","t":"shell_clients_changed","name":"s3.g7","clients":2})"));
  // The journaled copy is what is published: the journal's fresh cursor.
  EXPECT_EQ(got[1], frame(R"({"op":"publish","t":"shell_created","name":"s1.g1","pid":4242,"clients":0,)"
                          R"("created_at":1700000000000,"start_dir":"/tmp","cmd":"bash","cursor":1})"));
}

TEST(WatchJournal, TornTailIsCutAndTheNextLineTakesItsCursor) {
  test::TempHome home;
  // The three creations take the cursors 1 to 3.
  for (int i = 0; i < 3; ++i) publishBestEffort(sock(home), created("s" + std::to_string(i) + ".g1"));
  std::string j = home.path() + "/dod/watch/deaths.jsonl";
  std::string before = readFile(j);
  // The added text breaks off inside a line and has no newline, like an append that was
  // interrupted.
  writeFile(j, before + "{\"cursor\":4,\"event\":{\"t\":\"shell_di");
  // The event brings cursor 99, but the journal writes 4 in both places: the torn line never
  // counted, so its number is free again.
  publishBestEffort(sock(home), ShellDied{"s0.g1", 99, 1234, ExitCode{ExitCode::Kind::code, 0}});
  EXPECT_EQ(readFile(j), before +
                             "{\"cursor\":4,\"event\":{\"t\":\"shell_died\",\"name\":\"s0.g1\",\"cursor\":4,"
                             "\"exit_code\":{\"kind\":\"code\",\"value\":0},\"ts\":1234}}\n");
  EXPECT_EQ(readFile(home.path() + "/dod/watch/deaths.cursor"), "4\n");
}

// The cursor file is digits between blanks; a NUL byte is no blank (a file
// that zeros pad is damaged, not a cursor).
TEST(WatchJournal, DeathCursorFileIsDigitsBetweenBlanks) {
  test::TempHome home;
  const std::string path = home.path() + "/deaths.cursor";
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> cursor;
  };
  // Leading zeros are allowed, so "0042" reads as 42. The cases with NUL bytes give their length,
  // as they would otherwise end at the first NUL.
  const Case cases[] = {
      {"4\n", 4},
      {" \t0042 \r\n", 42},
      {std::string("12\0\0", 4), std::nullopt},
      {std::string("\0\0 7\n", 5), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {" \n", std::nullopt},
      {"7x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    writeFile(path, c.bytes);
    auto got = readDeathCursorFile(path);
    if (c.cursor) {
      ASSERT_TRUE(got) << errorName(got.error());
      EXPECT_EQ(*got, *c.cursor);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), Error::InvalidDeathJournalCursor);
    }
  }
}

TEST(WatchJournal, MalformedMiddleLineRefusesUntilQuarantined) {
  test::TempHome home;
  publishBestEffort(sock(home), created("a.g1"));
  publishBestEffort(sock(home), created("b.g1"));
  std::string j = home.path() + "/dod/watch/deaths.jsonl";
  std::string text = readFile(j);
  auto nl = text.find('\n');
  // The first part includes its newline, so the bad line stands alone between two whole records.
  // It is not a torn tail, which an append would simply cut off.
  std::string broken = text.substr(0, nl + 1) + "garbage\n" + text.substr(nl + 1);
  writeFile(j, broken);
  {
    // The capture lives only in this block, so the text it holds comes from this one publish.
    test::StderrCapture err;
    publishBestEffort(sock(home), created("c.g1"));
    std::string out = err.text();
    EXPECT_NE(out.find("watch death journal append failed err=SyntaxError"), std::string::npos) << out;
    EXPECT_NE(out.find("watch publish control transport failed err=SyntaxError"), std::string::npos) << out;
    // One failure is reported twice with the same error, first by the append and then by the
    // publish around it.
    EXPECT_LT(out.find("append failed"), out.find("transport failed"));
  }
  // The refused append must not have touched the file, or the evidence of the damage would be gone
  // before the repair.
  EXPECT_EQ(readFile(j), broken);
  auto repaired = quarantineMalformedDeathsJournal(sock(home));
  ASSERT_TRUE(repaired);
  // True means that something was repaired. The second call at the end finds nothing left to do
  // and returns false.
  EXPECT_TRUE(*repaired);
  // The refused line goes to the copy; both whole records stay as they
  // were, and numbering continues above them.
  EXPECT_EQ(readFile(j), text);
  publishBestEffort(sock(home), created("c.g1"));
  auto entries = lifecycle_journal::readSince(sock(home), std::nullopt);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].cursor, 3u);
  auto again = quarantineMalformedDeathsJournal(sock(home));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A journal whose end was cut off (in and between its lines), or that holds a
// refused line with a cursor above its neighbours, keeps every whole record
// through the daemon start's repair: same events in the same order, numbered
// to end at the highest cursor ever written, and the next append above it.
TEST(WatchJournal, RepairKeepsEveryWholeRecordOfADamagedJournal) {
  std::vector<LifecycleEvent> events{created("a.g1"), ShellDied{"a.g1", std::nullopt, 1000, ExitCode{ExitCode::Kind::code, 129}},
                                     created("b.g1"), ShellDied{"b.g1", std::nullopt, 2000, ExitCode{ExitCode::Kind::signal, 9}}};
  // The repair may renumber records, so both sides go through the same clone with zeros before
  // they are compared. What is left is the content of the events and their order.
  auto eventsOf = [](const std::vector<LifecycleJournalEntry>& entries) {
    std::vector<LifecycleEvent> out;
    for (const auto& e : entries) out.push_back(cloneLifecycleEvent(e.event, 0, 0));
    return out;
  };
  // The four events take the cursors 1 to 4. EXPECT is used because an ASSERT cannot leave a
  // function that returns a value.
  auto written = [&](const test::TempHome& home) {
    for (const auto& e : events) EXPECT_TRUE(appendLifecycleToJournalWithDurability(sock(home), e));
    return readFile(home.path() + "/dod/watch/deaths.jsonl");
  };
  std::string whole;
  {
    test::TempHome home;
    whole = written(home);
  }
  struct Case {
    std::string text;
    std::size_t whole_records;  // the leading events that must survive
  };
  std::vector<Case> cases;
  // Cuts at each line's start, one byte in, its middle and just before its
  // newline.
  std::vector<std::size_t> cuts;
  // Every line ends in a newline, so each step lands on the next line's start and the loop ends
  // when that is the end of the text.
  for (std::size_t start = 0; start < whole.size(); start = whole.find('\n', start) + 1) {
    std::size_t end = whole.find('\n', start);
    for (std::size_t len : {start, start + 1, (start + end) / 2, end}) cuts.push_back(len);
  }
  for (std::size_t len : cuts) {
    std::size_t records = 0;
    // A record counts as whole only with its newline. A cut just before the last newline keeps all
    // the text of the fourth record but leaves three records.
    for (std::size_t i = 0; i < len; ++i) records += whole[i] == '\n';
    cases.push_back({whole.substr(0, len), records});
  }
  // A refused line between the second and third records names cursor 9.
  std::size_t second = whole.find('\n', whole.find('\n') + 1) + 1;
  // This is the start of the third line. The inserted line has a cursor but no event, so it is
  // refused while its number still counts.
  cases.push_back({whole.substr(0, second) + "{\"cursor\":9}\n" + whole.substr(second), 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::TempHome home;
    // This runs for what it leaves in the home, above all the cursor file. Only the journal is
    // replaced below, so the cut text no longer shows that the numbering had reached 4.
    written(home);
    std::string j = home.path() + "/dod/watch/deaths.jsonl";
    writeFile(j, c.text);
    auto repaired = quarantineMalformedDeathsJournal(sock(home));
    ASSERT_TRUE(repaired);
    auto entries = lifecycle_journal::readSince(sock(home), std::nullopt);
    ASSERT_TRUE(entries);
    std::vector<LifecycleEvent> want(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(c.whole_records));
    for (auto& e : want) e = cloneLifecycleEvent(e, 0, 0);
    EXPECT_EQ(eventsOf(*entries), want);
    // Surviving records are numbered to end at the highest cursor. If two of the four are left
    // they become 3 and 4, and the next append gets 5; with the refused line they end at 9 and the
    // next gets 10.
    std::uint64_t highest = c.whole_records == 4 && c.text.size() > whole.size() ? 9 : 4;
    if (!entries->empty()) {
      EXPECT_EQ(entries->back().cursor, highest);
    }
    {
      // The braces end the lease before the append below uses the same journal.
      auto lease = lifecycle_journal::borrow(sock(home), io_ctx::MonotonicMs::now().plus(2000));
      ASSERT_TRUE(lease);
      EXPECT_TRUE(lease->requireStrict(std::nullopt));
    }
    auto next = appendLifecycleToJournalWithDurability(sock(home), created("c.g1"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->cursor, highest + 1);
  }
}

TEST(WatchJournal, FailingSyncLeavesTheJournalAsItWas) {
  test::TempHome home;
  publishBestEffort(sock(home), created("a.g1"));
  std::string j = home.path() + "/dod/watch/deaths.jsonl";
  std::string before = readFile(j);
  DurabilityOps ops = defaultDurability();
  // Only the sync of the journal file fails; every other checkpoint still does the real work, so
  // the append gets as far as having written its line.
  ops.sync = [](void*, DurabilityCheckpoint c, int fd) -> Result<void> {
    if (c == DurabilityCheckpoint::journal_file) return fail(Error::NoSpaceLeft);
    return syncDurabilityCheckpoint(nullptr, c, fd);
  };
  auto r = appendLifecycleToJournalWithDurability(sock(home), created("b.g1"), ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NoSpaceLeft);
  // The line had not been made durable, so it has to be gone again; otherwise a caller told of a
  // failure could later find the event recorded.
  EXPECT_EQ(readFile(j), before);
}

TEST(WatchJournal, LeaseViewsFollowGapsAndRewrites) {
  test::TempHome home;
  std::string w = home.path() + "/dod/watch";
  ASSERT_EQ(::mkdir((home.path() + "/dod").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
  // The cursor goes into the entry and the event alike, and the timestamp is chosen freely so that
  // it can run against the order of the lines.
  auto line = [](std::uint64_t c, std::string name, int ts) {
    return *encodeLifecycleJournalLine({c, ShellDied{name, c, ts, std::nullopt}}) + "\n";
  };
  // The cursors are 40, 41 and 43, so 42 is a gap, and the second death of "s3.g7" has an earlier
  // timestamp than the first.
  writeFile(w + "/deaths.jsonl", line(40, "s3.g7", 100) + line(41, "s3.g7", 50) + line(43, "x", 1));
  auto lease = lifecycle_journal::borrow(sock(home), io_ctx::MonotonicMs::now().plus(2000));
  ASSERT_TRUE(lease);
  // The argument is the last cursor the reader has seen. After 38 the next would be 39, which the
  // journal no longer holds, so the reader is told that it missed something. After 39 it can go on
  // with 40, and 44 lies beyond the end.
  EXPECT_EQ(lease->since(38).error(), Error::JournalCursorExpired);
  EXPECT_EQ(lease->since(39)->size(), 3u);
  EXPECT_EQ(lease->since(41)->size(), 1u);
  EXPECT_EQ(lease->since(43)->size(), 0u);
  EXPECT_EQ(lease->since(44).error(), Error::JournalCursorAhead);
  // The plain views put up with the gap at 42, but the strict check does not.
  EXPECT_EQ(lease->requireStrict(0).error(), Error::NonContiguousJournalCursor);
  // death() gives the last record in the journal, with timestamp 50, while timestampMax() looks at
  // the values and gives 100.
  EXPECT_EQ(lease->death("s3.g7")->ts, 50);
  EXPECT_EQ(lease->timestampMax("s3.g7"), 100);
}

// A forked process holding the exclusive lease of a home's deaths journal,
// told by a pipe when to let go: by dropping the lease, or by dying with it.
class LeaseHolder {
 public:
  // A release drops the lease while the process lives on; exit_holding ends the process without
  // running the lease's destructor.
  enum class Ending { release, exit_holding };

  // The child reports through one pipe whether it got the lease and waits on the other for the
  // word to let go. The constructor returns after that report, so a test that finds holding() true
  // can count on the lock being taken. If a pipe or the fork fails, holding() is false.
  LeaseHolder(const std::string& socket_dir, Ending ending) {
    int held[2], go[2];
    if (::pipe(held) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(go[1]);
      // The lease is taken after the fork, so it belongs to the child alone and the parent holds
      // no part of it.
      auto lease = lifecycle_journal::borrowExclusive(socket_dir, io_ctx::MonotonicMs::now().plus(5000));
      char c = lease ? 'h' : 'f';
      if (::write(held[1], &c, 1) != 1 || !lease) ::_exit(1);
      // The wait ends with the byte from letGo() or with the parent's end of the pipe closing; a
      // signal just makes it wait again.
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      // _exit() runs no destructors, so the lease is not given back by its own code; the system
      // closes the descriptors of the dead process.
      if (ending == Ending::exit_holding) ::_exit(0);
      { auto dropped = std::move(*lease); }
      // Stays alive past the release, so only the lease's own ending wakes a waiter.
      while (::read(go[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    // The parent has closed its copy of the write end, so a child that dies early gives an end of
    // file here and not an endless wait.
    holding_ = ::read(held[0], &c, 1) == 1 && c == 'h';
    ::close(held[0]);
  }
  ~LeaseHolder() {
    if (go_ >= 0) ::close(go_);
    // A pid of -1 must not reach kill(), where it would mean every process that may be signalled.
    // The wait afterwards keeps the killed child from staying behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool holding() const { return holding_; }
  void letGo() {
    char c = 'g';
    (void)::write(go_, &c, 1);
  }

 private:
  pid_t pid_ = -1;
  // The write end of the pipe to the child. Closing it lets a child that has already released its
  // lease end by itself.
  int go_ = -1;
  bool holding_ = false;
};

TEST(WatchLease, BusyLeaseIsGrantedOnceTheHolderLetsGo) {
  for (auto ending : {LeaseHolder::Ending::release, LeaseHolder::Ending::exit_holding}) {
    SCOPED_TRACE(ending == LeaseHolder::Ending::release ? "release" : "exit holding");
    test::TempHome home;
    publishBestEffort(sock(home), created("a.g1"));
    LeaseHolder holder(sock(home), ending);
    ASSERT_TRUE(holder.holding());
    // Busy while held: a short deadline passes without a lease.
    auto busy = lifecycle_journal::borrow(sock(home), io_ctx::MonotonicMs::now().plus(30));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), Error::DeathJournalBusy);
    holder.letGo();
    // The long deadline is just an upper bound: the lease is granted when the holder lets go, in
    // either of the two ways.
    auto lease = lifecycle_journal::borrow(sock(home), io_ctx::MonotonicMs::now().plus(20000));
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->requireStrict(std::nullopt));
  }
}

TEST(WatchLease, BusyLeaseKeepsItsDeadlineWhileOthersOpenAndCloseTheLockFile) {
  test::TempHome home;
  publishBestEffort(sock(home), created("a.g1"));
  LeaseHolder holder(sock(home), LeaseHolder::Ending::release);
  ASSERT_TRUE(holder.holding());
  // Another process keeps opening and closing the lock file without ever
  // taking the lock: each close looks like a release to a waiter, which must
  // try again and go on waiting, then give up at its deadline.
  const std::string lock = sock(home) + "/watch/deaths.lock";
  const pid_t toucher = ::fork();
  if (toucher == 0) {
    // The child stays in this loop until it is killed, so it does not return into the test code as
    // a second copy of the test.
    for (;;) {
      int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  // This has to come before the kill() below, because a failed fork gives -1, which kill() takes
  // as every process it may signal.
  ASSERT_GT(toucher, 0);
  auto busy = lifecycle_journal::borrow(sock(home), io_ctx::MonotonicMs::now().plus(300));
  ::kill(toucher, SIGKILL);
  ::waitpid(toucher, nullptr, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), Error::DeathJournalBusy);
}

}  // namespace
}  // namespace kel::watch
