/*
 * Checks thin wrappers over POSIX and Linux calls against the real kernel: pipes, sockets, files,
 * locks and child processes. Many checks make a failure happen and compare the named error that
 * comes back, so the mapping from errno is what they pin down. Deadlines are absolute times on the
 * clock of monotonicMs, so a test adds its allowance to the present. Work that would close the
 * test's own descriptors or change its namespaces runs in a forked child, which reports by its
 * exit status alone.
 */
#include "base/posix_compat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_ctx.h"
#include "support/temp_home.h"

namespace kel::posix_compat {
namespace posix_compat_test {

// A value of -1 marks an end as not open. A test that closes an end itself must set it to -1, or
// the destructor would close that number a second time, by then perhaps in use by something else.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Runs `body` in a forked child and returns its exit status (the body's
// return value), so descriptor games never disturb the test process.
template <class F>
int inChild(F body) {
  // Test macros that fail in the child would not reach the parent, so bodies return a different
  // small number per failure. _exit skips the exit handlers and stream flushing copied from the
  // parent. A child ended by a signal gives 200 plus its number, so SIGKILL, 9, reads as 209.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PosixCompat, WriteToPipeWhoseReaderExitedIsBrokenPipe) {
  auto p = pipe2(O_CLOEXEC);
  ASSERT_TRUE(p.has_value());
  // A child holds the read end and exits; ours is closed.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::close(p->read);
  // Only once the child is gone is the last read end closed. Writing sooner could succeed, as the
  // byte would simply wait in the pipe.
  ASSERT_TRUE(waitpid(pid, 0).has_value());
  auto r = write(p->write, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::BrokenPipe);
  ::close(p->write);

  SocketPair sp;
  ::close(sp.b);
  sp.b = -1;
  auto s = sendUntil(sp.a, "hello", monotonicMs() + 5000);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Error::BrokenPipe);
  // Still here: SIGPIPE did not end the process.
}

// The capped reads: a buffer filled across several writes, then the rest up
// to the end; a text up to a cap, never more than one byte past it; a read
// that fails hands back its errno with the count before it.
TEST(PosixCompat, CappedReadsStopAtTheCapTheEndOrAFailure) {
  auto pipeWith = [](std::initializer_list<std::string_view> pieces) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    for (std::string_view piece : pieces) EXPECT_EQ(::write(p[1], piece.data(), piece.size()), ssize_t(piece.size()));
    ::close(p[1]);
    return p[0];
  };
  int fd = pipeWith({"abc", "defgh"});
  char five[5];
  Filled got = readUpTo(fd, five);
  EXPECT_EQ(got.count, 5u);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(std::string_view(five, got.count), "abcde");
  char rest[10];
  got = readUpTo(fd, rest);
  EXPECT_EQ(std::string_view(rest, got.count), "fgh");
  EXPECT_EQ(got.error, 0);
  ::close(fd);

  for (std::size_t cap : {0u, 4u, 9u, 10u, 20u}) {
    fd = pipeWith({"0123", "456789"});
    std::string text = "kept:";
    // The limit counts the whole text, with the 5 bytes of "kept:" already in it. For a cap of 4
    // it is 9, and five bytes are read: a count above the cap tells that the input is longer. With
    // caps of 9 and 10 both counts are 10, but only the first is over its cap.
    got = readToEnd(fd, text, 5 + cap);
    ::close(fd);
    EXPECT_EQ(got.error, 0) << cap;
    // More than the cap read means the input is longer: one byte past it.
    const std::size_t want = std::min<std::size_t>(10, cap + 1);
    EXPECT_EQ(got.count, want) << cap;
    EXPECT_EQ(text, "kept:" + std::string("0123456789").substr(0, want)) << cap;
  }

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  got = readUpTo(p[1], five);  // the writing end reads nothing
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.error, EBADF);
  std::string text;
  got = readToEnd(p[1], text, 8);
  EXPECT_EQ(got.error, EBADF);
  EXPECT_TRUE(text.empty());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(PosixCompat, RecvUntilDeadlines) {
  SocketPair sp;
  ASSERT_EQ(::write(sp.b, "abc", 3), 3);
  char buf[16];
  EXPECT_EQ(recvUntil(sp.a, buf, monotonicMs() - 1).error(), Error::Timeout)
      << "a passed deadline wins over waiting data";
  auto got = recvUntil(sp.a, buf, monotonicMs() + 5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buf, *got), "abc");
  EXPECT_EQ(recvUntil(sp.a, buf, monotonicMs() + 20).error(), Error::Timeout);
  ::close(sp.b);
  sp.b = -1;
  EXPECT_EQ(recvUntil(sp.a, buf, monotonicMs() + 5000).value(), 0u);
  EXPECT_EQ(sendUntil(sp.a, "x", monotonicMs()).error(), Error::Timeout);
}

TEST(PosixCompat, PollUntilInterruptedBySignalIsFalse) {
  io_ctx::ensureInit();  // SIGIO handler without SA_RESTART
  SocketPair sp;
  std::atomic<bool> done{false};
  Result<bool> got = false;
  std::int64_t deadline = monotonicMs() + 30000;
  std::thread t([&] {
    got = pollUntil(sp.a, POLLIN, deadline);
    done = true;
  });
  pthread_t h = t.native_handle();
  // The signal is repeated because one that lands before the thread enters its poll would
  // interrupt nothing. The thread is joined only afterwards, which keeps its handle valid here and
  // makes got ready to read.
  ASSERT_TRUE(test::waitUntil([&] {
    if (!done) ::pthread_kill(h, SIGIO);
    return done.load();
  }));
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_LT(monotonicMs(), deadline);
  EXPECT_EQ(pollUntil(sp.a, POLLIN, monotonicMs()).error(), Error::Timeout);
  ASSERT_EQ(::write(sp.b, "z", 1), 1);
  EXPECT_TRUE(pollUntil(sp.a, POLLIN, monotonicMs() + 5000).value());
}

TEST(Poll, SparseArraysReportOnlyLiveEntries) {
  SocketPair sp;
  ASSERT_EQ(::write(sp.b, "r", 1), 1);
  pollfd three[3] = {{-1, POLLIN, 77}, {sp.a, POLLIN, 0}, {-1, POLLIN, 77}};
  EXPECT_EQ(poll::once(three, 1000).value(), 1u);
  EXPECT_EQ(three[0].revents, 0);
  EXPECT_TRUE(three[1].revents & POLLIN);
  EXPECT_EQ(three[2].revents, 0);

  // More live entries than fit on the stack, with holes: the mapped path.
  std::vector<pollfd> many;
  for (int i = 0; i < 100; ++i) many.push_back({i % 7 == 0 ? -1 : sp.b, POLLOUT, 0});
  many.push_back({sp.a, POLLIN, 0});
  // Holes fall on i = 0, 7 and so on to 98, which is 15 of 100. The other 85 are writable, and
  // sp.a has a byte to read, hence 86.
  EXPECT_EQ(poll::once(many, 1000).value(), 86u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(many[i].revents != 0, i % 7 != 0) << i;
  EXPECT_TRUE(many.back().revents & POLLIN);

  pollfd none[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  EXPECT_EQ(poll::once(none, 1).value(), 0u);
}

TEST(ActivePolls, YieldsReadyEntriesWithKeys) {
  SocketPair x, y;
  ASSERT_EQ(::write(y.b, "!", 1), 1);
  pollfd fds[4];
  int keys[4];
  ActivePolls<int> set(fds, keys);
  set.init();
  set.add(x.a, POLLIN, 10);
  set.add(y.a, POLLIN, 20);
  set.add(x.b, POLLIN, 30);
  EXPECT_EQ(set.wait(1000).value(), 1u);
  auto r = set.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->key, 20);
  EXPECT_EQ(r->fd, y.a);
  EXPECT_FALSE(set.next().has_value());
  // Index 1 was y.a's place in the order of adding, yet the pair handed back is x.b with key 30,
  // so go by the returned key. The size falls from 3 to 2: next did not take its entry out.
  auto [key, fd] = set.pop(1);
  EXPECT_EQ(key, 30);
  EXPECT_EQ(fd, x.b);
  EXPECT_EQ(set.size(), 2u);
}

TEST(PosixCompat, ProcStartTime) {
  std::string fields;  // fields 3..21 after the name
  for (int f = 3; f <= 21; ++f) fields += " " + std::to_string(f);
  // The start time is field 22, and the pid and name are the first two. As a name may hold spaces
  // and brackets, counting must begin after the last closing bracket: in "42 (a (b) ) c)" that is
  // the one after c. Runs of spaces count as one; a missing or partly numeric field, or no
  // brackets, gives nothing.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"1234 (bash)" + fields + " 987654 23 24\n", 987654},
      {"42 (a (b) ) c)" + fields + " 5550123 23 24 25\n", 5550123},
      {"42 (x)" + fields + " 17\n", 17},
      {"42 (x)  " + fields + "   17   18", 17},
      {"42 (x)" + fields, std::nullopt},  // only 21 fields
      {"42 (x)" + fields + " 1x", std::nullopt},
      {"42 x" + fields + " 17", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(procStartTime(c.text), c.want) << c.text;

  // Our own stat line parses.
  auto self = test::readFile("/proc/self/stat");
  EXPECT_TRUE(procStartTime(self).has_value());
}

TEST(PosixCompat, PipeAboveStdioWithStdioClosed) {
  int rc = inChild([] {
    ::close(0);
    ::close(1);
    ::close(2);
    // With 0, 1 and 2 free, a plain pipe would get the lowest numbers, 0 and 1. Both ends must be
    // moved up, keep close-on-exec, which a plain dup drops, and leave no copy behind below 3.
    auto p = pipeAboveStdio();
    if (!p) return 1;
    if (p->read < 3 || p->write < 3) return 2;
    if (!(::fcntl(p->read, F_GETFD) & FD_CLOEXEC) || !(::fcntl(p->write, F_GETFD) & FD_CLOEXEC))
      return 3;
    if (isOpen(0) || isOpen(1) || isOpen(2)) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(PosixCompat, CloseInheritedFdsClosesEvenAboveTheScanBound) {
  int rc = inChild([] {
    // Descriptors numbered above 65,536 must not survive either.
    int high = 70000;
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rlimit raised = rl;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < static_cast<rlim_t>(high + 1)) {
      raised.rlim_max = static_cast<rlim_t>(high + 1);
    }
    // dup2 needs its target below the soft limit, so descriptor 70000 takes a limit of 70001.
    // Raising the hard limit may be refused; the test then makes do with the highest number the
    // present hard limit allows.
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      rl.rlim_cur = rl.rlim_max;  // at least the soft limit up to the hard one
      ::setrlimit(RLIMIT_NOFILE, &rl);
      ::getrlimit(RLIMIT_NOFILE, &rl);
      high = static_cast<int>(rl.rlim_cur) - 1;
    }
    int fd = ::open("/dev/null", O_RDONLY);
    int keep1 = ::dup(fd), keep2 = ::dup2(fd, 900);
    int drop1 = ::dup(fd);
    int drop_high = ::dup2(fd, high);
    if (drop_high != high || keep2 != 900) return 10;
    // The kept ones leave gaps on each side: fd lies below keep1, drop1 between keep1 and 900, and
    // drop_high above both. A return of 10 before this means the setup failed, not the closing.
    const int keep[] = {keep1, keep2};
    closeInheritedFdsExcept(keep);
    if (!isOpen(0) && ::fcntl(0, F_GETFD) == -1 && errno != EBADF) return 11;
    if (!isOpen(keep1) || !isOpen(keep2)) return 1;
    if (isOpen(fd) || isOpen(drop1) || isOpen(drop_high)) return 2;
    closeInheritedFdsExcept({});
    if (isOpen(keep1) || isOpen(keep2)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Only a pipe's write end above the standard three, named by a plain
// decimal, is a descriptor to answer on; it comes back close-on-exec.
TEST(PosixCompat, AnInheritedPipeWriterIsOnlyAPipesWriteEnd) {
  auto p = posix_compat::pipe2(0);
  ASSERT_TRUE(p);
  const std::string file = ::testing::TempDir() + "inherited-writer";
  // Open for writing but not a pipe. It must be 3 or above, or the refusal could come from the
  // number and prove nothing about the kind.
  const int log = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log, 3);
  const struct {
    std::optional<std::string> named;
    bool taken;
  } rows[] = {
      {std::to_string(p->write), true},  {std::to_string(p->read), false}, {std::to_string(log), false},
      {"2", false},                      {"x", false},                     {"", false},
      {"1234567890", false},             {std::nullopt, false},             {"999", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.named.value_or("(none)"));
    auto got = posix_compat::inheritedPipeWriter(r.named ? std::optional<std::string_view>(*r.named) : std::nullopt);
    EXPECT_EQ(got.has_value(), r.taken);
    if (got) {
      EXPECT_EQ(*got, p->write);
      EXPECT_EQ(::fcntl(*got, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  ::close(p->read);
  ::close(p->write);
  ::close(log);
  ::unlink(file.c_str());
}

TEST(PosixCompat, WaitpidTellsMissingChildFromRunningOne) {
  EXPECT_EQ(waitpid(::getpid(), WNOHANG).error(), Error::ChildMissing);
  auto p = pipe2(O_CLOEXEC).value();
  pid_t pid = ::fork();
  // The child must drop its own copy of the write end, or its read would never meet the end of
  // input. It stays blocked until the parent closes the other copy, so the WNOHANG call below
  // finds it running, told by a pid of 0.
  if (pid == 0) {
    ::close(p.write);
    char c;
    (void)::read(p.read, &c, 1);
    ::_exit(7);
  }
  ::close(p.read);
  auto running = waitpid(pid, WNOHANG);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->pid, 0);
  ::close(p.write);
  auto done = waitpid(pid, 0);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->pid, pid);
  EXPECT_EQ(WEXITSTATUS(static_cast<int>(done->status)), 7);
  EXPECT_EQ(waitpid(pid, WNOHANG).error(), Error::ChildMissing);
}

TEST(PosixCompat, WakePipeToleratesFullAndReaderless) {
  auto p = pipe2(O_CLOEXEC | O_NONBLOCK).value();
  for (int i = 0; i < 70000; ++i) wakeNonblockingPipe(p.write);  // well past 64 KiB
  char c;
  EXPECT_EQ(read(p.read, std::span<char>(&c, 1)).value(), 1u);
  ::close(p.read);
  wakeNonblockingPipe(p.write);
  ::close(p.write);
}

TEST(PosixCompat, PathLengthLimit) {
  // 4095 bytes is the longest path, as Linux's limit of 4096 counts the ending zero. Each "/."
  // stays in the same directory, so the path is long yet opens: 1 + 2047 * 2 = 4095.
  std::string ok = ".";
  while (ok.size() < 4095) ok += ok.size() + 2 <= 4095 ? "/." : "/";
  ok.resize(4095);
  if (ok.back() == '/') ok.back() = '.';
  ASSERT_EQ(ok.size(), 4095u);
  auto fd = open(ok, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  ASSERT_TRUE(fd.has_value()) << errorName(fd.error());
  ::close(*fd);
  EXPECT_EQ(open(ok + "/", O_RDONLY | O_CLOEXEC, 0).error(), Error::NameTooLong);
  EXPECT_EQ(unlink(std::string(4096, 'a')).error(), Error::NameTooLong);
  EXPECT_EQ(fileIdentity(std::string(5000, 'a')).error(), Error::NameTooLong);
}

TEST(PosixCompat, FileCallsMapErrors) {
  test::TempDir dir;
  auto a = dir.file("a"), b = dir.file("b"), d = dir.file("d"), l = dir.file("l");
  test::writeFile(a, "A");
  test::writeFile(b, "B");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(d.c_str(), l.c_str()), 0);

  EXPECT_EQ(renameNoReplace(a, b).error(), Error::PathAlreadyExists);
  EXPECT_EQ(test::readFile(a), "A");
  EXPECT_EQ(test::readFile(b), "B");
  ASSERT_TRUE(renameNoReplace(a, dir.file("c")).has_value());
  EXPECT_EQ(test::readFile(dir.file("c")), "A");
  EXPECT_EQ(renameNoReplace(a, b).error(), Error::FileNotFound);

  EXPECT_EQ(open(b, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600).error(), Error::PathAlreadyExists);
  EXPECT_EQ(open(dir.file("none"), O_RDONLY | O_CLOEXEC, 0).error(), Error::FileNotFound);
  EXPECT_EQ(open(b + "/x", O_RDONLY | O_CLOEXEC, 0).error(), Error::NotDir);
  EXPECT_EQ(open(d, O_WRONLY | O_CLOEXEC, 0).error(), Error::IsDir);
  EXPECT_EQ(open(l, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0).error(), Error::SymLinkLoop);
  EXPECT_EQ(unlink(d).error(), Error::IsDir);
  EXPECT_EQ(link(b, dir.file("c")).error(), Error::PathAlreadyExists);

  // The link is reported as other, not as the directory it points to, because lstatEntry does not
  // follow it. fileIdentity further down does follow, so there the link and the directory are
  // equal.
  struct {
    std::string path;
    EntryKind kind;
  } kinds[] = {{b, EntryKind::regular}, {d, EntryKind::directory}, {l, EntryKind::other}};
  for (const auto& k : kinds) {
    auto e = lstatEntry(k.path);
    ASSERT_TRUE(e.has_value()) << k.path;
    EXPECT_EQ(e->kind, k.kind) << k.path;
    EXPECT_EQ(e->uid, ::getuid());
  }
  EXPECT_EQ(lstatEntry(dir.file("none")).error(), Error::FileNotFound);

  auto via_link = fileIdentity(l);
  auto fd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0).value();
  auto via_fd = descriptorIdentity(fd);
  ::close(fd);
  ASSERT_TRUE(via_link.has_value() && via_fd.has_value());
  EXPECT_TRUE(via_link->eql(*via_fd));
  EXPECT_FALSE(via_link->eql(fileIdentity(b).value()));
}

TEST(PosixCompat, DescriptorFlagHelpers) {
  auto p = pipe2(0).value();
  ASSERT_TRUE(setCloexec(p.read).has_value());
  EXPECT_TRUE(::fcntl(p.read, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(setNonblocking(p.read).has_value());
  EXPECT_TRUE(getStatusFlags(p.read).value() & O_NONBLOCK);
  char c;
  // The pipe is empty but its write end is open, so a read would have to wait. With that end
  // closed it would return 0 instead.
  EXPECT_EQ(read(p.read, std::span<char>(&c, 1)).error(), Error::WouldBlock);
  ::close(p.read);
  ::close(p.write);
  EXPECT_EQ(setCloexec(p.read).error(), Error::BadFileDescriptor);
  EXPECT_EQ(write(p.write, "x").error(), Error::NotOpenForWriting);
  EXPECT_EQ(dup2(p.read, 50).error(), Error::BadFileDescriptor);
}

TEST(PosixCompat, FlockConflictIsWouldBlock) {
  test::TempDir dir;
  auto path = dir.file("lock");
  // The file is opened twice on purpose: a flock belongs to the open file description, so a dup of
  // the first descriptor would share its lock and not conflict.
  int a = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600).value();
  int b = open(path, O_RDWR | O_CLOEXEC, 0).value();
  ASSERT_TRUE(flock(a, LOCK::EX | LOCK::NB).has_value());
  EXPECT_EQ(flock(b, LOCK::EX | LOCK::NB).error(), Error::WouldBlock);
  EXPECT_EQ(flock(b, LOCK::SH | LOCK::NB).error(), Error::WouldBlock);
  ASSERT_TRUE(flock(a, LOCK::UN).has_value());
  EXPECT_TRUE(flock(b, LOCK::SH | LOCK::NB).has_value());
  ::close(a);
  ::close(b);
}

TEST(PosixCompat, PeerCredentials) {
  SocketPair sp;
  EXPECT_EQ(peerPid(sp.a).value(), ::getpid());
  EXPECT_EQ(peerUid(sp.a).value(), ::getuid());
  int plain = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto unconnected = peerPid(plain);
  ::close(plain);
  // An unconnected socket reports no peer (pid 0 from the kernel means the
  // same as "no number here"); either way it is not a usable identity.
  ASSERT_FALSE(unconnected.has_value());
  auto p = pipe2(O_CLOEXEC).value();
  EXPECT_EQ(peerPid(p.read).error(), Error::FileDescriptorNotASocket);
  ::close(p.read);
  ::close(p.write);
}

TEST(PosixCompat, PeerInAnotherPidNamespaceIsForeign) {
  SocketPair sp;
  int rc = inChild([&] {
    // unshare puts only later children in the new namespace, so a second fork is needed. The inner
    // child then asks for the pid of a peer outside its namespace, which has no number there. Exit
    // 77 stands for no permission and becomes a skip.
    if (::unshare(CLONE_NEWPID) != 0) return 77;  // not permitted here
    pid_t inner = ::fork();
    if (inner == 0) {
      auto r = peerPid(sp.a);
      ::_exit(!r && r.error() == Error::PeerForeignNamespace ? 0 : 1);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  });
  if (rc == 77) GTEST_SKIP() << "cannot create a pid namespace";
  EXPECT_EQ(rc, 0);
}

TEST(PosixCompat, SocketOptionMapping) {
  struct {
    int err;
    std::optional<Error> want;
  } cases[] = {{0, std::nullopt},
               {EACCES, Error::AccessDenied},
               {ENODATA, Error::SocketNotConnected},
               {ENOBUFS, Error::SystemResources},
               {ENOPROTOOPT, Error::OptionUnsupported},
               {EPIPE, Error::BrokenPipe},
               {EDOM, Error::Unexpected}};
  for (const auto& c : cases) {
    // The check reads errno, so it is set right before the call. A -1 with errno 0 passes as
    // success, and EDOM stands for numbers with no name of their own, which become Unexpected.
    errno = c.err;
    auto r = socketOptionsCheck(-1);
    if (c.want) {
      EXPECT_EQ(r.error(), *c.want) << c.err;
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  EXPECT_TRUE(socketOptionsCheck(0).has_value());
  SocketPair sp;
  ASSERT_TRUE(setReadTimeout(sp.a, 1500).has_value());
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(sp.a, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // 1500 ms is split into 1 whole second and 500,000 microseconds.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
}

}  // namespace
}  // namespace kel::posix_compat
