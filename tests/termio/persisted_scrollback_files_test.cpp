/*
 * Runs the file layer of the persisted scrollback against real temporary directories: manifest and
 * bounded reads, atomic replacement, the sweep of leftover temporaries, modes, and entries that
 * are links or pipes. A test plants files by plain path, calls the functions under test through a
 * directory handle, and then looks at the bytes, names and modes on disk by path again. Where a
 * warning matters, stderr is captured around the call so its text can be compared. The tests share
 * no files; the umask, which belongs to the whole process, is put back right after the one call
 * that needs it changed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/private_file.h"
#include "support/temp_home.h"
#include "termio/persisted_scrollback.h"

namespace kel::termio::persisted_scrollback {
namespace persisted_scrollback_files_test {

using test::TempDir;

fs_compat::Dir openDir(const TempDir& t) {
  auto d = openSessionDir(t.path());
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Opens the directory anew on each call, so the listing starts at the beginning and shows the
// present state. An empty entry marks the end.
std::set<std::string> names(const TempDir& t) {
  auto d = openDir(t);
  std::set<std::string> out;
  auto it = d.iterate();
  while (auto e = it.next()) {
    if (!*e) break;
    out.insert((*e)->name);
  }
  return out;
}

// lstat does not follow a link, so the mode is that of the entry itself; the mask drops the file
// type and keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string manifestText(const Manifest& m) {
  const auto b = m.encode();
  return std::string(b.begin(), b.end());
}

TEST(PersistedScrollbackFiles, ReadManifestRefusals) {
  Manifest good;
  good.generation = 9;
  good.ready_size = 5;
  good.ready_slot = Slot::one;
  std::string v2 = manifestText(good);
  // Byte 4 is the version and byte 14 the ready slot, so these two copies differ from the valid
  // manifest in one field.
  v2[4] = 2;
  std::string slot2 = manifestText(good);
  slot2[14] = 2;
  std::string magic = manifestText(good);
  // Magic and version are both wrong here. The expected InvalidManifest shows that the magic is
  // judged first; otherwise this would be UnsupportedStoreVersion.
  magic[3] = 'B';
  magic[4] = 7;  // whatever the version says
  // An empty content means that no file is written, an empty want that the read must succeed. A
  // manifest is 112 bytes: one byte less is InvalidManifest, one more is FileTooLarge.
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::optional<Error> want;
  } cases[] = {
      {"valid", manifestText(good), std::nullopt},
      {"missing", std::nullopt, Error::FileNotFound},
      {"empty", std::string(), Error::InvalidManifest},
      {"111 bytes", manifestText(good).substr(0, 111), Error::InvalidManifest},
      {"113 bytes", manifestText(good) + "x", Error::FileTooLarge},
      {"version 2", v2, Error::UnsupportedStoreVersion},
      {"ready slot 2", slot2, Error::InvalidManifest},
      {"foreign magic", magic, Error::InvalidManifest},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.content) test::writeFile(t.file("manifest"), *c.content);
    auto got = readManifest(openDir(t));
    if (c.want) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.want) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, good);
    }
  }
}

TEST(PersistedScrollbackFiles, CappedAndPrefixReads) {
  TempDir t;
  test::writeFile(t.file("a"), "0123456789abcdefghijklmno");  // 25 bytes
  test::writeFile(t.file("b"), "012345678");
  auto d = openDir(t);

  auto p = readFilePrefix(d, "a", 10);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::string(p->begin(), p->end()), "0123456789");
  // A prefix read needs all its bytes: b has 9 of the 10 asked for, so the result is an error and
  // not a short buffer.
  EXPECT_EQ(readFilePrefix(d, "b", 10).error(), Error::EndOfStream);
  EXPECT_EQ(readFilePrefix(d, "none", 1).error(), Error::FileNotFound);

  // The cap itself is allowed: 25 bytes fit a cap of 25 but not one of 24.
  EXPECT_EQ(readFileCapped(d, "a", 25)->size(), 25u);
  EXPECT_EQ(readFileCapped(d, "a", 24).error(), Error::FileTooLarge);

  Manifest m;
  m.ready_slot = Slot::zero;
  m.ready_size = 0;
  testing::internal::CaptureStderr();
  // No ready file exists yet, still a ready_size of 0 gives EndOfStream: the size is judged before
  // the file is looked for. With 3 the lookup is made and fails.
  EXPECT_EQ(readCommittedReady(d, m).error(), Error::EndOfStream);
  m.ready_size = 3;
  EXPECT_EQ(readCommittedReady(d, m).error(), Error::FileNotFound);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("persisted scrollback finish classification failed phase=committed_ready "
                     "err="),
            std::string::npos)
      << err;
  test::writeFile(t.file("ready.0.gsnp"), "abcdef");
  auto r = readCommittedReady(d, m);
  ASSERT_TRUE(r.has_value());
  // The manifest's ready_size decides how much is read: 3 of the 6 bytes come back and the rest is
  // ignored.
  EXPECT_EQ(std::string(r->begin(), r->end()), "abc");
}

TEST(PersistedScrollbackFiles, AtomicReplace) {
  TempDir t;
  auto d = openDir(t);
  const std::string text = "new content";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  test::writeFile(t.file("target"), "old");
  auto n = writeFileAtomic(d, "target", bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, text.size());
  EXPECT_EQ(test::readFile(t.file("target")), text);
  EXPECT_EQ(modeOf(t.file("target")), 0600u);
  EXPECT_EQ(names(t), std::set<std::string>{"target"});

  // A rename that cannot replace its target (a non-empty directory) fails,
  // deletes the temporary and leaves the target alone.
  ASSERT_EQ(::mkdir(t.file("busy").c_str(), 0700), 0);
  test::writeFile(t.file("busy/inside"), "kept");
  EXPECT_FALSE(writeFileAtomic(d, "busy", bytes).has_value());
  EXPECT_EQ(test::readFile(t.file("busy/inside")), "kept");
  EXPECT_EQ(names(t), (std::set<std::string>{"busy", "target"}));

  EXPECT_TRUE(syncDirectory(d).has_value());
}

TEST(PersistedScrollbackFiles, SweepRemovesOnlyTemporaries) {
  TempDir t;
  // A temporary's name is its prefix and 16 lowercase hex digits; the sweep knows both of these
  // prefixes.
  const std::vector<std::string> swept = {".rava-tmp-0123456789abcdef", ".rava-tmp-ffffffffffffffff",
                                          ".kel-tmp-0123456789abcdef"};
  const std::vector<std::string> kept = {
      ".rava-tmp-0123456789ABCDEF",   // uppercase digits
      ".rava-tmp-0123456789abcde",    // 25 characters
      ".rava-tmp-0123456789abcdef0",  // 27 characters
      "manifest", "ready.0.gsnp", "history.1"};
  for (const auto& n : swept) test::writeFile(t.file(n), "x");
  for (const auto& n : kept) test::writeFile(t.file(n), "x");
  ASSERT_EQ(::mkdir(t.file(".rava-tmp-aaaaaaaaaaaaaaaa").c_str(), 0700), 0);  // not a file
  testing::internal::CaptureStderr();
  removeAbandonedTempFiles(openDir(t));
  const std::string err = testing::internal::GetCapturedStderr();
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert(".rava-tmp-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(names(t), want);
  EXPECT_NE(err.find("persisted scrollback: removed abandoned temporary name=.rava-tmp-0123456789abcdef"),
            std::string::npos)
      << err;
}

TEST(PersistedScrollbackFiles, SweepIsBoundedTo256Entries) {
  // The first sweep stops after 256 names and says so even if there were no more. It leaves 0 of
  // 256 or 44 of 300, and the second sweep takes the rest.
  for (const std::size_t total : {std::size_t{256}, std::size_t{300}}) {
    TempDir t;
    for (std::size_t i = 0; i < total; ++i) {
      std::array<std::uint8_t, 8> r{};
      for (std::size_t k = 0; k < 8; ++k) r[k] = static_cast<std::uint8_t>(i >> (8 * (k % 2)));
      // The last two bytes hold the index, 299 giving 01 and 2b, so no two names are equal; a
      // repeated name would make the count below too small.
      r[7] = static_cast<std::uint8_t>(i);
      r[6] = static_cast<std::uint8_t>(i >> 8);
      test::writeFile(t.file(std::string(TempFileName::init(r).view())), "x");
    }
    testing::internal::CaptureStderr();
    removeAbandonedTempFiles(openDir(t));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("persisted scrollback: temporary sweep bound reached max=256"),
              std::string::npos)
        << total;
    EXPECT_EQ(names(t).size(), total - 256) << total;
    testing::internal::CaptureStderr();
    removeAbandonedTempFiles(openDir(t));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(names(t).empty()) << total;
  }
}

TEST(PersistedScrollbackFiles, ModesOfTheRecognisedLayout) {
  TempDir t;
  const std::string dir = t.file("state/s1.g1");
  // With a mask of 0 the kernel removes no bits, so the 0700 below must come from ensureSessionDir
  // itself.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(ensureSessionDir(dir).has_value());
  ::umask(old_mask);
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensureSessionDir(dir).has_value());
  EXPECT_EQ(modeOf(dir), 0700u);

  auto d = std::move(*openSessionDir(dir));
  Manifest m;
  m.ready_slot = Slot::one;
  m.history_size = 0;
  test::writeFile(dir + "/manifest", manifestText(m));
  ::chmod((dir + "/manifest").c_str(), 0644);
  // The committed ready file is required.
  EXPECT_EQ(secureRecognizedLayout(d, m).error(), Error::FileNotFound);
  // history_size is 0, so history.0 is not required, yet its mode is corrected when the file is
  // there.
  test::writeFile(dir + "/ready.1.gsnp", "r");
  test::writeFile(dir + "/history.0", "h");
  ::chmod((dir + "/ready.1.gsnp").c_str(), 0666);
  ::chmod((dir + "/history.0").c_str(), 0604);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_TRUE(secureRecognizedLayout(d, m).has_value());
  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* f : {"/manifest", "/ready.1.gsnp", "/history.0"}) EXPECT_EQ(modeOf(dir + f), 0600u) << f;

  // A committed history file is required once history_size is not 0.
  m.history_size = 1;
  // Slot one names history.1, which does not exist; the history.0 on disk does not stand in for
  // it.
  m.history_slot = Slot::one;
  EXPECT_EQ(secureRecognizedLayout(d, m).error(), Error::FileNotFound);

  deleteSupersededFile(d, "history.0");
  deleteSupersededFile(d, "history.0");  // already gone: success, no warning
  EXPECT_EQ(secureFile(d, "history.0").error(), Error::FileNotFound);
}

// A link at the session's directory to another directory: it is refused
// before its mode or any file there is changed.
TEST(PersistedScrollbackFiles, ALinkAtTheSessionDirectoryIsRefusedUnchanged) {
  TempDir t;
  const std::string pointed = t.file("pointed");
  ASSERT_EQ(::mkdir(pointed.c_str(), 0750), 0);
  ::chmod(pointed.c_str(), 0750);
  test::writeFile(pointed + "/manifest", "kept\n");
  ::chmod((pointed + "/manifest").c_str(), 0644);
  ASSERT_EQ(::mkdir(t.file("state").c_str(), 0700), 0);
  const std::string dir = t.file("state/s1.g1");
  ASSERT_EQ(::symlink(pointed.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(ensureSessionDir(dir).has_value());
  EXPECT_FALSE(openSessionDir(dir).has_value());
  EXPECT_EQ(modeOf(pointed), 0750u);
  EXPECT_EQ(modeOf(pointed + "/manifest"), 0644u);
  EXPECT_EQ(test::readFile(pointed + "/manifest"), "kept\n");
}

// Another process of the account may leave a pipe or a second name of some
// other file at a scrollback name. A read answers at once instead of
// waiting for the pipe's writer, and an append never cuts or writes the
// other file through a hard link.
TEST(PersistedScrollbackFiles, ForeignEntriesAtANameAreRefusedAtOnce) {
  TempDir t;
  ASSERT_EQ(::mkfifo(t.file("manifest").c_str(), 0600), 0);
  auto d = openDir(t);
  // Opening a pipe for reading blocks until a writer comes, so the read runs on its own thread and
  // gets ten seconds.
  auto read = std::async(std::launch::async, [&] { return readManifest(d); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the stalled read so the test ends, then fail.
    const int w = ::open(t.file("manifest").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The future's destructor waits for the thread, so the read must be over before FAIL returns.
    // The open yields no descriptor when no reader is there, hence the check before close.
    read.wait();
    if (w >= 0) ::close(w);
    FAIL() << "a read of the manifest waited on a pipe";
  }
  EXPECT_EQ(read.get().error(), Error::PrivateFileNotRegular);

  TempDir other;
  const std::string elsewhere = other.file("elsewhere");
  test::writeFile(elsewhere, "someone else's bytes\n");
  ASSERT_EQ(::link(elsewhere.c_str(), t.file("history.0").c_str()), 0);
  const std::uint8_t more[] = {'x'};
  // An append first cuts the file to its committed length: 0 would empty the other file and 4
  // would shorten it, so the refusal has to come before the cut.
  for (const std::uint64_t committed : {std::uint64_t{0}, std::uint64_t{4}}) {
    SCOPED_TRACE(committed);
    EXPECT_EQ(appendFileCommitted(d, "history.0", committed, more).error(), Error::PrivateFileHardLinked);
    EXPECT_EQ(test::readFile(elsewhere), "someone else's bytes\n");
  }
}

}  // namespace
}  // namespace kel::termio::persisted_scrollback
