// The host's persistence pieces on their own: the restart divider's text,
// the freeze/encode/publish/commit cycle against a real state directory,
// the terminal built at start-up from what was persisted, the persist
// worker with its completion pipe, the state directory's marker, sidecars
// and revert.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <vector>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "session_host/host_loop_sidecars.h"
#include "session_host/host_loop_state.h"
#include "session_host/dod_dir.h"
#include "session_host/persist_worker.h"
#include "session_host/restart_divider.h"
#include "session_host/resurrect_seed.h"
#include "support/temp_home.h"
#include "terminal/format/formatter.h"
#include "terminal/format/formatter_writer.h"
#include "terminal/protocols/stream_terminal.h"
#include "datastruct/allocator.h"

namespace kel {
namespace persistence_test {

using test::readFile;
using restart_divider::RestartCause;

namespace rs = resurrect_seed;

// Every test here starts from this terminal, 80 by 24 unless it passes other numbers. The "line N"
// rows that the tests write are shorter than 80 columns, so one written line is one row, and the
// line counts below can be read as row counts.
std::unique_ptr<terminal::Terminal> makeTerm(std::uint16_t cols = 80, std::uint16_t rows = 24) {
  auto t = terminal::Terminal::init(rs::standardOptions(cols, rows));
  EXPECT_TRUE(t);
  return std::move(*t);
}

// A new stream is made for each call and ends with it, so what carries over between calls is the
// state of the terminal. Callers therefore pass whole escape sequences in one call instead of
// splitting them over two.
void feed(terminal::Terminal& t, std::string_view bytes) {
  terminal::stream::Options so;
  so.allocator = &datastruct::heapAllocator();
  terminal::stream_terminal::TerminalStream s(so, t);
  s.nextSlice(bytes);
}

void lines(terminal::Terminal& t, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\r\n";
  feed(t, out);
}

std::string plain(const terminal::Terminal& t) {
  std::string out;
  terminal::formatter::StringWriter w(out);
  EXPECT_TRUE(terminal::formatter::PageListFormatter::init(t.screen().pages, terminal::formatter::kPlain).format(w));
  return out;
}

// Any failure of stat reads as absent. Since stat follows links, a link whose target is gone
// counts as absent too.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Replaces earlier content but creates no directory, so the parent must exist. The temporary
// stream is closed at the end of the statement, so the bytes can be read back by the next one.
void writeFile(const std::string& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- restart divider ---------------------------------------------------

TEST(RestartDivider, TimestampTable) {
  // The rows sit on calendar edges. 2000 has a Feb 29 although it is a century year, 2100 has
  // none, so one second after Feb 28 23:59:59 comes Mar 1. 1772874303 is 20519 whole days plus
  // 32703 seconds, that is 9 h 5 min 3 s, which shows that hours are padded with a zero and the
  // day of the month is not. A time before 1970 has no date text.
  struct Case {
    std::int64_t t;
    std::string_view text;
  } cases[] = {
      {0, "Jan 1, 1970 00:00:00 UTC"},
      {951782400, "Feb 29, 2000 00:00:00 UTC"},
      {1772874303, "Mar 7, 2026 09:05:03 UTC"},
      {4107542399, "Feb 28, 2100 23:59:59 UTC"},
      {4107542400, "Mar 1, 2100 00:00:00 UTC"},
      {-1, "unknown"},
  };
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_EQ(restart_divider::formatUtcTimestampForDivider(std::span<char, 64>(buf), c.t), c.text) << c.t;
  }
}

TEST(RestartDivider, ThreeFormsAndTheFallback) {
  using restart_divider::formatEpochDividerWithClause;
  // The time is passed in as text, so the three expected strings stay fixed. In them \xC2\xB7 is
  // the UTF-8 middle dot that separates the parts.
  const std::string_view when = "Mar 7, 2026 09:05:03 UTC";
  // With a clause the recorded command is left out, so "ignored" must not appear. The leading
  // reset clears colours the old shell may have left on before the text is dimmed, and the closing
  // reset keeps the dimming off what the new shell prints.
  EXPECT_EQ(formatEpochDividerWithClause(when, "ignored", RestartCause::host_restart, "resumed vim"),
            "\r\n\x1b[0m\x1b[2m[Shell restarted at Mar 7, 2026 09:05:03 UTC \xC2\xB7 host restarted \xC2\xB7 "
            "resumed vim]\x1b[0m\r\n");
  EXPECT_EQ(formatEpochDividerWithClause(when, "make test", RestartCause::session_daemon_ended, std::nullopt),
            "\r\n\x1b[0m\x1b[2m[Shell restarted at Mar 7, 2026 09:05:03 UTC \xC2\xB7 session daemon ended \xC2\xB7 "
            "was running: make test]\x1b[0m\r\n");
  // With neither a clause nor a command the last part goes away together with its separator,
  // leaving no dangling dot before the bracket.
  EXPECT_EQ(formatEpochDividerWithClause(when, "", RestartCause::unknown, std::nullopt),
            "\r\n\x1b[0m\x1b[2m[Shell restarted at Mar 7, 2026 09:05:03 UTC \xC2\xB7 cause unknown]\x1b[0m\r\n");
  EXPECT_EQ(restart_divider::kFallback.size(), 56u);
}

TEST(RestartDivider, RecordedCommandCannotCarryControls) {
  // A clipboard-write request hidden in the recorded command would reach
  // every later client's terminal through the scrollback.
  std::string cmd = "vim \x1b]52;c;ZXZpbA==\x07 notes\x7f \xC2\x9b" "31m ]";
  std::string d = restart_divider::formatEpochDividerWithClause("T", cmd, RestartCause::unknown, std::nullopt);
  // The opening and closing of the divider hold escape sequences of their own. They are cut off
  // first so that the searches below see just the part built from the command.
  std::string inner = d.substr(restart_divider::kOpening.size());
  inner.resize(inner.size() - restart_divider::kClosing.size());
  EXPECT_EQ(inner.find('\x1b'), std::string::npos) << inner;
  EXPECT_EQ(inner.find('\x07'), std::string::npos);
  // C2 9B is the UTF-8 form of the control character U+009B, which a terminal may take as the
  // start of a control sequence just like ESC and "[". Filtering bytes below 0x20 would miss it.
  EXPECT_EQ(inner.find("\xC2\x9b"), std::string::npos);
  // Just the control characters go, while the printable characters around them stay as harmless
  // text: the "]52;c;" after the ESC and the "31m" after U+009B are still there, with no sequence
  // left for a terminal to act on.
  EXPECT_NE(inner.find("was running: vim ]52;c;ZXZpbA== notes 31m ]"), std::string::npos) << inner;

  // 5,000 one-byte characters are cut at exactly the limit, which is counted in bytes.
  std::string longer(5000, 'x');
  longer += "\xC3\xA9";
  EXPECT_EQ(restart_divider::sanitizeCommand(longer).size(), restart_divider::kMaxShownCommand);
  // Here the limit falls between the two bytes of a UTF-8 character. The whole character is
  // dropped, so the result is one byte shorter than the limit and does not end in half a
  // character.
  std::string at_cut(restart_divider::kMaxShownCommand - 1, 'y');
  at_cut += "\xC3\xA9zz";
  EXPECT_EQ(restart_divider::sanitizeCommand(at_cut), std::string(restart_divider::kMaxShownCommand - 1, 'y'));
}

// Recognises "bash -c export SSH_AUTH_SOCK=... && exec <user command>".
std::optional<std::string> fakeWrapper(std::string_view c) {
  // There is no quote after "-c" here, although the sidecars in the table below have one. The text
  // must therefore reach this function already unquoted, and a wrapper still in its quotes is not
  // recognised.
  constexpr std::string_view head = "bash -c export SSH_AUTH_SOCK=";
  if (!c.starts_with(head)) return std::nullopt;
  auto at = c.find(" && exec ");
  if (at == std::string_view::npos) return std::nullopt;
  // Nine is the length of " && exec " with both of its spaces, so the result starts at the first
  // character of the user's command.
  return std::string(c.substr(at + 9));
}

TEST(RestartDivider, ShownCommandComesFromTheSidecar) {
  test::TempDir dir;
  // The quoted rows cover the two usual ways to put a single quote inside a single-quoted shell
  // word, '\'' and '"'"'; both must come back as a plain quote, giving vim 'a b' and top 'x'. A
  // command that merely starts a login shell shows nothing, badly balanced quoting is shown as it
  // was recorded, and a sidecar of 65,538 bytes is left out.
  struct Case {
    std::optional<std::string> sidecar;
    std::string shown;  // empty: no command part
  } cases[] = {
      {std::nullopt, ""},
      {"make test", "make test"},
      {"bash -c 'exec ${SHELL:-/bin/bash} -l'", ""},
      {"bash -c 'export SSH_AUTH_SOCK=/a && exec vim '\\''a b'\\'''", "vim 'a b'"},
      {"bash -c 'export SSH_AUTH_SOCK=/a && exec top '\"'\"'x'\"'\"''", "top 'x'"},
      {"bash -c 'export SSH_AUTH_SOCK=/a && exec /usr/bin/zsh -l'", ""},
      {"bash -c 'it's odd'", "bash -c 'it's odd'"},
      {std::string(65'538, 'c'), ""},
  };
  for (const auto& c : cases) {
    ::unlink((dir.path() + "/kel-command").c_str());
    if (c.sidecar) writeFile(dir.path() + "/kel-command", *c.sidecar);
    // The time argument is 0, which formats as Jan 1, 1970 00:00:00 UTC, so the expected divider
    // can be built below from a fixed text and the command alone.
    std::string d = restart_divider::composeResurrectDividerWithResume(dir.path(), RestartCause::host_restart,
                                                                      std::nullopt, 0, fakeWrapper);
    std::string expect = restart_divider::formatEpochDividerWithClause("Jan 1, 1970 00:00:00 UTC", c.shown,
                                                                       RestartCause::host_restart, std::nullopt);
    EXPECT_EQ(d, expect) << (c.sidecar ? c.sidecar->substr(0, 60) : "none");
  }
  // A clause wins over any recorded command.
  std::string d = restart_divider::composeResurrectDividerWithResume(dir.path(), RestartCause::unknown, "clause", 0,
                                                                    fakeWrapper);
  EXPECT_NE(d.find("cause unknown \xC2\xB7 clause]"), std::string::npos);
  EXPECT_EQ(d.find("was running"), std::string::npos);
}

// ---- freeze, encode, publish, commit --------------------------------------

TEST(ResurrectSeed, PlansFollowTheCommittedLog) {
  test::TempDir home;
  // The test does not create this directory or its parent; the first capture has to do so.
  const std::string dir = home.path() + "/state/s1.g1";
  auto t = makeTerm();
  lines(*t, 0, 3000);
  // Holds what has been committed so far: the generation and what is known of the history log. A
  // freeze reads it to choose between rewriting the log, appending to it and leaving it alone, and
  // a commit moves it forward.
  rs::CaptureState state;
  using K = rs::HistoryPlan::Kind;
  // Asks for the plan by freezing and throwing the result away. Nothing is published or committed,
  // so the question does not change the answer: the capture after the first call still finds a log
  // to be rewritten.
  auto planOf = [&] {
    auto f = rs::freezeCapture(*t, state);
    EXPECT_TRUE(f);
    return f ? f->plan.kind : K::none;
  };
  EXPECT_EQ(planOf(), K::replace);  // a host's first persist rewrites the log
  auto first = rs::captureTerminalState(*t, dir, state);
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_TRUE(first->screen_written);
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(readFile(dir + "/manifest").size(), 112u);

  EXPECT_EQ(planOf(), K::none);
  auto same = rs::captureTerminalState(*t, dir, state);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->screen_written);  // an unchanged screen is not written again
  // The generation counts commits, not screen writes, so it moves on even when the screen was
  // unchanged.
  EXPECT_EQ(state.generation, 2u);

  lines(*t, 3000, 4000);
  auto f = rs::freezeCapture(*t, state);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->plan.kind, K::append);
  EXPECT_EQ(f->history.size(), f->plan.pages);
  ASSERT_TRUE(rs::captureTerminalState(*t, dir, state));
  {
    // Appended pages restore in order, below the earlier ones.
    auto loaded = rs::ps::load(dir);
    ASSERT_TRUE(loaded) << errorName(loaded.error());
    auto restored = rs::ps::restore(*loaded);
    ASSERT_TRUE(restored);
    std::string text = plain(*restored->terminal);
    auto early = text.find("line 2500\n"), late = text.find("line 3500\n");
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(early, late);
    EXPECT_NE(text.rfind("line 3999"), std::string::npos);
    EXPECT_GT(text.rfind("line 3999"), late);
  }

  // All lines are already committed at this point, so without the mark the plan would be none. The
  // mark says that the pages in the log no longer match the terminal's rows, and that cannot be
  // repaired by appending.
  state.markHistoryReflowed();
  EXPECT_EQ(planOf(), K::replace);
  ASSERT_TRUE(rs::captureTerminalState(*t, dir, state));

  // What was published restores, old lines and new ones.
  auto loaded = rs::ps::load(dir);
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  auto restored = rs::ps::restore(*loaded);
  ASSERT_TRUE(restored);
  std::string text = plain(*restored->terminal);
  EXPECT_NE(text.find("line 10\n"), std::string::npos);
  EXPECT_NE(text.find("line 3999"), std::string::npos) << text.substr(text.size() - 200);
}

TEST(ResurrectSeed, CommitOfAJobFrozenBeforeAReflowKeepsTheLogMarked) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  auto t = makeTerm();
  lines(*t, 0, 500);
  rs::CaptureState state;
  // Preparing, publishing and committing are taken as separate steps here so that a reflow can
  // fall between the freeze and the commit, as it can while a worker holds the job.
  auto prepared = rs::prepareInline(*t, state, rs::kHistoryLimitBytes);
  ASSERT_TRUE(prepared);
  state.markHistoryReflowed();  // while the job ran
  auto result = rs::publishPrepared(*prepared, dir);
  ASSERT_FALSE(result.publish_error);
  ASSERT_TRUE(state.commit(*prepared, result));
  // The job was frozen before the reflow, so its commit must not clear the mark. If it did, a
  // later persist could append newly wrapped pages to a log that still holds the old wrapping.
  EXPECT_TRUE(state.history.reflowed);
  EXPECT_EQ(state.generation, 1u);

  // A publish that fails before the manifest leaves the state as it was;
  // one whose committed manifest is gone forgets what was committed.
  rs::PublishResult failed;
  failed.publish_error = Error::NoSpaceLeft;
  EXPECT_FALSE(state.commit(*prepared, failed));
  EXPECT_EQ(state.generation, 1u);
  // The two errors differ in what is still known to be on disk. After a failure before the
  // manifest the committed generation still stands. Once the committed manifest is gone there is
  // nothing to append to, so generation and log go back to where they were before the first
  // persist.
  failed.publish_error = Error::CommittedManifestUnavailable;
  EXPECT_FALSE(state.commit(*prepared, failed));
  EXPECT_EQ(state.generation, 0u);
  EXPECT_FALSE(state.history.established);
}

TEST(ResurrectSeed, StartUpTerminalFromWhatWasPersisted) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  const std::string divider = "\r\n[DIVIDER]\r\n";
  {
    // This terminal and its state end with the inner scope, so whatever the next terminal shows
    // can only have come from the directory.
    auto t = makeTerm();
    lines(*t, 0, 200);
    feed(*t, "\x1b[?2004h\x1b[>1u");  // bracketed paste and kitty flags of an old program
    rs::CaptureState state;
    ASSERT_TRUE(rs::captureTerminalState(*t, dir, state));
  }
  writeFile(dir + "/kel-title", "old title");
  // The snapshot was taken at 80 by 24 and the new terminal asks for 100 by 30. The size must
  // follow the request and not the snapshot.
  auto init = rs::initTerminalWithResurrect(dir, 100, 30, divider, true);
  ASSERT_TRUE(init) << errorName(init.error());
  EXPECT_TRUE(init->seeded);
  EXPECT_TRUE(init->divider_emitted);
  auto& t = *init->term;
  std::string text = plain(t);
  auto old_at = text.find("line 199");
  auto div_at = text.find("[DIVIDER]");
  ASSERT_NE(old_at, std::string::npos) << text;
  ASSERT_NE(div_at, std::string::npos) << text;
  EXPECT_LT(old_at, div_at);
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  // The program that switched these modes on did not survive the restart. Left on, they would make
  // the new shell receive pasted text and keys in a form it never asked for.
  EXPECT_FALSE(t.modes.get(terminal::modes::Mode::bracketed_paste));
  EXPECT_EQ(t.screen().kitty_keyboard.current(), 0);
  EXPECT_EQ(t.cols, 100);
  EXPECT_EQ(t.rows, 30);
  EXPECT_EQ(t.getTitle(), "old title");
  EXPECT_EQ(readFile(dir + "/kel-title-restored"), "old title");

  // Without the marker: no divider, the modes still reset.
  auto quiet = rs::initTerminalWithResurrect(dir, 80, 24, "", false);
  // This is the second start from the same directory, so restoring must leave the snapshot in
  // place.
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->seeded);
  EXPECT_EQ(plain(*quiet->term).find("[DIVIDER]"), std::string::npos);
}

TEST(ResurrectSeed, LoadFailuresAreClassified) {
  // A missing or empty directory is an ordinary first start and sets neither flag. An unreadable
  // manifest is corrupt, and files of the older layout are legacy, which keeps old data from being
  // taken for damage.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    bool corrupt, legacy;
  } cases[] = {
      {"missing dir", [](const std::string&) {}, false, false},
      {"empty dir", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, false, false},
      {"garbage manifest",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         // 112 bytes is the size of a real manifest, so the length alone cannot give this one
         // away; it has to be rejected for its content.
         writeFile(d + "/manifest", std::string(112, 'x'));
       },
       true, false},
      {"legacy layout",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         writeFile(d + "/ready.gsnp", "old");
       },
       false, true},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    const std::string dir = home.path() + "/st";
    c.setup(dir);
    auto init = rs::initTerminalWithResurrect(dir, 80, 24, "\r\n[DIV]\r\n", true);
    // A snapshot that cannot be loaded is not an error of start-up. The caller still gets a
    // working terminal with the divider in it, and the flags tell what was found.
    ASSERT_TRUE(init) << c.name;
    EXPECT_FALSE(init->seeded) << c.name;
    EXPECT_EQ(init->corrupt, c.corrupt) << c.name;
    EXPECT_EQ(init->legacy, c.legacy) << c.name;
    EXPECT_NE(plain(*init->term).find("[DIV]"), std::string::npos) << c.name;
  }
}

TEST(ResurrectSeed, FailedVerificationNeverReplacesTheCommittedGeneration) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  auto t = makeTerm();
  lines(*t, 0, 100);
  rs::CaptureState state;
  ASSERT_TRUE(rs::captureTerminalState(*t, dir, state));
  const std::string manifest = readFile(dir + "/manifest");
  // An encoder whose output does not verify: the job fails, nothing is published.
  persist_worker::Pipeline p([](const rs::FrozenCapture&) -> rs::Encoded {
    return rs::EncodeFailure{Error::UnrestorableSnapshot,
                             rs::ps::VerifyFailure{Error::InvalidValue, rs::ps::VerifyFailure::Stage::history}};
  });
  lines(*t, 100, 120);
  p.markDirty();
  // A tick does something only when the terminal was marked dirty. The commit belongs to
  // complete(), so until then neither the state nor the caller knows how the job went.
  ASSERT_EQ(p.tick(*t, state, dir, 0).kind, persist_worker::Tick::Kind::submitted);
  // The descriptor becomes readable when the worker has finished a job, which lets a poll loop
  // wait for it beside its other descriptors. The ten seconds are a bound for the test and not an
  // expected duration.
  pollfd pf{p.completionFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  auto a = p.complete(*t, state, 5);
  // There are two levels here: the outer value says that a job was collected, the outcome inside
  // it says whether that job succeeded.
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->outcome);
  EXPECT_TRUE(a->verify_failure);
  EXPECT_TRUE(p.dirty());  // tried again at the next tick
  EXPECT_EQ(readFile(dir + "/manifest"), manifest);
}

// ---- freezing spread over turns --------------------------------------------

// The bytes a frozen capture encodes to: the ready stream and the history.
struct Snapshot {
  std::string ready, history;
  bool operator==(const Snapshot&) const = default;
  // The ready stream alone decides, because a terminal without scrollback has an empty history and
  // is still a valid snapshot.
  bool empty() const { return ready.empty(); }
};
Snapshot encoded(const rs::FrozenCapture& f) {
  rs::ps::VerifyFailure vf;
  auto ready = rs::ps::encodeFrozenReady(f.ready, &vf);
  EXPECT_TRUE(ready);
  auto history = rs::ps::encodeFrozenHistoryUpToLimit(f.history, rs::ps::kDataCap, &vf);
  EXPECT_TRUE(history);
  // A failed encoding yields an empty Snapshot. Two of those compare equal, so a test that
  // compares results should also check empty().
  if (!ready || !history) return {};
  return {std::string(ready->begin(), ready->end()), std::string(history->bytes.begin(), history->bytes.end())};
}

// A sliced freeze, one page a step, running `between` before every step.
rs::FrozenCapture slicedFreeze(terminal::Terminal& t, const rs::CaptureState& state,
                               const std::function<void(int)>& between, rs::SlicedFreeze::Step* last = nullptr) {
  // The instant to be captured is fixed here. Whatever `between` writes afterwards must not show
  // in the result.
  auto f = rs::SlicedFreeze::begin(t, state, rs::kHistoryLimitBytes, rs::PlanChoice::planned);
  EXPECT_TRUE(f);
  for (int i = 0;; ++i) {
    // Running this before the first step as well means that the terminal has already moved on when
    // the first page is cloned.
    between(i);
    auto step = f->step(t, state, 1);
    EXPECT_TRUE(step);
    if (last && step) *last = *step;
    // After a restart request there is nothing to finish. The empty capture is a placeholder, and
    // callers that expect this case look at `last` instead.
    if (!step || *step == rs::SlicedFreeze::Step::restart) return {};
    if (*step == rs::SlicedFreeze::Step::done) return f->finish();
  }
}

TEST(SlicedFreeze, EqualsTheWholeFreezeOfItsFirstInstant) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  auto t = makeTerm();
  lines(*t, 0, 6000);  // about ten history pages
  rs::CaptureState state;
  // A first rewrite, then an append once more pages became history.
  for (int round = 0; round < 2; ++round) {
    // No bytes reach the terminal between this freeze and the beginning of the sliced one, so both
    // stand for the same instant and must encode to the same bytes.
    auto whole = rs::freezeCapture(*t, state);
    ASSERT_TRUE(whole);
    // With a single page one step would do the whole work and the test would prove nothing about
    // slicing.
    ASSERT_GT(whole->history.size(), 1u);
    EXPECT_EQ(whole->plan.kind, round == 0 ? rs::HistoryPlan::Kind::replace : rs::HistoryPlan::Kind::append);
    const Snapshot expected = encoded(*whole);
    int next = 6000 + round * 4000;
    // The shell keeps writing (and scrolling) between the steps.
    rs::FrozenCapture sliced = slicedFreeze(*t, state, [&](int) {
      lines(*t, next, next + 40);
      next += 40;
    });
    EXPECT_EQ(sliced.plan.kind, whole->plan.kind);
    EXPECT_EQ(sliced.history.size(), whole->history.size());
    EXPECT_EQ(sliced.history_pages, whole->history_pages);
    EXPECT_EQ(sliced.inspection.oldest_serial, whole->inspection.oldest_serial);
    EXPECT_TRUE(encoded(sliced) == expected) << "round " << round;
    auto prepared = rs::encodeFrozen(sliced);
    ASSERT_TRUE(std::holds_alternative<rs::PreparedCapture>(prepared));
    auto& pc = std::get<rs::PreparedCapture>(prepared);
    // Committing the sliced capture is what turns the next round into an append, so round 1 also
    // tests that a log begun by a sliced freeze can be continued.
    ASSERT_TRUE(state.commit(pc, rs::publishPrepared(pc, dir)));
    lines(*t, next, 10000 + round * 1000);
  }
}

TEST(SlicedFreeze, PagesLeavingMeanwhileKeepTheNewestWithoutAGap) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  using K = rs::HistoryPlan::Kind;
  // Two ways in which pages can vanish before they are cloned: pushed out at the limit, 3,000
  // lines a step, or erased at one stroke before the fourth step.
  struct Case {
    const char* name;
    std::function<void(terminal::Terminal&, int)> between;
    K next_plan;  // of the live terminal after the commit
  } cases[] = {
      // Past the scrollback limit every line pushes the oldest out.
      {"scrollback limit", [](terminal::Terminal& t, int i) { lines(t, 100000 + i * 3000, 103000 + i * 3000); },
       K::replace},
      // The log holds no page, nor does the terminal any more.
      {"erase", [](terminal::Terminal& t, int i) { if (i == 3) feed(t, "\x1b[3J"); }, K::none},
  };
  for (const auto& c : cases) {
    auto t = makeTerm();
    lines(*t, 0, 16000);  // the scrollback is full
    rs::CaptureState state;
    auto whole = rs::freezeCapture(*t, state);
    ASSERT_TRUE(whole);
    rs::FrozenCapture sliced = slicedFreeze(*t, state, [&](int i) { c.between(*t, i); });
    // The capture must really have lost pages to the writes in between; otherwise the comparisons
    // below would merely repeat the previous test.
    ASSERT_LT(sliced.history.size(), whole->history.size()) << c.name;
    EXPECT_EQ(sliced.history_pages, sliced.history.size()) << c.name;
    // What it kept is the newest pages of its instant, as they were.
    rs::ps::VerifyFailure vf;
    // Frozen history runs from the newest page to the oldest, so the first n pages of the whole
    // freeze are its newest n. Equal bytes mean that the kept pages are unchanged and have no hole
    // between them.
    auto got = rs::ps::encodeFrozenHistoryUpToLimit(sliced.history, rs::ps::kDataCap, &vf);
    auto want = rs::ps::encodeFrozenHistoryUpToLimit(
        std::span<const rs::ps::FrozenPage>(whole->history).first(sliced.history.size()), rs::ps::kDataCap, &vf);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->bytes, want->bytes) << c.name;
    EXPECT_TRUE(encoded(sliced).ready == encoded(*whole).ready) << c.name;  // the screens of that instant

    // It publishes and restores: the screen of its instant below the kept lines.
    auto prepared = rs::encodeFrozen(sliced);
    ASSERT_TRUE(std::holds_alternative<rs::PreparedCapture>(prepared)) << c.name;
    auto& pc = std::get<rs::PreparedCapture>(prepared);
    // The pointer difference is the row's index in the table, which gives each case a directory of
    // its own.
    const std::string d = dir + "-" + std::to_string(&c - cases);
    ASSERT_TRUE(state.commit(pc, rs::publishPrepared(pc, d))) << c.name;
    auto loaded = rs::ps::load(d);
    ASSERT_TRUE(loaded) << c.name;
    auto restored = rs::ps::restore(*loaded);
    ASSERT_TRUE(restored) << c.name;
    const std::string text = plain(*restored->terminal);
    EXPECT_NE(text.find("line 15990\n"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("line 16000\n"), std::string::npos) << c.name;
    auto next = rs::freezeCapture(*t, state);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->plan.kind, c.next_plan) << c.name;
  }
}

TEST(SlicedFreeze, AResizeOrALostAppendedPageAsksForARestart) {
  auto t = makeTerm();
  lines(*t, 0, 6000);
  rs::CaptureState state;
  rs::SlicedFreeze::Step last{};
  (void)slicedFreeze(*t, state, [&](int i) {
    if (i == 2) {
      // Just the rows change here, from 24 to 40, with the width still 80. Even that ends the
      // freeze, because its page positions belong to the old size.
      ASSERT_TRUE(t->resize(terminal::Terminal::Resize{std::nullopt, 80, 40}));
    }
  }, &last);
  EXPECT_EQ(last, rs::SlicedFreeze::Step::restart);

  // An append whose pages leave the terminal before they are cloned.
  test::TempDir home;
  ASSERT_TRUE(rs::captureTerminalState(*t, home.path() + "/st", state));
  lines(*t, 6000, 9000);
  // Checks beforehand that a freeze from this state plans an append, since the sliced freeze below
  // is meant to start with one.
  auto probe = rs::freezeCapture(*t, state);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->plan.kind, rs::HistoryPlan::Kind::append);
  (void)slicedFreeze(*t, state, [&](int i) { if (i == 1) feed(*t, "\x1b[3J"); }, &last);
  // A rewrite may drop its oldest pages and still be whole, as in the test before. An append has
  // to join on to what the log already holds, so one lost page would leave a gap, and the freeze
  // must begin again.
  EXPECT_EQ(last, rs::SlicedFreeze::Step::restart);
}

// The snapshot bytes of what a state directory restores to.
Snapshot restoredSnapshot(const std::string& dir) {
  // Loads, restores and freezes again instead of comparing files. A log grown by many appends need
  // not look on disk like one written in one go, but the terminals that the two restore to must
  // encode to the same bytes.
  auto loaded = rs::ps::load(dir);
  EXPECT_TRUE(loaded) << errorName(loaded.error());
  if (!loaded) return {};
  auto restored = rs::ps::restore(*loaded);
  EXPECT_TRUE(restored);
  if (!restored) return {};
  const terminal::Terminal& r = *restored->terminal;
  rs::FrozenCapture f;
  auto ready = rs::ps::freezeReadyWithLimit(r, rs::ps::kReadyLimit);
  EXPECT_TRUE(ready);
  f.ready = std::move(*ready);
  // Starts at the newest history page and asks for as many pages as there are, so the whole
  // restored scrollback takes part in the comparison.
  auto history = rs::ps::freezeNewestHistoryPages(rs::ps::newestHistoryPage(r.screen()),
                                                  rs::ps::countHistoryPages(r.screen()));
  EXPECT_TRUE(history);
  f.history = std::move(*history);
  return encoded(f);
}

TEST(PersistWorker, ManySlicedPersistsRestoreAsOneWholePersist) {
  test::TempDir home;
  const std::string sliced_dir = home.path() + "/sliced", whole_dir = home.path() + "/whole";
  auto t = makeTerm();
  rs::CaptureState state;
  persist_worker::Pipeline p;
  // `next` numbers the lines across the whole test, so each written line is unique and a lost or
  // doubled one changes the snapshot.
  int next = 0, most_slices = 0;
  auto more = [&](int n) {
    lines(*t, next, next + n);
    next += n;
  };
  // One persist through the pipeline, the shell writing between its slices.
  auto persist = [&](const char* what) {
    p.markDirty();
    auto tick = p.tick(*t, state, sliced_dir, 0);
    // Submitted does not mean that the freeze is over. While freezing() holds, the rest of the
    // pages must be taken by calls of advance(), and only then can the worker finish the job.
    ASSERT_EQ(tick.kind, persist_worker::Tick::Kind::submitted) << what;
    int slices = 0;
    while (p.freezing()) {
      more(25);
      ASSERT_FALSE(p.advance(*t, state, 0)) << what;
      ++slices;
    }
    most_slices = std::max(most_slices, slices);
    pollfd pf{p.completionFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 20000), 1) << what;
    auto a = p.complete(*t, state, 0);
    ASSERT_TRUE(a && a->outcome) << what;
    more(3);  // settle what the slices wrote into the next capture
  };
  more(9000);
  persist("first");
  for (int i = 0; i < 6; ++i) {
    more(700);
    persist("scrolled");
  }
  // A resize while a freeze is under way finishes the freeze first, as the
  // loop's resize does.
  more(2000);
  p.markDirty();
  ASSERT_EQ(p.tick(*t, state, sliced_dir, 0).kind, persist_worker::Tick::Kind::submitted);
  ASSERT_TRUE(p.freezing());
  // Settling takes the remaining pages at once. Resizing first would invalidate the freeze and
  // cost a restart, as the test above shows.
  ASSERT_FALSE(p.settle(*t, state, 0));
  EXPECT_FALSE(p.freezing());
  ASSERT_TRUE(t->resize(terminal::Terminal::Resize{std::nullopt, 100, 30}));
  // Going from 80 to 100 columns wraps rows anew. The mark is set while the job frozen before the
  // resize is still on its way, so its commit has to leave the mark alone.
  state.markHistoryReflowed();
  {
    pollfd pf{p.completionFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 20000), 1);
    auto a = p.complete(*t, state, 0);
    ASSERT_TRUE(a && a->outcome);
    EXPECT_TRUE(state.history.reflowed);  // the next persist rewrites the log
  }
  persist("resized");
  more(2000);
  persist("after resize");
  feed(*t, "\x1b[3J");
  more(1500);
  persist("erased");
  more(4000);
  persist("after erase");
  // Nothing changes from here on: both roads see the same terminal.
  p.markDirty();
  ASSERT_EQ(p.tick(*t, state, sliced_dir, 0).kind, persist_worker::Tick::Kind::submitted);
  while (p.freezing()) ASSERT_FALSE(p.advance(*t, state, 0));
  pollfd pf{p.completionFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1);
  auto a = p.complete(*t, state, 0);
  ASSERT_TRUE(a && a->outcome);
  EXPECT_NE(a->history_plan->kind, rs::HistoryPlan::Kind::replace);  // the log grew, it was not rewritten

  EXPECT_GT(most_slices, 2);  // the freezes were spread over turns
  rs::CaptureState fresh;
  // A fresh state has no committed log, so this writes the terminal in one go to a second
  // directory. It serves as the reference for the one built up by many persists.
  ASSERT_TRUE(rs::captureTerminalState(*t, whole_dir, fresh));
  const Snapshot whole = restoredSnapshot(whole_dir);
  // Without this check two failed restores would both give an empty snapshot and count as equal.
  ASSERT_FALSE(whole.empty());
  EXPECT_TRUE(restoredSnapshot(sliced_dir) == whole);
}

// ---- the persist worker --------------------------------------------------

TEST(PersistWorker, OneJobInFlightAndTheDebtIsPaidAfterIt) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  auto t = makeTerm();
  lines(*t, 0, 300);
  rs::CaptureState state;
  // Holds the worker inside the encoder until the test opens it. The second tick is thus certain
  // to meet a job in flight, however fast the machine is.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Counted on the worker's thread and read here only after stopAndCommit() has ended that thread.
  int encodes = 0;
  persist_worker::Pipeline p([open, &encodes](const rs::FrozenCapture& f) {
    open.wait();
    ++encodes;
    return rs::encodeFrozen(f);
  });
  // Unchanged terminal: nothing, no worker.
  EXPECT_EQ(p.tick(*t, state, dir, 0).kind, persist_worker::Tick::Kind::idle);
  EXPECT_FALSE(p.workerRunning());

  p.markDirty();
  EXPECT_EQ(p.tick(*t, state, dir, 0).kind, persist_worker::Tick::Kind::submitted);
  lines(*t, 300, 310);
  p.markDirty();
  // A second job is not queued while one is running. The tick just notes the debt, so any number
  // of changes in the meantime costs one further persist.
  EXPECT_EQ(p.tick(*t, state, dir, 1).kind, persist_worker::Tick::Kind::owed);
  EXPECT_FALSE(p.outstandingWarning(50, 100));
  // The job was submitted at 0 with a limit of 100. At 50 it is not yet late, at 150 its age of
  // 150 is reported, and at 250 it stays quiet.
  EXPECT_EQ(p.outstandingWarning(150, 100), 150);
  EXPECT_FALSE(p.outstandingWarning(250, 100));  // once per job
  gate.set_value();

  pollfd pf{p.completionFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  auto a = p.complete(*t, state, 20);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->outcome) << errorName(a->outcome.error());
  EXPECT_GT(a->outcome->bytes, 0u);
  // Submitted at 0 and collected at 20, so the reported time covers the whole way through the
  // worker.
  EXPECT_EQ(a->capture_ms, 20);
  EXPECT_EQ(state.generation, 1u);
  ASSERT_TRUE(p.takeOwed());
  // The gate stays open once opened, so this job runs through without waiting.
  EXPECT_EQ(p.submit(*t, state, dir, 21).kind, persist_worker::Tick::Kind::submitted);

  // Stopping after the worker finished hands the job back for the commit.
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  // The poll above has shown that the job is finished. Stopping must still commit it, or a
  // snapshot already published would be unknown to the state.
  auto last = p.stopAndCommit(state, 30);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->outcome);
  EXPECT_EQ(state.generation, 2u);
  EXPECT_EQ(encodes, 2);
  EXPECT_FALSE(p.workerRunning());
}

TEST(PersistSchedule, IntervalZeroNeverTicks) {
  host_loop::PersistSchedule off{0, 0};
  EXPECT_FALSE(off.takeDue(1'000'000));
  EXPECT_FALSE(off.pollTimeoutMs(5));
  host_loop::PersistSchedule on{100, 0};
  // The first deadline is one interval after the start: 1000 + 100 = 1100, so 1099 is too early.
  // Being taken late, at 1250, moves it to 1350 and not to 1200, and missed ticks are not made up
  // in a burst.
  on.init(1000);
  EXPECT_EQ(on.pollTimeoutMs(1000), 100);
  EXPECT_FALSE(on.takeDue(1099));
  EXPECT_TRUE(on.takeDue(1250));
  EXPECT_EQ(on.next_deadline_ms, 1350);  // from now, not from the old deadline
  // An overdue deadline gives 0 and not a negative number, which poll would take as waiting
  // without end.
  EXPECT_EQ(on.pollTimeoutMs(2000), 0);
}

// ---- state directory -------------------------------------------------------

TEST(DodDir, MarkerProbeClearAndParkedLabels) {
  test::TempDir home;
  const std::string dir = home.path() + "/dod/state/s1.g2";
  // A directory that does not exist is a plain "no" and not an error, so a shell that never had
  // any state needs no special case.
  auto none = dod_dir::hasResurrectMarker(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  dod_dir::clearResurrectMarker(dir);  // nothing to clear
  // Clearing must not create the directory as a side effect.
  EXPECT_FALSE(exists(dir));

  ASSERT_TRUE(dod_dir::writeResurrectMarker(dir));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/.kel-resurrect").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(*dod_dir::hasResurrectMarker(dir));

  // Parked labels belong to the restart that the marker stands for and go with it. The shell's
  // current labels in kel-labels must survive.
  writeFile(dir + "/.kel-labels-parked-s1.g1", "a");
  writeFile(dir + "/kel-labels", "b");
  dod_dir::clearResurrectMarker(dir);
  EXPECT_FALSE(*dod_dir::hasResurrectMarker(dir));
  EXPECT_FALSE(exists(dir + "/.kel-labels-parked-s1.g1"));
  EXPECT_TRUE(exists(dir + "/kel-labels"));
}

// A running host keeps writing its shell's state by path: a link another
// process puts at "dod" or "dod/state" meanwhile takes none of it (no write,
// rename or removal lands where the link points), and each step is refused
// as NotDir.
TEST(DodDir, ALinkAtAParentTakesNoneOfAShellsState) {
  for (const char* linked : {"dod", "dod/state"}) {
    SCOPED_TRACE(linked);
    test::TempDir home;
    const std::string elsewhere = home.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // What the link points at holds a shell's state of the same name.
    const std::string there = elsewhere + (std::string(linked) == "dod" ? "/state/s1.g2" : "/s1.g2");
    ASSERT_EQ(::mkdir((elsewhere + "/state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(there.c_str(), 0700), 0);
    writeFile(there + "/.kel-resurrect", "");
    writeFile(there + "/kel-title", "kept");
    if (std::string(linked) == "dod/state") {
      // The second link needs a real "dod" directory to sit in.
      ASSERT_EQ(::mkdir((home.path() + "/dod").c_str(), 0700), 0);
    }
    ASSERT_EQ(::symlink(elsewhere.c_str(), (home.path() + "/" + linked).c_str()), 0);
    const std::string dir = home.path() + "/dod/state/s1.g2";
    using S = dod_dir::ObservedSidecar;
    const std::vector<std::pair<std::string, std::function<Result<void>()>>> steps = {
        {"ensure", [&] { return dod_dir::ensureStateDir(dir); }},
        {"write", [&] { return dod_dir::writeObservedSidecar(dir, S::cwd, "/tmp"); }},
        {"marker", [&] { return dod_dir::writeResurrectMarker(dir); }},
        {"clear a sidecar", [&] { return dod_dir::clearObservedSidecar(dir, S::title); }},
        {"quarantine", [&] { return dod_dir::quarantineCorruptStateDir(dir); }},
        {"delete", [&] { return dod_dir::deleteStateDir(dir); }},
        {"revert", [&] { return dod_dir::revertResurrectSnapshot(home.path(), "s1.g1", "s1.g2"); }},
    };
    for (const auto& [what, step] : steps) {
      auto r = step();
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), Error::NotDir) << what;
    }
    // This call returns nothing to check. Whether it followed the link shows below, where
    // .kel-resurrect must still be in the listing.
    dod_dir::clearResurrectMarker(dir);
    auto t = makeTerm();
    rs::CaptureState state;
    auto prepared = rs::prepareInline(*t, state, rs::kHistoryLimitBytes);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(rs::publishPrepared(*prepared, dir).publish_error, Error::NotDir);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(there)) names.push_back(e.path().filename());
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared. The full list also catches temporary files left behind, not just changed ones.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".kel-resurrect", "kel-title"}));
    EXPECT_EQ(readFile(there + "/kel-title"), "kept");
    EXPECT_FALSE(exists(there + ".corrupt"));
  }
}

TEST(DodDir, RevertMovesTheDirectoryBack) {
  // The successor's directory takes the predecessor's name again. An empty directory in the way is
  // no obstacle, one with content is, and with no successor there is nothing to do and the call
  // succeeds.
  struct Case {
    const char* name;
    bool successor, predecessor_empty, predecessor_full;
    std::optional<Error> error;
  } cases[] = {
      {"no successor", false, false, false, std::nullopt},
      {"plain", true, false, false, std::nullopt},
      {"empty predecessor", true, true, false, std::nullopt},
      {"occupied predecessor", true, false, true, Error::ResurrectRevertDestinationOccupied},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    const std::string pred = home.path() + "/dod/state/s1.g1";
    const std::string succ = home.path() + "/dod/state/s1.g2";
    if (c.successor) {
      ASSERT_TRUE(dod_dir::writeResurrectMarker(succ));
      writeFile(succ + "/.kel-labels-parked-s1.g1", "parked");
      // Labels parked for a different shell. They must not reach the predecessor, neither as its
      // labels nor as a leftover file.
      writeFile(succ + "/.kel-labels-parked-s9.g9", "other");
      writeFile(succ + "/manifest", "m");
    }
    if (c.predecessor_empty || c.predecessor_full) {
      ASSERT_TRUE(dod_dir::ensureStateDir(pred));
    }
    if (c.predecessor_full) writeFile(pred + "/x", "x");
    auto r = dod_dir::revertResurrectSnapshot(home.path(), "s1.g1", "s1.g2");
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
      // A refused revert leaves the successor where it was, with its marker, so no state is lost
      // between the two names.
      EXPECT_TRUE(exists(succ + "/.kel-resurrect")) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << " " << errorName(r.error());
    EXPECT_FALSE(exists(succ)) << c.name;
    if (!c.successor) {
      EXPECT_FALSE(exists(pred)) << c.name;
      continue;
    }
    // The labels parked under the predecessor's name become its current labels again.
    EXPECT_EQ(readFile(pred + "/kel-labels"), "parked") << c.name;
    EXPECT_EQ(readFile(pred + "/manifest"), "m") << c.name;
    EXPECT_FALSE(exists(pred + "/.kel-resurrect")) << c.name;
    EXPECT_FALSE(exists(pred + "/.kel-labels-parked-s9.g9")) << c.name;
  }
}

TEST(Sidecars, WrittenOnlyWhenTheValueChanges) {
  test::TempDir home;
  const std::string dir = home.path() + "/st";
  // Remembers the last value written for each sidecar. The comparison is made against this and not
  // against the file.
  host_loop::ObservedSidecarState last;
  using S = dod_dir::ObservedSidecar;
  // The first observation writes, even an absent title.
  EXPECT_TRUE(*host_loop::writeObservedSidecarIfChanged(dir, S::title, last, std::nullopt));
  EXPECT_EQ(readFile(dir + "/kel-title"), "");
  EXPECT_FALSE(*host_loop::writeObservedSidecarIfChanged(dir, S::title, last, std::nullopt));
  // An absent title and an empty one are the same value here, as both are stored as an empty file.
  EXPECT_FALSE(*host_loop::writeObservedSidecarIfChanged(dir, S::title, last, ""));
  EXPECT_TRUE(*host_loop::writeObservedSidecarIfChanged(dir, S::title, last, "T1"));
  EXPECT_EQ(readFile(dir + "/kel-title"), "T1");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/kel-title").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed write keeps the old slot, so the next observation writes again.
  EXPECT_TRUE(*host_loop::writeObservedSidecarIfChanged(dir, S::cwd, last, "/a"));
  // Without write permission on the directory no new entry can be made in it, which makes the
  // write fail.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  // Root is not held back by permission bits, so under root the write goes through and the failure
  // checks are skipped.
  const bool root = ::geteuid() == 0;
  auto blocked = host_loop::writeObservedSidecarIfChanged(dir, S::cwd, last, "/b");
  // Restored before anything is checked, so that the later writes and the removal of the temporary
  // directory work whatever the checks say.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  if (!root) {
    EXPECT_FALSE(blocked);
    EXPECT_EQ(last.cwd, "/a");
    EXPECT_TRUE(*host_loop::writeObservedSidecarIfChanged(dir, S::cwd, last, "/b"));
  }
  EXPECT_EQ(readFile(dir + "/kel-cwd"), "/b");

  EXPECT_FALSE(host_loop::observeCwd(0));
  EXPECT_EQ(host_loop::observeCwd(::getpid()).value_or("").front(), '/');

  host_loop::establishCommandSidecar({"bash", "-c", "exec vim"}, dir);
  // The arguments are joined with single spaces and get no quotes, so the original word boundaries
  // are not recorded.
  EXPECT_EQ(readFile(dir + "/kel-command"), "bash -c exec vim");
  host_loop::establishCommandSidecar({""}, dir);
  // An empty command removes the file instead of keeping the old one, so a later divider cannot
  // name a command that this shell did not run.
  EXPECT_FALSE(exists(dir + "/kel-command"));
}

TEST(CwdSampleGate, SamplesAtOnceConfirmsOnceAndRetriesThrice) {
  // A new gate is due at once. The confirmation at 0 asks for one more sample a second later, so
  // 999 is too early and 1000 is due; after that there is no timeout left to wait for.
  host_loop::CwdSampleGate g;
  EXPECT_EQ(g.pollTimeoutMs(0), 0);
  EXPECT_TRUE(g.takeDue(0));
  g.confirmStartupSample(0);
  EXPECT_FALSE(g.takeDue(999));
  EXPECT_TRUE(g.takeDue(1000));
  g.confirmStartupSample(1000);  // no confirmations left
  EXPECT_FALSE(g.pollTimeoutMs(1000));

  host_loop::CwdSampleGate failing;
  int samples = 0;
  for (std::int64_t now = 0; now < 10'000; now += 100) {
    if (failing.takeDue(now)) {
      ++samples;
      failing.retryStartupSample(now);
    }
  }
  // The first sample and three retries. The loop covers ten seconds in steps of 100 ms, so a fifth
  // attempt within that time would be counted.
  EXPECT_EQ(samples, 4);

  // Output for ten seconds samples about once a second, not once per chunk.
  host_loop::CwdSampleGate busy;
  // Puts the gate past its start-up samples, with the next sample permitted from time 0, so that
  // what is counted below comes from output alone.
  busy.sample_pending = false;
  busy.next_cwd_sample_ms = 0;
  int immediate = 0, due = 0;
  for (std::int64_t now = 0; now < 10'000; now += 10) {
    // A sample can be allowed right when output arrives or be put off until its time comes. Both
    // are counted, since a chunk that triggered both would double the rate. A thousand chunks over
    // ten seconds should give about ten samples.
    immediate += busy.onOutput(now);
    due += busy.takeDue(now);
  }
  EXPECT_GE(immediate + due, 9);
  EXPECT_LE(immediate + due, 11);
}

}  // namespace
}  // namespace kel

namespace kel {
namespace persistence_test {

TEST(BirthNotice, HeadsTheScreenAndTheShellStartsBelowIt) {
  auto t = makeTerm();
  // 240 characters fill exactly three rows of 80. This is the edge case, because the cursor then
  // waits at the end of a full row and a careless line break could leave an empty row.
  std::string notice(240, 'n');
  host_loop::seedBirthNotice(*t, notice);
  EXPECT_EQ(t->screen().cursor.x, 0u);
  EXPECT_EQ(t->screen().cursor.y, 3u);  // three full rows, no blank row after
  feed(*t, "$ ");
  std::string text = plain(*t);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // screen begins with the notice and that the prompt follows directly on the fourth row.
  EXPECT_EQ(text.rfind(std::string(80, 'n') + "\n" + std::string(80, 'n') + "\n" + std::string(80, 'n') + "\n$", 0),
            0u)
      << text;
  // Only printable ASCII reaches the terminal.
  EXPECT_EQ(host_loop::birthNoticeText("a\x1b]52;c;x\x07" "b\r\n"), "a]52;c;xb");
}

}  // namespace
}  // namespace kel
