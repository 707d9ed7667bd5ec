// The session host's event loop driven for real: each test forks a host for
// a real /bin/sh under a pseudo-terminal and talks to it over the session
// socket with real frames.
#include "session_host/host_loop.h"

#include "session_host/host_loop_fixture.h"

namespace kel::host_loop {
namespace host_loop_test {

using namespace test_fixture;

TEST_F(HostLoopTest, StartsNamedAcknowledgedAndLogged) {
  // ensureSession only succeeds on the startup byte 0x01.
  start("s1.g1", {"/bin/sh"});
  EXPECT_EQ(readFile("/proc/" + std::to_string(host_) + "/comm"), "kel shell\n");
  // What `ps -o args=` shows: the argument area, NULs read as blanks.
  std::string args = readFile("/proc/" + std::to_string(host_) + "/cmdline");
  for (char& ch : args) ch = ch == '\0' ? ' ' : ch;
  EXPECT_EQ(args.rfind("kel shell s1.g1", 0), 0u) << args;
  EXPECT_TRUE(waitUntil([&] { return log().find("kel daemon started session=s1.g1 pty_fd=") != std::string::npos; }))
      << log();
  struct stat st{};
  ASSERT_EQ(::stat((cfg_.log_dir + "/s1.g1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostLoopTest, InitReplaysTheScreenAndSizesThePty) {
  start("s1.g1", {"/bin/sh"});
  auto first = attach();
  first->send(ipc::Tag::Input, "echo hi\r");
  ASSERT_TRUE(first->readOutput("hi\r\nP> ")) << first->output;

  // A later client's first Output frame rebuilds the screen from a reset.
  auto second = attach();
  ASSERT_TRUE(second->readUntil([&] { return !second->outputs.empty(); }));
  EXPECT_EQ(second->first_output.rfind("\x1b]110\x1b\\\x1b]111\x1b\\\x1b]112\x1b\\\x1b[?1049l\x1b[?1047l\x1b[?47l"
                                       "\x1b[?6l\x1b[?69l\x1b[r\x1b[H",
                                       0),
            0u)
      << second->first_output;
  EXPECT_NE(second->first_output.find("echo hi"), std::string::npos);

  second->send(ipc::Tag::Input, "stty size\r");
  EXPECT_TRUE(second->readOutput("24 80")) << second->output;
  second->resize(40, 100);
  second->send(ipc::Tag::Input, "stty size\r");
  EXPECT_TRUE(second->readOutput("40 100")) << second->output;
  EXPECT_NE(log().find("daemon Resize cols=100 rows=40"), std::string::npos);
}

TEST_F(HostLoopTest, SilentShellIsNudgedToRedraw) {
  start("s1.g1", {"/bin/sh", "-c", "exec sleep 60"});
  auto c = attach();
  EXPECT_TRUE(waitUntil([&] { return log().find("daemon Init force_shell_redraw cols=80 rows=24") != std::string::npos; }))
      << log();
  // The client's open is logged by another step of the loop, in no fixed
  // order against the nudge.
  EXPECT_TRUE(waitUntil([&] { return log().find("attach.client_open session=s1.g1") != std::string::npos; }))
      << log();
}

TEST_F(HostLoopTest, InputEchoesAndInfoCountsAttachedClients) {
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  c->send(ipc::Tag::Input, "echo hi\r");
  ASSERT_TRUE(c->readOutput("hi\r\nP> ")) << c->output;

  Conn q(path());
  ASSERT_TRUE(q.ok());
  q.send(ipc::Tag::Info);
  ASSERT_TRUE(q.readFrame(ipc::Tag::Info));
  std::size_t infos = 0;
  for (auto& [t, p] : q.frames) infos += t == static_cast<std::uint8_t>(ipc::Tag::Info);
  EXPECT_EQ(infos, 1u);
  std::string payload = *q.frame(ipc::Tag::Info);
  ASSERT_EQ(payload.size(), 552u);
  std::uint64_t clients = 0;
  std::int32_t pid = 0;
  std::memcpy(&clients, payload.data(), 8);
  std::memcpy(&pid, payload.data() + 8, 4);
  EXPECT_EQ(clients, 1u);
  EXPECT_EQ(pid, shell_);
}

// Peers of the same account that connect and then send nothing, or begin a
// request and never finish it, each held a new-connection slot for its
// whole second: 145 of them kept a genuine request waiting in the backlog
// for nine seconds. Such a peer gives its slot up to a connection that
// waits, so the request is answered at once.
TEST_F(HostLoopTest, AGenuineRequestIsServedWhileManySlowPeersAreConnected) {
  start("s1.g1", {"/bin/sh"});
  std::vector<int> slow;
  for (int i = 0; i < 145; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path().c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    // Every other one begins an Info header and stops.
    if (i % 2 == 1) (void)!::send(fd, "\x06\0\0", 3, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  ASSERT_GE(slow.size(), 100u);
  Conn q(path());
  ASSERT_TRUE(q.ok());
  q.send(ipc::Tag::Info);
  // A slot of a slow peer lasts a second: several of them would pass
  // before this deadline if the request waited behind them.
  EXPECT_TRUE(q.readFrame(ipc::Tag::Info, 3s));
  for (int fd : slow) ::close(fd);
}

TEST_F(HostLoopTest, ShellExitSaysGoodbyeAndWritesTheEpilogueInOrder) {
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  c->send(ipc::Tag::Input, "exit 3\r");
  ASSERT_TRUE(c->readFrame(ipc::Tag::Goodbye)) << log();
  EXPECT_EQ(*c->frame(ipc::Tag::Goodbye), std::string("\x02\x01\x03", 3));
  ASSERT_TRUE(hostGone());
  EXPECT_FALSE(std::ifstream(cfg_.socket_dir + "/kill-errors/s1.g1").good());
  EXPECT_FALSE(std::ifstream(cfg_.socket_dir + "/kill-errors/s1.g1.pending").good());
  const std::string l = log();
  const char* in_order[] = {
      "daemon_epilogue seq=1 event=epilogue_hangup session=s1.g1",
      "daemon_epilogue seq=2 event=leader_waitable session=s1.g1",
      "daemon_epilogue seq=3 event=goodbye_queued session=s1.g1 cause=shell_ended clients=1",
      "daemon_epilogue seq=4 event=goodbye_flushed session=s1.g1",
      "daemon_epilogue seq=5 event=client_shut_wr session=s1.g1",
  };
  std::size_t at = 0;
  for (const char* rec : in_order) {
    auto found = l.find(rec, at);
    ASSERT_NE(found, std::string::npos) << rec << "\n" << l;
    at = found;
  }
  // The host does not leave its socket or the shell's state behind.
  EXPECT_FALSE(std::ifstream(path()).good());
}

TEST_F(HostLoopTest, SigtermSaysShutdownGoodbye) {
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return log().find("attach.client_open") != std::string::npos; }));
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  ASSERT_TRUE(c->readFrame(ipc::Tag::Goodbye));
  EXPECT_EQ(*c->frame(ipc::Tag::Goodbye), std::string("\x04", 1));
  ASSERT_TRUE(hostGone());
  EXPECT_NE(log().find("SIGTERM received, shutting down session=s1.g1"), std::string::npos) << log();
}

TEST_F(HostLoopTest, KillEndsAShellThatIgnoresHangupsAndItsBackgroundChild) {
  const std::string bg = home_.file("bg.pid");
  start("s1.g1", {"/bin/sh", "-c", "trap '' HUP; sleep 300 & echo $! > " + bg + "; wait; wait"});
  ASSERT_TRUE(waitUntil([&] { return !readFile(bg).empty(); }));
  pid_t child = std::stoi(readFile(bg));
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return log().find("attach.client_open") != std::string::npos; }));
  c->send(ipc::Tag::Kill);
  ASSERT_TRUE(c->readFrame(ipc::Tag::Goodbye)) << log();
  std::string g = *c->frame(ipc::Tag::Goodbye);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], '\x03');
  ASSERT_TRUE(hostGone());
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_NE(::kill(-shell_, 0), 0);
}

TEST_F(HostLoopTest, WithoutServicesKillEndsTheShellsGroupAndKeepsNoReceipt) {
  const std::string bg = home_.file("bg.pid");
  start("s1.g1", {"/bin/sh", "-c", "trap '' HUP; sleep 300 & echo $! > " + bg + "; wait; wait"}, false);
  ASSERT_TRUE(waitUntil([&] { return !readFile(bg).empty(); }));
  pid_t child = std::stoi(readFile(bg));
  // No identity is applied: the host keeps the name it was forked with.
  EXPECT_NE(readFile("/proc/" + std::to_string(host_) + "/comm"), "kel shell\n");
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return log().find("attach.client_open") != std::string::npos; }));
  c->send(ipc::Tag::Kill);
  ASSERT_TRUE(c->readFrame(ipc::Tag::Goodbye)) << log();
  std::string g = *c->frame(ipc::Tag::Goodbye);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], '\x03');
  ASSERT_TRUE(hostGone());
  // Killed is enough: whoever inherits a corpse reaps it in its own time.
  auto running = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
  };
  EXPECT_TRUE(waitUntil([&] { return !running(child) && !running(shell_); }));
  const std::string l = log();
  auto hup = l.find("event=epilogue_hangup session=s1.g1");
  ASSERT_NE(hup, std::string::npos) << l;
  EXPECT_NE(l.find("event=leader_waitable session=s1.g1", hup), std::string::npos) << l;
  struct stat st{};
  EXPECT_NE(::stat((cfg_.socket_dir + "/kill-errors").c_str(), &st), 0);
  EXPECT_FALSE(std::ifstream(path()).good());
}

TEST_F(HostLoopTest, TwoClientsShareInputMergeFocusAndDetachApart) {
  start("s1.g1", {"/bin/sh"});
  auto a = attach();
  auto b = attach();
  a->send(ipc::Tag::Input, "echo from-a\r");
  ASSERT_TRUE(b->readOutput("from-a\r\n")) << b->output;
  b->send(ipc::Tag::Input, "echo from-b\r");
  ASSERT_TRUE(a->readOutput("from-b\r\n")) << a->output;

  // A program asking for focus reports hears one merged state.
  a->send(ipc::Tag::Input, "stty raw -echo; printf '\\033[?1004hREA''DY'; exec cat -v\r");
  ASSERT_TRUE(a->readOutput("READY")) << a->output;
  a->send(ipc::Tag::Input, "\x1b[I");  // a focused: told focused
  ASSERT_TRUE(a->readOutput("^[[I")) << a->output;
  b->send(ipc::Tag::Input, "\x1b[O");  // b unfocused: still focused
  b->send(ipc::Tag::Input, "\x1b[I");  // b focused too: nothing new
  a->send(ipc::Tag::Input, "\x1b[O");  // a unfocused, b focused: nothing new
  b->send(ipc::Tag::Input, "\x1b[O");  // nobody focused: told unfocused
  ASSERT_TRUE(a->readOutput("^[[O")) << a->output;
  a->send(ipc::Tag::Input, "z");  // plain keys pass through
  ASSERT_TRUE(a->readOutput("z")) << a->output;
  const std::string seen = a->output.substr(a->output.find("READY"));
  EXPECT_EQ(countIn(seen, "^[[I"), 1u) << seen;
  EXPECT_EQ(countIn(seen, "^[[O"), 1u) << seen;
  EXPECT_LT(seen.find("^[[I"), seen.find("^[[O"));

  // A detach of one leaves the other attached.
  b->send(ipc::Tag::Detach);
  ASSERT_TRUE(b->readUntil([&] { return b->eof; }));
  EXPECT_EQ(info().clients_len, 1u);

  // DetachAll detaches everyone and the shell lives on.
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return info().clients_len == 2; }));
  c->send(ipc::Tag::DetachAll);
  ASSERT_TRUE(a->readFrame(ipc::Tag::Goodbye));
  EXPECT_EQ(*a->frame(ipc::Tag::Goodbye), std::string("\x01", 1));
  ASSERT_TRUE(c->readFrame(ipc::Tag::Goodbye));
  ASSERT_TRUE(a->readUntil([&] { return a->eof; }));
  auto after = info();
  EXPECT_EQ(after.clients_len, 0u);
  EXPECT_EQ(after.pid, shell_);
  EXPECT_EQ(::kill(shell_, 0), 0);
}

TEST_F(HostLoopTest, SendPasteAnswersAndDeviceAttributesWithoutClients) {
  const std::string got = home_.file("da.out");
  start("s1.g1",
        {"/bin/sh", "-c", "stty raw -echo; printf '\\033[c'; head -c 9 > " + got + ".tmp; mv " + got + ".tmp " + got +
                              "; exec sleep 60"});
  EXPECT_TRUE(waitUntil([&] { return readFile(got).size() == 9; })) << readFile(got);
  EXPECT_EQ(readFile(got), "\x1b[?62;22c");

  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {{"", "queued"}, {std::string(1, '\x10'), "unknown_flags"}};
  for (const auto& k : cases) {
    Conn q(path());
    ASSERT_TRUE(q.ok());
    q.send(ipc::Tag::SendPaste, k.payload);
    ASSERT_TRUE(q.readFrame(ipc::Tag::SendResult));
    EXPECT_EQ(*q.frame(ipc::Tag::SendResult), k.answer);
  }
}

TEST_F(HostLoopTest, PeerOfAnotherUidIsClosedWithoutReply) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  start("s1.g1", {"/bin/sh"});
  // Open the path for the other account: only the peer check stands.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(cfg_.socket_dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    Conn q(path(), test::Peer::any);
    if (!q.ok()) ::_exit(3);
    // The host may close before the request is written: no reply either way.
    auto h = ipc::encodeHeader(ipc::Tag::Info, 0);
    [[maybe_unused]] auto w0 = ::send(q.fd(), h.data(), h.size(), MSG_NOSIGNAL);
    q.readUntil([&] { return q.eof; }, 5s);
    char verdict = q.eof && q.frames.empty() && q.raw.empty() ? 'c' : 'r';
    [[maybe_unused]] auto w = ::write(pipefd[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char verdict = 0;
  ASSERT_EQ(::read(pipefd[0], &verdict, 1), 1);
  ::close(pipefd[0]);
  int st;
  ::waitpid(child, &st, 0);
  EXPECT_EQ(verdict, 'c');
  // The host serves its own user as before.
  EXPECT_EQ(info().pid, shell_);
}

TEST_F(HostLoopTest, UnsafeSessionNameStartsNothing) {
  for (const char* name : {"../x", "..", ".", "", "a/b"}) {
    host_record::Record d(cfg_, name);
    d.quiet = true;
    installHooks(d, host_services::baseServices());
    auto made = d.ensureSession();
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error(), Error::InvalidSessionName) << name;
  }
  struct stat st{};
  EXPECT_NE(::stat(home_.file("x").c_str(), &st), 0);
  EXPECT_NE(::stat((cfg_.socket_dir + "/state").c_str(), &st), 0);
}

// ---- the pure helpers -------------------------------------------------------

TEST(DaemonLoopHelpers, PersistIntervalSetting) {
  struct {
    std::optional<std::string_view> in;
    std::int64_t out;
  } cases[] = {{std::nullopt, 10000}, {"", 10000}, {"abc", 10000}, {"0", 0},         {"99", 10000},
               {"100", 100},          {"600000", 600000},           {"600001", 10000}, {"-5", 10000}};
  for (const auto& c : cases) EXPECT_EQ(resolvePersistIntervalMs(c.in), c.out) << (c.in ? *c.in : "unset");
}

TEST(DaemonLoopHelpers, DeviceAttributeRepliesInOrder) {
  EXPECT_EQ(deviceAttributeReplies("a\x1b[cb\x1b[>0c"), "\x1b[?62;22c\x1b[>1;10;0c");
  EXPECT_EQ(deviceAttributeReplies("\x1b[0c\x1b[>c"), "\x1b[?62;22c\x1b[>1;10;0c");
  EXPECT_EQ(deviceAttributeReplies("\x1b[?1c"), "");
  EXPECT_EQ(deviceAttributeReplies("\x1b["), "");
  // Against the plain reading, one position after another, over every
  // string of up to six bytes from the bytes the requests are made of: a
  // request cut by the end, one ESC right after another, '?' and '>' forms.
  const auto plain = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size();) {
      const std::string_view at = s.substr(i);
      if (!at.starts_with("\x1b[")) {
        ++i;
      } else if (at.size() > 2 && at[2] == '?') {
        i += 3;
      } else {
        if (at.starts_with("\x1b[>c") || at.starts_with("\x1b[>0c")) out += "\x1b[>1;10;0c";
        if (at.starts_with("\x1b[c") || at.starts_with("\x1b[0c")) out += "\x1b[?62;22c";
        i += 2;
      }
    }
    return out;
  };
  constexpr std::string_view alphabet = "\x1b[?>0c";
  std::string s;
  for (std::size_t len = 0; len <= 6; ++len) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < len; ++k) count *= alphabet.size();
    s.assign(len, ' ');
    for (std::size_t n = 0; n < count; ++n) {
      for (std::size_t k = 0, v = n; k < len; ++k, v /= alphabet.size()) s[k] = alphabet[v % alphabet.size()];
      ASSERT_EQ(deviceAttributeReplies(s), plain(s)) << testing::PrintToString(s);
    }
  }
}

TEST(DaemonLoopHelpers, GoodbyeStatusAndGeometry) {
  auto exited = goodbyeWithStatus(ipc::GoodbyeCause::shell_ended, 3 << 8);
  ASSERT_TRUE(exited.status);
  EXPECT_EQ(exited.status->kind, ipc::ShellStatus::Kind::exited);
  EXPECT_EQ(exited.status->value, 3);
  auto killed = goodbyeWithStatus(ipc::GoodbyeCause::killed, 9);
  EXPECT_EQ(killed.status->kind, ipc::ShellStatus::Kind::signaled);
  EXPECT_EQ(killed.status->value, 9);

  auto g = proposeGeometry(ipc::Resize{24, 80, 1000, 480}, CellSize{8, 16});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cell, (CellSize{12, 20}));
  EXPECT_EQ(g->winsize, (ipc::Resize{24, 80, 960, 480}));
  auto unknown = proposeGeometry(ipc::Resize{24, 80, 0, 0}, CellSize{9, 18});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->cell, (CellSize{9, 18}));
  EXPECT_EQ(unknown->winsize, (ipc::Resize{24, 80, 0, 0}));
  EXPECT_EQ(proposeGeometry(ipc::Resize{0, 80, 0, 0}, CellSize{}).error(), Error::EmptyGrid);
  // A window past the largest grid keeps its width and the rows that fit.
  auto huge = proposeGeometry(ipc::Resize{65535, 65535, 0, 0}, CellSize{8, 16});
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->winsize, (ipc::Resize{64, 65535, 0, 0}));
  auto tall = proposeGeometry(ipc::Resize{20000, 300, 3000, 40000}, CellSize{8, 16});
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->cell, (CellSize{10, 2}));
  EXPECT_EQ(tall->winsize, (ipc::Resize{13981, 300, 3000, 27962}));
  EXPECT_EQ(ptySizeNudgeRows(1), 2);
  EXPECT_EQ(ptySizeNudgeRows(24), 23);
}

TEST(FocusMerge, MatchesWholeAndSplitSequences) {
  using focus_merge::Match;
  EXPECT_EQ(focus_merge::matchAt("\x1b[I").kind, Match::Kind::full);
  EXPECT_EQ(focus_merge::matchAt("\x1b[200~x").sequence, focus_merge::Sequence::paste_start);
  EXPECT_EQ(focus_merge::matchAt("\x1b[20").kind, Match::Kind::partial);
  EXPECT_EQ(focus_merge::matchAt("\x1b[x").kind, Match::Kind::none);

  // The wire sees a client's own report pass through, even split.
  focus_merge::Wire w;
  w.told = focus_merge::Told::focused;
  std::string q = "ab\x1b[";
  w.catchUp(q, true);
  EXPECT_EQ(w.told, focus_merge::Told::focused);
  q += "O";
  w.catchUp(q, true);
  EXPECT_EQ(w.told, focus_merge::Told::unknown);
  // Inside a paste a report is content.
  focus_merge::Wire p;
  p.told = focus_merge::Told::focused;
  p.catchUp("\x1b[200~\x1b[O", true);
  EXPECT_EQ(p.told, focus_merge::Told::focused);
  EXPECT_TRUE(p.scanner.in_paste);

  EXPECT_EQ(focus_merge::target(focus_merge::Told::nothing, false, false), std::nullopt);
  EXPECT_EQ(focus_merge::target(focus_merge::Told::focused, false, false), focus_merge::Told::unfocused);
  EXPECT_EQ(focus_merge::target(focus_merge::Told::unfocused, true, true), focus_merge::Told::focused);
}

}  // namespace
}  // namespace kel::host_loop
