// The presentation client: every text it prints, the notice tokens that carry
// a failed attempt to the attach client, the interruption report printed by
// its SIGINT handler, and an operation driven against a daemon that never
// lets an app claim.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "app/presentation_cli.h"

namespace kel::presentation_cli {
namespace presentation_cli_test {

namespace w = presentation_wire;
using Tag = Ineligible::Tag;

// The writers append to a string the caller owns; this starts from an empty one so a test can
// compare the whole text.
std::string ineligible(Ineligible i) {
  std::string out;
  writeIneligible(out, i);
  return out;
}

TEST(PresentationCliTexts, IneligibleLinesAndNotices) {
  EXPECT_EQ(ineligible({Tag::declined, w::Reason::capacity}),
            "No native tab: Kel.app is handling too many requests. Attaching inside this pane.\n");
  EXPECT_EQ(ineligible({Tag::expired}), "No native tab: Kel.app did not answer in time. Attaching inside this pane.\n");
  // These two outcomes stay silent on both paths: nothing is printed, and there is no notice to
  // hand to the attach client.
  for (Tag t : {Tag::unreachable_daemon, Tag::unsupported}) {
    EXPECT_EQ(ineligible({t}), "");
    EXPECT_FALSE(notice({t}));
  }
  EXPECT_EQ(notice({Tag::unsupported_target}),
            "No native tab: that host's daemon cannot present tabs. Attaching inside this pane.");
  // Every value travels as a token and comes back as it was.
  for (std::uint8_t t = 0; t <= static_cast<std::uint8_t>(Tag::unsupported_target); ++t) {
    for (std::uint8_t r = 0; r <= static_cast<std::uint8_t>(w::Reason::cancelled); ++r) {
      // Only a declined token carries a reason, as in declined.cancelled. For the other tags the
      // reason cannot travel, so the value must start with no_viewer, which is what the parser
      // gives back, or the comparison below would fail.
      Ineligible i{static_cast<Tag>(t), static_cast<Tag>(t) == Tag::declined ? static_cast<w::Reason>(r)
                                                                             : w::Reason::no_viewer};
      auto back = parseNoticeToken(noticeToken(i));
      ASSERT_TRUE(back) << noticeToken(i);
      EXPECT_EQ(*back, i);
      EXPECT_LE(noticeToken(i).size(), 31u);
      if (auto n = notice(i)) {
        // A notice is held to one line of printable ASCII: the range 0x20 to 0x7E leaves out
        // newlines, escapes and UTF-8 bytes.
        EXPECT_LE(n->size(), 240u);
        for (char c : *n) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
      }
    }
  }
  EXPECT_EQ(parseNoticeToken("declined.cancelled")->reason, w::Reason::cancelled);
  EXPECT_EQ(parseNoticeToken("unsupported_target")->tag, Tag::unsupported_target);
  // A declined token without a reason is as bad as an empty one, and both halves are
  // case-sensitive.
  for (const char* bad : {"declined", "declined.", "Expired", "declined.Cancelled", ""}) {
    auto r = parseNoticeToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::InvalidNotice);
  }
}

TEST(PresentationCliTexts, OutcomeMessages) {
  // The last member marks the local host. It drops the host from the commands (kel ls, s4.g1) but
  // not from the displayed name, which stays box/s4. The displayed name also loses the part after
  // the dot, while --exact-backing keeps it.
  const TargetName remote{"dev", "s3.g2", false};
  const TargetName local{"box", "s4.g1", true};
  std::string out;
  writeUnknown(out, remote);
  EXPECT_EQ(out,
            "Not known whether Kel.app opened dev/s3.\n"
            "Inspect: kel ls dev --backing-ids\n"
            "Attach: kel attach --exact-backing dev/s3.g2\n");
  struct Case {
    TargetState state;
    std::string text;
  } cases[] = {
      {TargetState::running,
       "box/s4 is running, but Kel.app did not open it: the requesting window closed.\n"
       "Attach: kel attach --exact-backing s4.g1\n"},
      {TargetState::gone, "box/s4 is not running, and Kel.app did not open it: the requesting window closed.\n"},
      {TargetState::unknown,
       "Kel.app did not open box/s4: the requesting window closed. Not known whether it is running.\n"
       "Inspect: kel ls --backing-ids\n"
       "Attach: kel attach --exact-backing s4.g1\n"},
  };
  for (const auto& c : cases) {
    // The writers append, so a text left from the previous case would end up in front of this one.
    out.clear();
    writeFailed(out, local, w::Reason::window_closed, c.state);
    EXPECT_EQ(out, c.text);
  }
  out.clear();
  // Two calls without a clear between them: the second line must follow the first. The placement's
  // flag alone picks the wording, new tab or already open.
  writeApplied(out, local, w::Placement{"", "", false});
  writeApplied(out, local, w::Placement{"", "", true});
  EXPECT_EQ(out, "Opened box/s4 in a new tab.\nAlready open in a tab: box/s4.\n");
  out.clear();
  writeInterrupted(out, remote, TargetProgress::submitted);
  EXPECT_TRUE(out.starts_with("Interrupted. Kel.app may still open dev/s3.\n")) << out;
  out.clear();
  // Control bytes come out as visible escapes, tab as \x09 and DEL as \x7f, so a host name cannot
  // move the cursor or break the line.
  writeHostShell(out, TargetName{"a\tb\x7f", "s1.g1", false});
  EXPECT_EQ(out, "a\\x09b\\x7f/s1");
  out.clear();
  writeHostShell(out, TargetName{"h\xc3\xa9te", "s1.g1", false});
  EXPECT_EQ(out, "h\xc3\xa9te/s1") << "UTF-8 prints unchanged";
  out.clear();
  writeCreationUnknown(out, "dev", false, std::string(32, 'c'));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  EXPECT_NE(out.find("When reachable, inspect: kel ls dev --backing-ids\n"), std::string::npos);
}

// The handler ends the process, so it runs in a forked child whose standard output is a pipe. The
// parent then checks both the text and the exit status.
TEST(PresentationCliTexts, InterruptPrintsTheProgressReachedAndExits130) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    // The exit codes tell the failures apart: 3 means arming failed, 4 means raise returned
    // because the handler did not exit, and 130 is 128 plus SIGINT's 2.
    if (!ArmedTarget::arm(TargetName{"dev", "s3.g2", false}, TargetProgress::created)) ::_exit(3);
    // Progress moves on from created before the signal. Once submitting is noted the report has to
    // say that the app may still open the target.
    ArmedTarget::noteStarted();
    ArmedTarget::noteSubmitting();
    ::raise(SIGINT);
    ::_exit(4);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  // Reading goes on until end of file, which comes only because the parent has closed its own copy
  // of the write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must exit by itself; death by the default SIGINT action would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(got.starts_with("\nInterrupted. Kel.app may still open dev/s3.\n")) << got;
  EXPECT_NE(got.find("Attach: kel attach --exact-backing dev/s3.g2\n"), std::string::npos);
}

// A daemon that keeps every operation pending: every wait is answered at
// once, still pending, so the client runs into its own deadline.
struct PendingDaemon {
  std::string instance = std::string(32, 'a');
  int cancels = 0;
  int requests = 0;

  // Each link keeps a raw pointer to this object, so it has to outlive the connector and every
  // link made from it.
  Connector connector() {
    return [this](std::string_view, std::uint32_t, std::uint32_t) -> Result<std::unique_ptr<Link>> {
      struct L : Link {
        PendingDaemon* d;
        explicit L(PendingDaemon* d) : d(d) {}
        Result<std::optional<std::string>> version() override { return std::optional<std::string>(d->instance); }
        Result<std::string> request(std::string_view payload) override {
          ++d->requests;
          // The request goes through the real decoder, so a malformed one from the client becomes
          // an error and not a pending reply.
          auto r = w::decodeRequest(payload);
          if (!r) return fail(Error::Unexpected);
          w::Reply reply;
          reply.daemon_instance = d->instance;
          reply.operation = r->operation;
          reply.state = w::State::pending;
          reply.source_backing = "s1.g1";
          // A cancel is the one operation that gets a state other than pending, and it is counted
          // so the test can prove there was exactly one.
          if (std::holds_alternative<w::op::Cancel>(r->op)) {
            ++d->cancels;
            reply.state = w::State::cancelled;
          }
          // The encoded answer is written to a buffer local to this call, so it is returned as an
          // owned string.
          std::array<char, w::kDocumentMax> buf;
          return std::string(*w::encodeAnswer(reply, buf));
        }
      };
      return std::unique_ptr<Link>(std::make_unique<L>(this));
    };
  }
};

TEST(PresentationCliOperation, NeverClaimedSendsOneCancelAndExpires) {
  PendingDaemon d;
  auto daemon = Daemon::open(d.connector(), "/unused");
  ASSERT_TRUE(std::holds_alternative<Daemon>(daemon));
  Admission a = Operation::begin(std::get<Daemon>(daemon), w::Prepare{34816, w::Route{}, "s1.g1"});
  ASSERT_TRUE(std::holds_alternative<Ineligible>(a));
  // The result is the client's own deadline. The daemon's last reply said cancelled, and that must
  // not replace expired.
  EXPECT_EQ(std::get<Ineligible>(a).tag, Tag::expired);
  EXPECT_EQ(d.cancels, 1);
  EXPECT_GE(d.requests, 3) << "prepare, at least one wait, cancel";
  // A daemon without presentation is unsupported, which prints nothing.
  d.instance.clear();
  auto none = Daemon::open(
      [](std::string_view, std::uint32_t, std::uint32_t) -> Result<std::unique_ptr<Link>> {
        // version() succeeds with an empty optional, which differs from a failed call: the daemon
        // is reachable but reports no presentation instance.
        struct L : Link {
          Result<std::optional<std::string>> version() override { return std::optional<std::string>(); }
          Result<std::string> request(std::string_view) override { return fail(Error::Unexpected); }
        };
        return std::unique_ptr<Link>(std::make_unique<L>());
      },
      "/unused");
  ASSERT_TRUE(std::holds_alternative<Ineligible>(none));
  EXPECT_EQ(std::get<Ineligible>(none).tag, Tag::unsupported);
}

}  // namespace
}  // namespace kel::presentation_cli
