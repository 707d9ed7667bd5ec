/*
 * Checks the path of a log line: a message passes the threshold, gets its timestamp and goes to
 * descriptor 2 as one whole line, even with other threads or processes writing. Descriptor and
 * threshold belong to the process, so the tests swap both through CapturedStderr and read the file
 * once the capture has ended. Silence mutes a single thread, and openOwnLog is tested apart from
 * the rest, on files planted at the log's name.
 */
#include "base/log_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::log_sink {
namespace log_sink_test {

// Sends descriptor 2 into a file for the life of the object.
class CapturedStderr {
 public:
  // The level is saved before redirectStderr replaces it, and dup keeps the old descriptor 2 open
  // under another number, so restore() can put both back.
  explicit CapturedStderr(Level level) : saved_level_(stderrLevel()) {
    path_ = dir_.file("stderr");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_fd_ = ::dup(2);
    EXPECT_TRUE(redirectStderr(fd_, level).has_value());
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so call it after the last line that should be in the file;
  // later output goes to the former stderr again.
  std::string text() {
    restore();
    return test::readFile(path_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream ss(text());
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }

 private:
  // Works once: the first call sets saved_fd_ to -1, and the destructor that follows text() then
  // does nothing. Without that mark, a second pass would close numbers that may belong to other
  // files by then.
  void restore() {
    if (saved_fd_ < 0) return;
    (void)redirectStderr(saved_fd_, saved_level_);
    ::close(saved_fd_);
    ::close(fd_);
    saved_fd_ = -1;
  }
  test::TempDir dir_;
  std::string path_;
  int fd_ = -1, saved_fd_ = -1;
  // Declared last but set in the initializer list, thus before the constructor's body changes the
  // level.
  Level saved_level_;
};

struct Parsed {
  std::string level, scope, message;
};

// Splits "<level> (<scope>): <YYYY-MM-DDTHH:MM:SSZ> <message>"; nothing when
// the line has another shape.
std::optional<Parsed> parseLine(const std::string& line) {
  // The first match ends the scope, so a message may contain the same characters.
  auto open = line.find(" (");
  auto close = line.find("): ");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // In "info (libkel): " open is 4 and close is 12, so the scope is the 12 - 4 - 2 = 6 characters
  // from position 6.
  Parsed p{line.substr(0, open), line.substr(open + 2, close - open - 2), ""};
  if (p.level != "error" && p.level != "warning" && p.level != "info") return std::nullopt;
  // The timestamp starts at close + 3, the space after it is at close + 23 and the message begins
  // at close + 24. The three characters found at close make close + 3 a valid start even at the
  // line's end; a short rest shows in ts.size().
  std::string ts = line.substr(close + 3, 20);
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  // A line of exactly close + 24 characters passes: its message is empty.
  if (ts.size() != 20 || line.size() < close + 24 || line[close + 23] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < 20; ++i) {
    // In shape, d stands for a digit and any other character for itself.
    bool ok = shape[i] == 'd' ? (ts[i] >= '0' && ts[i] <= '9') : ts[i] == shape[i];
    if (!ok) return std::nullopt;
  }
  p.message = line.substr(close + 24);
  return p;
}

TEST(LogSink, LineFormat) {
  CapturedStderr cap(Level::warn);
  constexpr auto log = log::scoped("net_compat");
  log.warn("dial socket failed err={}", Error::SystemResources);
  log::default_log.err("n={} s={}", 42, "x y");
  log.info("hidden at warn");
  deliver(Level::warn, "libkel", "");
  auto lines = cap.lines();
  // Four calls give three lines, as info does not pass a threshold of warn.
  ASSERT_EQ(lines.size(), 3u);
  auto first = parseLine(lines[0]);
  ASSERT_TRUE(first.has_value()) << lines[0];
  EXPECT_EQ(first->level, "warning");
  EXPECT_EQ(first->scope, "net_compat");
  EXPECT_EQ(first->message, "dial socket failed err=error.SystemResources");
  auto second = parseLine(lines[1]);
  ASSERT_TRUE(second.has_value()) << lines[1];
  EXPECT_EQ(second->level, "error");
  // default_log writes under the scope libkel.
  EXPECT_EQ(second->scope, "libkel");
  EXPECT_EQ(second->message, "n=42 s=x y");
  // An empty message: the line ends with the timestamp and one space.
  auto empty = parseLine(lines[2]);
  ASSERT_TRUE(empty.has_value()) << lines[2];
  EXPECT_EQ(empty->message, "");
  // The 21 are the 20 characters of the timestamp and the space.
  EXPECT_EQ(lines[2].size(), std::string("warning (libkel): ").size() + 21);
}

TEST(LogSink, ThresholdTable) {
  const Level levels[] = {Level::err, Level::warn, Level::info};
  for (Level threshold : {Level::err, Level::warn, Level::info, Level::debug}) {
    CapturedStderr cap(threshold);
    for (Level l : levels) deliver(l, "libkel", "m");
    auto lines = cap.lines();
    std::size_t want = 0;
    // A level is written when its number is no higher than the threshold's, so the threshold's own
    // level passes. levels has no debug, and the debug row expects no more than three lines.
    for (Level l : levels) want += static_cast<int>(l) <= static_cast<int>(threshold);
    EXPECT_EQ(lines.size(), want) << "threshold " << static_cast<int>(threshold);
  }
}

TEST(LogSink, EnvironmentLevelFolding) {
  // Only the whole word debug, in upper, lower or mixed case, selects debug. Blanks around it, a
  // shorter word, another level's name, an empty value and an unset variable all give warn.
  struct Case {
    const char* value;
    Level want;
  } cases[] = {{"debug", Level::debug}, {"DEBUG", Level::debug}, {"DeBuG", Level::debug},
               {"info", Level::warn},   {"", Level::warn},       {"debug ", Level::warn},
               {" debug", Level::warn}, {"debu", Level::warn},   {nullptr, Level::warn}};
  for (const auto& c : cases) {
    EXPECT_EQ(levelFromEnvValue(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
  test::EnvGuard env;
  test::LogLevelGuard level;
  env.set("KEL_LOG_LEVEL", "Debug");
  setStderrLevelFromEnvironment();
  EXPECT_EQ(stderrLevel(), Level::debug);
  env.unset("KEL_LOG_LEVEL");
  setStderrLevelFromEnvironment();
  EXPECT_EQ(stderrLevel(), Level::warn);
  CapturedStderr cap(Level::warn);
  log::default_log.info("only with debug");
  EXPECT_EQ(cap.text(), "");
}

TEST(LogSink, ForcedDestinationAndSilence) {
  CapturedStderr cap(Level::warn);
  // writeStderr gets an info line out although the threshold is warn. The two deliver calls after
  // it name the callback as their destination and leave nothing on stderr, not even at err.
  writeStderr(Level::info, "libkel", "forced {}", 1);
  deliver(Level::info, "libkel", "dropped", Destination::callback);
  deliver(Level::err, "libkel", "dropped too", Destination::callback);
  {
    // The mute outranks the forced path too, so both calls of this thread are dropped. The other
    // thread is joined inside the block, which means its line was written while the mute was in
    // force.
    auto mute = Silence::enter();
    writeStderr(Level::info, "libkel", "silenced");
    deliver(Level::err, "libkel", "silenced error");
    // Another thread is not muted by ours.
    std::thread([] { deliver(Level::err, "libkel", "other thread"); }).join();
  }
  deliver(Level::err, "libkel", "after");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("info (libkel): "), std::string::npos);
  EXPECT_NE(lines[0].find(" forced 1"), std::string::npos);
  EXPECT_NE(lines[1].find("other thread"), std::string::npos);
  EXPECT_NE(lines[2].find("after"), std::string::npos);
}

TEST(LogSink, MessageLimitAndOverflowMarker) {
  CapturedStderr cap(Level::warn);
  // 4096 characters is the longest message that formatting lets through. With one more, the marker
  // replaces the whole text and no part of it is kept.
  std::string exact(4096, 'e'), over(4097, 'o');
  log::default_log.warn("{}", exact);
  log::default_log.warn("{}", over);
  // The limit holds for the finished message: both arguments would fit alone, but 4000 + 97 =
  // 4097.
  log::default_log.warn("{}{}", std::string(4000, 'a'), std::string(97, 'b'));
  // Past the stamped buffer, deliver writes the message without timestamp.
  std::string huge(4117, 'h');
  // deliver takes a ready text, so the formatting limit and its marker play no part: the message
  // comes out whole, without a timestamp.
  deliver(Level::warn, "libkel", huge);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The last 4097 characters are the space after the timestamp and all 4096 of the message.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4097), " " + exact);
  const std::string marker = "[libkel log: message exceeded format buffer]";
  EXPECT_EQ(marker.size(), 44u);
  // 45 is the space and the marker's 44 characters.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 45), " " + marker);
  EXPECT_EQ(lines[1].find("oo"), std::string::npos);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 45), " " + marker);
  EXPECT_EQ(lines[3], "warning (libkel): " + huge);
}

TEST(LogSink, UtcTimestamps) {
  // Times before 1970 read as the epoch, and milliseconds are cut off: -5 and 999 give the same
  // text. 2000 has a 29 February and 2100 has none, so one second after 2100-02-28T23:59:59Z it is
  // 1 March. After the last second of 9999 the year would need a fifth digit, and the text is
  // empty.
  struct Case {
    std::int64_t ms;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {1'709'251'199'000, "2024-02-29T23:59:59Z"},
      {4'107'542'399'000, "2100-02-28T23:59:59Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, ""},
      {INT64_MAX, ""},
  };
  for (const auto& c : cases) {
    TimestampBuffer buf;
    EXPECT_EQ(formatUtcTimestamp(c.ms, buf), c.want) << c.ms;
  }
  LineBuffer line;
  EXPECT_EQ(timestampedMessage(253'402'300'800'000, "m", line), " m")
      << "an empty timestamp still leaves the space";
  EXPECT_EQ(timestampedMessage(0, "m", line), "1970-01-01T00:00:00Z m");
}

TEST(LogSink, SilenceNestsSixteenDeep) {
  {
    // The vector moves its guards as it grows. A guard that released its mute on being moved from
    // would leave the depth short of 16.
    std::vector<Silence> guards;
    for (int i = 0; i < 16; ++i) guards.push_back(Silence::enter());
    EXPECT_EQ(Silence::currentDepth(), 16);
    // The seventeenth guard ends the process. EXPECT_DEATH runs the statement in a child, so the
    // depth here stays at 16.
    EXPECT_DEATH({ auto extra = Silence::enter(); }, "");
    while (!guards.empty()) guards.pop_back();  // reverse order
  }
  EXPECT_EQ(Silence::currentDepth(), 0);
  // On a thread of its own: the mute it leaves must not reach later tests.
  std::thread([] {
    {
      auto kept = Silence::enter();
      kept.forget();
    }
    EXPECT_EQ(Silence::currentDepth(), 1) << "a forgotten guard keeps the thread muted";
  }).join();
  // Depth is counted for each thread: the one left at 1 has ended, and this thread still reads 0.
  EXPECT_EQ(Silence::currentDepth(), 0);
}

TEST(LogSink, RedirectSwapsDescriptorAndLevelTogether) {
  test::LogLevelGuard level(Level::warn);
  EXPECT_EQ(redirectStderr(-1, Level::debug).error(), Error::BadFileDescriptor);
  EXPECT_EQ(stderrLevel(), Level::warn) << "a failed redirect leaves the threshold";
  CapturedStderr outer(Level::warn);
  {
    // The inner capture saves the outer one's descriptor and level, and those are what it has to
    // give back.
    CapturedStderr inner(Level::debug);
    log::default_log.info("to the inner file");
    // lines() already ends the inner capture, so the outer file and its warn level are in force
    // from here on.
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  EXPECT_EQ(stderrLevel(), Level::warn);
  log::default_log.info("not shown");
  // Empty for two reasons: the inner line did not leak into this file, and info was dropped again
  // under the restored level.
  EXPECT_EQ(outer.text(), "");
}

TEST(LogSink, ConcurrentLinesNeverInterleave) {
  CapturedStderr cap(Level::debug);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      // Long enough that a small staging buffer would flush several times.
      std::string body(300 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log::default_log.info("t{} i{} {}", t, i, body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    auto p = parseLine(l);
    ASSERT_TRUE(p.has_value()) << l.substr(0, 80);
    const std::string& msg = p->message;
    ASSERT_TRUE(msg.size() > 2 && msg[0] == 't' && msg[1] >= '0' && msg[1] <= '7') << msg.substr(0, 80);
    int t = msg[1] - '0';
    // In "t3 i12 ddd" the search starts at the i, so it finds the space before the body.
    auto body_at = msg.find(' ', 3);
    ASSERT_NE(body_at, std::string::npos);
    // Each thread has its own letter and length: thread 3 writes 300 + 3 * 37 = 411 times d. A
    // lost piece shows in the size, a foreign one in the letters.
    EXPECT_EQ(msg.size(), body_at + 1 + 300 + t * 37) << msg.substr(0, 80);
    EXPECT_EQ(msg.find_first_not_of(static_cast<char>('a' + t), body_at + 1), std::string::npos)
        << msg.substr(0, 80);
  }
}

// Two processes appending to one file (an attach client and its session
// host share the session log): every line arrives whole.
TEST(LogSink, LinesOfTwoProcessesAppendingToOneFileStayWhole) {
  test::TempDir dir;
  const std::string path = dir.file("shared.log");
  constexpr int kWriters = 2, kLines = 400;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, which skips destructors and exit handlers: dir
    // and the test run belong to the parent.
    if (pid == 0) {
      // With O_APPEND each write goes to the current end of the file, so the two processes cannot
      // overwrite each other although each has opened it for itself.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || !redirectStderr(fd, Level::debug)) ::_exit(1);
      std::string body(900 + w * 211, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) log::default_log.info("w{} {}", w, body);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  // One limit for both writers: waitpid is polled without blocking, so a stuck child fails the
  // test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : writers) {
    // If the child has not ended by the deadline, waitpid leaves the -1 in place; WIFEXITED is
    // false for it, and the assertion below fails.
    int status = -1;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      ::usleep(2000);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
  }
  std::stringstream ss(test::readFile(path));
  int seen = 0;
  for (std::string l; std::getline(ss, l); ++seen) {
    auto p = parseLine(l);
    ASSERT_TRUE(p.has_value()) << l.substr(0, 120);
    const std::string& msg = p->message;
    ASSERT_TRUE(msg.size() > 3 && msg[0] == 'w' && (msg[1] == '0' || msg[1] == '1')) << msg.substr(0, 80);
    const int w = msg[1] - '0';
    // The prefix "w0 " is 3 characters long; the bodies have 900 and 900 + 211 = 1111.
    EXPECT_EQ(msg.size(), 3u + 900 + w * 211) << msg.substr(0, 80);
    EXPECT_EQ(msg.find_first_not_of(static_cast<char>('a' + w), 3), std::string::npos) << msg.substr(0, 80);
  }
  EXPECT_EQ(seen, kWriters * kLines);
}

// A process about to start on its log always gets a file of its own: what
// another process left at the name is moved aside (kept, unchanged) and the
// new file's first line says where; a regular file of its own is appended.
TEST(OwnLog, WhateverLiesAtTheNameTheProcessGetsAFileOfItsOwn) {
  // Giving a file to another owner takes root, so that row is skipped for other users. Under root
  // a missing account is reported as a failure, so the row cannot drop out unnoticed.
  passwd* stranger = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
  test::TempDir dir;
  const std::string other = dir.file("other");
  struct Case {
    const char* what;
    // Puts something at the log's name and returns 0 on success, as the system calls do; the row
    // that just writes a file gets its 0 from the comma operator.
    std::function<int(const std::string&)> plant;
    const char* moved;  // the error the line names; nullptr: appended in place
  } cases[] = {
      {"nothing", [](const std::string&) { return 0; }, nullptr},
      {"its own file", [](const std::string& at) { return test::writeFile(at, "kept\n"), 0; }, nullptr},
      {"a named pipe", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, "PrivateFileNotRegular"},
      {"a link", [&](const std::string& at) { return ::symlink(other.c_str(), at.c_str()); }, "SymLinkLoop"},
      {"a hard link", [&](const std::string& at) { return ::link(other.c_str(), at.c_str()); }, "PrivateFileHardLinked"},
      {"a directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, "IsDir"},
      {"another owner's file",
       [&](const std::string& at) {
         test::writeFile(at, "theirs\n");
         return ::chown(at.c_str(), stranger->pw_uid, stranger->pw_gid);
       },
       "PrivateFileNotPrivate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another owner's file" && !stranger) {
      if (::geteuid() == 0) ADD_FAILURE() << "no kel-test account (scripts/setup creates it)";
      continue;
    }
    // Both link rows lead to this file, so its text must be the same afterwards: nothing may be
    // written through a link.
    test::writeFile(other, "untouched\n");
    // A new name for each row keeps what one case leaves behind out of the next.
    const std::string log = dir.file("log" + std::to_string(n++));
    ASSERT_EQ(c.plant(log), 0);
    auto fd = openOwnLog(log);
    ASSERT_TRUE(fd.has_value()) << errorName(fd.error());
    ASSERT_EQ(::write(*fd, "line\n", 5), 5);
    ::close(*fd);
    struct stat st{};
    // lstat does not follow links, so a link still at the name fails the S_ISREG check.
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A count of 1 shows that the log shares its contents with no other name, as the hard link
    // row's planted file did.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(test::readFile(other), "untouched\n");
    const std::string text = test::readFile(log);
    if (!c.moved) {
      EXPECT_EQ(text, std::string(c.what) == "nothing" ? "line\n" : "kept\nline\n");
      continue;
    }
    const std::string said = "log " + log + " was not a regular file of this account (" + c.moved +
                             "): it was moved to ";
    ASSERT_EQ(text.rfind("warning (log): ", 0), 0u) << text;
    const auto at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t from = at + said.size();
    // The new path is the text between said and the next comma, which works as long as the path
    // has no comma itself.
    const std::string aside = text.substr(from, text.find(',', from) - from);
    EXPECT_TRUE(aside.starts_with(log + ".aside-")) << aside;
    struct stat moved{};
    // lstat again, since the thing moved aside may be a link and it is the link that must still
    // exist.
    EXPECT_EQ(::lstat(aside.c_str(), &moved), 0) << aside;
    EXPECT_TRUE(text.ends_with(", and this is a new log\nline\n")) << text;
  }
}

}  // namespace
}  // namespace kel::log_sink
