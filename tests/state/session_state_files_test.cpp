// The session-state documents on disk: fresh writes, refusals, corrupt
// registry moves, the registry lock against a real flock(1) holder, atomic
// writes with failing steps, the client's registry write and the upgrade.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "state/session_state.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::session_state {
namespace session_state_files_test {

using test::readFile;
using test::writeFile;

// The exact bytes a fresh state serializes to. Tests compare them byte for byte, so member order
// and the absence of whitespace are part of what is checked; adding a field to the daemon document
// means changing this literal too.
constexpr std::string_view kFreshDaemon =
    R"({"version":5,"next_shell_durable_id":1,"next_shell_backing_generation":1,)"
    R"("shell_slots":[],"retired_create_request_ids":[],"destructive_operations":[]})";
// Also the expected result of upgrading an older registry that lists no sessions, so the upgrade
// and a fresh write have to agree on these bytes.
constexpr std::string_view kFreshClient = R"({"version":5,"sessions":[]})";

// Uses lstat so a symbolic link reports its own mode and not its target's. A path that cannot be
// examined gives 0, which matches neither 0600 nor 0700 and so fails the mode checks. The mask
// drops the file type bits but keeps setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lets a test tell a file left in place from one replaced by a new file with the same bytes. The
// zeroed struct makes a failed lstat come back as 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Sorted because readdir promises no order. Hidden names are kept, so comparing against an exact
// list also catches leftover temporary files. A directory that cannot be opened yields an empty
// list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The umask belongs to the whole process, so a changed value would leak into later tests. The
// destructor puts the old one back even when an ASSERT returns from the test early.
class UmaskGuard {
 public:
  // umask(2) sets the new mask and returns the previous one, so a single call both saves and
  // changes it.
  explicit UmaskGuard(mode_t m) : saved_(::umask(m)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(SessionStateFiles, FreshWriteIsExactAndPrivateUnderAnyUmask) {
  // 022 leaves 0600 and 0700 as they are, but 0277 also takes the owner's write bit: a file
  // created with 0600 would end up 0400 and a directory created with 0700 would end up 0500. The
  // second round therefore passes only if the final modes do not depend on the umask.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    test::TempHome home;
    std::string h = home.path() + "/a/b";  // missing parents are created
    // Declared after home, so the temporary directory is made under the ordinary umask, and the
    // mask is restored before home is destroyed.
    UmaskGuard umask(mask);
    ASSERT_TRUE(writeState(h, freshState()));
    EXPECT_EQ(readFile(h + "/keld-state.json"), kFreshDaemon);
    EXPECT_EQ(readFile(h + "/libkel-sessions.json"), kFreshClient);
    EXPECT_EQ(modeOf(h + "/keld-state.json"), 0600u) << mask;
    EXPECT_EQ(modeOf(h + "/libkel-sessions.json"), 0600u) << mask;
    EXPECT_EQ(modeOf(h), 0700u) << mask;
    EXPECT_EQ(modeOf(home.path() + "/a"), 0700u) << mask;
    // An exact list: a temporary file left by the write would fail here.
    EXPECT_EQ(names(h), (std::vector<std::string>{"keld-state.json", "libkel-sessions.json"}));
    auto state = readDaemonState(h);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, freshState());
  }
}

TEST(SessionStateFiles, AbsentDocumentsReadAsFreshState) {
  test::TempHome home;
  // Absence is not an error even for a strict read; strict differs from lenient in how it treats a
  // registry that exists but does not parse.
  EXPECT_EQ(*readHomeState(home.path(), ClientRegistryReadMode::strict), freshState());
  EXPECT_EQ(*readDaemonState(home.path()), freshState());
  EXPECT_TRUE(refusalBeforeDaemonStart(home.path()));
  // Two layers: the outer result says the lookup succeeded, the inner optional says there is no
  // version to report.
  EXPECT_EQ(*readSchemaVersion(home.path()), std::nullopt);
}

TEST(SessionStateFiles, FutureSchemaIsRefusedAndLeftInPlace) {
  test::TempHome home;
  test::LogLevelGuard level(log_sink::Level::warn);
  std::string daemon = home.file("keld-state.json");
  writeFile(daemon, R"({"version":6})");
  {
    test::StderrCapture cap;
    auto r = readDaemonState(home.path());
    // ASSERT, because error() may only be called on a result that holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::FutureSchema);
    // Schema 6 is one past the highest readable schema, 5. The text is matched through its final
    // newline, so wording added at the end would fail too.
    EXPECT_NE(cap.text().find("session state at " + daemon +
                              " is schema 6; this Kel reads schema 1 through 5 and refused it: "
                              "FutureSchema. Run the Kel version that wrote it, or move the file aside "
                              "and restart the sessions it listed.\n"),
              std::string::npos)
        << cap.text();
    EXPECT_EQ(readFile(daemon), R"({"version":6})");
    EXPECT_EQ(refusalBeforeDaemonStart(home.path()).error(), Error::FutureSchema);
  }
  std::string client = home.file("libkel-sessions.json");
  // The daemon document is removed next, so the refusal below can only come from the registry.
  writeFile(client, R"({"version":7,"sessions":[]})");
  ::unlink(daemon.c_str());
  {
    test::StderrCapture cap;
    // Lenient mode moves a registry that does not parse out of the way, but a newer schema is not
    // corruption: its rows may still be wanted by the program that wrote them, so the bytes must
    // stay under the original name.
    auto r = readHomeState(home.path(), ClientRegistryReadMode::lenient);
    EXPECT_EQ(r.error(), Error::FutureSchema);
    EXPECT_NE(cap.text().find("session state at " + client + " is a newer schema; leaving the file in place"),
              std::string::npos)
        << cap.text();
    EXPECT_EQ(readFile(client), R"({"version":7,"sessions":[]})");
  }
  // The refusal line without a readable version, and with schema 0.
  for (auto [text, needle] : {std::pair{R"({"a":1})", " carries no readable schema version; this Kel reads "
                                                      "schema 1 through 5 and refused it: InvalidJson."},
                              std::pair{R"({"version":0})", " is schema 0; this Kel reads schema 1 through 5 "
                                                            "and refused it: InvalidJson."}}) {
    // Both texts are valid JSON. One has no version member and the other has a version below the
    // lowest schema, 1, so each gives InvalidJson and not FutureSchema.
    writeFile(daemon, text);
    test::StderrCapture cap;
    EXPECT_EQ(readDaemonState(home.path()).error(), Error::InvalidJson);
    EXPECT_NE(cap.text().find(daemon + needle), std::string::npos) << cap.text();
    EXPECT_EQ(readFile(daemon), text);
  }
}

TEST(SessionStateFiles, CorruptRegistryIsMovedAsideWithoutLosingCopies) {
  test::TempHome home;
  test::LogLevelGuard level(log_sink::Level::warn);
  std::string client = home.file("libkel-sessions.json");
  std::vector<std::string> moved;
  // The two rounds usually fall within one second, so both backups want the same stamped name. The
  // second must find another name and not overwrite the first.
  for (int i = 0; i < 2; ++i) {
    writeFile(client, i == 0 ? "not json" : "also not json");
    test::StderrCapture cap;
    auto r = readHomeState(home.path(), ClientRegistryReadMode::lenient);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(*r, freshState());
    std::string text = cap.text();
    EXPECT_NE(text.find("session state at " + client +
                        " failed to parse (SyntaxError); backing up and starting fresh"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("corrupt session state moved to " + client + ".corrupt-"), std::string::npos) << text;
  }
  auto all = names(home.path());
  ASSERT_EQ(all.size(), 2u);  // both copies, no registry left
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(all[0].rfind("libkel-sessions.json.corrupt-", 0), 0u);
  // The stamp has the form 2026-01-02T03-04-05Z: 20 characters with T at index 10, dashes at 13
  // and 16, and Z at 19. Taking just 20 characters ignores whatever follows the stamp in the name.
  std::string stamp = all[0].substr(std::string("libkel-sessions.json.corrupt-").size(), 20);
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[13], '-');
  EXPECT_EQ(stamp[16], '-');
  EXPECT_EQ(stamp[19], 'Z');
  std::string contents = readFile(home.file(all[0])) + "|" + readFile(home.file(all[1]));
  EXPECT_NE(contents.find("not json"), std::string::npos);
  EXPECT_NE(contents.find("also not json"), std::string::npos);

  // Copies already standing under this second's and the next second's stamp
  // are never replaced by a later move.
  for (const auto& n : all) ::unlink(home.file(n).c_str());
  std::int64_t now = ::time(nullptr);
  // Two stamps are occupied because the clock may tick between reading the time here and the move
  // below.
  for (std::int64_t t : {now, now + 1}) {
    std::string stamp_now = isoTimestampAt(static_cast<std::uint64_t>(t));
    // Backup names carry dashes where the ISO time has colons, so the planted names need the same
    // change to collide.
    std::replace(stamp_now.begin(), stamp_now.end(), ':', '-');
    writeFile(client + ".corrupt-" + stamp_now, "kept");
  }
  writeFile(client, "third");
  ASSERT_TRUE(readHomeState(home.path(), ClientRegistryReadMode::lenient));
  auto after = names(home.path());
  // The two planted copies plus the newly moved one. The registry's own name must be gone, or
  // there would be four.
  ASSERT_EQ(after.size(), 3u);
  int kept = 0;
  bool third = false;
  for (const auto& n : after) {
    // Copies are recognized by content, since the name chosen after a collision is not assumed
    // here.
    std::string c = readFile(home.file(n));
    kept += c == "kept";
    third = third || c == "third";
  }
  EXPECT_EQ(kept, 2);
  EXPECT_TRUE(third);

  // Strict reads and repeated member names refuse and leave the file.
  writeFile(client, "not json");
  // The same text was moved aside and replaced by a fresh state when read leniently above; strict
  // mode returns the parse error to the caller.
  EXPECT_EQ(readHomeState(home.path(), ClientRegistryReadMode::strict).error(), Error::SyntaxError);
  writeFile(client, R"({"version":5,"sessions":[],"sessions":[]})");
  EXPECT_EQ(readHomeState(home.path(), ClientRegistryReadMode::lenient).error(), Error::DuplicateField);
  EXPECT_EQ(readFile(client), R"({"version":5,"sessions":[],"sessions":[]})");
}

TEST(SessionStateFiles, DocumentSizeCap) {
  test::TempHome home;
  std::string doc = R"({"version":5,"sessions":[]})";
  // Trailing spaces are legal after a JSON value, so the document stays valid while its length
  // becomes exactly kDocumentCap. The cap is inclusive: this size is read, and one byte more is
  // StreamTooLong.
  std::string padded = doc + std::string(kDocumentCap - doc.size(), ' ');
  writeFile(home.file("libkel-sessions.json"), padded);
  auto r = readDocAlloc(home.path(), "libkel-sessions.json");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), kDocumentCap);
  writeFile(home.file("libkel-sessions.json"), padded + " ");
  EXPECT_EQ(readDocAlloc(home.path(), "libkel-sessions.json").error(), Error::StreamTooLong);
  // A 5000-character directory is longer than Linux's PATH_MAX of 4096. It is reported as
  // NoSpaceLeft and not as a missing file.
  EXPECT_EQ(readDocAlloc(std::string(5000, 'a'), "x").error(), Error::NoSpaceLeft);
}

// Holds the registry lock through flock(1) for `seconds`, returning once the
// lock is held. flock alone holds it (its sleep gets no copy of the locked
// descriptor), so the lock goes the moment flock dies, however late its sleep
// runs; flock and its sleep are a process group of their own, ended together.
pid_t holdLock(const std::string& lock, const char* seconds) {
  // The child joins its own process group before it execs flock. Since this function returns only
  // after seeing the lock held, the group already exists by then, and a caller can signal the
  // negative pid to end flock and sleep together.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("flock", "flock", "--close", lock.c_str(), "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A separate open of the lock file, used only to probe. O_CREAT covers the case where the child
  // has not created the file yet.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_TRUE(test::waitUntil([&] {
    // Success means the child does not hold the lock yet, so it is given back at once and the
    // probe repeats. Failure is the awaited sign. If the child asks during the short moment the
    // probe has it, flock(1) without a nonblocking option simply waits.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      return false;
    }
    return true;
  }));
  ::close(fd);
  // The child is not reaped here; the caller must waitpid it.
  return pid;
}

TEST(SessionStateFiles, RegistryLockBudget) {
  test::TempHome home;
  std::string h = home.path() + "/fresh";
  {
    auto guard = acquireClientRegistryLock(h);  // creates the missing home
    ASSERT_TRUE(guard) << errorName(guard.error());
    EXPECT_FALSE(guard->tracked);
    EXPECT_EQ(modeOf(h + "/libkel-sessions.json.lock"), 0600u);
    EXPECT_EQ(readFile(h + "/libkel-sessions.json.lock"), "");
    // Releasing twice has to be harmless. After the first call fd is -1, so the second cannot
    // close a descriptor number that has since been reused.
    guard->deinit();
    guard->deinit();
    EXPECT_EQ(guard->fd, -1);
  }
  test::LogLevelGuard level(log_sink::Level::warn);
  std::string lock = h + "/libkel-sessions.json.lock";
  {
    // Held far past the budget: only the holder's death frees it in time.
    pid_t holder = holdLock(lock, "30");
    test::StderrCapture cap;
    auto start = std::chrono::steady_clock::now();
    auto guard = acquireClientRegistryLock(h);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), Error::ClientRegistryLockTimeout);
    // The budget is counted in whole milliseconds of the monotonic clock, so
    // this clock may see a millisecond less of it; far past it only if the
    // deadline was missed.
    EXPECT_GE(ms, 1999);
    EXPECT_LE(ms, 20000);  // the holder holds it for 30 s
    std::string text = cap.text();
    // The search text stops before the elapsed value, which varies from run to run. The pid is
    // then looked for from that position on, so an earlier line cannot satisfy it.
    auto at = text.find("client registry lock timeout home=" + h + " budget_ms=2000 elapsed_ms=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(" pid=" + std::to_string(::getpid()), at), std::string::npos) << text;
    ::kill(-holder, SIGKILL);  // a dead holder's lock is gone at once
    ::waitpid(holder, nullptr, 0);
    // The lock file is still on disk after the holder dies; only the kernel lock is gone, so the
    // file's presence alone must not block anyone.
    auto after = acquireClientRegistryLock(h);
    EXPECT_TRUE(after);
  }
  {
    // Counted from before the holder starts, whose half second begins once
    // it holds the lock: an acquisition that waited for its release took at
    // least that long, however late this thread ran.
    auto start = std::chrono::steady_clock::now();
    pid_t holder = holdLock(lock, "0.5");
    auto guard = acquireClientRegistryLock(h);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_TRUE(guard) << errorName(guard.error());
    EXPECT_GE(ms, 500);
    ::waitpid(holder, nullptr, 0);
    // A second acquisition while the first is held conflicts even in-process.
    auto again = acquireClientRegistryLock(h);
    // flock locks belong to an open file description and not to a process, so a second open
    // competes with the first even in one thread. The first guard is still alive, and this call
    // runs out its budget.
    EXPECT_EQ(again.error(), Error::ClientRegistryLockTimeout);
  }
}

TEST(SessionStateFiles, AtomicWriteFailuresLeaveTargetWhole) {
  test::TempHome home;
  writeFile(home.file("doc"), "old");
  // The directory is opened once and its descriptor passed to the writes, which name the document
  // relative to it.
  auto dir = openStateWriteDirectory(home.path());
  ASSERT_TRUE(dir);
  StateWriteOps ops = defaultWriteOps();
  // Syncing the new contents comes before they take the target's name. When it fails, the old
  // document must still be there and the temporary file must be gone, which the one-name listing
  // confirms.
  ops.sync_file = [](int) -> Result<void> { return std::unexpected(Error::NoSpaceLeft); };
  EXPECT_EQ(writeDocAtomic(dir->get(), "doc", "new", ops).error(), Error::NoSpaceLeft);
  EXPECT_EQ(readFile(home.file("doc")), "old");
  EXPECT_EQ(names(home.path()), std::vector<std::string>{"doc"});
  // Start again from the default steps, so that only the parent sync fails in the second case.
  ops = defaultWriteOps();
  ops.sync_parent = [](int) -> Result<void> { return std::unexpected(Error::InputOutput); };
  // By this step the new document already has its name, so the write cannot be reported as not
  // done. What is unknown is whether the change survives a crash, hence an error of its own in
  // place of the step's InputOutput. A caller must not take this error to mean the old contents
  // remain.
  EXPECT_EQ(writeDocAtomic(dir->get(), "doc", "new", ops).error(), Error::StateDurabilityUnknown);
  EXPECT_EQ(readFile(home.file("doc")), "new");
  EXPECT_EQ(names(home.path()), std::vector<std::string>{"doc"});
}

// A minimal row. The fixed creation time keeps serialized output predictable, and the default
// socket is shared by the rows built here, which the forward adoption cases below depend on.
SessionEntry entry(std::string slug, std::string socket = "/c") {
  SessionEntry e;
  e.host = "h";
  e.ssh_host = "u@h";
  e.slug = std::move(slug);
  e.control_socket = std::move(socket);
  e.created_at = isoTimestampAt(0);
  return e;
}

TEST(SessionStateFiles, ClientRegistryWrite) {
  test::TempHome home;
  std::string h = home.path() + "/new";
  std::string client = h + "/libkel-sessions.json";
  // upsertEntry returns the new state together with the row it replaced, if there was one; the
  // state passed in is not changed.
  SessionState s = upsertEntry(freshState(), entry("w")).state;
  ASSERT_TRUE(writeClientRegistry(h, s));  // creates the home
  std::string written = readFile(client);
  // Exact bytes again. Unset project roots are written as null, while the unset GUI and tunnel
  // fields produce no member at all.
  EXPECT_EQ(written,
            R"({"version":5,"sessions":[{"host":"h","ssh_host":"u@h","slug":"w","control_socket":"/c",)"
            R"("socks_port":0,"raw_project_root":null,"project_root":null,"created_at":"1970-01-01T00:00:00Z",)"
            R"("forward_agent":false}]})");
  ino_t inode = inodeOf(client);
  ASSERT_TRUE(writeClientRegistry(h, s));
  EXPECT_EQ(inodeOf(client), inode);  // same bytes, same file: only synced
  ::chmod(client.c_str(), 0644);
  // The bytes match but the mode is now too wide, so the shortcut for unchanged contents must not
  // apply. A replacement file brings both a new inode and mode 0600.
  ASSERT_TRUE(writeClientRegistry(h, s));
  EXPECT_NE(inodeOf(client), inode);
  EXPECT_EQ(modeOf(client), 0600u);
  // A symbolic link at the name is refused and left as it was, its target
  // untouched.
  writeFile(h + "/other", "other");
  ::unlink(client.c_str());
  ::symlink((h + "/other").c_str(), client.c_str());
  EXPECT_FALSE(writeClientRegistry(h, s));
  struct stat link_st {};
  // lstat and not stat: following the link would describe the target and hide whether the link
  // itself survived.
  ASSERT_EQ(::lstat(client.c_str(), &link_st), 0);
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  EXPECT_EQ(readFile(h + "/other"), "other");
  ::unlink(client.c_str());
  ASSERT_TRUE(writeClientRegistry(h, s));
  // Not JSON at all: written over.
  writeFile(client, "garbage");
  ASSERT_TRUE(writeClientRegistry(h, s));
  EXPECT_EQ(readFile(client), written);
  // An unmigrated registry is never overwritten by a client.
  std::string old = R"({"version":3,"sessions":[],"shell_slots":[]})";
  // This older layout keeps shell_slots in the registry. Writing only client rows over it would
  // discard that section before the upgrade could carry it across.
  writeFile(client, old);
  EXPECT_EQ(writeClientRegistry(h, s).error(), Error::ClientRegistryUnmigrated);
  EXPECT_EQ(readFile(client), old);
}

TEST(SessionStateFiles, RegistryUpdateCycleKeepsRowState) {
  SessionState s;
  SessionEntry a = entry("a");
  SessionEntry b = entry("b");
  b.gui_json = R"({"x":1})";
  b.rpc_tunnel_port = 40123;
  b.rpc_forward = RowRpcForward{"/r", 9, 40123};
  b.rpc_tunnel_pid = 77;
  s.sessions = {a, b};
  // Rows are matched by slug. The incoming row has none of b's optional fields, so whatever
  // appears on the result was filled in from the stored row.
  auto up = upsertEntry(s, entry("b"));
  ASSERT_EQ(up.state.sessions.size(), 2u);
  // The replaced row is returned complete, including the tunnel pid 77 that the new row does not
  // inherit.
  EXPECT_EQ(up.replaced, std::optional<SessionEntry>(b));
  const auto& nb = up.state.sessions[1];
  EXPECT_EQ(nb.gui_json, b.gui_json);
  EXPECT_EQ(nb.rpc_tunnel_port, b.rpc_tunnel_port);
  EXPECT_EQ(nb.rpc_forward, b.rpc_forward);
  EXPECT_FALSE(nb.rpc_tunnel_pid);
  EXPECT_EQ(s.sessions[1], b);  // the input is untouched

  SessionEntry moved = entry("b");
  moved.rpc_tunnel_port = 1;
  // The stored forward goes with tunnel port 40123. The incoming row names port 1, so carrying the
  // forward over would tie it to the wrong tunnel.
  EXPECT_FALSE(upsertEntry(s, moved).state.sessions[1].rpc_forward);

  auto appended = upsertEntry(s, entry("c"));
  EXPECT_FALSE(appended.replaced);
  EXPECT_EQ(appended.state.sessions.back().slug, "c");

  // A row on the same ControlMaster and tunnel port adopts the other's forward.
  SessionEntry c = entry("c");
  c.rpc_tunnel_port = 40123;
  // Slug c matches no stored row, so it is appended, but its socket /c and port 40123 are the same
  // as b's. Both have to match: changing only the socket below leaves the new row without a
  // forward.
  EXPECT_EQ(upsertEntry(s, c).state.sessions.back().rpc_forward, b.rpc_forward);
  c.control_socket = "/other";
  EXPECT_FALSE(upsertEntry(s, c).state.sessions.back().rpc_forward);

  // Two rows with one slug are both replaced, each completed from itself.
  SessionState twice;
  SessionEntry x1 = entry("x");
  x1.gui_json = "1";
  SessionEntry x2 = entry("x");
  x2.gui_json = "2";
  twice.sessions = {x1, x2};
  auto both = upsertEntry(twice, entry("x"));
  EXPECT_EQ(both.state.sessions[0].gui_json, std::optional<std::string>("1"));
  EXPECT_EQ(both.state.sessions[1].gui_json, std::optional<std::string>("2"));
  // With several matches, replaced reports the first one.
  EXPECT_EQ(both.replaced, std::optional<SessionEntry>(x1));
}

TEST(SessionStateFiles, SlotWithRawByteSurvivesDisk) {
  test::TempHome home;
  SessionState s;
  ShellSlot slot;
  slot.handle = "s3";
  slot.backing_id = "s3.g7";
  slot.creation_epoch = "e";
  // 0xff and 0xfe never occur in valid UTF-8, while JSON text is expected to be Unicode. A path
  // with such bytes must come back unchanged, not be rejected or altered.
  slot.cwd = std::string("/home/\xff\xfe/x");
  s.shell_slots.push_back(slot);
  ASSERT_TRUE(writeState(home.path(), s));
  auto back = readDaemonState(home.path());
  ASSERT_TRUE(back) << errorName(back.error());
  ASSERT_EQ(back->shell_slots.size(), 1u);
  EXPECT_EQ(back->shell_slots[0], slot);
}

TEST(SessionStateFiles, UpgradeCopiesBothDocumentsUnderOneStamp) {
  test::TempHome home;
  test::LogLevelGuard level(log_sink::Level::warn);
  // A schema 3 registry that holds both client rows and daemon sections. Its slot s2 differs from
  // s1 in the daemon document, so losing either source shows in the merged count.
  std::string reg = R"({"version":3,"sessions":[{"host":"h","ssh_host":"s","slug":"w","control_socket":"",)"
                    R"("created_at":"t","socks_port":0}],"next_shell_durable_id":4,)"
                    R"("shell_slots":[{"handle":"s2","backing_id":"s2.g2"}]})";
  std::string daemon = R"({"version":4,"next_shell_durable_id":3,"shell_slots":[{"handle":"s1","backing_id":"s1.g1"}]})";
  writeFile(home.file("libkel-sessions.json"), reg);
  writeFile(home.file("keld-state.json"), daemon);
  EXPECT_TRUE(docHoldsUnsplitDaemonSections(reg));
  // The client refuses to write it before the upgrade.
  EXPECT_EQ(writeClientRegistry(home.path(), freshState()).error(), Error::ClientRegistryUnmigrated);
  test::StderrCapture cap;
  // The time is passed in, which makes the names of the copies predictable.
  std::int64_t when = 1767323045;  // 2026-01-02T03:04:05Z
  ASSERT_TRUE(upgradeHomeSchema(home.path(), when));
  // Each copy is labelled with its own document's old schema, 3 here and 4 for the daemon
  // document, while the time part is shared so the pair can be recognized.
  std::string reg_copy = home.file("libkel-sessions.json.schema3-2026-01-02T03-04-05Z");
  std::string daemon_copy = home.file("keld-state.json.schema4-2026-01-02T03-04-05Z");
  EXPECT_EQ(readFile(reg_copy), reg);
  EXPECT_EQ(readFile(daemon_copy), daemon);
  EXPECT_EQ(modeOf(reg_copy), 0600u);
  std::string text = cap.text();
  // The schema given in the message is the registry's 3, although the daemon document was at 4.
  EXPECT_NE(text.find("session state at " + home.file("libkel-sessions.json") +
                      " upgraded from schema 3 to 5; pre-upgrade files kept at " + reg_copy + " and " +
                      daemon_copy),
            std::string::npos)
      << text;
  EXPECT_EQ(peekSchemaVersion(readFile(home.file("libkel-sessions.json"))), 5u);
  EXPECT_EQ(peekSchemaVersion(readFile(home.file("keld-state.json"))), 5u);
  auto state = readDaemonState(home.path());
  ASSERT_TRUE(state) << errorName(state.error());
  EXPECT_EQ(state->shell_slots.size(), 2u);  // both copies of the sections merged
  // The registry had 4 and the daemon document 3. The higher counter has to win, or an id already
  // handed out could be issued again.
  EXPECT_EQ(state->next_shell_durable_id, 4u);
  auto rows = readHomeState(home.path(), ClientRegistryReadMode::strict);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->sessions.size(), 1u);
  // Nothing more to do on a second start.
  ASSERT_TRUE(upgradeHomeSchema(home.path(), when + 1));
  EXPECT_EQ(names(home.path()).size(), 5u);  // two documents, two copies, the lock
}

TEST(SessionStateFiles, UpgradeWithoutDaemonDocumentNamesOneCopy) {
  test::TempHome home;
  test::LogLevelGuard level(log_sink::Level::warn);
  writeFile(home.file("libkel-sessions.json"), R"({"version":2,"sessions":[]})");
  test::StderrCapture cap;
  ASSERT_TRUE(upgradeHomeSchema(home.path(), 0));
  // Matching the newline straight after the path shows that no second copy is named.
  EXPECT_NE(cap.text().find("upgraded from schema 2 to 5; pre-upgrade file kept at " +
                            home.file("libkel-sessions.json.schema2-1970-01-01T00-00-00Z") + "\n"),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(readFile(home.file("libkel-sessions.json")), kFreshClient);
}

TEST(SessionStateFiles, SchemaAdmission) {
  test::TempHome home;
  // A registry that is not JSON but peeks as schema 4 does not refuse.
  writeFile(home.file("libkel-sessions.json"), R"({"version":4,)");
  writeFile(home.file("keld-state.json"), "{");
  EXPECT_TRUE(refusalBeforeDaemonStart(home.path()));
  // Only the peeked registry version changes, from 4 to 3; the daemon document stays the same
  // unfinished brace. That alone turns admission into refusal.
  writeFile(home.file("libkel-sessions.json"), R"({"version":3,)");
  EXPECT_EQ(refusalBeforeDaemonStart(home.path()).error(), Error::UnexpectedEndOfInput);
  EXPECT_EQ(refuseUnreadableDaemonDoc(home.path()).error(), Error::UnexpectedEndOfInput);
  // A read made in order to change the state reports the same unreadable document under a
  // different error.
  EXPECT_EQ(readDaemonStateForMutation(home.path()).error(), Error::InvalidRosterJson);
  EXPECT_TRUE(documentRefusesResolution(Error::UnexpectedEndOfInput));
  // A document that is absent is not treated like one that exists but cannot be read.
  EXPECT_FALSE(documentRefusesResolution(Error::FileNotFound));

  // A schema-4 registry decodable only by dropping a row is left for later.
  ::unlink(home.file("keld-state.json").c_str());
  std::string bytes = R"({"version":4,"sessions":[{"slug":"a","slug":"b"}]})";
  auto r = schemaUpgradeClient(home.path(), home.file("libkel-sessions.json"), bytes, 4, ParseDiagnostics::quiet);
  ASSERT_TRUE(r) << errorName(r.error());
  // The call succeeds, and the false inside it says that no upgrade was done. Callers must tell
  // this apart from an error.
  EXPECT_FALSE(*r);

  EXPECT_EQ(futureSchemaMessage(6),
            "libkel-sessions.json is schema 6; this Kel reads schema 5 and older. Upgrade Kel, or move "
            "the file aside to start fresh.");
  EXPECT_EQ(futureSchemaMessage(std::nullopt),
            "libkel-sessions.json is a newer schema; this Kel reads schema 5 and older. Upgrade Kel, or "
            "move the file aside to start fresh.");
  // An empty first argument falls back to the words "this home".
  EXPECT_EQ(foreignSchemaUpgradeMessage("", 3, 5),
            "session state at this home is schema 3 and this binary writes schema 5. This home belongs to "
            "the Kel that runs on the machine this home is on, and only that Kel upgrades it -- an attach "
            "or a deploy never does: start Kel on the machine this home is on, then reconnect.");
  // A 400-character first argument yields a short general text instead, with neither the argument
  // nor the schema numbers in it.
  EXPECT_EQ(foreignSchemaUpgradeMessage(std::string(400, 'm'), 3, 5),
            "this binary may not upgrade this home's session-state schema; start Kel on the machine that "
            "owns this home first");
}

TEST(SessionStateFiles, IsoTimestamps) {
  EXPECT_EQ(isoTimestampAt(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(isoTimestampAt(1767323045), "2026-01-02T03:04:05Z");
  // 2000 is divisible by 400, so it is a leap year despite being a century year; this second falls
  // on its 29 February.
  EXPECT_EQ(isoTimestampAt(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(isoTimestampAt(253402300799), "9999-12-31T23:59:59Z");
  // One second past the year 9999 the year takes five digits, so the result is 21 characters long
  // and not 20. Code that assumes a fixed width must allow for that.
  EXPECT_EQ(isoTimestampAt(253402300800), "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kel::session_state
