// The session tree's mutations and the arrangement file as the session
// writes it: leaf removal with split collapse, id wrapping, the golden
// document, the size bounds, private atomic replacement, and the claimed
// write against another process's writer lock, a displaced claim and the
// close queue.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "manager/arrangement_journal.h"
#include "manager/session_manager.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace arrangement_write_test {

using session_manager::SessionManager;
using session_manager::SessionTree;
using session_manager::SplitDirection;
using session_manager::SurfaceNode;

std::unique_ptr<SurfaceNode> split(std::unique_ptr<SurfaceNode> l, std::unique_ptr<SurfaceNode> r, double ratio,
                                   SplitDirection d = SplitDirection::vertical) {
  auto n = std::make_unique<SurfaceNode>();
  SurfaceNode::Split s;
  s.direction = d;
  s.ratio = ratio;
  s.left = std::move(l);
  s.right = std::move(r);
  n->value = std::move(s);
  return n;
}

std::string rendered(const SurfaceNode& n) {
  std::string out;
  n.writeJson(out);
  return out;
}

TEST(SessionTreeOps, LeafRemovalCollapsesSplitsAndPrunes) {
  SessionTree tree("p-", std::nullopt);
  const auto w = tree.addWindow(std::nullopt);
  ASSERT_TRUE(tree.addTab(w, "A"));
  auto& tab = tree.windows[0].tabs[0];
  tab.tree = split(split(SurfaceNode::leaf("A"), SurfaceNode::leaf("B"), 0.25, SplitDirection::horizontal),
                   SurfaceNode::leaf("C"), 0.75, SplitDirection::vertical);
  const auto before = tree.revision;
  ASSERT_TRUE(tree.removeLeaf(w, "B"));
  EXPECT_EQ(tree.revision, before + 1);
  EXPECT_EQ(rendered(*tree.windows[0].tabs[0].tree),
            R"({"type":"split","direction":"vertical","ratio":0.750000,"left":{"type":"leaf","shell":"A"},)"
            R"("right":{"type":"leaf","shell":"C"}})");
  // The left child of a split goes; the right survives whole.
  ASSERT_TRUE(tree.removeLeaf(w, "A"));
  EXPECT_EQ(rendered(*tree.windows[0].tabs[0].tree), R"({"type":"leaf","shell":"C"})");
  EXPECT_EQ(tree.removeLeaf(w, "Z").error(), Error::ShellNotFound);
  EXPECT_EQ(tree.removeLeaf(99, "C").error(), Error::WindowNotFound);
  // The only leaf of the only tab takes the window with it, one revision.
  const auto r2 = tree.revision;
  ASSERT_TRUE(tree.removeLeaf(w, "C"));
  EXPECT_TRUE(tree.windows.empty());
  EXPECT_EQ(tree.revision, r2 + 1);

  // A name in two tabs leaves the first only.
  const auto w2 = tree.addWindow(std::nullopt);
  ASSERT_TRUE(tree.addTab(w2, "D"));
  ASSERT_TRUE(tree.addTab(w2, "D"));
  ASSERT_TRUE(tree.removeLeaf(w2, "D"));
  EXPECT_EQ(tree.windows[0].tabs.size(), 1u);

  // removeWindow takes only the window's first seed.
  tree.presentation_seeds.push_back({{}, w2});
  tree.presentation_seeds.push_back({{}, w2});
  ASSERT_TRUE(tree.removeWindow(w2));
  EXPECT_EQ(tree.presentation_seeds.size(), 1u);
  EXPECT_EQ(tree.removeWindow(w2).error(), Error::WindowNotFound);
}

TEST(SessionTreeOps, IdsWrapAndRecoveredDuplicatesGo) {
  SessionTree tree("p-", std::nullopt);
  const auto w = tree.addWindow(std::nullopt);
  tree.next_tab_id = 4294967295u;
  EXPECT_EQ(tree.addTab(w, "a")->tab_id, 4294967295u);
  EXPECT_EQ(tree.addTab(w, "b")->tab_id, 1u);
  tree.next_tab_id = 0;
  EXPECT_EQ(tree.addTab(w, "c")->tab_id, 1u);
  const auto ids = tree.next_tab_id;
  EXPECT_EQ(tree.addTab(777, "x").error(), Error::WindowNotFound);
  EXPECT_EQ(tree.next_tab_id, ids);

  const auto r = tree.addWindow(session_manager::WindowKind::recovered);
  ASSERT_TRUE(tree.addTab(r, "b"));
  EXPECT_EQ(tree.pruneRecoveredDuplicates(), 1u);
  EXPECT_EQ(tree.windows.size(), 1u);

  std::string ids_text;
  session_manager::appendWindowIdForLog(ids_text, 5);
  session_manager::appendWindowIdForLog(ids_text, 12);
  EXPECT_EQ(ids_text, "5,12");
}

TEST(SessionTreeOps, UserTitleNormalisation) {
  struct Case {
    std::string json;
    std::optional<std::string> title;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string cut_inside = std::string(255, 'a') + euro;  // the character spans bytes 255-257
  const std::vector<Case> cases = {
      {R"({"userTitle":"  My tab \n"})", "My tab"},
      {R"({"userTitle":""})", std::nullopt},
      {R"({"userTitle":"   "})", std::nullopt},
      {R"({"userTitle":5})", std::nullopt},
      {"{\"userTitle\":\"" + std::string(300, 'x') + "\"}", std::string(256, 'x')},
      {"{\"userTitle\":\"" + cut_inside + "\"}", std::string(255, 'a')},
  };
  for (const auto& c : cases) {
    auto tree = strict_json::parseTree(c.json);
    ASSERT_TRUE(tree) << c.json;
    EXPECT_EQ(session_manager::userTitleFromJson(tree->root()), c.title) << c.json;
  }
}

// A manager over a local orchestrator whose daemon is a scripted fake.
struct Session {
  TempHome home;
  FakeRpcDaemon daemon{home.path() + "/kel.sock",
                       [](std::uint8_t, const std::string&) { return std::optional<std::string>("{\"ok\":true}"); }};
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  explicit Session(std::string prefix = "kel-") {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", std::move(prefix), std::nullopt);
  }
  std::string path() const { return home.path() + "/arrangements/w-1.json"; }
  // Takes the workspace the way a gui session does.
  void claim() {
    sm->mode = SessionManager::Mode::gui;
    ASSERT_TRUE(sm->ensureWorkspaceWriterClaim());
  }
};

TEST(ArrangementWrite, GoldenDocumentInAPrivateDirectory) {
  Session s;
  auto& tree = s.sm->tree;
  tree.windows.push_back({});
  tree.windows[0].window_id = 1;
  session_manager::TabState tab;
  tab.title = std::string("a\"b\x1f");
  tab.id = 1;
  tab.tree = split(SurfaceNode::leaf("s2.g1"), SurfaceNode::leaf("s10.g1"), 1.0 / 3.0);
  tree.windows[0].tabs.push_back(std::move(tab));
  s.sm->close_intents = {"s2.g1", "s10.g1", "s3"};
  const std::string golden =
      R"({"version":2,"tree":{"shellPrefix":"kel-","projectRoot":null,"windows":[{"id":1,"tabs":[{"title":"a\"b\u001f",)"
      R"("tree":{"type":"split","direction":"vertical","ratio":0.333333,"left":{"type":"leaf","shell":"s2.g1"},)"
      R"("right":{"type":"leaf","shell":"s10.g1"}}}]}]},"closeIntents":["s10.g1","s2.g1"],"borrowedShells":[]})";
  std::string doc;
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  EXPECT_EQ(doc, golden);
  const mode_t old = ::umask(0);
  auto wrote = s.sm->writeLocalArrangementJson(doc);
  ::umask(old);
  ASSERT_TRUE(wrote) << errorName(wrote.error());
  EXPECT_EQ(readFile(s.path()), golden);
  struct stat st{};
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.home.path() + "/arrangements").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the document is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.home.path() + "/arrangements")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // It reads back as the same tree.
  auto back = session_manager::readLocalArrangement(s.home.path(), "w-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->close_intents.size(), 2u);
}

// A link at the arrangements directory to a directory holding the
// workspace's document: the write is refused as NotDir and the document
// there keeps its bytes and mode; the journal beside it, with a link at its
// logs directory, writes nothing there either.
TEST(ArrangementWrite, ALinkAtItsDirectoryIsRefusedAndNothingIsWrittenThrough) {
  Session s;
  TempDir pointed;
  writeFile(pointed.file("w-1.json"), "kept\n");
  writeFile(pointed.file("arrangement-journal.jsonl"), "kept\n");
  ASSERT_EQ(::chmod(pointed.file("w-1.json").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(pointed.path().c_str(), 0750), 0);
  for (const char* name : {"arrangements", "logs"}) {
    ASSERT_EQ(::symlink(pointed.path().c_str(), (s.home.path() + "/" + name).c_str()), 0) << name;
  }
  StderrCapture err;
  auto wrote = s.sm->writeLocalArrangementJson("{}");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), Error::NotDir);
  arrangement_journal::ArrangementJournal::init(s.home.path(), std::nullopt)
      .append({arrangement_journal::Operation::materialize_failed, "s1.g1", "DaemonBusy"});
  const std::string logged = err.finish();
  EXPECT_NE(logged.find(s.home.path() + "/arrangements is not a directory (NotDir)"), std::string::npos) << logged;
  EXPECT_NE(logged.find(s.home.path() + "/logs is not a directory (NotDir)"), std::string::npos) << logged;
  EXPECT_EQ(readFile(pointed.file("w-1.json")), "kept\n");
  EXPECT_EQ(readFile(pointed.file("arrangement-journal.jsonl")), "kept\n");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(pointed.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  struct stat st{};
  ASSERT_EQ(::stat(pointed.file("w-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(pointed.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(ArrangementWrite, EmptyWindowsAndStaleRecordsAndSeedsStayOut) {
  Session s;
  auto& tree = s.sm->tree;
  tree.windows.push_back({});
  tree.windows[0].window_id = 4;
  FdCapture err(2);
  std::string doc;
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  EXPECT_NE(err.finish().find("found 1 window(s) with no tabs; omitted ids=4 (corrupt in-memory state)"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("windows":[])"), std::string::npos);
  EXPECT_EQ(doc.find("closedWindows"), std::string::npos);
}

// A closed window whose one tab shows `shell`, with a presentation
// anchored on it and `pad` bytes in its group token's stead (the tab title).
session_manager::ClosedWindow record(std::uint32_t id, std::string closed_at, std::string shell, std::size_t pad) {
  session_manager::ClosedWindow c;
  c.window.window_id = id;
  session_manager::TabState tab;
  tab.title = std::string(pad, 't');
  tab.tree = SurfaceNode::leaf(shell);
  c.window.tabs.push_back(std::move(tab));
  c.closed_at = std::move(closed_at);
  c.presentation.parsed.frame = window_restore::Frame{0, 0, 10, 10};
  c.presentation.parsed.tabs.push_back({shell, std::nullopt});
  return c;
}

TEST(ArrangementWrite, OversizedRecordsAreEvictedOldestFirst) {
  Session s;
  auto& tree = s.sm->tree;
  // Four records of 400 KiB each: the closed section must come under 1 MiB,
  // so the two oldest by "closedAt" go, whatever their order in the list.
  tree.closed_windows.push_back(record(10, "2026-03", "s1.g1", 400 * 1024));
  tree.closed_windows.push_back(record(11, "2026-01", "s2.g1", 400 * 1024));
  tree.closed_windows.push_back(record(12, "2026-04", "s3.g1", 400 * 1024));
  tree.closed_windows.push_back(record(13, "2026-02", "s4.g1", 400 * 1024));
  s.sm->close_intents = {"s1.g1", "s2.g1", "s3.g1", "s4.g1"};
  std::string doc;
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  ASSERT_EQ(tree.closed_windows.size(), 2u);
  EXPECT_EQ(tree.closed_windows[0].closed_at, "2026-03");
  EXPECT_EQ(tree.closed_windows[1].closed_at, "2026-04");
  EXPECT_LE(doc.size(), 3u * 1024 * 1024);

  // With no close intent no record is kept at all.
  tree.closed_windows.push_back(record(14, "2026-05", "s5.g1", 10));
  s.sm->close_intents.clear();
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  EXPECT_TRUE(tree.closed_windows.empty());

  // A document above 3 MiB without records is written anyway.
  tree.windows.push_back({});
  tree.windows[0].window_id = 1;
  for (int i = 0; i < 4; ++i) {
    session_manager::TabState tab;
    tab.title = std::string(1024 * 1024, 'x');
    tab.tree = SurfaceNode::leaf("s9.g1");
    tree.windows[0].tabs.push_back(std::move(tab));
  }
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  EXPECT_GT(doc.size(), 3u * 1024 * 1024);
}

TEST(ArrangementWrite, SeedsArePrunedToTheirWindowsShells) {
  Session s;
  auto& tree = s.sm->tree;
  const auto w = tree.addWindow(std::nullopt);
  ASSERT_TRUE(tree.addTab(w, "s1.g1"));
  session_manager::PresentationSeed framed;
  framed.window_id = w;
  framed.presentation.parsed.frame = window_restore::Frame{1, 2, 3, 4};
  framed.presentation.parsed.group = window_restore::Group{"tok", {{"s9.g9", 1}}, 1};
  session_manager::PresentationSeed bare;
  bare.window_id = w;
  bare.presentation.parsed.group = window_restore::Group{"tok", {{"s9.g9", 1}}, 1};
  session_manager::PresentationSeed orphan;
  orphan.window_id = 77;
  orphan.presentation.parsed.frame = window_restore::Frame{1, 2, 3, 4};
  tree.presentation_seeds.push_back(std::move(framed));
  tree.presentation_seeds.push_back(std::move(bare));
  tree.presentation_seeds.push_back(std::move(orphan));
  std::string doc;
  {
    std::lock_guard lock(s.sm->mutex);
    doc = s.sm->serializeLocalArrangementLocked();
  }
  ASSERT_EQ(tree.presentation_seeds.size(), 1u);
  EXPECT_FALSE(tree.presentation_seeds[0].presentation.parsed.group);
  EXPECT_NE(doc.find(R"("presentationSeeds":[{"windowId":1,"presentation":{"frame":{"x":1,"y":2,"width":3,"height":4},)"
                     R"("selectedTabBackingID":null,"tabs":[],"group":null}}])"),
            std::string::npos)
      << doc;
}

// Holds the workspace's writer lock in another process until told to stop.
struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  explicit LockHolder(const std::string& lock_path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    release_fd = release[1];
  }
  void release() {
    if (pid < 0) return;
    ::close(release_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~LockHolder() { release(); }
};

TEST(ArrangementWrite, ClaimedWriteOnlyByTheWriter) {
  Session s;
  s.claim();
  const std::string lock_path = s.home.path() + "/workspace-writers/w-1.writer.lock";
  {
    std::lock_guard lock(s.sm->mutex);
    ASSERT_TRUE(s.sm->tree.addTab(s.sm->tree.addWindow(std::nullopt), "s1.g1"));
    s.sm->local_arrangement_dirty = true;
  }
  // Busy at once while another process holds the lock, then the close queue
  // writes soon after the release. A write that waited on the lock would
  // wait its whole five seconds and then say WorkspaceWriterLockTimeout, or
  // wait for the holder for good: the name tells the first, the bound (far
  // from a loaded machine's times) the second.
  LockHolder holder(lock_path);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.sm->writeClaimedLocalArrangementJson(std::nullopt).error(), Error::WorkspaceWriterBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  {
    std::unique_lock lock(s.sm->mutex);
    s.sm->flushCloseDurabilityLocked();
  }
  EXPECT_NE(::access(s.path().c_str(), F_OK), 0);
  holder.release();
  // The queue retries every 20 ms; the bound is a loaded machine's.
  ASSERT_TRUE(waitUntil([&] { return ::access(s.path().c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
  EXPECT_NE(readFile(s.path()).find("s1.g1"), std::string::npos);

  // Nothing dirty: nothing written.
  ::unlink(s.path().c_str());
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(s.sm->mutex);
        return !s.sm->local_arrangement_dirty;
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(s.sm->writeClaimedLocalArrangementJson(std::nullopt));
  EXPECT_NE(::access(s.path().c_str(), F_OK), 0);

  // A stale snapshot is dropped.
  session_manager::LocalArrangementWrite stale{"{}", 0, 0};
  ASSERT_TRUE(s.sm->writeClaimedLocalArrangementJson(stale));
  EXPECT_NE(::access(s.path().c_str(), F_OK), 0);

  // Another session took the workspace over: success, nothing written.
  {
    auto guard = arrangement_store::acquireWriterGuard(s.home.path(), "w-1");
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->writeClaim(arrangement_store::drawToken()));
  }
  {
    std::lock_guard lock(s.sm->mutex);
    s.sm->local_arrangement_dirty = true;
  }
  ASSERT_TRUE(s.sm->writeClaimedLocalArrangementJson(std::nullopt));
  EXPECT_NE(::access(s.path().c_str(), F_OK), 0);
}

TEST(ArrangementWrite, FlushDuringTeardownDoesNothing) {
  Session s;
  s.claim();
  std::unique_lock lock(s.sm->mutex);
  s.sm->teardown_in_progress = true;
  const auto g = s.sm->arrangement_flush_generation;
  s.sm->flushCloseDurabilityLocked();
  EXPECT_EQ(s.sm->arrangement_flush_generation, g);
  EXPECT_FALSE(s.sm->has_written_once);
  s.sm->teardown_in_progress = false;
  lock.unlock();
  s.sm->close_queue.stop();
  EXPECT_EQ(s.sm->close_queue.requestDurability(*s.sm).error(), Error::CloseQueueStopped);
}

}  // namespace
}  // namespace kel::test
