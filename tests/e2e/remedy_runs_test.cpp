// The remedy table, run: each sentence that tells the user to type a command
// is reached through the real kel (a fresh private home, a tmux pane, a
// loopback sshd logged into with the key in a real ssh-agent), the command
// it names is read from what kel printed (support/remedy_words.h, the parse
// table's own reader), typed, and what the sentence promised is checked:
// the row gone, the shell attached, the start made, the same endpoint
// asked. The rows of both tables are one list (support/remedy_rows.h); a
// row this file does not run says why, and RemedyRuns.TheTableRunsEveryRow
// prints how many were run and how many only parsed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_grant.h"
#include "agent/agent_state.h"
#include "base/build_hash.h"
#include "base/build_order_marker.h"
#include "base/sha256.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "session_host/dod_dir.h"
#include "session_host/ipc.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/earlier_daemon.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/host_client.h"
#include "support/frame_relay.h"
#include "support/json.h"
#include "support/listed_shells.h"
#include "support/real_ssh_agent.h"
#include "support/refusal_rows.h"
#include "support/regex.h"
#include "support/remedy_rows.h"
#include "support/remedy_words.h"
#include "support/remote_account.h"
#include "support/scripted_sockets.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::remedy_runs_test {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using test::earlierBuildAnswers;
using test::quotedAfter;
using test::readFile;

using test::RunResult;
using test::ScriptedSockets;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

// Whether the host of `backing` in `home` recorded `name` as its shell's
// foreground within 60 s (its sidecar names it): a listing taken before
// may still name the launcher that execs the shell.
bool foregroundRecorded(const string& home, const string& backing, const string& name) {
  auto dir = dod_dir::shellStateDirPath(home, backing);
  if (!dir) return false;
  return waitUntil([&] { return readFile(*dir + "/kel-fg") == name; }, std::chrono::seconds(60));
}

using Words = vector<string>;

// A process's command line with its words joined by spaces.
string cmdline(const string& pid) {
  string words = readFile("/proc/" + pid + "/cmdline");
  while (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  return words;
}

// An owner service's refusal of request `body`, as a busy service words it.
string ownerRefusal(const string& body) {
  const auto at = body.find("\"request_id\":") + 13;
  return "{\"request_id\":" + body.substr(at, body.find_first_not_of("0123456789", at) - at) +
         ",\"outcome\":\"refused\",\"error_name\":\"DaemonBusy\",\"reason\":null,\"failure_kind\":\"unknown\","
         "\"capability\":null,\"owner_epoch\":null,\"acquired\":null,\"inspection\":null}";
}

// An agent at sshd's place that relays each request to `upstream` until a
// socket appears in `agents` that was not there when it began (a new file
// at an old name too), and to that one after: the chain a forwarded agent makes when it leads back into the
// shell being born. One connection at a time, one framed request and its
// answer each, every read bounded. Orphaned, its socket's listen() is made
// by a child that has exited, so the peer a connection meets is a process
// gone while this one still answers.
class NewcomerRelay {
 public:
  NewcomerRelay(string path, string agents, string upstream, bool orphaned = false)
      : path_(std::move(path)), agents_(std::move(agents)), upstream_(std::move(upstream)) {
    for (const auto& [path, ino] : entries()) before_.emplace(path, ino);
    if (orphaned) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path_.data(), path_.size());
      ::unlink(path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
      const pid_t child = ::fork();
      if (child == 0) ::_exit(::listen(fd_, 16) == 0 ? 0 : 1);
      int status = -1;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_EQ(status, 0) << "the child's listen failed";
    } else {
      fd_ = test::listenAt(path_);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~NewcomerRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const string& path() const { return path_; }

 private:
  // One agent message (a four-byte length, then the body), or empty.
  static string frame(int fd) {
    string got;
    char buf[4096];
    while (got.size() < 4 || got.size() < 4 + ((static_cast<std::size_t>(static_cast<unsigned char>(got[0])) << 24) |
                                               (static_cast<std::size_t>(static_cast<unsigned char>(got[1])) << 16) |
                                               (static_cast<std::size_t>(static_cast<unsigned char>(got[2])) << 8) |
                                               static_cast<unsigned char>(got[3]))) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || got.size() > (1u << 20)) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::vector<std::pair<string, ino_t>> entries() const {
    std::vector<std::pair<string, ino_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(agents_, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) out.emplace_back(e.path().string(), st.st_ino);
    }
    return out;
  }
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (test::closedAsStranger(c)) continue;
      test::boundIo(c, 10);
      string target = upstream_;
      for (const auto& [path, ino] : entries()) {
        const auto was = before_.find(path);
        if (was == before_.end() || was->second != ino) target = path;
      }
      const int up = test::connectTo(target);
      if (up >= 0) {
        test::boundIo(up, 10);
        for (string ask = frame(c); !ask.empty(); ask = frame(c)) {
          if (::write(up, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) break;
          const string answer = frame(up);
          if (answer.empty() || ::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        }
        ::close(up);
      }
      ::close(c);
    }
  }

  string path_, agents_, upstream_;
  std::map<string, ino_t> before_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool runs(pid_t pid) {
  return ::kill(pid, 0) == 0 && readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == string::npos;
}

// The command a sentence quotes right after `marker`, in single quotes or,
// when a word of it is quoted, in backticks.
string quotedCommandAfter(const string& text, const string& marker) {
  const std::size_t at = text.find(marker);
  if (at == string::npos || at + marker.size() >= text.size()) return {};
  const char quote = text[at + marker.size()];
  if (quote != '\'' && quote != '`') return {};
  const std::size_t end = text.find(quote, at + marker.size() + 1);
  return end == string::npos ? string() : text.substr(at + marker.size() + 1, end - at - marker.size() - 1);
}

// A TCP port of 127.0.0.1 that nothing listens on: bound, read, closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A stand-in for this home's daemon at `path` (support/scripted_sockets.h,
// in the daemon's framing): each request frame is answered with the next of
// the turns `answers` holds for its method (the last one for every later
// frame), or, where that turn is empty, never. It takes only connections of
// this account, as the daemon does.
using Answers = decltype(ScriptedSockets::Socket::answers);
ScriptedSockets daemonStandIn(const string& path, Answers answers = {}) {
  return ScriptedSockets({{path, ScriptedSockets::Framing::rpc, std::move(answers)}});
}

// What this home's running daemon answers to each of `asks` (a method and
// its request), each asked on a connection of its own after the version
// exchange (the daemon answers one request a connection), each answer
// framed as that daemon frames it; the version answer is the version
// method's.
Answers answersOfTheDaemon(const string& home,
                                                 const vector<std::pair<rpc_wire::MethodId, string>>& asks) {
  Answers answers;
  constexpr auto kVersion = static_cast<std::uint8_t>(rpc_wire::MethodId::version);
  for (std::size_t i = 0; i <= asks.size(); ++i) {
    auto client = rpc_client::RpcClient::connectUnix(home + "/kel.sock", rpc_client::ReadBudget::millis(30000));
    EXPECT_TRUE(client) << errorName(client.error());
    if (!client) return answers;
    auto version = client->version();
    EXPECT_TRUE(version) << errorName(version.error());
    if (!version) return answers;
    if (i == 0) answers[kVersion] = {rpc_client::frameOf(kVersion, *version)};
    if (i > 0) {
      const auto method = static_cast<std::uint8_t>(asks[i - 1].first);
      auto reply = client->sendRequest(method, asks[i - 1].second);
      EXPECT_TRUE(reply) << static_cast<int>(method) << ": " << errorName(reply.error());
      if (reply) answers[method].push_back(rpc_client::frameOf(method, *reply));
    }
    client->close();
  }
  return answers;
}

// A shell listing of the daemon as an older daemon gives it, without the
// shells' pids and foreground; empty when the listing lacks either.
string withoutForegroundFacts(string listing) {
  for (const string member : {R"("shell_pids":{)", R"("foreground":")"}) {
    const std::size_t at = listing.find(member);
    if (at == string::npos) return {};
    const std::size_t end = listing.find(member.back() == '{' ? '}' : '"', at + member.size());
    listing.erase(at, end + 2 - at);
  }
  return listing;
}

// The same, asked as the account of `uid` and `gid` whose daemon serves
// `home` (a daemon takes no other account's connection): in a child that
// takes the account's ids and hands the frames back over a pipe, each as
// its method, its length and its bytes.
Answers answersOfTheDaemonAs(uid_t uid, gid_t gid, const string& home,
                             const vector<std::pair<rpc_wire::MethodId, string>>& asks) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    string out;
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      const Answers answers = answersOfTheDaemon(home, asks);
      for (std::size_t m = 0; m < answers.size(); ++m) {
        for (const string& frame : answers[m]) {
          const auto len = static_cast<std::uint32_t>(frame.size());
          out += static_cast<char>(m);
          out.append(reinterpret_cast<const char*>(&len), sizeof len);
          out += frame;
        }
      }
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  string in;
  char buf[65536];
  // The child's requests each end within their read budget.
  for (ssize_t n; child > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  Answers answers;
  for (std::size_t at = 0; at + 5 <= in.size();) {
    std::uint32_t len = 0;
    std::memcpy(&len, in.data() + at + 1, sizeof len);
    if (at + 5 + len > in.size()) break;
    answers[static_cast<std::uint8_t>(in[at])].push_back(in.substr(at + 5, len));
    at += 5 + len;
  }
  return answers;
}

// Where `image` carries its build record ("KELORD02", the length of its
// marker line, the line, its SHA-256), or npos; `len` is the line's length.
std::size_t buildRecordIn(const string& image, std::uint32_t& len) {
  std::size_t record = image.find("KELORD02");
  while (record != string::npos && image.compare(record + 16, 18, "kel-build-order/1 ") != 0) {
    record = image.find("KELORD02", record + 1);
  }
  if (record == string::npos) return record;
  len = 0;
  for (int i = 0; i < 4; ++i) {
    len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[record + 8 + i])) << (8 * i);
  }
  return record;
}

// The record's digest written again after its line was edited.
void resealBuildRecord(string& image, std::size_t record, std::uint32_t len) {
  const auto digest = sha256::digest(std::string_view(image).substr(record, 16 + len));
  image.replace(record + 16 + len, 32, reinterpret_cast<const char*>(digest.data()), 32);
}

// A copy of kel at `path` that runs as another build: with `commit_step` 0,
// the same build record in other bytes (one letter of the compiler's note);
// otherwise a build whose commit time is that many seconds later, written
// both in its record (the digest recomputed) and in the identity it checks
// the record against. Empty when the image is not laid out as expected.
string copyOfAnotherBuild(const string& path, int commit_step) {
  string image = readFile(KEL_BINARY);
  if (commit_step == 0) {
    const std::size_t note = image.find("GCC: (");
    if (note == string::npos) return {};
    image[note] = 'g';
  } else {
    std::uint32_t len = 0;
    const std::size_t record = buildRecordIn(image, len);
    if (record == string::npos) return {};
    // "kel-build-order/1 <version> <commit epoch> <build epoch> <sha>\n"
    const std::size_t version_at = record + 16 + 18;
    const std::size_t epoch_at = image.find(' ', version_at) + 1;
    const std::size_t epoch_end = image.find(' ', epoch_at);
    const std::uint64_t epoch = std::stoull(image.substr(epoch_at, epoch_end - epoch_at));
    const string later = std::to_string(epoch + static_cast<std::uint64_t>(commit_step));
    if (later.size() != epoch_end - epoch_at) return {};
    image.replace(epoch_at, later.size(), later);
    resealBuildRecord(image, record, len);
    // The identity compiled in: the commit time as one 64-bit word, once.
    char word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<char>(epoch >> (8 * i));
    const std::size_t at = image.find(std::string_view(word, 8));
    if (at == string::npos || image.find(std::string_view(word, 8), at + 1) != string::npos) return {};
    const std::uint64_t next = epoch + static_cast<std::uint64_t>(commit_step);
    for (int i = 0; i < 8; ++i) image[at + i] = static_cast<char>(next >> (8 * i));
  }
  writeFile(path, image);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A version lower than this build's, as long: its first non-zero digit
// less one ("0.3.30" gives "0.2.30"), so a home it served is one this
// build may take over.
string anEarlierVersion() {
  string version(build_order_marker::ownBuild().versionText());
  for (std::size_t i = 0; i < version.size(); ++i) {
    const bool leads = i == 0 || version[i - 1] == '.';
    const bool alone = i + 1 == version.size() || version[i + 1] == '.';
    if (version[i] >= '2' || (version[i] == '1' && (!leads || alone))) {
      --version[i];
      return version;
    }
  }
  return {};
}

// A version later than this build's, as long: its last digit plus one.
string aLaterVersion() {
  string version(build_order_marker::ownBuild().versionText());
  if (version.empty() || version.back() < '0' || version.back() >= '9') return {};
  ++version.back();
  return version;
}

// A copy of kel at `path` whose version is `version` (as long as this
// build's), in its record (the digest recomputed) and in the identity it
// answers with; empty when the image is not laid out as expected.
string copyOfAnotherVersion(const string& path, const string& version) {
  const string own(build_order_marker::ownBuild().versionText());
  if (version.size() != own.size() || version == own) return {};
  string image = readFile(KEL_BINARY);
  std::uint32_t len = 0;
  const std::size_t record = buildRecordIn(image, len);
  const std::size_t version_at = record + 16 + 18;
  if (record == string::npos || image.compare(version_at, own.size() + 1, own + " ") != 0) return {};
  image.replace(version_at, version.size(), version);
  resealBuildRecord(image, record, len);
  // The identity compiled in: the version text padded to 32 bytes, then its
  // length.
  const auto compiled = [](const string& v) { return v + string(32 - v.size(), '\0') + static_cast<char>(v.size()); };
  const string from = compiled(own), to = compiled(version);
  std::size_t edits = 0;
  for (std::size_t at = image.find(from); at != string::npos; at = image.find(from, at + to.size()), ++edits) {
    image.replace(at, to.size(), to);
  }
  if (edits == 0) return {};
  writeFile(path, image);
  ::chmod(path.c_str(), 0755);
  return path;
}

// ---- this machine: a fresh private home ----

class RemedyRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    test::paneShellEnvironment(env_, account_.path());
    env_.set("TMPDIR", scratch_.path());
  }
  void TearDown() override {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    pane_.end();
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
    // Hosts no row names any more are not reached by a kill: end them by
    // their environment, which names the home whole where a title may not.
    test::killHomeProcesses(home_.path());
  }

  RunResult kel(Words args, const vector<string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, env);
  }
  // A detached shell started in `dir` (this process's directory when empty).
  string created(const string& dir = {}) {
    const string cd = dir.empty() ? string() : "cd '" + dir + "' && ";
    auto r = test::run({"/bin/sh", "-c", cd + "exec " + string(KEL_BINARY) + " new --no-attach"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    string id = r.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  static string handleOf(const string& backing) { return backing.substr(0, backing.find('.')); }
  // The pid of the session host serving `backing`.
  pid_t hostOf(const string& backing) {
    const string mark = "kel shell " + backing + " [" + home_.path() + "]";
    pid_t host = 0;
    waitUntil([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const string name = e.path().filename();
        if (name.find_first_not_of("0123456789") == string::npos && cmdline(name).find(mark) != string::npos) {
          host = std::stoi(name);
        }
      }
      return host > 0;
    });
    return host;
  }
  // Ends the session host of `backing` outside kel: its row turns cold.
  // Until its last thread is through, its socket still queues a connect
  // (which a probe then sees closed, not refused).
  void killHost(const string& backing) {
    const pid_t host = hostOf(backing);
    ASSERT_GT(host, 0) << backing;
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return test::exitedWhole(host); }, 30s));
  }
  string lsOut() { return kel({"ls"}).out; }
  // The commands a printed sentence names, each checked to be there.
  vector<Words> named(const string& said, std::size_t count, test::Fills fills = {}) {
    auto commands = test::remediesIn(said, fills);
    EXPECT_EQ(commands.size(), count) << said;
    commands.resize(count);
    return commands;
  }
  // A command typed into a real terminal: a tmux pane whose shell is the
  // account's, with this home.
  void typeInPane(const Words& words) {
    string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
    for (const auto& w : words) line += " '" + w + "'";
    ASSERT_EQ(pane_.start(line), 0);
  }

  // A verb run against a stand-in daemon, what it must exit with and say.
  struct StandInRow {
    Words verb;
    int status;
    string says;
  };
  // Each row's verb run once at `standing_in` (`env` added), each sending it
  // one more frame of `method` (none was sent again), and the one command
  // every row names in the line that says what it must (empty when one
  // names another).
  Words commandNamedBeside(const ScriptedSockets& standing_in, rpc_wire::MethodId method,
                           const vector<StandInRow>& rows, const vector<string>& env = {}) {
    vector<Words> commands;
    std::uint32_t sent = 0;
    for (const auto& r : rows) {
      SCOPED_TRACE(r.says);
      auto ran = kel(r.verb, env);
      const string said = ran.out + ran.err;
      EXPECT_EQ(ran.status, r.status) << said;
      EXPECT_EQ(standing_in.asked(0, static_cast<std::uint8_t>(method)), ++sent) << said;
      const std::size_t at = said.find(r.says);
      EXPECT_NE(at, string::npos) << said;
      if (at == string::npos) return {};
      commands.push_back(named(said.substr(at, said.find('\n', at) - at), 1)[0]);
      EXPECT_EQ(commands.back(), commands.front()) << said;
      if (commands.back() != commands.front()) return {};
    }
    return commands.empty() ? Words{} : commands.front();
  }

  test::TempHome home_;
  test::TempDir account_, scratch_;
  test::EnvGuard env_;
  test::TmuxPane pane_{"kelrr" + std::to_string(::getpid())};
  vector<pid_t> stopped_;
};

// A cold shell whose directory was removed: made again, the attach the
// sentence names restarts the shell in it; the asserted kill it names
// removes the row of another such shell.
TEST_F(RemedyRuns, TheColdRestartRemediesRestartTheShellOrRemoveItsRow) {
  const string first = account_.file("one"), second = account_.file("two");
  fs::create_directories(first);
  fs::create_directories(second);
  const string a = created(first), b = created(second);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  killHost(a);
  killHost(b);
  fs::remove(first);
  fs::remove(second);

  auto refused = kel({"attach", handleOf(a)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("ShellCwdUnavailable"), string::npos) << refused.err;
  auto commands = named(refused.err, 2);
  fs::create_directories(first);
  typeInPane(commands[0]);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
  auto listed = lsOut();
  EXPECT_TRUE(test::regexSearch(listed, test::Regex(handleOf(a) + "  " + handleOf(a) + "\\.g[0-9]+  live  .*" + first)))
      << listed;

  auto other = kel({"attach", handleOf(b)});
  ASSERT_EQ(other.status, 1) << other.out << other.err;
  auto remove = named(other.err, 2)[1];
  auto removed = kel(remove);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(remove) << ": " << removed.out << removed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), b)) << lsOut();
}

// A cold shell's kill refusal names the asserted kill, which removes the row.
TEST_F(RemedyRuns, AColdShellsKillRefusalNamesTheKillThatRemovesIt) {
  const string id = created();
  killHost(id);
  auto refused = kel({"kill", handleOf(id)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("is cold"), string::npos) << refused.err;
  auto remove = named(refused.err, 1)[0];
  auto removed = kel(remove);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(remove) << ": " << removed.out << removed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// A plain kill of a stopped session host names the host and how to resume
// it; done as it says, the retry it names ends the shell.
TEST_F(RemedyRuns, APlainKillOfAStoppedHostSaysHowToResumeItBeforeTheRetry) {
  const string id = created();
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  stopped_.push_back(host);
  auto refused = kel({"kill", handleOf(id)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("kill not delivered"), string::npos) << refused.err;
  const string resume = quotedAfter(refused.err, "resume it with", '`', '`');
  ASSERT_EQ(resume, "kill -CONT " + std::to_string(host)) << refused.err;
  ASSERT_EQ(test::run({"/bin/sh", "-c", resume}).status, 0);
  auto retry = named(refused.err, 1)[0];
  auto killed = kel(retry);
  EXPECT_EQ(killed.status, 0) << test::joinedCommand(retry) << ": " << killed.out << killed.err;
  EXPECT_TRUE(killed.out.starts_with("killed: ")) << killed.out << killed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// The asserted kill of a shell that answers names the plain kill, which ends it.
TEST_F(RemedyRuns, AnAssertedKillOfALiveShellNamesThePlainKill) {
  const string id = created();
  auto refused = kel({"kill", "--prove-gone", handleOf(id)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto plain = named(refused.err, 1)[0];
  auto killed = kel(plain);
  EXPECT_EQ(killed.status, 0) << test::joinedCommand(plain) << ": " << killed.out << killed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// A shell killed outside kel whose socket went too: the assertion the
// refusal names removes the row. Typed first while the daemon answers that
// the shell's workload still runs (its look saw a process that ended before
// the client's), it names the same assertion again, which then removes it.
TEST_F(RemedyRuns, AShellWithNoGoneProofIsRemovedByTheAssertionNamed) {
  const string id = created();
  killHost(id);
  fs::remove(home_.file("dod/" + id));
  auto refused = kel({"kill", handleOf(id)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("no positive gone proof"), string::npos) << refused.err;
  auto assert_gone = named(refused.err, 1)[0];
  RunResult ended;
  {
    test::FrameRelay daemon(home_.file("kel.sock"), [](std::uint8_t method, const string&) {
      if (method != static_cast<std::uint8_t>(rpc_wire::MethodId::shell_kill)) return test::FrameRelay::Turn{};
      return test::FrameRelay::Turn{test::FrameRelay::Turn::Kind::answer,
                                    R"({"error":"KillAssertedGoneButWorkloadRuns"})"};
    });
    ASSERT_TRUE(daemon.ok());
    ended = kel(assert_gone);
  }
  ASSERT_EQ(ended.status, 1) << ended.out << ended.err;
  ASSERT_NE(ended.err.find("had processes running without its session host"), string::npos) << ended.err;
  assert_gone = named(ended.err, 1)[0];
  auto removed = kel(assert_gone);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(assert_gone) << ": " << removed.out << removed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// A shell whose socket is gone while its session host runs: the pid named
// is that host; once its programs and it are ended, the assertion named
// removes the row.
TEST_F(RemedyRuns, AShellWhoseHostRunsNamesTheHostToEndFirst) {
  const string id = created();
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  const string socket = home_.file("dod/" + id);
  ASSERT_EQ(::rename(socket.c_str(), (socket + ".away").c_str()), 0);
  auto refused = kel({"kill", "--prove-gone", handleOf(id)});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("then its session host (pid " + std::to_string(host) + ")"), string::npos) << refused.err;
  // The programs of that shell, then the host.
  std::set<pid_t> programs;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(host) + "/task")) {
    std::istringstream kids(readFile(t.path().string() + "/children"));
    for (pid_t p; kids >> p;) programs.insert(p);
  }
  for (pid_t p : programs) ::kill(p, SIGKILL);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !runs(host); }, 30s));
  auto assert_gone = named(refused.err, 1)[0];
  auto removed = kel(assert_gone);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(assert_gone) << ": " << removed.out << removed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// No such shell here: the listing the sentence names prints the shells.
TEST_F(RemedyRuns, AKillOfNoShellNamesTheListingThatShowsTheShells) {
  const string id = created();
  // Bare, and qualified with a host word that routes here.
  for (const string word : {"s9", "localhost/s9"}) {
    SCOPED_TRACE(word);
    auto refused = kel({"kill", word});
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    if (word.find('/') != string::npos) {
      EXPECT_EQ(refused.err, "kel: no shell 'localhost/s9'. `kel ls` lists each host's shells.\n");
    }
    auto listing = named(refused.err, 1)[0];
    auto listed = kel(listing);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(handleOf(id) + "  " + id + "  live"), string::npos) << listed.out;
  }
}

// An unknown word, a help topic that is none, and retired verbs: the
// commands named run and show what they were named for.
TEST_F(RemedyRuns, UnknownAndRetiredWordsNameCommandsThatRun) {
  const struct {
    Words typed;
    std::size_t count;
    string shows;
  } rows[] = {
      {{"frob"}, 1, "Usage"},
      {{"help", "frob"}, 1, "Usage"},
      {{"list"}, 1, "KEL_HOME="},
      {{"status"}, 2, ""},
  };
  for (const auto& r : rows) {
    auto refused = kel(r.typed);
    EXPECT_NE(refused.status, 0) << test::joinedCommand(r.typed);
    for (const auto& command : named(refused.err, r.count)) {
      auto ran = kel(command);
      // The command is taken (a usage refusal exits 2) and does its work.
      EXPECT_NE(ran.status, 2) << test::joinedCommand(command) << ": " << ran.err;
      EXPECT_EQ(ran.err.find("unknown command"), string::npos) << ran.err;
      EXPECT_NE((ran.out + ran.err).find(r.shows), string::npos) << test::joinedCommand(command) << ": " << ran.out;
    }
  }
}

// A label given to a handle: the spelling named labels the shell.
TEST_F(RemedyRuns, ALabelOfAHandleNamesTheBackingSpelling) {
  const string id = created();
  auto refused = kel({"label", handleOf(id), "lane=x"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  // The listing that prints the id, then the label given that id.
  auto labelled = named(refused.err, 2)[1];
  auto done = kel(labelled);
  EXPECT_EQ(done.status, 0) << test::joinedCommand(labelled) << ": " << done.err;
  EXPECT_NE(kel({"ls", "--json"}).out.find("\"lane\""), string::npos) << kel({"ls", "--json"}).out;
}

// A send to a bare handle: the backing named takes the input.
TEST_F(RemedyRuns, ASendToABareHandleNamesTheBackingThatTakesIt) {
  const string id = created();
  auto refused = kel({"send", handleOf(id), "--", "echo x"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto send = named(refused.err, 1)[0];
  // The sentence ends its command with "...": the words the user gave.
  send.insert(send.end(), {"--enter", "--", "echo R-$((40+2))"});
  auto sent = kel(send);
  EXPECT_EQ(sent.status, 0) << test::joinedCommand(send) << ": " << sent.err;
  EXPECT_TRUE(waitUntil(
      [&] {
        return kel({"history", id, "--screen"}).out.find("R-42") != string::npos;
      },
      30s))
      << kel({"history", id, "--screen"}).out;
}

// A wait on a login shell: the task the sentence says to mint can be
// waited for.
TEST_F(RemedyRuns, AWaitOnALoginShellNamesATaskThatCanBeWaitedFor) {
  const string id = created();
  auto refused = kel({"wait", id});
  ASSERT_NE(refused.status, 0) << refused.out << refused.err;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<argv>", "true"}};
  auto mint = named(refused.err, 1, fills)[0];
  auto minted = kel(mint);
  ASSERT_EQ(minted.status, 0) << test::joinedCommand(mint) << ": " << minted.err;
  string task = minted.out;
  while (!task.empty() && task.back() == '\n') task.pop_back();
  auto waited = kel({"wait", task, "--timeout", "60"});
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
}

// A watch whose deaths journal is a pipe stops at once naming it, rather
// than looking again to its deadline; moved aside as it says, the watch
// watches.
TEST_F(RemedyRuns, AWatchMeetingAPipeAtTheDeathsJournalNamesItAndThenWatches) {
  const string id = created();
  const string journal = home_.file("dod/watch/deaths.jsonl");
  ::unlink(journal.c_str());
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  auto refused = kel({"watch", id, "--until", "exited", "--timeout", "20"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("kel: watch failed: " + journal +
                             " is not a regular file of this account that kel may use (PrivateFileNotRegular): move "
                             "it aside, then retry\n"),
            string::npos)
      << refused.err;
  ASSERT_EQ(::rename(journal.c_str(), (journal + ".aside").c_str()), 0);
  auto watched = kel({"watch", id, "--until", "exited", "--timeout", "1"});
  EXPECT_EQ(watched.status, 3) << watched.out << watched.err;
  EXPECT_NE(watched.out.find("\"state\":\"working\""), string::npos) << watched.out;
}

// A history read of a cold shell: the attach named revives it in a terminal.
TEST_F(RemedyRuns, AHistoryOfAColdShellNamesTheAttachThatRevivesIt) {
  const string id = created();
  killHost(id);
  auto refused = kel({"history", handleOf(id), "--tail", "2"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto revive = named(refused.err, 1)[0];
  typeInPane(revive);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
  EXPECT_NE(lsOut().find(handleOf(id) + "  " + handleOf(id) + ".g2  live"), string::npos) << lsOut();
}

// A history with no scrollback names the screen read, which reads the screen.
// A pipe at the name of a shell's screen socket, planted before its host
// could bind there (the next shell takes the handle a killed one freed, at
// the next generation): its screen read names the file and the attach that
// shows the shell, which, typed in a terminal, shows it.
TEST_F(RemedyRuns, AScreenReadStoppedByWhatLiesAtItsSocketNamesTheAttachThatShowsIt) {
  const string probed = created();
  ASSERT_FALSE(probed.empty());
  const string handle = handleOf(probed);
  ASSERT_EQ(kel({"kill", handle}).status, 0);
  const string backing = handle + ".g" + std::to_string(std::stoi(probed.substr(probed.find(".g") + 2)) + 1);
  const string path = home_.file("peek/view/" + backing);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  ASSERT_EQ(created(), backing) << "the next shell took another name";
  auto refused = kel({"history", backing, "--screen"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find(path + " is not the socket its shell's host made there ("), string::npos) << refused.err;
  const auto attach = named(refused.err, 1)[0];
  ASSERT_EQ(attach, (Words{"attach", handle})) << refused.err;
  typeInPane(attach);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
}

TEST_F(RemedyRuns, NoScrollbackNamesTheScreenRead) {
  const string id = created();
  auto empty = kel({"history", id, "--tail", "3"});
  const string said = empty.out + empty.err;
  ASSERT_NE(said.find("no scrollback"), string::npos) << said;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<target>", id}};
  auto screen = named(said, 1, fills)[0];
  auto read = kel(screen);
  EXPECT_EQ(read.status, 0) << test::joinedCommand(screen) << ": " << read.err;
}

// A shell spelled with two slashes: the start named prints a line that,
// passed unchanged, names the shell.
TEST_F(RemedyRuns, AShellSpellingWithTwoSlashesNamesTheLineToPass) {
  auto refused = kel({"history", "box1/s1/g2", "--tail", "1"});
  ASSERT_NE(refused.status, 0) << refused.out << refused.err;
  auto start = named(refused.err, 1)[0];
  auto made = kel(start);
  ASSERT_EQ(made.status, 0) << test::joinedCommand(start) << ": " << made.err;
  string line = made.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  auto read = kel({"history", line, "--screen"});
  EXPECT_EQ(read.status, 0) << line << ": " << read.err;
}

// An attach of a free handle with an argv: the start named, typed in a
// terminal with the argv filled in, runs it in a new shell.
TEST_F(RemedyRuns, AnAttachOfAFreeHandleWithAnArgvNamesTheStart) {
  auto refused = kel({"attach", "s5", "--", "/bin/sh"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<argv>", "/bin/sh"}};
  // The listing the first sentence names, then the start.
  auto commands = named(refused.err, 2, fills);
  EXPECT_EQ(kel(commands[0]).status, 0);
  typeInPane(commands[1]);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
  EXPECT_TRUE(test::regexSearch(lsOut(), test::Regex("s0  s0\\.g1  live"))) << lsOut();
}

// A retired generation: the attach named, typed in a terminal, reaches the
// live one.
TEST_F(RemedyRuns, ARetiredGenerationNamesTheAttachOfTheLiveOne) {
  const string id = created();
  killHost(id);
  {
    test::TmuxPane revive("kelrv" + std::to_string(::getpid()));
    ASSERT_EQ(revive.start("env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " attach " + handleOf(id)), 0);
    ASSERT_TRUE(revive.shellAnswers()) << revive.screen();
  }
  auto refused = kel({"kill", id});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("is retired"), string::npos) << refused.err;
  typeInPane(named(refused.err, 1)[0]);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
  EXPECT_NE(lsOut().find(handleOf(id) + "  " + handleOf(id) + ".g2  live"), string::npos) << lsOut();
}

// A send that expects a screen the shell does not show: the screen read
// named gives the hash of the one it shows, and a send expecting that one
// is delivered.
TEST_F(RemedyRuns, ASendExpectingAnotherScreenNamesTheReadOfTheOneShown) {
  const string id = created();
  auto refused = kel({"send", id, "--answer-from-human", "--expect-screen", string(64, '0'), "--", "echo x"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("ScreenMismatch"), string::npos) << refused.err;
  auto screen = kel(named(refused.err, 1)[0]);
  ASSERT_EQ(screen.status, 0) << screen.err;
  const string hash = quotedAfter(screen.out, "\"screen_hash\":", '"', '"');
  ASSERT_EQ(hash.size(), 64u) << screen.out;
  auto sent = kel({"send", id, "--answer-from-human", "--expect-screen", hash, "--enter", "--", "echo R-$((40+2))"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(test::hostShows(home_.file("dod/" + id), "R-42"));
}

// A host word no registry names: the listing named runs and does not list it.
TEST_F(RemedyRuns, AHostWordOfNoConfiguredHostNamesTheHostListing) {
  auto refused = kel({"kill", "nohost/s0"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto listed = kel(named(refused.err, 1)[0]);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("nohost"), string::npos) << listed.out;
}

// A damaged machine-name record: done as the doctor says (the stop it
// names, the file removed, a start), the OS name is taken.
TEST_F(RemedyRuns, ADamagedMachineNameIsMendedAsTheDoctorSays) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  writeFile(home_.file("host-name"), "bad\x01name");
  auto report = kel({"doctor"});
  const string said = report.out + report.err;
  const std::size_t at = said.find("stop this home's daemon");
  ASSERT_NE(at, string::npos) << said;
  const string line = said.substr(at, said.find('\n', at) - at);
  ASSERT_NE(line.find("remove " + home_.file("host-name")), string::npos) << line;
  auto stop = named(line, 1)[0];
  EXPECT_EQ(kel(stop).status, 0) << test::joinedCommand(stop);
  fs::remove(home_.file("host-name"));
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  const string again = kel({"doctor"}).out;
  EXPECT_NE(again.find(string("machine name: ") + name), string::npos) << again;
  EXPECT_EQ(again.find("is invalid"), string::npos) << again;
}

// A create grants the shell the agent in SSH_AUTH_SOCK when that socket is
// where sshd puts a forwarded one, its place is this account's own and
// private, and, for an agent an attached client declared, its peer is sshd.
// A real ssh-agent at such a place, with each fault made for real, and at
// sshd's place a second name of a live shell's agent socket, an agent that
// relays back into the shell being born, a declared one whose peer is not
// sshd or is gone, or a link to a console agent where a donor shell's grant
// came from, or a donor whose host answers the birth otherwise than it
// answered the client (its grant blocked, or host policy serving it), refuses
// the create with that refusal's own sentence; the command it names tells
// of explicit host signing, its other way (--no-grant-agent) creates at
// once, and once a fault of the place is mended the same create takes the
// grant.
TEST_F(RemedyRuns, EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt) {
  using Refusal = shell_birth::AgentRefusal;
  char place[] = "/tmp/ssh-kelgXXXXXX";
  ASSERT_NE(::mkdtemp(place), nullptr);
  const string dir = place;
  struct Removed {
    string dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{dir};
  test::RealSshAgent agent(dir + "/agent." + std::to_string(::getpid()));
  ASSERT_TRUE(agent.ready());
  const passwd* other = ::getpwnam("kel-test");
  // Giving a file to another account needs root and kel-test (scripts/setup
  // makes it): without them those rows are left out, and say so.
  const bool can_give = ::geteuid() == 0 && other != nullptr;
  const auto chownTo = [&](const string& path, bool make) {
    return ::chown(path.c_str(), make ? other->pw_uid : ::geteuid(), static_cast<gid_t>(-1)) == 0;
  };
  const Words create{"new", "--no-attach", "--exec", "--", "true"};
  // A create run here with `offered` in SSH_AUTH_SOCK.
  const auto at = [&](const string& offered) {
    return [&, offered](const Words& flags) {
      Words words = create;
      words.insert(words.begin() + 2, flags.begin(), flags.end());
      return kel(words, {"SSH_AUTH_SOCK=" + offered});
    };
  };
  const auto here = at(agent.path());
  // Other places of sshd's shape, for what is planted there.
  test::ForwardDir linked, relayed, declared, orphaned, donated;
  std::optional<NewcomerRelay> relay, stranger, orphan, donor_agent, console;
  // The handle of a live shell created with the agent at `path`, or empty.
  const auto donorWith = [&](const string& path) {
    auto donor = kel({"new", "--no-attach"}, {"SSH_AUTH_SOCK=" + path});
    string id = donor.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return donor.status == 0 ? handleOf(id) : string();
  };
  // The attach of a new shell in `pane`, bringing the agent at `path`; the
  // creates after it are typed there.
  test::TmuxPane second("kelrg" + std::to_string(::getpid())), third("kelrd" + std::to_string(::getpid()));
  test::TmuxPane* typing = &pane_;
  const auto attachBringing = [&](test::TmuxPane& pane, const string& path) {
    typing = &pane;
    return pane.start("env SSH_AUTH_SOCK=" + path + " KEL_HOME=" + home_.path() + " " + KEL_BINARY + " new") == 0 &&
           pane.shellAnswers();
  };
  // A create typed in the shell of that attach, its status and standard
  // error read from files.
  int typed = 0;
  const auto inShell = [&](const Words& flags) {
    const string out = scratch_.path() + "/typed." + std::to_string(++typed);
    string line = KEL_BINARY;
    for (const auto& w : create) line += " " + w;
    for (const auto& w : flags) line.insert(line.find(" --exec"), " " + w);
    typing->type(line + " 2> " + out + ".err; echo $? > " + out + ".tmp; mv " + out + ".tmp " + out + ".rc");
    RunResult r;
    EXPECT_TRUE(waitUntil([&] { return !readFile(out + ".rc").empty(); }, 60s)) << typing->screen();
    r.status = std::atoi(readFile(out + ".rc").c_str());
    r.err = readFile(out + ".err");
    return r;
  };
  // A live donor shell granted the real agent, and a stand-in at its
  // session host's socket (the real one moved to a name no route lookup
  // asks) that passes every frame through but answers each create's second
  // agent-state question and every later one, the birth's, with the form
  // `otherwise` makes of the host's real answer. The client's look comes
  // first, so it sees the grant the host really holds.
  using Form = std::function<void(nlohmann::json&)>;
  const Form grantBlocked = [](nlohmann::json& a) {
    a["admission"] = {{"source", "grant_blocked"}, {"path", nullptr}};
    a["creator_grant"]["state"] = "pending";
  };
  const Form servedByHostPolicy = [&](nlohmann::json& a) {
    const string socket = scratch_.path() + "/host-policy.sock";
    a["admission"] = {{"source", "host_policy"}, {"path", socket}};
    a["creator_grant"] = nullptr;
    a["host_policy"] = {{"state", "enabled"},
                        {"error", nullptr},
                        {"home", a["host_policy"]["home"]},
                        {"socket", socket},
                        {"consent", "persistent-host-signing-v1"}};
  };
  string donor_backing;
  std::atomic<int> agent_asks{0};  // outlives the stand-in's thread that counts
  std::optional<test::FrameRelay> donor_host;
  const auto donorAnswering = [&](bool make, const Form& otherwise) {
    if (!make) {
      donor_host.reset();
      return true;
    }
    if (donor_backing.empty()) {
      auto donor = kel({"new", "--no-attach"}, {"SSH_AUTH_SOCK=" + agent.path()});
      if (donor.status != 0) return false;
      donor_backing = donor.out.substr(0, donor.out.find('\n'));
    }
    const string socket = home_.file("dod/" + donor_backing);
    string question;
    if (!ipc::appendMessage(question, ipc::Tag::AgentState, agent_state::kQuery)) return false;
    std::array<char, agent_state::kAnswerMax> buf{};
    auto real = ipc::askAfterInfo(socket, question, buf, ipc::Deadline::after(30'000'000'000));
    if (!real || real->tag != agent_state::kTag) return false;
    auto answer = nlohmann::json::parse(real->payload, nullptr, false);
    if (!answer.is_object() || answer["admission"]["source"] != "creator_grant") return false;
    otherwise(answer);
    const string form = answer.dump();
    // The form must be one a host could give, or the birth would read it
    // as no answer at all.
    auto read = agent_state::parseDaemonAnswer(agent_state::kTag, form);
    if (!read || !*read) return false;
    donor_host.emplace(
        socket,
        [&agent_asks, form](std::uint8_t tag, const string&) {
          if (tag != agent_state::kTag || ++agent_asks < 2) return test::FrameRelay::Turn{};
          return test::FrameRelay::Turn{test::FrameRelay::Turn::Kind::answer, form};
        },
        test::FrameRelay::Framing::host);
    return donor_host->ok();
  };
  // A create offering the donor's own agent socket, its questions counted
  // afresh.
  const auto atDonor = [&](const Words& flags) {
    agent_asks = 0;
    return at(home_.file("agent/" + handleOf(donor_backing) + ".sock"))(flags);
  };
  struct Row {
    vector<Refusal> as;  // the refusal it meets (one of them: the kernel decides the peer's)
    string fault;
    bool gives;  // the fault gives a file to another account
    std::function<bool(bool)> make;  // true: make the fault, false: mend it (none: no mending)
    std::function<RunResult(const Words&)> create;
  };
  const Row rows[] = {
      {{Refusal::insecure_directory}, "its directory open to the group", false,
       [&](bool make) { return ::chmod(dir.c_str(), make ? 0750 : 0700) == 0; }, here},
      {{Refusal::insecure_directory}, "its directory writable by others", false,
       [&](bool make) { return ::chmod(dir.c_str(), make ? 0777 : 0700) == 0; }, here},
      {{Refusal::wrong_owner}, "the socket another account's", true,
       [&](bool make) { return chownTo(agent.path(), make); }, here},
      {{Refusal::wrong_owner}, "its directory another account's", true, [&](bool make) { return chownTo(dir, make); },
       here},
      // Declared by an attached client, the agent is qualified as sshd's:
      // its peer must be proven sshd. A relay this test serves is proven
      // another program; one whose listening process is gone cannot be
      // proven at all.
      {{Refusal::not_sshd}, "declared by an attached client, its peer not sshd", false,
       [&](bool make) {
         if (!make) return false;
         stranger.emplace(declared.socket(), scratch_.path() + "/none", agent.path());
         return attachBringing(pane_, declared.socket());
       },
       inShell},
      {{Refusal::peer_unavailable}, "declared by an attached client, its peer gone", false,
       [&](bool make) {
         if (!make) return false;
         orphan.emplace(orphaned.socket(), scratch_.path() + "/none", agent.path(), true);
         return attachBringing(second, orphaned.socket());
       },
       inShell},
      // A shell granted an agent at sshd's place, that place then linked to
      // a console agent: a create typed in that shell offers the place its
      // grant came from, and its birth finds a console socket there that no
      // attached client declared.
      {{Refusal::not_forwarded}, "a donor's place at sshd's replaced by a link to a console agent", false,
       [&](bool make) {
         if (!make) return false;
         donor_agent.emplace(donated.socket(), scratch_.path() + "/none", agent.path());
         console.emplace(scratch_.path() + "/console.sock", scratch_.path() + "/none", agent.path());
         const string donor = donorWith(donated.socket());
         if (donor.empty() || ::unlink(donated.socket().c_str()) != 0 ||
             ::symlink(console->path().c_str(), donated.socket().c_str()) != 0) {
           return false;
         }
         typing = &third;
         return third.start("env -u SSH_AUTH_SOCK KEL_HOME=" + home_.path() + " " + KEL_BINARY + " attach " + donor) ==
                    0 &&
                third.shellAnswers();
       },
       inShell},
      // A second name at sshd's place for a live shell's own agent socket,
      // which answers as that shell's agent: a Kel socket, not an agent.
      {{Refusal::kel_endpoint}, "a live shell's agent socket linked at sshd's place", false,
       [&](bool make) {
         if (!make) return false;
         const string donor = donorWith(agent.path());
         return !donor.empty() && ::link(home_.file("agent/" + donor + ".sock").c_str(), linked.socket().c_str()) == 0;
       },
       at(linked.socket())},
      // An agent at sshd's place that answers as the real one until the
      // shell's own socket appears and relays to that socket after.
      {{Refusal::loop}, "an agent at sshd's place relaying into the shell being born", false,
       [&](bool make) {
         if (!make) return false;
         relay.emplace(relayed.socket(), home_.file("agent"), agent.path());
         return true;
       },
       at(relayed.socket())},
      // A donor granted the real agent, offered at its own socket: the
      // client's look at the route passes through to the donor's host, and
      // the birth's look after it is answered by the stand-in there, as a
      // donor whose grant was blocked or one served by host policy would
      // answer. Mended, the donor's host answers both.
      {{Refusal::unresolved}, "the donor's host answering the birth that its grant is blocked", false,
       [&](bool make) { return donorAnswering(make, grantBlocked); }, atDonor},
      {{Refusal::host_policy}, "the donor's host answering the birth that host policy serves it", false,
       [&](bool make) { return donorAnswering(make, servedByHostPolicy); }, atDonor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    if (row.gives && !can_give) {
      std::cout << "left out (needs root and the kel-test account): " << row.fault << "\n";
      continue;
    }
    ASSERT_TRUE(row.make(true)) << typing->screen();
    auto refused = row.create({});
    EXPECT_NE(refused.status, 0) << refused.out;
    string line;
    for (Refusal r : row.as) {
      const string said = "kel: " + agent_grant::refusalLine(r);
      if (refused.err.find(said + "\n") != string::npos) line = said;
    }
    ASSERT_FALSE(line.empty()) << refused.err;
    auto help = named(line, 1)[0];
    EXPECT_EQ(help, (Words{"help", "ssh-agent"}));
    auto told = kel(help);
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("host signing"), string::npos) << told.out;
    EXPECT_EQ(row.create({"--no-grant-agent"}).status, 0);
    if (!row.make(false)) continue;
    auto granted = row.create({});
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_EQ(granted.err.find("agent grant refused"), string::npos) << granted.err;
  }
}

// Raw history asked for on a terminal: the redirected read the sentence
// names writes the bytes.
TEST_F(RemedyRuns, RawHistoryOnATerminalNamesTheRedirectedRead) {
  const string id = created();
  const string server = "kelrh" + std::to_string(::getpid());
  test::TmuxPane pane(server);
  ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " history " + id +
                       " --all --vt; echo RC=$?; sleep 600"),
            0);
  ASSERT_TRUE(pane.shows("RC=")) << pane.screen();
  const string said = test::paneScreen(server, {"-J"});
  ASSERT_NE(said.find("writes unescaped bytes"), string::npos) << said;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<target>", id}};
  auto read = named(said.substr(said.find("--vt writes")), 1, fills)[0];
  auto bytes = kel(read);
  EXPECT_EQ(bytes.status, 0) << test::joinedCommand(read) << ": " << bytes.err;
  EXPECT_FALSE(bytes.out.empty()) << test::joinedCommand(read);
}

// A registry host of a reserved name: the removal named removes it.
TEST_F(RemedyRuns, ARegistryHostOfAReservedNameNamesItsRemoval) {
  writeFile(home_.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"local",)"
                                       R"("ssh_host":"box","connected":true}]})");
  auto refused = kel({"up", "local", "--no-attach"});
  ASSERT_NE(refused.status, 0) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("is never dialed"), string::npos) << refused.err;
  auto remove = named(refused.err, 1)[0];
  auto removed = kel(remove);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(remove) << ": " << removed.err;
  EXPECT_EQ(kel({"host", "ls"}).out.find("local\t"), string::npos) << kel({"host", "ls"}).out;
}

// A host that is not configured, removed: the listing named runs.
TEST_F(RemedyRuns, ARemovalOfNoConfiguredHostNamesTheHostListing) {
  auto refused = kel({"host", "rm", "box1"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto listing = named(refused.err, 1)[0];
  auto listed = kel(listing);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("box1"), string::npos) << listed.out;
}

// The doctor of a home with no daemon: the start named, typed in a
// terminal, starts this machine's daemon and a shell, also where a default
// host elsewhere is configured.
TEST_F(RemedyRuns, TheDoctorOfAHomeWithNoDaemonNamesTheStartHere) {
  writeFile(home_.file("config.json"), R"({"version":1,"default_host":"far","hosts":[{"source_id":"h-1",)"
                                       R"("display_name":"far","ssh_host":"far.invalid","connected":true}]})");
  auto report = kel({"doctor"});
  const string said = report.out + report.err;
  const string line = said.substr(0, said.find('\n', said.find("start a local session")));
  ASSERT_NE(line.find("start a local session"), string::npos) << said;
  auto start = named(line.substr(line.rfind('\n') + 1), 1)[0];
  typeInPane(start);
  EXPECT_TRUE(pane_.shellAnswers()) << test::joinedCommand(start) << "\n" << pane_.screen();
  EXPECT_TRUE(fs::exists(home_.file("kel.sock")));
  EXPECT_TRUE(test::regexSearch(lsOut(), test::Regex("s0  s0\\.g1  live"))) << lsOut();
}

// A registration naming a process that serves no home: done as the
// sentence says, the daemon it names starts.
TEST_F(RemedyRuns, ARegistrationNamingAStrangerNamesTheStartAfterItsRemoval) {
  const test::Stranger running;
  const pid_t stranger = running.pid;
  writeFile(home_.file("kel.pid"), std::to_string(stranger) + "\n");
  auto listed = kel({"ls"});
  const string said = listed.out + listed.err;
  ASSERT_NE(said.find("does not serve this home"), string::npos) << said;
  for (const string& file : {home_.file("kel.pid"), home_.file("kel.pid.boot")}) {
    EXPECT_NE(said.find(file), string::npos) << said;
    fs::remove(file);
  }
  const std::size_t from = said.find("remove ");
  auto ensure = named(said.substr(from, said.find('\n', from) - from), 1)[0];
  auto started = kel(ensure);
  EXPECT_EQ(started.status, 0) << test::joinedCommand(ensure) << ": " << started.err;
  EXPECT_TRUE(runs(stranger));
  EXPECT_EQ(kel({"ls"}).status, 0);
}

// A host ssh cannot reach: the ssh command named reads the config file kel's
// ssh read (KEL_SSH_CONFIG), so it asks the same endpoint and meets the same
// refusal; a host of this home's registry also names its removal, which
// removes it.
TEST_F(RemedyRuns, AnUnreachableHostNamesTheSshTryThatAsksTheSameEndpoint) {
  const int port = closedPort();
  ASSERT_GT(port, 0);
  const string config = account_.file("ssh config");
  writeFile(config, "Host tw\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                        "\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n");
  env_.set("KEL_SSH_CONFIG", config);
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"reg","ssh_host":"tw","connected":true}]})");
  const string refused_there = "port " + std::to_string(port) + ": Connection refused";
  for (const string host : {"tw", "reg"}) {
    auto up = kel({"up", host, "--no-attach"});
    ASSERT_NE(up.status, 0) << up.out << up.err;
    ASSERT_NE(up.err.find(refused_there), string::npos) << up.err;
    const string tried = quotedCommandAfter(up.err, host == "tw" ? "(try " : "check it with ");
    ASSERT_TRUE(tried.starts_with("ssh ")) << up.err;
    auto ssh = test::run({"/bin/sh", "-c", tried});
    EXPECT_EQ(ssh.status, 255) << tried << ": " << ssh.err;
    EXPECT_NE(ssh.err.find(refused_there), string::npos) << tried << ": " << ssh.err;
    if (host == "reg") {
      auto rm = named(up.err, 1)[0];
      auto removed = kel(rm);
      EXPECT_EQ(removed.status, 0) << test::joinedCommand(rm) << ": " << removed.err;
      EXPECT_EQ(kel({"host", "ls"}).out.find("reg"), string::npos) << kel({"host", "ls"}).out;
    }
  }
}

// Registry hosts no connection can use: one whose ssh destination ssh would
// read as an option, and a name two hosts share. The removal each refusal
// names removes the host.
TEST_F(RemedyRuns, RegistryHostsNoConnectionCanUseNameTheirRemoval) {
  const struct {
    string hosts, word, says;
  } rows[] = {
      {R"({"source_id":"h-1","display_name":"dash","ssh_host":"-oProxyCommand=x","connected":true})", "dash",
       "is never dialed"},
      {R"({"source_id":"h-1","display_name":"dup","ssh_host":"a.invalid","connected":true},)"
       R"({"source_id":"h-2","display_name":"dup","ssh_host":"b.invalid","connected":true})",
       "dup", "names two configured hosts"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    writeFile(home_.file("config.json"), R"({"version":1,"hosts":[)" + r.hosts + "]}");
    auto refused = kel({"kill", r.word + "/s1"});
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
    auto remove = named(refused.err, 1)[0];
    auto removed = kel(remove);
    EXPECT_EQ(removed.status, 0) << test::joinedCommand(remove) << ": " << removed.err;
    auto listed = kel({"host", "ls"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find(r.word), string::npos) << listed.out;
  }
}

// A terminal-notification switch that cannot be read: the setting the
// doctor names writes it, and the doctor no longer warns of it.
TEST_F(RemedyRuns, AnUnreadableNotificationSwitchIsSetAsTheDoctorSays) {
  const string flag = home_.file("push-terminal-notifications");
  writeFile(flag, "sometimes\n");
  ::chmod(flag.c_str(), 0600);
  auto report = kel({"doctor"});
  const string said = report.out + report.err;
  const std::size_t at = said.find("terminal-notification switch unreadable");
  ASSERT_NE(at, string::npos) << said;
  auto set = named(said.substr(at, said.find('\n', at) - at), 1)[0];
  auto done = kel(set);
  EXPECT_EQ(done.status, 0) << test::joinedCommand(set) << ": " << done.err;
  EXPECT_EQ(readFile(flag), "on");
  const string again = kel({"doctor"}).out;
  EXPECT_EQ(again.find("terminal=invalid"), string::npos) << again;
  EXPECT_EQ(again.find("switch unreadable"), string::npos) << again;
}

// Retired verbs that name their replacement: `shell` names the start, which
// typed in a terminal attaches a new shell; `prune` names the kill, which
// given that shell ends it.
TEST_F(RemedyRuns, RetiredVerbsNameTheVerbsThatReplacedThem) {
  auto shell = kel({"shell"});
  ASSERT_NE(shell.status, 0) << shell.out << shell.err;
  typeInPane(named(shell.err, 1)[0]);
  EXPECT_TRUE(pane_.shellAnswers()) << pane_.screen();
  ASSERT_TRUE(test::regexSearch(lsOut(), test::Regex("s0  s0\\.g1  live"))) << lsOut();
  auto prune = kel({"prune"});
  ASSERT_NE(prune.status, 0) << prune.out << prune.err;
  auto kill = named(prune.err, 1)[0];
  kill.push_back("s0");
  auto killed = kel(kill);
  EXPECT_EQ(killed.status, 0) << test::joinedCommand(kill) << ": " << killed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), "s0.g1")) << lsOut();
}

// A daemon socket that takes connections and never answers: a kill and an
// attach both name this home's daemon start, which, typed, replaces the
// silent socket with a daemon that answers.
// A start beside this home's daemon once it may open only the one file a
// request's connection takes: the start names the stop of that daemon,
// which, typed, ends it, and the start run again is served by a daemon of
// its own limit and makes its shell.
TEST_F(RemedyRuns, AStartBesideADaemonOutOfFilesNamesTheStopAfterWhichItStarts) {
  ASSERT_FALSE(created().empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(home_.file("kel.pid"))));
  // The fewest it holds over some readings: a file it holds for a moment is
  // not room.
  std::size_t open = SIZE_MAX;
  for (int reading = 0; reading < 50; ++reading) {
    std::size_t now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) ++now;
    open = std::min(open, now);
  }
  const struct rlimit tight{open + 1, open + 1};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  auto refused = kel({"new", "--no-attach"});
  ASSERT_NE(refused.status, 0) << refused.out;
  const string says = "kel or this home's daemon may open no more files (ProcessFdQuotaExceeded).";
  const std::size_t at = refused.err.find("kel: session start failed: " + says);
  ASSERT_NE(at, string::npos) << refused.err;
  // The sentence alone: its opening "kel or" names no command.
  const string sentence = refused.err.substr(refused.err.find(says, at));
  const Words stop = named(sentence, 1)[0];
  ASSERT_EQ(stop, (Words{"daemon", "--stop"})) << refused.err;
  auto stopped = kel(stop);
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(waitUntil([&] { return !runs(daemon); })) << stopped.out << stopped.err;
  auto started = kel({"new", "--no-attach"});
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  const string fresh = started.out.substr(0, started.out.find('\n'));
  EXPECT_NE(lsOut().find(fresh + "  live"), string::npos) << started.out;
}

// A start on another host while a file of this home keeps this machine's
// daemon from starting: no ssh ran, and the start names the ensure that
// says why; typed, it names the file, and once the file is moved aside
// the ensure typed again starts the daemon.
TEST_F(RemedyRuns, AStartOnAHostBesideALocalDaemonThatCannotStartNamesTheEnsureThatSaysWhy) {
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo.invalid","connected":true}]})");
  const string lock = home_.file("control-plane.lock");
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno);
  auto refused = kel({"new", "--no-attach", "lo"});
  ASSERT_NE(refused.status, 0) << refused.out;
  ASSERT_NE(refused.err.find("kel: session start failed: lo was not asked: this machine's kel daemon did not start "
                             "(`kel daemon --ensure` says why)"),
            string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("ssh exited"), string::npos) << refused.err;
  const Words ensure = named(refused.err, 1)[0];
  ASSERT_EQ(ensure, (Words{"daemon", "--ensure"})) << refused.err;
  auto why = kel(ensure);
  EXPECT_NE(why.status, 0) << why.out;
  EXPECT_NE(why.err.find(lock + " is not a regular file of this account that kel may use (PrivateFileNotRegular): "
                                "move it aside, then retry"),
            string::npos)
      << why.err;
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  auto ensured = kel(ensure);
  EXPECT_EQ(ensured.status, 0) << ensured.out << ensured.err;
  EXPECT_TRUE(runs(static_cast<pid_t>(std::stol("0" + readFile(home_.file("kel.pid")))))) << ensured.err;
}

TEST_F(RemedyRuns, ADaemonSocketThatNeverAnswersIsReplacedByTheStartNamed) {
  ScriptedSockets silent = daemonStandIn(home_.file("kel.sock"));
  ASSERT_GT(silent.pid(), 0);
  auto killed = kel({"kill", "s0"});
  ASSERT_EQ(killed.status, 1) << killed.out << killed.err;
  ASSERT_NE(killed.err.find("DaemonUnreachable"), string::npos) << killed.err;
  auto attached = kel({"attach", "--detached", "s0"});
  ASSERT_EQ(attached.status, 1) << attached.out << attached.err;
  ASSERT_NE(attached.err.find("shell handles are resolved by the daemon"), string::npos) << attached.err;
  auto start = named(killed.err, 1)[0];
  EXPECT_EQ(test::joinedCommand(named(attached.err, 1)[0]), test::joinedCommand(start)) << attached.err;
  auto started = kel(start);
  EXPECT_EQ(started.status, 0) << test::joinedCommand(start) << ": " << started.err;
  EXPECT_FALSE(runs(silent.pid()));
  auto listed = kel({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
}

// A shell whose socket takes connections and never answers while its
// session host runs: a plain kill and an asserted one both name the kill to
// run once it answers, and nothing to resume, whether the birth ledger names
// that host's pid or holds no record of it; when the host has its socket
// again, that kill ends the shell.
TEST_F(RemedyRuns, AShellSilentWhileItsHostRunsIsKilledOnceItAnswers) {
  // Ledgers of this test's own: the one the shell is born into, and one
  // without its record.
  const string ledger = scratch_.file("ledger"), empty = scratch_.file("no-record");
  for (const string& dir : {ledger, empty}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  env_.set("KEL_TEST_BIRTH_LEDGER_HOME", ledger);
  const string id = created();
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  const string socket = home_.file("dod/" + id);
  ASSERT_EQ(::rename(socket.c_str(), (socket + ".away").c_str()), 0);
  const string named_pid = "(pid " + std::to_string(host) + ") did not answer";
  vector<Words> retries;
  {
    // The session host's socket, in its framing: it takes connections and
    // answers nothing.
    ScriptedSockets silent({{socket, ScriptedSockets::Framing::host, {}}});
    ASSERT_TRUE(silent.listening()) << socket;
    for (const string& birth : {ledger, empty}) {
      env_.set("KEL_TEST_BIRTH_LEDGER_HOME", birth);
      for (const Words& kill : {Words{"kill", handleOf(id)}, Words{"kill", "--prove-gone", handleOf(id)}}) {
        SCOPED_TRACE(test::joinedCommand(kill) + (birth == ledger ? "" : ", no ledger record"));
        auto refused = kel(kill);
        ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
        ASSERT_NE(refused.err.find("did not answer"), string::npos) << refused.err;
        EXPECT_EQ(refused.err.find(named_pid) != string::npos, birth == ledger) << refused.err;
        EXPECT_EQ(refused.err.find("kill -CONT"), string::npos) << refused.err;
        retries.push_back(named(refused.err, 1)[0]);
      }
    }
  }
  env_.set("KEL_TEST_BIRTH_LEDGER_HOME", ledger);
  ASSERT_EQ(::rename((socket + ".away").c_str(), socket.c_str()), 0);
  ASSERT_EQ(retries.size(), 4u);
  for (const auto& r : retries) EXPECT_EQ(r, retries[0]);
  auto killed = kel(retries[0]);
  EXPECT_EQ(killed.status, 0) << test::joinedCommand(retries[0]) << ": " << killed.out << killed.err;
  EXPECT_TRUE(killed.out.starts_with("killed: ")) << killed.out << killed.err;
  EXPECT_FALSE(test::listedByBacking(lsOut(), id)) << lsOut();
}

// This home's daemon is another build: one of the same build order in other
// bytes, then one of a later order. A start from this build names the stop
// that hands the home over (and, for the later one, the record to delete);
// done as it says, this build's daemon serves the home.
TEST_F(RemedyRuns, ADaemonOfAnotherBuildHandsTheHomeOverAsTheStartSays) {
  const auto ours = build_hash::hashFile(KEL_BINARY);
  ASSERT_TRUE(ours);
  const string serving = "build_hash=" + string(build_hash::text(*ours));
  const struct {
    int commit_step;
    string says, also;
  } rows[] = {
      {0, "DaemonBuildConflict", ""},
      {1, "DeployDowngradeRefused", "delete daemon-build-order in that home"},
  };
  const std::pair<std::string_view, std::string_view> fills[] = {{"<home>", home_.path()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.says);
    const string other = copyOfAnotherBuild(scratch_.file("kel-other-" + std::to_string(r.commit_step)), r.commit_step);
    ASSERT_FALSE(other.empty());
    // The copy and its checks read the whole executable several times over.
    auto theirs = test::run({other, "daemon", "--ensure", "--budget-ms=600000"}, {"KEL_BINARY_PATH=" + other});
    ASSERT_EQ(theirs.status, 0) << theirs.err << readFile(home_.file("daemon-stderr.log"));
    fs::remove(other);
    auto refused = kel({"daemon", "--ensure"});
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
    auto stop = named(refused.err.substr(refused.err.rfind("kel: ")), 1, fills)[0];
    auto stopped = kel(stop);
    EXPECT_EQ(stopped.status, 0) << test::joinedCommand(stop) << ": " << stopped.err;
    if (!r.also.empty()) {
      ASSERT_NE(refused.err.find(r.also), string::npos) << refused.err;
      ASSERT_TRUE(fs::remove(home_.file("daemon-build-order")));
    }
    const std::size_t logged = readFile(home_.file("daemon-stderr.log")).size();
    auto started = kel({"daemon", "--ensure"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_NE(readFile(home_.file("daemon-stderr.log")).find(serving, logged), string::npos);
    // The next row's build starts in a home no daemon serves: replacing a
    // running one is the start's own road, not this sentence's.
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  }
}

// A daemon of another version that KEL_BINARY_PATH selects: the start
// says at once which version answered and that the variable brings it
// back. For an earlier build, the variable undone, the stop it names and a
// start again leave this build serving the home; a later build's home takes
// no earlier one back, and a start made with that kel, as it says, starts
// its shell there.
TEST_F(RemedyRuns, ADaemonOfAnotherVersionKelBinaryPathSelectsIsReplacedOnceItIsUndone) {
  const string own(build_order_marker::ownBuild().versionText());
  const auto ours = build_hash::hashFile(KEL_BINARY);
  ASSERT_TRUE(ours);
  env_.unset("KEL_BINARY_PATH");
  for (const string& version : {anEarlierVersion(), aLaterVersion()}) {
    SCOPED_TRACE(version);
    ASSERT_FALSE(version.empty()) << own;
    const bool later = build_order_marker::semverOrder(version, own) == std::strong_ordering::greater;
    const string other = copyOfAnotherVersion(scratch_.file("kel-" + version), version);
    ASSERT_FALSE(other.empty());
    auto refused = kel({"new", "--no-attach"}, {"KEL_BINARY_PATH=" + other});
    EXPECT_EQ(refused.status, 25) << refused.out << refused.err;
    const string says = "The kel daemon on " + home_.file("kel.sock") + " reports version " + version +
                        ", but this kel is " + own + ". KEL_BINARY_PATH names " + other + ", a kel of version " +
                        version + ", which every start runs in this kel's place" +
                        (later ? ", and a home a newer kel served takes no older one: start with that kel in place "
                                 "of this one."
                               : ": unset KEL_BINARY_PATH");
    ASSERT_NE(refused.err.find(says), string::npos) << refused.err;
    const pid_t theirs = std::atoi(readFile(home_.file("kel.pid")).c_str());
    ASSERT_GT(theirs, 0);
    ASSERT_TRUE(runs(theirs));
    if (later) {
      auto started = test::run({other, "new", "--no-attach"}, {"KEL_BINARY_PATH=" + other});
      EXPECT_EQ(started.status, 0) << started.out << started.err;
      EXPECT_EQ(std::atoi(readFile(home_.file("kel.pid")).c_str()), theirs);
      (void)test::run({other, "kill", "--all", "localhost", "--yes"});
      (void)test::run({other, "daemon", "--stop"});
      continue;
    }
    auto stop = named(refused.err.substr(refused.err.rfind("kel: ")), 1)[0];
    auto stopped = kel(stop);
    EXPECT_EQ(stopped.status, 0) << test::joinedCommand(stop) << ": " << stopped.out << stopped.err;
    EXPECT_TRUE(waitUntil([&] { return !runs(theirs); }, 30s));
    const std::size_t logged = readFile(home_.file("daemon-stderr.log")).size();
    EXPECT_FALSE(created().empty());
    EXPECT_NE(readFile(home_.file("daemon-stderr.log")).find("build_hash=" + string(build_hash::text(*ours)), logged),
              string::npos);
    // The next row's build starts in a home no daemon serves: handing a
    // running one over is the start's own road, not this sentence's.
    ASSERT_EQ(kel({"kill", "--all", "localhost", "--yes"}).status, 0);
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  }
}

// This home's daemon an earlier build that lacks the methods the verbs call:
// a kill, a screen read, an attach and a create each name the start of this
// build's daemon, which, typed, replaces it with one that answers them; the
// create started nothing.
TEST_F(RemedyRuns, ADaemonThatLacksAVerbsMethodIsReplacedByTheStartNamed) {
  ScriptedSockets earlier = daemonStandIn(home_.file("kel.sock"), earlierBuildAnswers());
  ASSERT_GT(earlier.pid(), 0);
  const test::RefusalRow rows[] = {
      {{"kill", "s0"}, "DaemonBuildSkew: this home's daemon answered at " + home_.file("kel.sock") +
                           " from commit " + string(40, 'e') + ", but does not support kill."},
      {{"history", "s0.g1", "--screen"}, "but does not support shell_resolve."},
      {{"attach", "--detached", "s0"}, "this home's daemon is another build: it answered at " + home_.file("kel.sock")},
      {{"attach", "s0", "--", "/bin/sh"},
       "DaemonBuildSkew: this home's daemon is another build: nothing was started for 's0'. The daemon answered at " +
           home_.file("kel.sock") + " from commit " + string(40, 'e')},
  };
  const auto refusals = test::refusalsOf(rows, [&](const Words& verb) { return kel(verb); });
  ASSERT_EQ(refusals.size(), std::size(rows));
  vector<Words> starts;
  for (const string& err : refusals) starts.push_back(named(err, 1)[0]);
  for (const auto& s : starts) EXPECT_EQ(s, starts[0]);
  auto started = kel(starts[0]);
  EXPECT_EQ(started.status, 0) << test::joinedCommand(starts[0]) << ": " << started.err;
  EXPECT_FALSE(runs(earlier.pid()));
  auto listed = kel({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_FALSE(test::listedByName(listed.out, "s0")) << listed.out;
}

// This home's daemon, stopped once its shell runs, stood in for by one
// that answers as it did: the refusal it gave a dismiss of no shell, then
// no answer. Each dismiss says it was not retried (the stand-in read one
// dismiss each) and names the listing to look at, which, typed, shows the
// shell as it was.
TEST_F(RemedyRuns, ADismissRefusedOrUnansweredNamesTheListingAndIsNotRetried) {
  const string id = created();
  ASSERT_FALSE(id.empty());
  constexpr auto kDismiss = rpc_wire::MethodId::program_dismiss;
  auto answers = answersOfTheDaemon(home_.path(), {{kDismiss, R"({"handle":"s9","id":null})"}});
  auto& dismiss = answers[static_cast<std::uint8_t>(kDismiss)];
  ASSERT_EQ(dismiss.size(), 1u);
  ASSERT_NE(dismiss[0].find(R"({"error":")"), string::npos) << dismiss[0];
  dismiss.push_back("");
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const Words dismiss_s0 = {"attention", "dismiss", "s0"};
  Words listing;
  {
    ScriptedSockets standing_in = daemonStandIn(home_.file("kel.sock"), answers);
    ASSERT_GT(standing_in.pid(), 0);
    listing = commandNamedBeside(standing_in, kDismiss,
                                 {{dismiss_s0, 1, "dismiss for 's0' failed: ProgramDismissRefused; no retry was made."},
                                  {dismiss_s0, 47, "dismiss for 's0' is indeterminate; no retry was made."}});
  }
  ASSERT_FALSE(listing.empty());
  auto listed = kel(listing);
  EXPECT_EQ(listed.status, 0) << test::joinedCommand(listing) << ": " << listed.err;
  EXPECT_NE(listed.out.find(R"("backing_id":")" + id + R"(")"), string::npos) << listed.out;
}

// This home's daemon, stopped once its shell runs, stood in for by one
// that lists the shell as it did, then answers a kill --all that the shell
// took the kill and has not exited, then never answers one. Each kill --all
// sent its batch once and names the listing, which, typed, lists the shell
// still running.
TEST_F(RemedyRuns, AKillAllNotSeenThroughNamesTheListingOfWhatStillRuns) {
  const string id = created();
  ASSERT_FALSE(id.empty());
  constexpr auto kBatch = rpc_wire::MethodId::shell_kill_batch;
  auto answers = answersOfTheDaemon(home_.path(), {{rpc_wire::MethodId::shell_list, "{}"}});
  // As the daemon words a batch whose shell took the kill and outlived the
  // settle.
  answers[static_cast<std::uint8_t>(kBatch)] = {
      rpc_client::frameOf(static_cast<std::uint8_t>(kBatch),
                          R"({"ok":true,"failed":[")" + id + R"("],"exit_pending":[")" + id + R"("]})"),
      ""};
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const Words kill_all = {"kill", "--all", "localhost", "--yes"};
  Words listing;
  {
    ScriptedSockets standing_in = daemonStandIn(home_.file("kel.sock"), answers);
    ASSERT_GT(standing_in.pid(), 0);
    // The shortest answer budget a batch of one shell is given.
    listing = commandNamedBeside(
        standing_in, kBatch,
        {{kill_all, 0, "kill accepted: shell '" + id + "' received the kill and has not exited yet"},
         {kill_all, 1, "(Timeout); it may have killed some or all of the 1 shell."}},
        {"KEL_SHELL_RPC_MS=5000"});
  }
  ASSERT_FALSE(listing.empty());
  auto listed = kel(listing);
  EXPECT_EQ(listed.status, 0) << test::joinedCommand(listing) << ": " << listed.err;
  EXPECT_NE(listed.out.find(handleOf(id) + "  " + id + "  live"), string::npos) << listed.out;
}

// A plain attach of s0, whose handle this home's daemon moved on to a
// successor it reserved and has not started, met by a stand-in for that
// daemon: its resolution answered with a reservation not yet started and
// the spawn's question as one the handle has moved past, as one released
// since, or never; or both answered live for the successor. Each refusal
// names what to type; typed (in a terminal, with this home's daemon back),
// the attach starts the successor the handle holds, the start makes a new
// shell, and the daemon start answers.
TEST_F(RemedyRuns, AnAttachWhoseSpawnTheDaemonRefusesOrNeverAnswersNamesWhatToType) {
  const string first = created();
  ASSERT_EQ(first, "s0.g1");
  killHost(first);
  auto revived = kel({"attach", "--detached", "s0"});
  ASSERT_EQ(revived.status, 0) << revived.out << revived.err;
  // s0.g2, cold (no host of it asks the stand-in), revived by the daemon
  // alone: the handle holds the successor s0.g3, reserved and not started.
  killHost("s0.g2");
  constexpr auto kVersion = static_cast<std::uint8_t>(rpc_wire::MethodId::version);
  constexpr auto kResolve = static_cast<std::uint8_t>(rpc_wire::MethodId::shell_resolve);
  constexpr auto kResurrect = rpc_wire::MethodId::shell_resurrect;
  auto answers = answersOfTheDaemon(
      home_.path(), {{kResurrect, R"({"dead_backing_id":"s0.g2","cmd":["bash","-c","exec /bin/sh -l"]})"}});
  ASSERT_EQ(answers[kVersion].size(), 1u);
  ASSERT_EQ(answers[static_cast<std::uint8_t>(kResurrect)].size(), 1u);
  ASSERT_NE(answers[static_cast<std::uint8_t>(kResurrect)][0].find("s0.g3"), string::npos)
      << answers[static_cast<std::uint8_t>(kResurrect)][0];
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  // As the daemon words a disposition of s0.g1.
  auto disposition = [](const string& what) {
    return rpc_client::frameOf(kResolve, R"({"disposition":")" + what +
                                             R"(","token":"absent","backing_id":"s0.g1","legacy_refusal":"ShellHandleNotFound"})");
  };
  const string live = rpc_client::frameOf(
      kResolve, R"({"disposition":"live","token":"absent","backing_id":"s0.g3","handle":"s0","state":"live"})");
  const string version = answers[kVersion][0];
  // Two questions for each refusal of the spawn, one for the resolution
  // answered live (whose answer the spawn takes as it stands).
  answers[kVersion] = {version, version, version, version, version, version, ""};
  answers[kResolve] = {disposition("reserved"), disposition("stale"), disposition("reserved"), disposition("released"),
                       live, disposition("reserved")};
  const struct {
    string says;
  } rows[] = {
      {"stale generation: shell 's0.g1' is no longer the backing behind handle s0; that handle now holds s0.g3."},
      {"reservation released: shell 's0.g1' was reserved but never started"},
      {"nothing to attach yet: shell 's0.g3' is a reserved successor whose shell has not been started."},
      {"a shell is created only on its word, so nothing was started."},
  };
  vector<Words> typed;
  {
    ScriptedSockets standing_in = daemonStandIn(home_.file("kel.sock"), answers);
    ASSERT_GT(standing_in.pid(), 0);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.says);
      auto refused = kel({"attach", "s0"});
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
      typed.push_back(named(refused.err, 1)[0]);
    }
    EXPECT_EQ(typed[2], typed[0]);
    // The start replaces the stand-in that went silent; nothing was
    // started for the reservation.
    auto started = kel(typed[3]);
    EXPECT_EQ(started.status, 0) << test::joinedCommand(typed[3]) << ": " << started.err;
    EXPECT_FALSE(runs(standing_in.pid()));
    EXPECT_FALSE(fs::exists(home_.file("dod/s0.g1")));
  }
  typeInPane(typed[0]);
  EXPECT_TRUE(pane_.shellAnswers()) << test::joinedCommand(typed[0]) << "\n" << pane_.screen();
  EXPECT_TRUE(test::regexSearch(lsOut(), test::Regex("s0  s0\\.g[3-9]  live"))) << lsOut();
  test::TmuxPane other("kelrn" + std::to_string(::getpid()));
  string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
  for (const auto& w : typed[1]) line += " '" + w + "'";
  ASSERT_EQ(other.start(line), 0);
  EXPECT_TRUE(other.shellAnswers()) << line << "\n" << other.screen();
  EXPECT_TRUE(test::regexSearch(lsOut(), test::Regex("s[1-9][0-9]*  s[1-9][0-9]*\\.g[0-9]+  live"))) << lsOut();
}

// `kel which` of a shell's pid, met by a stand-in for this home's daemon
// that lists the shells as the daemon did but without their pids, then by
// one that refuses this CLI's version: each names the start that replaces
// only the daemon, which, typed, does; the shell kept running, and which
// names it.
TEST_F(RemedyRuns, AWhichBesideADaemonWithoutShellPidsOrOfAnotherVersionNamesItsReplacement) {
  const string id = created();
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  pid_t shell = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(host) + "/task")) {
    std::istringstream kids(readFile(t.path().string() + "/children"));
    if (pid_t p = 0; kids >> p) shell = p;
  }
  ASSERT_GT(shell, 0);
  constexpr auto kList = static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list);
  constexpr auto kVersion = static_cast<std::uint8_t>(rpc_wire::MethodId::version);
  auto older = answersOfTheDaemon(home_.path(), {{rpc_wire::MethodId::shell_list, "{}"}});
  ASSERT_EQ(older[kList].size(), 1u);
  // The same listing as a daemon that predates shell pids words it.
  string listing = older[kList][0].substr(rpc_wire::kHeaderLen);
  const std::size_t pids = listing.find(R"("shell_pids":{)");
  ASSERT_NE(pids, string::npos) << listing;
  listing.erase(pids, listing.find('}', pids) + 2 - pids);
  older[kList] = {rpc_client::frameOf(kList, listing)};
  Answers other;
  other[kVersion] = {rpc_client::frameOf(kVersion, R"({"error":"VersionMismatch"})")};
  const struct {
    Answers answers;
    string says;
  } rows[] = {
      {older, "this home's daemon predates shell_pids. Replace only the daemon (shells keep running)"},
      {other, "this home's daemon is another version than this CLI. Replace only the daemon (shells keep running)"},
  };
  const Words which = {"which", std::to_string(shell)};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.says);
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    ScriptedSockets standing_in = daemonStandIn(home_.file("kel.sock"), r.answers);
    ASSERT_GT(standing_in.pid(), 0);
    auto refused = kel(which);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
    auto replace = named(refused.err, 1)[0];
    auto replaced = kel(replace);
    EXPECT_EQ(replaced.status, 0) << test::joinedCommand(replace) << ": " << replaced.err;
    EXPECT_FALSE(runs(standing_in.pid()));
    EXPECT_TRUE(runs(shell));
    auto named_shell = kel(which);
    EXPECT_EQ(named_shell.out, id + "\n") << named_shell.err;
  }
}

// A send met by a stand-in for this home's daemon that lists its shell as
// the daemon did but, as an older daemon, without its foreground and pid:
// a send that expects the foreground, and a plain one, are refused and name
// the start of this build's daemon, which, typed, replaces the stand-in;
// both sends are then delivered.
TEST_F(RemedyRuns, ASendBesideADaemonWithoutForegroundFactsNamesItsReplacement) {
  const string id = created();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(foregroundRecorded(home_.path(), id, "sh"));
  constexpr auto kList = rpc_wire::MethodId::shell_list;
  auto answers = answersOfTheDaemon(
      home_.path(), {{kList, "{}"}, {rpc_wire::MethodId::shell_resolve, R"({"handle":"s0","expect_backing":")" + id + R"("})"}});
  auto& list = answers[static_cast<std::uint8_t>(kList)];
  ASSERT_EQ(list.size(), 1u);
  const string listing = list[0].substr(rpc_wire::kHeaderLen);
  const string foreground = quotedAfter(listing, R"("foreground":)", '"', '"');
  ASSERT_FALSE(foreground.empty()) << listing;
  const string older = withoutForegroundFacts(listing);
  ASSERT_FALSE(older.empty()) << listing;
  list = {rpc_client::frameOf(static_cast<std::uint8_t>(kList), older)};
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const Words expecting = {"send", id, "--expect-fg", foreground, "--enter", "--", "echo F-$((40+2))"};
  const Words plain = {"send", id, "--enter", "--", "echo P-$((40+2))"};
  {
    ScriptedSockets standing_in = daemonStandIn(home_.file("kel.sock"), answers);
    ASSERT_GT(standing_in.pid(), 0);
    auto start = commandNamedBeside(
        standing_in, kList,
        {{expecting, 1, "'s foreground command could not be sampled by the owning daemon."},
         {plain, 46, "The owning daemon supplied no shell PID for a live foreground sample."}});
    ASSERT_FALSE(start.empty());
    auto started = kel(start);
    EXPECT_EQ(started.status, 0) << test::joinedCommand(start) << ": " << started.err;
    EXPECT_FALSE(runs(standing_in.pid()));
  }
  for (const auto& [send, shows] : {std::pair{expecting, "F-42"}, std::pair{plain, "P-42"}}) {
    auto sent = kel(send);
    EXPECT_EQ(sent.status, 0) << test::joinedCommand(send) << ": " << sent.err;
    EXPECT_TRUE(test::hostShows(home_.file("dod/" + id), shows)) << test::joinedCommand(send);
  }
}

// ---- another host: the loopback sshd, its key in a real ssh-agent ----

test::RemoteAccount* remote_account = nullptr;

class RemedyRunsOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelrm");
    if (!remote_account->ready()) return;
    remote_account->writeSshConfig("lo lo2");
  }
  static void TearDownTestSuite() {
    delete remote_account;
    remote_account = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    fs::create_directories(home_.path() + "/account");
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    env_.set("HOME", home_.path() + "/account");
    env_.set("TMPDIR", home_.path() + "/tmp");
    env_.set("KEL_SSH_CONFIG", remote_account->root() + "/ssh_config");
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("SHELL", "/bin/sh");
    env_.unset("XDG_RUNTIME_DIR");
    // Each test deploys into a remote home of its own.
    remote_home_ = "~/.kel-r" + std::to_string(++serial_);
    env_.set("KEL_REMOTE_HOME", remote_home_);
    remote_account->sshd().useAgent(env_);
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
    ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  }
  void TearDown() override {
    if (::geteuid() != 0 || !remote_account) return;
    if (HasFailure()) std::cerr << "the daemon's log:\n" << readFile(home_.file("daemon-stderr.log"));
    const string there = remote_account->home() + "/" + remote_home_.substr(2);
    if (fs::exists(there + "/bin/keld")) {
      (void)remote_account->as(there + "/bin/keld kill --all localhost --yes", there);
      (void)remote_account->as(there + "/bin/keld daemon --stop", there);
    }
    // A start that went to this machine instead leaves its shell here.
    (void)test::run({KEL_BINARY, "kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
  RunResult kel(Words args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // The rows of one host share its home (one deploy for them all).
  void useSharedHostHome() {
    remote_home_ = "~/.kel-rh";
    env_.set("KEL_REMOTE_HOME", remote_home_);
  }
  // PATH names a copy of ssh in this home, under which the daemon starts
  // again, so a test can replace it under the master it opens: its folder,
  // or empty when the daemon did not restart.
  string sshOnPathInHome() {
    const string bin = home_.path() + "/ssh-bin";
    fs::create_directories(bin);
    fs::copy_file("/usr/bin/ssh", bin + "/ssh");
    env_.set("PATH", bin + ":/usr/bin:/bin");
    if (kel({"daemon", "--stop"}).status != 0 || kel({"daemon", "--ensure"}).status != 0) return "";
    return bin;
  }
  // The refusal of a start on lo whose master's ssh PATH no longer names: it
  // says `why`, then names a disconnect and the start, in that order; those
  // two commands, or fewer on a failure.
  vector<Words> startRefusedBesideItsMaster(const string& why) {
    auto start = kel({"new", "--no-attach", "lo"});
    EXPECT_NE(start.status, 0) << start.out << start.err;
    EXPECT_NE(start.err.find(why + ". Run these commands in order."), string::npos) << start.err;
    auto commands = test::remediesIn(start.err);
    EXPECT_EQ(commands.size(), 2u) << start.err;
    if (commands.size() != 2) return {};
    EXPECT_EQ(test::joinedCommand(commands[0]), "kel down lo") << start.err;
    EXPECT_EQ(test::joinedCommand(commands[1]), "kel up lo") << start.err;
    return commands;
  }
  // The remote home as this machine's path.
  string thereHome() const { return remote_account->home() + "/" + remote_home_.substr(2); }
  // A new shell on lo (running `exec` when given): its handle and backing.
  std::pair<string, string> newThere(const Words& exec = {}) {
    Words words = {"new", "--no-attach", "lo"};
    if (!exec.empty()) words.insert(words.end(), {"--exec", "--"});
    words.insert(words.end(), exec.begin(), exec.end());
    auto made = kel(words);
    test::Match m;
    EXPECT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
    if (m.empty()) return {};
    return {m[1], string(m[1]) + "." + string(m[2])};
  }
  // The pid of the session host serving `backing` on lo (the account's
  // process here), or 0.
  pid_t hostThere(const string& backing) {
    // The account's own: another test binary's account may have a home of
    // the same name.
    const passwd* account = ::getpwnam(remote_account->user().c_str());
    if (account == nullptr) return 0;
    const string name_of = "kel shell " + backing + " [" + remote_home_ + "]";
    pid_t host = 0;
    waitUntil([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != string::npos) continue;
        struct stat st{};
        if (cmdline(name) == name_of && ::stat(e.path().c_str(), &st) == 0 && st.st_uid == account->pw_uid) {
          host = std::stoi(name);
        }
      }
      return host > 0;
    });
    return host;
  }
  // `words` typed into a new pane of `pane`'s server as this home's kel.
  static void typeIn(const test::TmuxPane& pane, const string& home, const Words& words) {
    string line = "env KEL_HOME=" + home + " PS1='P> ' " + KEL_BINARY;
    for (const auto& w : words) line += " '" + w + "'";
    ASSERT_EQ(pane.start(line), 0);
  }
  // The ssh command kel's ssh dials lo with, as a sentence names it.
  string sshThere() const { return "ssh -F " + remote_account->root() + "/ssh_config lo"; }

  test::TempHome home_;
  test::EnvGuard env_;
  string remote_home_;
  static inline int serial_ = 0;
};

// A host whose home has no kel: the start named installs it, and the host
// then answers.
TEST_F(RemedyRunsOverSsh, AHostWithNoKelNamesTheStartThatInstallsIt) {
  auto listed = kel({"ls", "--json"});
  const string reason = quotedAfter(listed.out, "\"reason\":", '"', '"');
  ASSERT_NE(reason.find("NoInstalledDaemon"), string::npos) << listed.out << listed.err;
  auto start = test::remediesIn(reason);
  ASSERT_EQ(start.size(), 1u) << reason;
  auto up = kel(start[0]);
  EXPECT_EQ(up.status, 0) << test::joinedCommand(start[0]) << ": " << up.out << up.err;
  EXPECT_TRUE(fs::exists(remote_account->home() + "/" + remote_home_.substr(2) + "/bin/keld")) << up.out << up.err;
  auto again = kel({"ls", "--json"});
  EXPECT_EQ(again.out.find("\"kind\":\"unreachable\""), string::npos) << again.out << again.err;
}

// A host listing of a home with no hosts: the start named, typed in a
// terminal with the host filled in, adds it.
TEST_F(RemedyRunsOverSsh, AHostListingOfNoHostsNamesTheStartThatAddsOne) {
  fs::remove(home_.file("config.json"));
  auto none = kel({"host", "ls"});
  ASSERT_EQ(none.status, 0) << none.err;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<host>", "lo"}};
  auto start = test::remediesIn(none.out, fills);
  ASSERT_EQ(start.size(), 1u) << none.out;
  test::TmuxPane pane("kelrs" + std::to_string(::getpid()));
  string line = "env KEL_HOME=" + home_.path() + " PS1='P> ' " + KEL_BINARY;
  for (const auto& w : start[0]) line += " '" + w + "'";
  ASSERT_EQ(pane.start(line), 0);
  EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
  auto listed = kel({"host", "ls"});
  EXPECT_NE(listed.out.find("lo"), string::npos) << listed.out << listed.err;
}

// A listing of a host this home has not configured: the connection named
// makes it one the listing answers for.
TEST_F(RemedyRunsOverSsh, AListingOfAnUnconfiguredHostNamesTheConnection) {
  auto refused = kel({"ls", "lo2"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto connect = test::remediesIn(refused.err);
  ASSERT_EQ(connect.size(), 1u) << refused.err;
  auto up = kel(connect[0]);
  EXPECT_EQ(up.status, 0) << test::joinedCommand(connect[0]) << ": " << up.out << up.err;
  auto listed = kel({"ls", "lo2"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
}

// A refusal another host's kel words for its shell names that host, and the
// plain kill it names ends the shell there.
TEST_F(RemedyRunsOverSsh, ARelayedKillRefusalNamesTheKillThatEndsTheShellThere) {
  auto made = kel({"new", "--no-attach", "lo"});
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const string handle = m[1];
  auto refused = kel({"kill", "--prove-gone", "lo/" + handle});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  // The shell is named as the kill typed here takes it.
  EXPECT_TRUE(refused.err.starts_with("kel: kill refused: shell 'lo/" + handle + "' answered its socket"))
      << refused.err;
  auto plain = test::remediesIn(refused.err);
  ASSERT_EQ(plain.size(), 1u) << refused.err;
  EXPECT_TRUE(test::joinedCommand(plain[0]).starts_with("kel kill lo/" + handle)) << refused.err;
  auto killed = kel(plain[0]);
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(kel({"ls"}).out.find("lo/" + handle + " "), string::npos);
}

// A shell there addressed by its handle, a wait on it, a kill of a shell it
// does not have: each command named works on that host.
TEST_F(RemedyRunsOverSsh, RefusalsOfAShellThereNameCommandsThatWorkThere) {
  auto made = kel({"new", "--no-attach", "lo"});
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const string handle = m[1], backing = m[1] + "." + m[2];

  auto bare = kel({"send", "lo/" + handle, "--", "echo x"});
  ASSERT_EQ(bare.status, 1) << bare.out << bare.err;
  auto send = test::remediesIn(bare.err);
  ASSERT_EQ(send.size(), 1u) << bare.err;
  send[0].insert(send[0].end(), {"--enter", "--", "echo R-$((40+2))"});
  auto sent = kel(send[0]);
  EXPECT_EQ(sent.status, 0) << test::joinedCommand(send[0]) << ": " << sent.err;
  EXPECT_TRUE(waitUntil(
      [&] {
        return kel({"history", "lo/" + backing, "--screen"}).out.find("R-42") != string::npos;
      },
      30s));

  auto wait = kel({"wait", "lo/" + backing});
  ASSERT_NE(wait.status, 0) << wait.out << wait.err;
  const std::pair<std::string_view, std::string_view> fills[] = {{"<argv>", "true"}};
  auto mint = test::remediesIn(wait.err, fills);
  ASSERT_EQ(mint.size(), 1u) << wait.err;
  auto minted = kel(mint[0]);
  ASSERT_EQ(minted.status, 0) << test::joinedCommand(mint[0]) << ": " << minted.err;
  string task = minted.out;
  while (!task.empty() && task.back() == '\n') task.pop_back();
  EXPECT_TRUE(task.starts_with("lo/")) << task;
  EXPECT_EQ(kel({"wait", task, "--timeout", "60"}).status, 0) << task;

  // The host's own kill words the refusal for any host; ours names lo.
  const string there = remote_account->home() + "/" + remote_home_.substr(2);
  auto theirs = remote_account->as(there + "/bin/keld kill --local-only s99", there);
  EXPECT_NE(theirs.err.find("no shell '<host>/s99'."), string::npos) << theirs.err;
  auto none = kel({"kill", "lo/s99"});
  ASSERT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_EQ(none.err, "kel: no shell 'lo/s99'. `kel ls` lists each host's shells.\n");
  auto listing = test::remediesIn(none.err);
  ASSERT_EQ(listing.size(), 1u) << none.err;
  auto listed = kel(listing[0]);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("lo/" + handle + "  " + backing), string::npos) << listed.out;
}

// A host whose SSH server withholds the agent: the start says so and names
// the disconnect. Once the server forwards it (here the same server, reached
// from an address it forwards to), the disconnect named and the start again
// give the shell its agent. That master, met from another configuration,
// names the context it belongs to and the release to run there.
TEST_F(RemedyRunsOverSsh, AWithheldAgentAndATransportOfAnotherContextNameTheirDisconnects) {
  const string config = remote_account->root() + "/ssh_config";
  const string suite_config = readFile(config);
  struct Restore {
    string path, text;
    ~Restore() { writeFile(path, text); }
  } restore{config, suite_config};
  // lo3: the loopback server, as the client config names lo, reached from
  // the address it withholds the agent from while `withheld`.
  auto name_lo3 = [&](bool withheld) {
    string block = suite_config.substr(suite_config.find("Host lo lo2\n"));
    block.replace(0, 11, string("Host lo3") + (withheld ? "\n  BindAddress " + string(test::LoopbackSshd::kWithholdingAddress) : ""));
    writeFile(config, suite_config + "\n" + block);
  };
  name_lo3(true);
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true},)"
            R"({"source_id":"h-3","display_name":"lo3","ssh_host":"lo3","connected":true}]})");
  auto refused = kel({"new", "--no-attach", "--forward-agent", "lo3"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("did not forward the agent"), string::npos) << refused.err;
  auto down = test::remediesIn(refused.err);
  ASSERT_EQ(down.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(down[0]), "kel down lo3") << refused.err;

  auto downed = kel(down[0]);
  EXPECT_EQ(downed.status, 0) << downed.out << downed.err;
  name_lo3(false);
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo3"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo3/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out;
  auto sent = kel({"send", "lo3/" + string(m[1]), "--enter", "--", "ssh-add -l >/dev/null; echo AGENT-$?-$((6*7))"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  string shown;
  EXPECT_TRUE(waitUntil([&] {
    shown = kel({"history", "lo3/" + string(m[1]), "--screen"}).out;
    return shown.find("AGENT-0-42") != string::npos;
  }, 30s)) << shown;

  // The master that start opened belongs to this configuration; under
  // another (the server named as before) a disconnect names that context
  // and the release to run there, which, with the configuration restored,
  // takes the master down.
  name_lo3(true);
  auto other = kel({"down", "lo3"});
  ASSERT_EQ(other.status, 1) << other.out << other.err;
  ASSERT_NE(other.err.find("the current SSH agent/config does not match"), string::npos) << other.err;
  // The release is a shell line that sets that context's environment and
  // runs this kel; it is typed to a shell as it stands.
  const string from = "release it from there with: ";
  const auto at = other.err.find(from);
  ASSERT_NE(at, string::npos) << other.err;
  const string release = other.err.substr(at + from.size(), other.err.find(", or restore", at) - at - from.size());
  EXPECT_TRUE(release.ends_with(string(KEL_BINARY) + " down 'lo3'")) << release;
  name_lo3(false);
  auto released = test::run({"/bin/sh", "-c", release});
  EXPECT_EQ(released.status, 0) << release << ": " << released.out << released.err;
  // Its shells keep running.
  auto listed = kel({"ls", "lo3"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("  " + string(m[1]) + "  "), string::npos) << listed.out;
}

// A shell there whose session host died and was revived under a new
// generation: a send to the retired one names the host and the attach of the
// live one, which attaches it there; a send to the live one expecting a
// screen it does not show names the screen read there that gives its hash.
TEST_F(RemedyRunsOverSsh, SendsToARetiredGenerationAndAnotherScreenThereNameWhatTakesThem) {
  auto made = kel({"new", "--no-attach", "lo"});
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const string handle = m[1], backing = m[1] + "." + m[2];
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0) << backing;
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !runs(host); }, 30s));
  // The panes' terminals run kel with this test's environment (its agent,
  // ssh configuration and remote home) and home.
  const string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
  {
    test::TmuxPane revive("kelrg" + std::to_string(::getpid()));
    ASSERT_EQ(revive.start(line + " attach lo/" + handle), 0);
    ASSERT_TRUE(revive.shellAnswers()) << revive.screen();
  }
  auto refused = kel({"send", "lo/" + backing, "--", "echo x"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find(backing + " is retired"), string::npos) << refused.err;
  ASSERT_NE(refused.err.find("lo"), string::npos) << refused.err;
  auto attach = test::remediesIn(refused.err);
  ASSERT_EQ(attach.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(attach[0]), "kel attach lo/" + handle) << refused.err;
  const auto live_at = refused.err.find(" is live as ");
  ASSERT_NE(live_at, string::npos) << refused.err;
  const string live = refused.err.substr(live_at + 12, refused.err.find(' ', live_at + 12) - live_at - 12);

  // The live one, sent to expecting a screen it does not show: the read
  // named there gives the hash of the one it shows, and a send expecting
  // that one is delivered.
  auto mismatch = kel({"send", "lo/" + live, "--answer-from-human", "--expect-screen", string(64, '0'), "--", "echo x"});
  ASSERT_EQ(mismatch.status, 1) << mismatch.out << mismatch.err;
  ASSERT_NE(mismatch.err.find("ScreenMismatch"), string::npos) << mismatch.err;
  auto read = test::remediesIn(mismatch.err);
  ASSERT_EQ(read.size(), 1u) << mismatch.err;
  EXPECT_EQ(test::joinedCommand(read[0]), "kel history lo/" + live + " --screen --json") << mismatch.err;
  auto screen = kel(read[0]);
  ASSERT_EQ(screen.status, 0) << screen.err;
  const string hash = quotedAfter(screen.out, "\"screen_hash\":", '"', '"');
  ASSERT_EQ(hash.size(), 64u) << screen.out;
  auto sent =
      kel({"send", "lo/" + live, "--answer-from-human", "--expect-screen", hash, "--enter", "--", "echo R-$((40+2))"});
  EXPECT_EQ(sent.status, 0) << sent.err;

  test::TmuxPane pane("kelra" + std::to_string(::getpid()));
  string typed = line;
  for (const auto& w : attach[0]) typed += " '" + w + "'";
  ASSERT_EQ(pane.start(typed), 0);
  EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
}

// A shell there whose session host is stopped: the resume named is run on
// that host (here the loopback account's own process), then the kill named
// ends the shell.
TEST_F(RemedyRunsOverSsh, AStoppedHostThereIsResumedThereBeforeTheKillNamed) {
  auto made = kel({"new", "--no-attach", "lo"});
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const string handle = m[1], backing = m[1] + "." + m[2];
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0) << backing;
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume_at_end{host};
  auto refused = kel({"kill", "--prove-gone", "lo/" + handle});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with("kel: kill refused: shell 'lo/" + handle + "' did not answer")) << refused.err;
  const string resume = quotedAfter(refused.err, "resume it with", '`', '`');
  ASSERT_EQ(resume, sshThere() + " kill -CONT " + std::to_string(host)) << refused.err;
  ASSERT_EQ(test::run({"/bin/sh", "-c", resume}).status, 0) << resume;
  auto retry = test::remediesIn(refused.err);
  ASSERT_EQ(retry.size(), 1u) << refused.err;
  EXPECT_TRUE(test::joinedCommand(retry[0]).starts_with("kel kill lo/" + handle)) << refused.err;
  auto killed = kel(retry[0]);
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(kel({"ls"}).out.find("lo/" + handle + " "), string::npos);
}

// A running shell there whose socket's name now holds a pipe: the kill
// says what lies at that name on lo and names the kill of its session host
// typed through the ssh that reaches lo, and the asserted kill of the row
// typed here. Typed, the first ends that host; with the pipe moved away the
// second removes the row.
TEST_F(RemedyRunsOverSsh, AKillOfAShellThereWhoseSocketWasReplacedEndsItsHostThere) {
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0);
  const passwd* account = ::getpwnam(remote_account->user().c_str());
  ASSERT_NE(account, nullptr);
  const string sock = thereHome() + "/dod/" + backing;
  ASSERT_EQ(::rename(sock.c_str(), (sock + ".real").c_str()), 0);
  ASSERT_EQ(::mkfifo(sock.c_str(), 0600), 0);
  ASSERT_EQ(::lchown(sock.c_str(), account->pw_uid, account->pw_gid), 0);
  auto refused = kel({"kill", "lo/" + handle});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with("kel: kill refused: shell 'lo/" + handle + "' could not be reached: its "
                                      "socket's name " + sock + " on lo holds something other than a socket "
                                      "(PrivateFileNotRegular)"))
      << refused.err;
  const string stop = quotedAfter(refused.err, "then its session host (", '`', '`');
  ASSERT_EQ(stop, sshThere() + " kill " + std::to_string(host)) << refused.err;
  auto named = test::remediesIn(refused.err);
  ASSERT_EQ(named.size(), 2u) << refused.err;
  EXPECT_EQ(test::joinedCommand(named[1]), "kel kill --prove-gone lo/" + backing) << refused.err;
  ASSERT_EQ(test::run({"/bin/sh", "-c", stop}).status, 0) << stop;
  EXPECT_TRUE(waitUntil([&] { return !runs(host); }, 30s)) << "the session host outlived its kill";
  ::unlink(sock.c_str());
  ::unlink((sock + ".real").c_str());
  auto removed = kel(named[1]);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(kel({"ls"}).out.find("lo/" + handle + " "), string::npos);
}

// A daemon of another version on lo, deployed there because KEL_BINARY_PATH
// selects a newer build (an older one is refused before it is deployed):
// the start says at once which version answered, and since that home takes
// no older build back, names the start made with that kel, which, typed,
// starts lo's session on the daemon already there.
TEST_F(RemedyRunsOverSsh, ADaemonOfANewerVersionKelBinaryPathDeploysIsJoinedByTheKelNamed) {
  const string own(build_order_marker::ownBuild().versionText());
  const string version = aLaterVersion();
  ASSERT_FALSE(version.empty()) << own;
  const string other = copyOfAnotherVersion(home_.file("tmp/kel-" + version), version);
  ASSERT_FALSE(other.empty());
  env_.set("KEL_BINARY_PATH", other);
  auto refused = kel({"up", "lo", "--no-attach"});
  env_.unset("KEL_BINARY_PATH");
  EXPECT_EQ(refused.status, 25) << refused.out << refused.err;
  const string says = " reports version " + version + ", but this kel is " + own + ". KEL_BINARY_PATH names " +
                      other + ", a kel of version " + version +
                      ", which every start deploys in this kel's place, and a home a newer kel served takes no older "
                      "one: start it again with that kel: `";
  ASSERT_NE(refused.err.find(says), string::npos) << refused.err;
  const pid_t theirs = std::atoi(readFile(thereHome() + "/kel.pid").c_str());
  ASSERT_GT(theirs, 0);
  const string start = quotedAfter(refused.err, "start it again with that kel: ", '`', '`');
  ASSERT_EQ(start, "'" + other + "' up lo --no-attach") << refused.err;
  auto up = test::run({"/bin/sh", "-c", start});
  EXPECT_EQ(up.status, 0) << start << ": " << up.out << up.err;
  EXPECT_TRUE(runs(theirs));
  EXPECT_EQ(std::atoi(readFile(thereHome() + "/kel.pid").c_str()), theirs);
  (void)test::run({other, "kill", "--all", "lo", "--yes"});
}

// A host whose launcher was moved aside: every verb aimed at a shell there
// says what an attach says, and the start it names installs kel there, after
// which the same verbs reach the host.
TEST_F(RemedyRunsOverSsh, EveryVerbOfAHostWithoutKelNamesTheStartThatInstallsIt) {
  useSharedHostHome();
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const string keld = thereHome() + "/bin/keld";
  ASSERT_EQ(::rename(keld.c_str(), (keld + ".aside").c_str()), 0);
  const string sentence =
      "NoInstalledDaemon: this host's home has no kel installed; run `kel up lo --no-attach` to install it";
  const string there = "lo/" + backing;
  const vector<Words> verbs = {
      {"send", there, "--", "echo x"},
      {"label", there, "lane=x"},
      {"kill", "lo/" + handle},
      {"wait", there, "--timeout", "5"},
      {"history", there, "--tail", "5"},
      {"history", there, "--screen"},
      {"watch", there, "--until", "exited", "--timeout", "5"},
  };
  vector<Words> starts;
  for (const auto& verb : verbs) {
    auto refused = kel(verb);
    // (A watch runs in a terminal of its own there, which carries both streams.)
    const string said = refused.out + refused.err;
    EXPECT_EQ(refused.status, 1) << test::joinedCommand(verb) << ": " << said;
    EXPECT_NE(said.find(sentence), string::npos) << test::joinedCommand(verb) << ": " << said;
    EXPECT_EQ(said.find("No such file"), string::npos) << test::joinedCommand(verb) << ": " << said;
    starts = test::remediesIn(said);
  }
  ASSERT_EQ(starts.size(), 1u);
  auto up = kel(starts[0]);
  ASSERT_EQ(up.status, 0) << test::joinedCommand(starts[0]) << ": " << up.out << up.err;
  EXPECT_TRUE(fs::exists(keld)) << up.err;
  auto labelled = kel({"label", there, "lane=x"});
  EXPECT_EQ(labelled.status, 0) << labelled.out << labelled.err;
  auto read = kel({"history", there, "--screen"});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
}

// A shell there whose session host is stopped: a plain kill names the
// host's pid and the ssh that resumes it there from here; typed, the retry
// named ends the shell.
TEST_F(RemedyRunsOverSsh, APlainKillOfAStoppedHostThereNamesTheSshThatResumesIt) {
  useSharedHostHome();
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume_at_end{host};
  auto refused = kel({"kill", "lo/" + handle});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("kill not delivered: shell 'lo/" + handle + "' did not answer"), string::npos)
      << refused.err;
  const string resume = quotedAfter(refused.err, "resume it with", '`', '`');
  ASSERT_EQ(resume, sshThere() + " kill -CONT " + std::to_string(host)) << refused.err;
  ASSERT_EQ(test::run({"/bin/sh", "-c", resume}).status, 0) << resume;
  auto retry = test::remediesIn(refused.err);
  ASSERT_EQ(retry.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(retry[0]), "kel kill lo/" + backing) << refused.err;
  auto killed = kel(retry[0]);
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(kel({"ls"}).out.find("lo/" + handle + " "), string::npos);
}

// lo's daemon stopped: a wait, a label and a dismiss of a shell there each
// say what they saw of it as lo's daemon, its pid and the ssh that resumes
// it from here, never this machine's words; typed once, lo's daemon answers
// again.
TEST_F(RemedyRunsOverSsh, AStoppedDaemonThereIsNamedWithTheSshThatResumesIt) {
  useSharedHostHome();
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  string pid_text = readFile(thereHome() + "/kel.pid");
  const pid_t daemon = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(daemon, 0) << pid_text;
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume_at_end{daemon};
  const string there = "lo/" + backing;
  const string seen = "The kel daemon on lo (pid " + std::to_string(daemon) + ") is stopped, so it did not answer";
  const string resume = sshThere() + " kill -CONT " + std::to_string(daemon);
  const vector<Words> verbs = {
      {"wait", there, "--timeout", "2"},
      {"label", there},
      {"attention", "dismiss", "lo/" + handle},
  };
  for (const auto& verb : verbs) {
    auto refused = kel(verb);
    EXPECT_NE(refused.status, 0) << test::joinedCommand(verb) << ": " << refused.err;
    EXPECT_NE(refused.err.find(seen), string::npos) << test::joinedCommand(verb) << ": " << refused.err;
    EXPECT_EQ(quotedAfter(refused.err, "resume it with", '`', '`'), resume) << test::joinedCommand(verb) << ": "
                                                                            << refused.err;
    EXPECT_EQ(refused.err.find("This home's daemon"), string::npos) << test::joinedCommand(verb) << ": "
                                                                    << refused.err;
    EXPECT_EQ(refused.err.find("silence="), string::npos) << refused.err;
  }
  ASSERT_EQ(test::run({"/bin/sh", "-c", resume}).status, 0) << resume;
  auto labelled = kel({"label", there});
  EXPECT_EQ(labelled.status, 0) << labelled.out << labelled.err;
}

// What lies at a name of lo's home stops a send or a screen read of a shell
// there: the refusal names the shell as lo/<backing>, the file as lo's, and
// the command typed through the ssh that reaches lo; typed once there, the
// verb it stopped succeeds (for the screen evidence, on a shell started
// after the move).
TEST_F(RemedyRunsOverSsh, FilesThereThatStopASendOrAScreenReadAreMendedThere) {
  useSharedHostHome();
  const string home = thereHome();
  // Each row's shell; a screen row's mend leaves the next shell started.
  auto [handle, backing] = newThere({"/bin/sh", "-c", "exec cat"});
  ASSERT_FALSE(backing.empty());
  enum class Row { store_open, evidence, socket };
  for (Row row : {Row::store_open, Row::evidence, Row::socket}) {
    SCOPED_TRACE(static_cast<int>(row));
    const string there = "lo/" + backing;
    const bool screen = row != Row::store_open;
    ASSERT_EQ(kel({"send", there, "--", "used"}).status, 0);
    ASSERT_EQ(kel({"history", there, "--screen"}).status, 0);
    const string spoil = row == Row::store_open ? "chmod 770 relay-v1"
                         : row == Row::evidence ? "rm peek/owner && mkfifo peek/owner"
                                                : "rm peek/view/" + backing + " && mkfifo peek/view/" + backing;
    const string named =
        row == Row::store_open
            ? "send refused: " + there + "'s shell daemon could not record the relay: " + home +
                  "/relay-v1 is a directory other accounts may enter; nothing was delivered. Close it (`" +
                  sshThere() + " chmod 700 " + home + "/relay-v1`), then send again"
        : row == Row::evidence
            ? "ScreenUnavailable: screen evidence for '" + there + "' is unavailable: " + home +
                  "/peek/owner is not a regular file of this account that kel may use ("
            : "ScreenUnavailable: screen evidence for '" + there + "' is unavailable: " + home + "/peek/view/" +
                  backing + " is not the socket its shell's host made there (";
    ASSERT_EQ(remote_account->as("cd " + home + " && " + spoil, home).status, 0);
    const Words verb = screen ? Words{"history", there, "--screen"} : Words{"send", there, "--", "x"};
    auto stopped = kel(verb);
    ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    EXPECT_TRUE(stopped.err.starts_with("kel: " + named)) << stopped.err;
    EXPECT_EQ(stopped.err.find("silence="), string::npos) << stopped.err;
    if (row == Row::socket) {
      // The shell that serves no screen is shown by the attach named,
      // typed in a terminal here: the text sent it is on its screen.
      auto attach = test::remediesIn(stopped.err);
      ASSERT_EQ(attach.size(), 1u) << stopped.err;
      ASSERT_EQ(test::joinedCommand(attach[0]), "kel attach lo/" + handle) << stopped.err;
      test::TmuxPane pane("kelfs" + std::to_string(::getpid()));
      typeIn(pane, home_.path(), attach[0]);
      EXPECT_TRUE(pane.shows("used")) << pane.screen();
    }
    const std::size_t open = stopped.err.find("(`" + sshThere() + " ");
    ASSERT_NE(open, string::npos) << "no command typed there: " << stopped.err;
    const std::size_t close = stopped.err.find('`', open + 2);
    ASSERT_NE(close, string::npos) << stopped.err;
    const string command = stopped.err.substr(open + 2, close - open - 2);
    auto ran = test::run({"/bin/sh", "-c", command});
    ASSERT_EQ(ran.status, 0) << command << ": " << ran.err;
    if (screen) std::tie(handle, backing) = newThere({"/bin/sh", "-c", "exec cat"});
    auto again = screen ? kel({"history", "lo/" + backing, "--screen"}) : kel(verb);
    EXPECT_EQ(again.status, 0) << "after `" << command << "`: " << again.err;
  }
}

// A cold shell there whose directory is gone: in a terminal and out of one,
// both remedies name the shell as lo/<shell> and the directory as lo's; the
// directory made again there, the attach named restarts the shell in it,
// and the asserted kill named removes the row of another such shell.
TEST_F(RemedyRunsOverSsh, AColdShellThereNamesTheHostInBothRemedies) {
  useSharedHostHome();
  struct Cold {
    string handle, backing, dir;
  };
  vector<Cold> cold;
  for (const string dir : {"gone-a", "gone-b"}) {
    const string path = remote_account->home() + "/" + dir;
    fs::create_directories(path);
    remote_account->chownToUser(path);
    const auto [handle, backing] = newThere();
    ASSERT_FALSE(backing.empty());
    ASSERT_EQ(kel({"send", "lo/" + backing, "--enter", "--", "cd " + path}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return kel({"ls"}).out.find(path) != string::npos; }, 30s)) << kel({"ls"}).out;
    cold.push_back({handle, backing, path});
  }
  for (const auto& c : cold) {
    const pid_t host = hostThere(c.backing);
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !runs(host); }, 30s));
    fs::remove(c.dir);
  }
  // In a terminal: the host words the sentence itself.
  const string server = "kelrc" + std::to_string(::getpid());
  {
    test::TmuxPane pane(server);
    ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " attach lo/" + cold[0].handle +
                         "; echo RC=$?; sleep 600"),
              0);
    ASSERT_TRUE(pane.shows("RC=")) << pane.screen();
    const string said = test::paneScreen(server, {"-J"});
    ASSERT_NE(said.find("recorded directory " + cold[0].dir + " on lo is unavailable; make that directory again "
                        "on lo"),
              string::npos)
        << said;
    auto commands = test::remediesIn(said.substr(said.find("cold shell")));
    ASSERT_EQ(commands.size(), 2u) << said;
    EXPECT_EQ(test::joinedCommand(commands[0]), "kel attach lo/" + cold[0].handle) << said;
    EXPECT_EQ(test::joinedCommand(commands[1]), "kel kill --prove-gone lo/" + cold[0].backing) << said;
    fs::create_directories(cold[0].dir);
    remote_account->chownToUser(cold[0].dir);
    test::TmuxPane attach("kelra" + std::to_string(::getpid()));
    typeIn(attach, home_.path(), commands[0]);
    EXPECT_TRUE(attach.shellAnswers()) << attach.screen();
    const string listed = kel({"ls"}).out;
    test::Match live;
    ASSERT_TRUE(test::regexSearch(listed, live,
                                  test::Regex("lo/" + cold[0].handle + "  (" + cold[0].handle +
                                              "\\.g[0-9]+)  live  .*" + cold[0].dir)))
        << listed;
    // The qualifier was the attach's: the shell it started there has none.
    const pid_t host = hostThere(live[1]);
    ASSERT_GT(host, 0);
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(host) + "/task")) {
      std::istringstream kids(readFile(t.path().string() + "/children"));
      for (pid_t p; kids >> p;) {
        EXPECT_EQ(readFile("/proc/" + std::to_string(p) + "/environ").find("KEL_HOST_QUALIFIER="), string::npos);
      }
    }
  }
  // Out of one: the same words.
  auto refused = kel({"attach", "--detached", "lo/" + cold[1].handle});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto commands = test::remediesIn(refused.err);
  ASSERT_EQ(commands.size(), 2u) << refused.err;
  EXPECT_EQ(test::joinedCommand(commands[0]), "kel attach lo/" + cold[1].handle) << refused.err;
  auto removed = kel(commands[1]);
  EXPECT_EQ(removed.status, 0) << test::joinedCommand(commands[1]) << ": " << removed.out << removed.err;
  EXPECT_FALSE(test::listedByName(kel({"ls"}).out, "lo/" + cold[1].handle)) << kel({"ls"}).out;
}

// A history read of a cold shell there: the attach named, typed in a
// terminal, revives it on lo.
TEST_F(RemedyRunsOverSsh, AHistoryOfAColdShellThereNamesTheAttachThatRevivesIt) {
  useSharedHostHome();
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !runs(host); }, 30s));
  auto refused = kel({"history", "lo/" + handle, "--tail", "2"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  auto revive = test::remediesIn(refused.err);
  ASSERT_EQ(revive.size(), 1u) << refused.err;
  ASSERT_EQ(test::joinedCommand(revive[0]), "kel attach lo/" + handle) << refused.err;
  test::TmuxPane pane("kelhc" + std::to_string(::getpid()));
  typeIn(pane, home_.path(), revive[0]);
  EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
  EXPECT_TRUE(test::regexSearch(kel({"ls"}).out, test::Regex("lo/" + handle + "  " + handle + "\\.g[0-9]+  live")))
      << kel({"ls"}).out;
}

// The ssh that opened the connection to lo replaced on PATH under its live
// master: a read of a shell there names the disconnect and the retry, a
// start names the disconnect and the start. Typed once, the disconnect lets
// the read retried reach lo through the new ssh, and the start typed in a
// terminal attaches a shell there.
TEST_F(RemedyRunsOverSsh, AnSshReplacedUnderItsMasterNamesTheDisconnectThatRetakesIt) {
  useSharedHostHome();
  const string bin = sshOnPathInHome();
  ASSERT_FALSE(bin.empty());
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  // Another file at the name, as an upgrade of ssh leaves it.
  fs::copy_file("/usr/bin/ssh", bin + "/ssh.next");
  fs::rename(bin + "/ssh.next", bin + "/ssh");
  const Words read = {"history", "lo/" + backing, "--screen"};
  auto refused = kel(read);
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("has been replaced (SshExecutableChanged); run kel down lo, then retry"), string::npos)
      << refused.err;
  auto down = test::remediesIn(refused.err);
  ASSERT_EQ(down.size(), 1u) << refused.err;
  auto commands = startRefusedBesideItsMaster("has been replaced (SshExecutableChanged)");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], down[0]);

  auto downed = kel(down[0]);
  EXPECT_EQ(downed.status, 0) << test::joinedCommand(down[0]) << ": " << downed.out << downed.err;
  auto retried = kel(read);
  EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
  test::TmuxPane pane("kelrp" + std::to_string(::getpid()));
  typeIn(pane, home_.path(), commands[1]);
  EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
}

// The ssh that opened lo's master removed from PATH under it, as an
// uninstall leaves it: a start there says so and names the disconnect and
// the start, in that order; typed, the disconnect retires that master and
// the start, in a terminal, reaches lo through the ssh PATH names now.
TEST_F(RemedyRunsOverSsh, AnSshRemovedUnderItsMasterNamesTheDisconnectAndTheStart) {
  useSharedHostHome();
  const string bin = sshOnPathInHome();
  ASSERT_FALSE(bin.empty());
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  fs::remove(bin + "/ssh");
  auto commands = startRefusedBesideItsMaster(
      "the ssh that created the connection to lo is no longer available (SshExecutableUnavailable)");
  ASSERT_EQ(commands.size(), 2u);
  auto downed = kel(commands[0]);
  EXPECT_EQ(downed.status, 0) << test::joinedCommand(commands[0]) << ": " << downed.out << downed.err;
  test::TmuxPane pane("kelru" + std::to_string(::getpid()));
  typeIn(pane, home_.path(), commands[1]);
  EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
}

// lo's kel home on a small filesystem of its own that is then filled: a
// kill of one shell there, then a kill --all of lo, end its shells, and
// each note names the listing that, once room is back, drops them, and the
// asserted kill of a row that stays, named as typed from here.
TEST_F(RemedyRunsOverSsh, AKillAllOfAHostWhoseDiskIsFullNamesWhatDropsItsRows) {
  const passwd* account = ::getpwnam(remote_account->user().c_str());
  ASSERT_NE(account, nullptr);
  const string mount = remote_account->home() + "/full-disk";
  fs::create_directories(mount);
  // Room for the home's copies of this build (the launcher's, a host's)
  // and some, which the fill then takes.
  const string options = "size=" + std::to_string(3 * (fs::file_size(KEL_BINARY) >> 20) + 48) +
                         "m,mode=0700,uid=" + std::to_string(account->pw_uid) +
                         ",gid=" + std::to_string(account->pw_gid);
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    string there, mount;
    ~Unmount() {
      if (fs::exists(there + "/bin/keld")) {
        (void)remote_account->as(there + "/bin/keld kill --all localhost --yes", there);
        (void)remote_account->as(there + "/bin/keld daemon --stop", there);
      }
      ::umount2(mount.c_str(), MNT_DETACH);
    }
  } unmount{mount + "/home", mount};
  remote_home_ = "~/full-disk/home";
  env_.set("KEL_REMOTE_HOME", remote_home_);
  const auto first = newThere(), second = newThere(), single = newThere();
  ASSERT_FALSE(first.second.empty());
  ASSERT_FALSE(second.second.empty());
  ASSERT_FALSE(single.second.empty());
  (void)std::system(("dd if=/dev/zero of=" + mount + "/fill bs=1M >/dev/null 2>&1").c_str());
  struct statvfs vfs {};
  ASSERT_TRUE(::statvfs(mount.c_str(), &vfs) == 0 && vfs.f_bavail == 0);

  auto one = kel({"kill", "lo/" + single.first});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(one.out, "killed: lo/" + single.first + "\nnote: the disk under " + mount + "/home on lo is full, so kel "
                     "could not record the kill of shell 'lo/" + single.first + "'; its processes have ended. Free "
                     "some space on lo: `kel ls` then drops it once its end is recorded, and `kel kill --prove-gone "
                     "lo/" + single.first + "` removes a row that stays.\n")
      << one.err;
  // What the ended shell's files freed is taken again.
  (void)std::system(("dd if=/dev/zero of=" + mount + "/fill-again bs=1M >/dev/null 2>&1").c_str());
  ASSERT_TRUE(::statvfs(mount.c_str(), &vfs) == 0 && vfs.f_bavail == 0);
  auto all = kel({"kill", "--all", "lo", "--yes"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  const string note = "note: the disk of lo's kel home is full, so kel could not record the kill";
  const auto at = all.out.find(note);
  ASSERT_NE(at, string::npos) << all.out << all.err;
  const string line = all.out.substr(at, all.out.find('\n', at) - at);
  fs::remove(mount + "/fill");
  fs::remove(mount + "/fill-again");
  auto named = test::remediesIn(line);
  ASSERT_EQ(named.size(), 2u) << line;
  EXPECT_TRUE(test::joinedCommand(named[1]).starts_with("kel kill --prove-gone lo/")) << line;
  auto listed = kel(named[0]);
  EXPECT_EQ(listed.status, 0) << test::joinedCommand(named[0]) << ": " << listed.out << listed.err;
  for (const auto& s : {first, second, single}) {
    EXPECT_FALSE(test::listedByName(listed.out, "lo/" + s.first)) << listed.out;
  }
  const auto single_named = test::remediesIn(one.out.substr(one.out.find("note: ")));
  ASSERT_EQ(single_named.size(), 2u) << one.out;
  EXPECT_EQ(single_named[0], named[0]);
  EXPECT_EQ(test::joinedCommand(single_named[1]), "kel kill --prove-gone lo/" + single.first);
}

// lo's daemon killed in the middle of a kill --all of lo: the verb says
// that some shells may be gone already and that running it again finishes
// the work; the run it names, typed, starts lo's daemon again and ends the
// shells that were left.
TEST_F(RemedyRunsOverSsh, AKillAllOfAHostWhoseDaemonDiedInTheBatchIsFinishedByTheRunNamed) {
  useSharedHostHome();
  // Shells whose programs outlive their hang-up until the kill's SIGKILL
  // half a second later: the daemon ends them one after the other, so once
  // the first program has ended the batch has a second of work left.
  vector<pid_t> hosts, programs;
  for (int i = 0; i < 3; ++i) {
    const auto made = newThere({"sh", "-c", "trap '' HUP; while :; do sleep 1; done"});
    ASSERT_FALSE(made.second.empty());
    hosts.push_back(hostThere(made.second));
    ASSERT_GT(hosts.back(), 0) << made.second;
    const string h = std::to_string(hosts.back());
    const string children = readFile("/proc/" + h + "/task/" + h + "/children");
    ASSERT_FALSE(children.empty()) << made.second;
    programs.push_back(static_cast<pid_t>(std::stol(children)));
  }
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(thereHome() + "/kel.pid")));
  ASSERT_GT(daemon, 0);
  auto gone = [](pid_t p) { return ::kill(p, 0) != 0; };
  RunResult all;
  std::thread batch([&] { all = kel({"kill", "--all", "lo", "--yes"}); });
  const bool one_ended =
      waitUntil([&] { return std::any_of(programs.begin(), programs.end(), gone); }, std::chrono::seconds(60));
  ::kill(daemon, SIGKILL);
  batch.join();
  ASSERT_TRUE(one_ended) << all.out << all.err;
  ASSERT_NE(all.status, 0) << all.out;
  ASSERT_NE(all.err.find("kel: kill-all for lo ended before the daemon answered ("), string::npos) << all.err;
  ASSERT_FALSE(std::all_of(programs.begin(), programs.end(), gone)) << all.err;
  auto named = test::remediesIn(all.err);
  ASSERT_EQ(named.size(), 1u) << all.err;
  ASSERT_EQ(test::joinedCommand(named[0]), "kel kill --all lo --yes") << all.err;
  auto again = kel(named[0]);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  for (pid_t h : hosts) EXPECT_TRUE(waitUntil([&] { return gone(h); })) << h;
}

// A watch of every host running when lo is taken down: its row of lo says
// so and names the start that reconnects it; typed, a watch started again
// sees lo connected.
TEST_F(RemedyRunsOverSsh, AWatchOfAHostTakenDownNamesTheStartThatReconnectsIt) {
  useSharedHostHome();
  ASSERT_FALSE(newThere().second.empty());
  const string server = "kelrw" + std::to_string(::getpid());
  test::TmuxPane pane(server);
  const string watch = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " watch --all --json --timeout 120";
  ASSERT_EQ(pane.start(watch, 400), 0);
  ASSERT_TRUE(pane.shows(R"("host":"lo","status":"connected")")) << pane.screen();
  auto down = kel({"down", "lo"});
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  ASSERT_TRUE(pane.shows("disconnected by kel down", std::chrono::seconds(60))) << pane.screen();
  const string said = test::paneScreen(server, {"-J"});
  const std::size_t at = said.find("disconnected by kel down");
  auto up = test::remediesIn(said.substr(at, said.find('\n', at) - at));
  ASSERT_EQ(up.size(), 1u) << said;
  EXPECT_EQ(test::joinedCommand(up[0]), "kel up lo --no-attach") << said;
  auto reconnected = kel(up[0]);
  EXPECT_EQ(reconnected.status, 0) << reconnected.out << reconnected.err;
  test::TmuxPane again("kelrx" + std::to_string(::getpid()));
  ASSERT_EQ(again.start(watch, 400), 0);
  EXPECT_TRUE(again.shows(R"("host":"lo","status":"connected")")) << again.screen();
}

// A shell there whose start refused the agent, live when an up that
// forwards the agent would attach it: the up refuses and names the attach
// without the agent, which, typed in a terminal, shows that shell with no
// agent reaching it.
TEST_F(RemedyRunsOverSsh, AnUpForwardingTheAgentToALiveShellThatRefusedItNamesTheAttachWithout) {
  useSharedHostHome();
  auto made = kel({"new", "--no-attach", "--no-forward-agent", "lo"});
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const string backing = m[1];
  auto refused = kel({"up", "--forward-agent", "lo"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("lo/" + backing + " refused the SSH agent at its start and gets it from no attach"),
            string::npos)
      << refused.err;
  auto attach = test::remediesIn(refused.err);
  ASSERT_EQ(attach.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(attach[0]), "kel attach --exact-backing lo/" + backing) << refused.err;

  test::TmuxPane pane("kelru" + std::to_string(::getpid()));
  typeIn(pane, home_.path(), attach[0]);
  ASSERT_TRUE(pane.shellAnswers()) << pane.screen();
  // The agent this test's environment holds lists a key wherever it reaches.
  pane.type("ssh-add -l >/dev/null 2>&1; echo AGENT-$?-$((6*7))");
  // ssh-add's status: 0 listed keys, 1 an agent without them, 2 no agent.
  string said;
  ASSERT_TRUE(waitUntil([&] {
    const string shown = pane.screen();
    for (const char* s : {"AGENT-0-42", "AGENT-1-42", "AGENT-2-42"})
      if (shown.find(s) != string::npos) said = s;
    return !said.empty();
  }, 30s)) << pane.screen();
  EXPECT_NE(said, "AGENT-0-42") << pane.screen();
  auto listed = kel({"ls", "lo"});
  EXPECT_TRUE(test::listedByBacking(listed.out, backing)) << listed.out << listed.err;

  // A start there refusing the agent whose refusal this side cannot record
  // (a file where its records go): its shell started, so a later attach
  // could forward the agent to it, and the kill named ends it.
  const string records = home_.file("agent-refusals");
  ASSERT_EQ(::rename(records.c_str(), (records + ".aside").c_str()), 0);
  writeFile(records, "");
  auto unrecorded = kel({"new", "--no-attach", "--no-forward-agent", "lo"});
  fs::remove(records);
  ASSERT_EQ(::rename((records + ".aside").c_str(), records.c_str()), 0);
  ASSERT_EQ(unrecorded.status, 1) << unrecorded.out << unrecorded.err;
  ASSERT_TRUE(test::regexSearch(unrecorded.err, m,
                                test::Regex("could not record that lo/(s[0-9]+\\.g[0-9]+) refuses the SSH agent")))
      << unrecorded.err;
  const string started = m[1];
  EXPECT_TRUE(test::listedByBacking(kel({"ls", "lo"}).out, started));
  auto kill = test::remediesIn(unrecorded.err);
  ASSERT_EQ(kill.size(), 1u) << unrecorded.err;
  EXPECT_EQ(kill[0], (Words{"kill", "lo/" + started})) << unrecorded.err;
  auto killed = kel(kill[0]);
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_FALSE(test::listedByBacking(kel({"ls", "lo"}).out, started));
}

// An ssh replaced under the master lo's shells ride, with this home's owner
// service refusing the retirement of that master a kill --all asks for: the
// kill names the disconnect and the retry, which, typed, end lo's shell.
TEST_F(RemedyRunsOverSsh, AKillAllWhoseReplacedSshsMasterIsNotRetiredNamesTheDisconnectAndTheRetry) {
  useSharedHostHome();
  const string bin = sshOnPathInHome();
  ASSERT_FALSE(bin.empty());
  const string backing = newThere().second;
  ASSERT_FALSE(backing.empty());
  fs::copy_file("/usr/bin/ssh", bin + "/ssh.next");
  fs::rename(bin + "/ssh.next", bin + "/ssh");
  const Words kill_all = {"kill", "--all", "lo", "--yes"};
  RunResult refused;
  {
    // The first retirement asked is refused; any after it is the service's.
    std::atomic<int> retirements{0};
    test::FrameRelay owner(home_.file("ssh-owner.sock"), [&](std::uint8_t, const string& body) {
      if (body.find("\"retire_intent\"") == string::npos || retirements++ > 0) return test::FrameRelay::Turn{};
      return test::FrameRelay::Turn{test::FrameRelay::Turn::Kind::answer, ownerRefusal(body)};
    });
    ASSERT_TRUE(owner.ok());
    refused = kel(kill_all);
    EXPECT_EQ(retirements, 1);
  }
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("kill-all host lo unreachable: the ssh that created the connection to lo has been "
                             "replaced (SshExecutableChanged); run kel down lo, then retry"),
            string::npos)
      << refused.err;
  auto down = test::remediesIn(refused.err);
  ASSERT_EQ(down.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(down[0]), "kel down lo") << refused.err;
  // Its shell runs on (a listing here would retire the master itself).
  EXPECT_GT(hostThere(backing), 0);

  auto downed = kel(down[0]);
  EXPECT_EQ(downed.status, 0) << downed.out << downed.err;
  auto retried = kel(kill_all);
  EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
  auto after = kel({"ls", "lo"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_FALSE(test::listedByBacking(after.out, backing)) << after.out;
}

// ---- the table ----

// Every row of the remedy table is run by a test of this binary or says why
// it is only parsed, and the test its host column names is one of this
// binary; the counts are printed and recorded.
// lo's daemon stood in for by one that answers as it did but, as an older
// daemon, without its shells' foreground and pids: a send there that expects
// the foreground, and a plain one, are refused and name the start from here,
// which, typed, replaces the stand-in; both sends are then delivered.
TEST_F(RemedyRunsOverSsh, ASendBesideADaemonThereWithoutForegroundFactsNamesItsReplacement) {
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const passwd* account = ::getpwnam(remote_account->user().c_str());
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(foregroundRecorded(thereHome(), backing, fs::path(account->pw_shell).filename()));
  constexpr auto kList = rpc_wire::MethodId::shell_list;
  auto answers = answersOfTheDaemonAs(
      account->pw_uid, account->pw_gid, thereHome(),
      {{kList, "{}"},
       {rpc_wire::MethodId::shell_resolve, R"({"handle":")" + handle + R"(","expect_backing":")" + backing + R"("})"}});
  auto& list = answers[static_cast<std::uint8_t>(kList)];
  ASSERT_EQ(list.size(), 1u);
  const string listing = list[0].substr(rpc_wire::kHeaderLen);
  const string foreground = quotedAfter(listing, R"("foreground":)", '"', '"');
  ASSERT_FALSE(foreground.empty()) << listing;
  const string older = withoutForegroundFacts(listing);
  ASSERT_FALSE(older.empty()) << listing;
  list = {rpc_client::frameOf(static_cast<std::uint8_t>(kList), older)};
  ASSERT_EQ(remote_account->as(thereHome() + "/bin/keld daemon --stop", thereHome()).status, 0);
  const string there = "lo/" + backing;
  const Words expecting = {"send", there, "--expect-fg", foreground, "--enter", "--", "echo F-$((40+2))"};
  const Words plain = {"send", there, "--enter", "--", "echo P-$((40+2))"};
  {
    ScriptedSockets standing_in({{thereHome() + "/kel.sock", ScriptedSockets::Framing::rpc, answers}},
                                ScriptedSockets::Account{account->pw_uid, account->pw_gid});
    ASSERT_GT(standing_in.pid(), 0);
    const struct {
      Words verb;
      int status;
      string says;
    } rows[] = {
        {expecting, 1, "'s foreground command could not be sampled by the owning daemon on lo."},
        {plain, 46, "The owning daemon on lo supplied no shell PID for a live foreground sample."},
    };
    vector<string> stops;
    vector<Words> starts;
    for (const auto& r : rows) {
      SCOPED_TRACE(test::joinedCommand(r.verb));
      auto refused = kel(r.verb);
      EXPECT_EQ(refused.status, r.status) << refused.out << refused.err;
      ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
      stops.push_back(quotedAfter(refused.err, "stop it (", '`', '`'));
      auto commands = test::remediesIn(refused.err);
      ASSERT_EQ(commands.size(), 1u) << refused.err;
      starts.push_back(commands[0]);
    }
    EXPECT_EQ(stops[0], sshThere() + " KEL_HOME=" + thereHome() + " " + thereHome() + "/bin/keld daemon --stop");
    EXPECT_EQ(stops[1], stops[0]);
    EXPECT_EQ(starts[0], (Words{"up", "lo", "--no-attach"}));
    EXPECT_EQ(starts[1], starts[0]);
    ASSERT_EQ(test::run({"/bin/sh", "-c", stops[0]}).status, 0) << stops[0];
    auto started = kel(starts[0]);
    EXPECT_EQ(started.status, 0) << test::joinedCommand(starts[0]) << ": " << started.err;
    EXPECT_FALSE(runs(standing_in.pid()));
  }
  for (const Words& send : {expecting, plain}) {
    auto sent = kel(send);
    EXPECT_EQ(sent.status, 0) << test::joinedCommand(send) << ": " << sent.err;
    EXPECT_NE(sent.err.find("sent "), string::npos) << sent.err;
  }
}

// lo's daemon, stopped once a shell runs there, stood in for by one that
// resolves and lists the shell as it did and answers the kill there as lo's
// daemon words a shell that took the kill and outlived the settle. The kill
// there sent it once and names the shell on lo and the listing, which,
// typed with lo's daemon back, lists the shell still running there.
TEST_F(RemedyRunsOverSsh, AKillThereNotSeenThroughNamesTheListingOfWhatStillRuns) {
  useSharedHostHome();
  const auto [handle, backing] = newThere();
  ASSERT_FALSE(backing.empty());
  const passwd* account = ::getpwnam(remote_account->user().c_str());
  ASSERT_NE(account, nullptr);
  constexpr auto kKill = rpc_wire::MethodId::shell_kill;
  auto answers = answersOfTheDaemonAs(
      account->pw_uid, account->pw_gid, thereHome(),
      {{rpc_wire::MethodId::shell_list, "{}"},
       {rpc_wire::MethodId::shell_resolve, R"({"handle":")" + handle + R"(","answers":"disposition-v1"})"}});
  answers[static_cast<std::uint8_t>(kKill)] = {
      rpc_client::frameOf(static_cast<std::uint8_t>(kKill), R"({"error":"KillNotConfirmed"})")};
  const pid_t host = hostThere(backing);
  ASSERT_GT(host, 0);
  ASSERT_EQ(remote_account->as(thereHome() + "/bin/keld daemon --stop", thereHome()).status, 0);
  Words listing;
  {
    ScriptedSockets standing_in({{thereHome() + "/kel.sock", ScriptedSockets::Framing::rpc, answers}},
                                ScriptedSockets::Account{account->pw_uid, account->pw_gid});
    ASSERT_GT(standing_in.pid(), 0);
    auto killed = kel({"kill", "lo/" + handle});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_EQ(killed.out, "kill accepted: shell 'lo/" + handle +
                              "' received the kill and has not exited yet; it may be finishing a durable write. `kel "
                              "ls` lists it until it exits.\n")
        << killed.err;
    EXPECT_EQ(standing_in.asked(0, static_cast<std::uint8_t>(kKill)), 1u);
    const auto named = test::remediesIn(killed.out);
    ASSERT_EQ(named.size(), 1u) << killed.out;
    listing = named[0];
  }
  ASSERT_EQ(listing, (Words{"ls"}));
  ASSERT_TRUE(runs(host));
  auto listed = kel(listing);
  EXPECT_EQ(listed.status, 0) << test::joinedCommand(listing) << ": " << listed.err;
  EXPECT_NE(listed.out.find("lo/" + handle + "  " + backing + "  live"), string::npos) << listed.out << listed.err;
}

TEST(RemedyTable, EveryRowIsRunOrSaysWhyNot) {
  std::set<string> tests;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const auto* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t) {
      tests.insert(string(suite->name()) + "." + suite->GetTestInfo(t)->name());
    }
  }
  std::size_t ran = 0, parsed = 0, hosted = 0;
  std::map<string, vector<string>> why;
  for (const auto& row : test::kRemedyRows) {
    if (!row.host.empty()) {
      ++hosted;
      EXPECT_TRUE(tests.contains(string(row.host))) << row.what << ": no test " << row.host;
    }
    if (!row.run.empty()) {
      ++ran;
      EXPECT_TRUE(tests.contains(string(row.run))) << row.what << ": no test " << row.run;
      EXPECT_TRUE(row.only_parsed.empty()) << row.what;
    } else {
      ++parsed;
      EXPECT_FALSE(row.only_parsed.empty()) << row.what << " is neither run nor says why";
      why[string(row.only_parsed)].push_back(string(row.what));
    }
  }
  std::cout << "remedy table: " << ran << " rows run through the binary, " << parsed << " only parsed, " << hosted
            << " run through another host\n";
  for (const auto& [reason, rows] : why) {
    std::cout << "  only parsed (" << rows.size() << "), " << reason << ":";
    for (const auto& r : rows) std::cout << " [" << r << "]";
    std::cout << "\n";
  }
  ::testing::Test::RecordProperty("remedies_run", static_cast<int>(ran));
  ::testing::Test::RecordProperty("remedies_only_parsed", static_cast<int>(parsed));
  ::testing::Test::RecordProperty("remedies_run_through_a_host", static_cast<int>(hosted));
}

}  // namespace kel::remedy_runs_test
