// The shell's program status through a real host: the daemon's probe of an
// accept edge, the dismissal's challenge and receipt with the real codec, and
// the terminal's answer to a program asking whether OSC 7501 is understood.
#include <array>
#include <cstring>
#include <string>

#include "base/io_ctx.h"
#include "host_loop_fixture.h"
#include "program/program_status.h"
#include "program/program_status_control.h"

namespace kel::host_loop::test_fixture {
namespace host_loop_program_test {

namespace psc = program_status_control;

constexpr auto kAnswer = static_cast<ipc::Tag>(134);

std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::uint64_t readLe(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string probeRecord(std::string_view broker, bool extended, std::uint32_t size_field = 0) {
  const std::size_t len = extended ? 57 : 56;
  std::string p = le(size_field ? size_field : len, 4) + le(1, 2) + le(23, 2) + "nonce-0123456789" + std::string(broker);
  if (extended) p += '\x01';
  return p;
}

class ProgramTest : public HostLoopTest {
 protected:
  // One edge that sends `tag` with `payload` first; the frames it got back
  // before the host closed it.
  std::optional<std::string> ask(ipc::Tag tag, const std::string& payload) {
    Conn q(path());
    EXPECT_TRUE(q.ok());
    q.send(tag, payload);
    EXPECT_TRUE(q.readUntil([&] { return q.eof; }));
    return q.frame(kAnswer);
  }
  // One exchange: discover, challenge, dismiss of `tail`; the receipt's tail.
  std::optional<std::string> dismissal(const std::string& tail, std::string* challenge_frame = nullptr) {
    Conn q(path());
    EXPECT_TRUE(q.ok());
    auto discover = psc::encode(psc::Phase::discover, discoverContext(), "");
    EXPECT_TRUE(discover);
    q.send(ipc::Tag::Info, *discover);
    if (!q.readFrame(kAnswer)) return std::nullopt;
    const std::string ch = *q.frame(kAnswer);
    if (challenge_frame) *challenge_frame = ch;
    auto c = psc::decode(ch, psc::Phase::challenge);
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    EXPECT_EQ(c->context.key, name_);
    EXPECT_EQ(c->context.nonce, discoverContext().nonce);
    EXPECT_NE(c->context.challenge, (std::array<std::uint8_t, 16>{}));
    auto dismiss = psc::encode(psc::Phase::dismiss, c->context, tail);
    EXPECT_TRUE(dismiss);
    q.frames.clear();
    q.send(ipc::Tag::Info, *dismiss);
    EXPECT_TRUE(q.readUntil([&] { return q.eof; }));
    auto receipt = q.frame(kAnswer);
    if (!receipt) return std::nullopt;
    auto r = psc::decode(*receipt, psc::Phase::receipt);
    EXPECT_TRUE(r);
    if (!r) return std::nullopt;
    EXPECT_TRUE(psc::match(r->context, c->context));
    return r->tail;
  }

  psc::Context discoverContext() {
    psc::Context c;
    c.key = name_;
    c.instance = std::string(32, '0');
    std::memcpy(c.nonce.data(), "daemon-nonce-016", 16);
    return c;
  }
};

TEST_F(ProgramTest, ProbesAreAnsweredWithTheTablesInstanceOrNotAtAll) {
  start("s5.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  const std::string broker(32, 'a');

  auto plain = ask(ipc::Tag::Info, probeRecord(broker, false));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 60u + 5u);
  EXPECT_EQ(readLe(*plain, 0, 4), 65u);
  EXPECT_EQ(readLe(*plain, 4, 2), 1u);
  EXPECT_EQ(readLe(*plain, 6, 2), 24u);
  EXPECT_EQ(readLe(*plain, 8, 2), 8u);
  EXPECT_EQ(plain->substr(10, 16), "nonce-0123456789");
  const std::string instance = plain->substr(26, 32);
  EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;
  EXPECT_EQ(readLe(*plain, 58, 2), 5u);
  EXPECT_EQ(plain->substr(60), "s5.g1");

  // The extended form adds the time of the shell's last output; a tag 133
  // frame is a probe too.
  auto extended = ask(static_cast<ipc::Tag>(133), probeRecord(std::string(32, 'B'), true));
  ASSERT_TRUE(extended);
  ASSERT_EQ(extended->size(), 60u + 5u + 8u);
  EXPECT_EQ(extended->substr(26, 32), instance);
  const std::int64_t last_output = static_cast<std::int64_t>(readLe(*extended, 65, 8));
  EXPECT_GT(last_output, 0);
  EXPECT_LE(last_output, io_ctx::systemClock().wallMs());

  struct Bad {
    const char* name;
    std::string payload;
  };
  const Bad bad[] = {
      {"broker outside hexadecimal", probeRecord(std::string(31, 'a') + "g", false)},
      {"size field not the length", probeRecord(broker, false, 57)},
      {"extended without its flag", probeRecord(broker, true).substr(0, 56) + '\x02'},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(ask(ipc::Tag::Info, b.payload));
  }
  // The host serves on.
  EXPECT_EQ(info().pid, shell_);
}

TEST_F(ProgramTest, DismissalsAnswerTheirOwnChallengeWithAReceipt) {
  start("s6.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));

  auto exchange = [&](const std::string& tail, std::string* challenge_frame = nullptr) {
    return dismissal(tail, challenge_frame);
  };
  const std::string everything = le(psc::kNoId, 2);
  const std::string one = le(5, 2) + "build";

  // Nothing finished: every dismissal is accepted and changes nothing.
  EXPECT_EQ(exchange(everything), psc::receiptTail(true, false, 1));
  EXPECT_EQ(exchange(one), psc::receiptTail(true, false, 1));

  // A finished record: the host publishes its table, so the dismissal
  // takes it away; a selector that names nothing changes nothing.
  a->send(ipc::Tag::Input, "printf '\\033]7501;state=done:id=build\\007'; echo re''ported\r");
  ASSERT_TRUE(a->readOutput("reported"));
  EXPECT_EQ(exchange(le(5, 2) + "other"), psc::receiptTail(true, false, 2));
  EXPECT_EQ(exchange(one), psc::receiptTail(true, true, 3));
  EXPECT_EQ(exchange(everything), psc::receiptTail(true, false, 3));

  // Refusals close the edge without an answer and say why.
  struct Refused {
    const char* name;
    std::function<void(Conn&)> act;
    const char* err;
  };
  std::string old_challenge;
  ASSERT_TRUE(exchange(le(5, 2) + "other", &old_challenge));
  const Refused refused[] = {
      {"a discover that carries a challenge",
       [&](Conn& q) {
         psc::Context c = discoverContext();
         c.challenge[0] = 1;
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, c, ""));
       },
       "InvalidChallenge"},
      {"a discover for another backing",
       [&](Conn& q) {
         psc::Context c = discoverContext();
         c.key = "s6.g2";
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, c, ""));
       },
       "WrongBacking"},
      {"a dismiss that answers an earlier challenge",
       [&](Conn& q) {
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, discoverContext(), ""));
         ASSERT_TRUE(q.readFrame(kAnswer));
         q.frames.clear();
         auto c = psc::decode(old_challenge, psc::Phase::challenge);
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::dismiss, c->context, le(psc::kNoId, 2)));
       },
       "WrongNonce"},
      {"a dismiss with more after the no-id mark",
       [&](Conn& q) {
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, discoverContext(), ""));
         ASSERT_TRUE(q.readFrame(kAnswer));
         auto c = psc::decode(*q.frame(kAnswer), psc::Phase::challenge);
         q.frames.clear();
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::dismiss, c->context, le(psc::kNoId, 2) + "x"));
       },
       "InvalidLength"},
      {"a dismiss naming another table instance",
       [&](Conn& q) {
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, discoverContext(), ""));
         ASSERT_TRUE(q.readFrame(kAnswer));
         auto c = psc::decode(*q.frame(kAnswer), psc::Phase::challenge);
         q.frames.clear();
         c->context.instance[0] = c->context.instance[0] == '0' ? '1' : '0';
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::dismiss, c->context, le(psc::kNoId, 2)));
       },
       "WrongInstance"},
      {"a second frame of another tag",
       [&](Conn& q) {
         q.send(ipc::Tag::Info, *psc::encode(psc::Phase::discover, discoverContext(), ""));
         ASSERT_TRUE(q.readFrame(kAnswer));
         q.frames.clear();
         q.send(ipc::Tag::Resize, "12345678");
       },
       "ProgramDismissUnsupported"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::size_t before = countIn(log(), "program dismiss refused");
    Conn q(path());
    ASSERT_TRUE(q.ok());
    r.act(q);
    EXPECT_TRUE(q.readUntil([&] { return q.eof; }));
    EXPECT_FALSE(q.frame(kAnswer));
    ASSERT_TRUE(waitUntil([&] { return countIn(log(), "program dismiss refused") > before; }, 10s));
    const std::string l = log();
    const auto at = l.rfind("program dismiss refused");
    EXPECT_NE(l.substr(at, l.find('\n', at) - at).find(std::string("err=") + r.err), std::string::npos)
        << l.substr(at, l.find('\n', at) - at);
  }
  EXPECT_EQ(info().pid, shell_);
}

TEST_F(ProgramTest, AProgramAskingForProgramStatusHearsTheTerminalUnderstandIt) {
  start("s7.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  a->send(ipc::Tag::Input,
          "stty -echo -icanon; printf '\\033]7501;?\\007'; head -c 9 | od -An -tx1 | tr -d ' \\n'; echo; stty sane\r");
  EXPECT_TRUE(a->readOutput("1b5d373530313b3f07")) << a->output;
}

// The answer goes into the shell's input queue whole or not at all, and the
// queue (reserved at its limit by the host) is never grown for it.
TEST(ProgramStatusQuery, TheAnswerFitsTheInputQueueOrIsDropped) {
  test::TempHome home;
  const std::string bel = "\x1b]7501;?\x07", st = "\x1b]7501;?\x1b\\";
  const struct {
    std::size_t queued;
    terminal::osc::Terminator end;
    std::string answer;  // empty: dropped
  } cases[] = {
      {262135, terminal::osc::Terminator::bel, bel},
      {262136, terminal::osc::Terminator::bel, ""},
      {262134, terminal::osc::Terminator::st, st},
      {262135, terminal::osc::Terminator::st, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    std::string queue;
    queue.reserve(embedder::kPtyInputMax);
    queue.assign(c.queued, 'x');
    const std::size_t capacity = queue.capacity();
    auto capture = program_capture::make("s7.g1", home.path() + "/dod", queue);
    ASSERT_TRUE(capture);
    capture->query(c.end);
    EXPECT_EQ(queue.size(), c.queued + c.answer.size());
    EXPECT_EQ(queue.substr(c.queued), c.answer);
    EXPECT_EQ(queue.capacity(), capacity);
  }
}

TEST(ProgramStatusTable, IdsReportsAndDrops) {
  namespace ps = program_status;
  struct IdCase {
    std::string id;
    bool valid;
  };
  const std::string seg32(32, 'a');
  const IdCase ids[] = {
      {"", true},
      {"a/b.c+d_e-f", true},
      {seg32 + "/" + seg32 + "/" + seg32 + "/" + std::string(29, 'b'), true},  // 128 bytes
      {"a/b/c/d/e/f/g/h", true},
      {"a/b/c/d/e/f/g/h/i", false},
      {std::string(33, 'a'), false},
      {"a//b", false},
      {"/a", false},
      {"a b", false},
  };
  for (const auto& c : ids) EXPECT_EQ(ps::validId(c.id), c.valid) << c.id;

  ps::Table t(std::string(32, 'f'));
  t.apply("state=working:id=a:progress=5", 1000, std::nullopt);
  t.apply("state=working:id=a/b:progress=101", 1000, std::nullopt);
  t.apply("state=done:id=ab", 1000, std::nullopt);
  t.apply("state=working:id=a:progress=50", 2000, std::nullopt);
  EXPECT_EQ(t.seq(), 5u);
  ASSERT_EQ(t.count(), 3u);
  const ps::Record* a = nullptr;
  const ps::Record* ab = nullptr;
  for (std::size_t i = 0; i < t.count(); ++i) {
    if (t.record(i).id == "a") a = &t.record(i);
    if (t.record(i).id == "a/b") ab = &t.record(i);
  }
  ASSERT_TRUE(a && ab);
  // Only progress changed: the state began at the first report.
  EXPECT_EQ(a->since_ms, 1000);
  EXPECT_EQ(a->updated_ms, 2000);
  EXPECT_EQ(a->status.progress, 50);
  EXPECT_FALSE(ab->status.progress);
  // Invalid reports change nothing.
  t.apply("state=idle:id=a//b", 3000, std::nullopt);
  t.apply("state=idle:id=x:app=" + std::string(33, 'n'), 3000, std::nullopt);
  t.apply("state=idle:id=x", -1, std::nullopt);
  EXPECT_EQ(t.seq(), 5u);

  // Dismissing: "a" reaches a/b but not ab; "everything" means the finished.
  EXPECT_TRUE(t.canDismiss(std::string_view("a")));
  EXPECT_FALSE(t.canDismiss(std::string_view("b")));
  EXPECT_TRUE(t.canDismiss(std::nullopt));
  EXPECT_TRUE(t.clear("a"));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.record(0).id, "ab");
  // Input retires finished records only 2000 ms after their last update.
  EXPECT_FALSE(t.drop({ps::Drop::Kind::input, 2999, 0, 0}));
  EXPECT_TRUE(t.drop({ps::Drop::Kind::input, 3000, 0, 0}));
  EXPECT_EQ(t.count(), 0u);
  EXPECT_FALSE(t.clear(""));
  EXPECT_EQ(t.seq(), 7u);

  // A full table evicts its least recently written record.
  for (int i = 0; i < 65; ++i) t.apply("state=idle:id=p" + std::to_string(i), 4000, std::nullopt);
  EXPECT_EQ(t.count(), ps::kRecordsMax);
  bool first_kept = false;
  for (std::size_t i = 0; i < t.count(); ++i) first_kept = first_kept || t.record(i).id == "p0";
  EXPECT_FALSE(first_kept);
}

}  // namespace
}  // namespace kel::host_loop::test_fixture

namespace kel::host_loop::test_fixture {
namespace host_loop_program_test {

TEST_F(ProgramTest, AJobsRunningRecordsEndWhenItGivesTheTerminalBack) {
  start("s7.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  const std::string other = le(5, 2) + "other";  // a dismissal that changes nothing: it reads the seq
  ASSERT_EQ(dismissal(other), psc::receiptTail(true, false, 1));
  // Reported from inside a foreground job of its own process group: stamped
  // with that group, and retired once the shell holds the terminal again.
  a->send(ipc::Tag::Input, "sh -c 'printf \"\\033]7501;state=working:id=job\\007\"; sleep 0.5'; echo jo''b-over\r");
  ASSERT_TRUE(a->readOutput("job-over"));
  EXPECT_TRUE(waitUntil([&] { return dismissal(other) == psc::receiptTail(true, false, 3); }, 5s));
  // The same report from the shell itself is not stamped and stays, also
  // after a job has come and gone. (The job is typed only once the report
  // has been read: a report read while a job holds the terminal would be
  // stamped with the job's group.)
  a->send(ipc::Tag::Input, "printf '\\033]7501;state=working:id=own\\007'; echo o''wn-said\r");
  ASSERT_TRUE(a->readOutput("own-said"));
  a->send(ipc::Tag::Input, "sleep 0.2; echo o''wn-done\r");
  ASSERT_TRUE(a->readOutput("own-done"));
  ASSERT_TRUE(a->readOutput("P> "));
  EXPECT_EQ(dismissal(other), psc::receiptTail(true, false, 4));
}

TEST_F(ProgramTest, WithoutADaemonThePublisherSaysSoOnce) {
  start("s8.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  a->send(ipc::Tag::Input, "printf '\\033]7501;state=done:id=x\\007'; echo do''ne\r");
  ASSERT_TRUE(a->readOutput("done"));
  ASSERT_TRUE(waitUntil([&] { return log().find("program exchange failed surface=s8.g1") != std::string::npos; }, 5s))
      << log();
  // Retries back off silently.
  a->send(ipc::Tag::Input, "sleep 1; echo sl''ept\r");
  ASSERT_TRUE(a->readOutput("slept"));
  EXPECT_EQ(countIn(log(), "program exchange failed"), 1u);
}

}  // namespace
}  // namespace kel::host_loop::test_fixture
