#include "state/birth_ledger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix_compat.h"
#include "simd/crc32c.h"
#include "state/birth_writer.h"
#include "support/temp_home.h"

namespace birth_ledger_test {

namespace bl = kel::birth_ledger;
using kel::Error;

std::string bootId() { return kel::test::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

struct Ledger {
  kel::test::TempDir account;
  bl::Store store = *bl::Store::initIn(account.path());
  bl::ForkStore fork = *store.prepareFork();
  std::string log_path = store.directory + "/ledger.log";
  std::string log() const { return log_path; }
  std::string bytes() const { return kel::test::readFile(log()); }
};

bl::Root shellRoot(std::int32_t pid, std::uint64_t birth, std::string_view backing = "s1.g1",
                   std::span<const bl::Identity> ancestors = {}) {
  bl::Root r;
  r.identity = {birth, pid};
  r.backing = backing;
  r.facts = bl::LinuxFacts{ancestors, true};
  r.role = bl::Role::shell;
  r.home = bl::homeDigest("/home/ann/.kel");
  return r;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(BirthLedger, FirstAppendWritesAPrivateLedgerWithItsHeader) {
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  EXPECT_EQ(modeOf(l.store.directory), 0700u);
  EXPECT_EQ(modeOf(l.log()), 0600u);
  EXPECT_EQ(modeOf(l.store.directory + "/ledger.lock"), 0600u);
  std::string b = l.bytes();
  ASSERT_GT(b.size(), 55u);
  EXPECT_EQ(b.substr(0, 8), "KELBIRTH");
  EXPECT_EQ(b.substr(8, 3), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(b.substr(11, 36), bootId());
  EXPECT_EQ(le32(b, 47), ::geteuid());
  EXPECT_EQ(le32(b, 51), kel::crc32c::compute(std::string_view(b).substr(0, 51)));
  EXPECT_EQ(le32(b, 55) + 8, b.size() - 55);

  // The same record again: nothing written.
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  EXPECT_EQ(l.bytes(), b);
  // Another record with the same identity: damage, nothing written.
  EXPECT_EQ(l.fork.append(shellRoot(100, 5000, "s2.g1")).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.bytes(), b);
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001, "s2.g1")).has_value());

  auto snap = l.store.snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->records.size(), 2u);
  const auto& r = std::get<bl::Root>(snap->records[1]);
  EXPECT_EQ(r.identity, (bl::Identity{5001, 101}));
  EXPECT_EQ(r.backing, "s2.g1");
  EXPECT_EQ(r.home, bl::homeDigest("/home/ann/.kel"));
  EXPECT_EQ(snap->valid_bytes, l.bytes().size());
}

// A snapshot holds many records at once: each keeps its own ancestor list,
// however long, after the next ones are decoded.
TEST(BirthLedger, EverySnapshotRecordKeepsItsOwnAncestors) {
  Ledger l;
  std::vector<std::vector<bl::Identity>> lists = {{}, {{7, 3}}, {}, {{9, 4}, {8, 5}}};
  std::vector<bl::Identity> longest(256);
  for (int i = 0; i < 256; ++i) longest[i] = {static_cast<std::uint64_t>(1000 + i), 2000 + i};
  lists.push_back(longest);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto pid = static_cast<std::int32_t>(200 + i);
    ASSERT_TRUE(l.fork.append(shellRoot(pid, 6000 + i, "s" + std::to_string(i) + ".g1", lists[i])).has_value());
  }
  auto snap = l.store.snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->records.size(), lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto& root = std::get<bl::Root>(snap->records[i]);
    const auto& got = std::get<bl::LinuxFacts>(root.facts).ancestors;
    EXPECT_EQ(std::vector<bl::Identity>(got.begin(), got.end()), lists[i]) << "record " << i;
    EXPECT_EQ(root.backing, "s" + std::to_string(i) + ".g1");
  }
}

TEST(BirthLedger, LoosePermissionsAreDamageAndLeaveTheFile) {
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  std::string b = l.bytes();
  ::chmod(l.store.directory.c_str(), 0755);
  EXPECT_EQ(l.fork.append(shellRoot(101, 5001)).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.store.validateDirectory().error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.bytes(), b);
  ::chmod(l.store.directory.c_str(), 0700);
  ::chmod(l.log().c_str(), 0644);
  EXPECT_EQ(l.fork.append(shellRoot(101, 5001)).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.store.snapshot().error(), Error::BirthLedgerDamaged);
  ::chmod(l.log().c_str(), 0600);
  EXPECT_EQ(l.bytes(), b);
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value());
}

TEST(BirthLedger, TornTailsAreCutAndOtherDamageIsKept) {
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  const std::string one = l.bytes();
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value());
  const std::string two = l.bytes();
  const std::size_t frame = two.size() - one.size();

  // The last frame cut at every length: the next append replaces the tail.
  for (std::size_t cut = 1; cut < frame; ++cut) {
    kel::test::writeFile(l.log(), two.substr(0, one.size() + cut));
    auto snap = l.store.snapshot();
    ASSERT_TRUE(snap.has_value()) << cut;
    EXPECT_EQ(snap->records.size(), 1u);
    ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value()) << cut;
    ASSERT_EQ(l.bytes(), two) << cut;
  }
  // A last frame failing its CRC is a torn tail too.
  std::string flipped = two;
  flipped[two.size() - 1] ^= 1;
  kel::test::writeFile(l.log(), flipped);
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value());
  EXPECT_EQ(l.bytes(), two);
  // The same in a frame that is not the last is damage.
  flipped = two;
  flipped[one.size() - 1] ^= 1;
  kel::test::writeFile(l.log(), flipped);
  EXPECT_EQ(l.fork.append(shellRoot(102, 5002)).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.store.snapshot().error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.bytes(), flipped);
  // A torn header is not repaired; nor is another boot's header.
  kel::test::writeFile(l.log(), two.substr(0, 30));
  EXPECT_EQ(l.fork.append(shellRoot(102, 5002)).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.bytes(), two.substr(0, 30));
  std::string other = two;
  other[11] = other[11] == '0' ? '1' : '0';
  kel::test::writeFile(l.log(), other);
  EXPECT_EQ(l.fork.append(shellRoot(102, 5002)).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(l.bytes(), other);
}

std::string frameOf(const bl::Root& root) {
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  auto n = bl::encodeRootFrame(bl::Platform::linux, root, frame);
  EXPECT_TRUE(n.has_value());
  return {reinterpret_cast<const char*>(frame.data()), n.value_or(0)};
}

// The refusal as bytes for another process decodes to the same finding.
void embedder_told_roundtrip(const bl::Refusal& refusal, const bl::Diagnosis& found) {
  char told[8192];
  const std::size_t n = bl::encodeRefusal(refusal, told);
  ASSERT_GT(n, 0u);
  const auto back = bl::decodeRefusal({told, n});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->fault, found.fault);
  EXPECT_EQ(back->path, found.path);
  EXPECT_EQ(back->error, found.error);
  for (std::size_t cut = 0; cut < 5; ++cut) EXPECT_FALSE(bl::decodeRefusal({told, cut}).has_value()) << cut;
}

// An append refuses a ledger that would refuse every append by naming the
// file and its cause, leaves the file as it was, and takes a ledger that is
// sound, absent or torn at its tail.
TEST(BirthLedger, AnAppendNamesWhatRefusesEveryAppend) {
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value());
  const std::string sound = l.bytes();
  const std::string header = sound.substr(0, bl::kHeaderBytes);
  const std::string lock = l.store.directory + "/ledger.lock";
  const std::string other = l.account.path() + "/other";
  kel::test::writeFile(other, "");
  std::string crowded = header;
  for (std::size_t i = 0; i <= bl::kMaxRoots; ++i) crowded += frameOf(shellRoot(static_cast<std::int32_t>(200 + i), 9000 + i));
  std::string flipped = sound;
  flipped[bl::kHeaderBytes + 20] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<bl::Fault> fault;
    const std::string* path;
    Error error;
  } cases[] = {
      {"sound", [&] { kel::test::writeFile(l.log(), sound); }, std::nullopt, nullptr, Error::Unexpected},
      {"absent", [&] { ::unlink(l.log().c_str()); }, std::nullopt, nullptr, Error::Unexpected},
      {"a torn tail", [&] { kel::test::writeFile(l.log(), sound.substr(0, sound.size() - 3)); }, std::nullopt, nullptr,
       Error::Unexpected},
      {"a flipped byte", [&] { kel::test::writeFile(l.log(), flipped); }, bl::Fault::damaged, &l.log_path,
       Error::BirthLedgerDamaged},
      {"a pipe at the ledger", [&] { ::unlink(l.log().c_str()); ASSERT_EQ(::mkfifo(l.log().c_str(), 0600), 0); },
       bl::Fault::damaged, &l.log_path, Error::PrivateFileNotRegular},
      {"two records of one process",
       [&] { kel::test::writeFile(l.log(), sound + frameOf(shellRoot(100, 5000, "s9.g1"))); }, bl::Fault::doubled_root,
       &l.log_path, Error::BirthLedgerDamaged},
      {"more roots than the table holds", [&] { kel::test::writeFile(l.log(), crowded); }, bl::Fault::too_many_roots,
       &l.log_path, Error::BirthLedgerDamaged},
      {"a pipe at the lock", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, bl::Fault::lock_not_file, &lock,
       Error::PrivateFileNotRegular},
      {"a link at the lock", [&] { ASSERT_EQ(::symlink(l.log().c_str(), lock.c_str()), 0); },
       bl::Fault::lock_not_file, &lock, Error::SymLinkLoop},
      {"a directory at the lock", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, bl::Fault::lock_not_file, &lock,
       Error::IsDir},
      {"a second name at the lock", [&] { ASSERT_EQ(::link(other.c_str(), lock.c_str()), 0); },
       bl::Fault::lock_not_file, &lock, Error::PrivateFileHardLinked},
      {"a second name at the ledger",
       [&] {
         ::unlink(l.log().c_str());
         kel::test::writeFile(other, sound);
         ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(::link(other.c_str(), l.log().c_str()), 0);
       },
       bl::Fault::damaged, &l.log_path, Error::PrivateFileHardLinked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(l.log().c_str());
    if (::unlink(lock.c_str()) != 0) ::rmdir(lock.c_str());
    kel::test::writeFile(l.log(), sound);
    ASSERT_EQ(::chmod(l.log().c_str(), 0600), 0);
    c.plant();
    struct stat before{};
    ASSERT_EQ(::lstat(l.log().c_str(), &before) == 0, std::string(c.what) != "absent");
    const std::string bytes = S_ISREG(before.st_mode) ? l.bytes() : "";
    auto appended = l.fork.append(shellRoot(300, 7000));
    ASSERT_EQ(appended.has_value(), !c.fault.has_value());
    if (!c.fault) continue;
    const auto found = appended.error().diagnosis();
    ASSERT_TRUE(found.has_value()) << kel::errorName(appended.error().error);
    EXPECT_EQ(found->fault, *c.fault);
    EXPECT_EQ(found->path, *c.path);
    EXPECT_EQ(found->error, c.error) << kel::errorName(found->error);
    // The bytes a session host tells its creator say the same.
    embedder_told_roundtrip(appended.error(), *found);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(l.bytes(), bytes);
    }
  }
  ::unlink(lock.c_str());
  ::rmdir(lock.c_str());
}

// Makes the ledger's directories, up to the account's, `pw`'s.
void handDirectoriesTo(const Ledger& l, const passwd* pw) {
  for (std::string p = l.store.directory; p.size() >= l.account.path().size(); p = p.substr(0, p.rfind('/'))) {
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
  }
}

// Runs `checks` in a child process as `pw`: its exit status, 0 when every
// check held, else the number of the first that failed (2: the account
// could not be taken).
int exitStatusAs(const passwd* pw, const std::function<int()>& checks) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    ::_exit(checks());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A ledger this account may not open at all (another account's file of
// mode 0600 in this account's directory) is named as such. Needs root to
// make the file and an unprivileged account to be refused.
TEST(BirthLedger, AnAppendNamesALedgerThisAccountCannotOpen) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  // Everything but the ledger file becomes the unprivileged account's.
  ASSERT_NO_FATAL_FAILURE(handDirectoriesTo(l, pw));
  ASSERT_EQ(::chown((l.store.directory + "/ledger.lock").c_str(), pw->pw_uid, pw->pw_gid), 0);
  EXPECT_EQ(exitStatusAs(pw, [&] {
              auto store = bl::Store::initIn(l.account.path());
              if (!store) return 3;
              auto fork = store->prepareFork();
              if (!fork) return 4;
              auto appended = fork->append(shellRoot(101, 5001));
              if (appended) return 7;
              const auto found = appended.error().diagnosis();
              if (!found) return 4;
              if (found->fault != bl::Fault::shut_out || found->error != Error::AccessDenied) return 5;
              if (found->path != store->directory + "/ledger.log") return 6;
              return 0;
            }),
            0);
}

// A ledger directory the account may not enter is named itself (no file of
// it can be moved out), and giving it back lets its files be looked at.
TEST(BirthLedger, AnAppendNamesALedgerDirectoryThisAccountCannotEnter) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  ASSERT_NO_FATAL_FAILURE(handDirectoriesTo(l, pw));
  for (const char* name : {"/ledger.lock", "/ledger.log"}) {
    ASSERT_EQ(::chown((l.store.directory + name).c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_EQ(::chmod(l.store.directory.c_str(), 0), 0);
  EXPECT_EQ(exitStatusAs(pw, [&] {
              auto store = bl::Store::initIn(l.account.path());
              if (!store) return 3;
              // The start's own step, preparing the ledger, meets it.
              const auto prepared = kel::birth_writer::LinuxPrepared::initIn(l.account.path(), bl::Role::shell, "/h", "s1.g1");
              auto appended = prepared.append();
              if (appended) return 4;
              const auto found = appended.error().diagnosis();
              if (!found) return 4;
              if (found->fault != bl::Fault::dir_shut_out || found->error != Error::AccessDenied) return 5;
              if (found->path != store->directory) return 6;
              // What the sentence has the user type, chmod u+rwx on the
              // directory, lets the files be looked at again (this ledger's
              // header names root, so they are then refused as another
              // account's, not shut).
              if (::chmod(store->directory.c_str(), 0700) != 0) return 7;
              const auto again = kel::birth_writer::LinuxPrepared::initIn(l.account.path(), bl::Role::shell, "/h", "s1.g1");
              auto retried = again.append();
              if (retried || !retried.error().diagnosis() || retried.error().diagnosis()->fault == bl::Fault::dir_shut_out)
                return 8;
              return 0;
            }),
            0);
}

TEST(BirthLedger, FrameBoundsAndRefusedRecords) {
  std::vector<bl::Identity> ancestors(256);
  for (int i = 0; i < 256; ++i) ancestors[i] = {static_cast<std::uint64_t>(i + 1), i + 2};
  std::string backing(128, 'b');
  std::vector<std::uint8_t> out(bl::kMaxFrame);
  auto n = bl::encodeRootFrame(bl::Platform::linux, shellRoot(7, 9, backing, ancestors), out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3242u);
  bl::RecordStorage storage;
  auto d = bl::decodeFrame({out.data(), *n}, *n, bl::Platform::linux, storage);
  ASSERT_TRUE(d.has_value() && d->has_value());
  const auto& root = std::get<bl::Root>((*d)->record);
  EXPECT_EQ(root.backing, backing);
  const auto& facts = std::get<bl::LinuxFacts>(root.facts);
  EXPECT_EQ(std::vector<bl::Identity>(facts.ancestors.begin(), facts.ancestors.end()), ancestors);

  std::string long_backing(129, 'b');
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::linux, shellRoot(7, 9, long_backing), out).error(),
            Error::BirthLedgerDamaged);
  auto daemon = shellRoot(7, 9);
  daemon.role = bl::Role::rpc_daemon;
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::linux, daemon, out).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::linux, shellRoot(0, 9), out).error(), Error::BirthLedgerDamaged);
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::linux, shellRoot(7, 0), out).error(), Error::BirthLedgerDamaged);
  const bl::Identity bad_ancestor[] = {{0, 3}};
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::linux, shellRoot(7, 9, "s", bad_ancestor), out).error(),
            Error::BirthLedgerDamaged);
  EXPECT_EQ(bl::encodeRootFrame(bl::Platform::darwin, shellRoot(7, 9), out).error(), Error::BirthLedgerDamaged);
}

TEST(BirthLedger, DecodingCutOrFlippedFramesNeverYieldsARecord) {
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  const bl::Identity anc[] = {{3, 1}, {4, 2}};
  std::size_t n = *bl::encodeRootFrame(bl::Platform::linux, shellRoot(7, 9, "s1.g2", anc), frame);
  frame.resize(n);
  bl::RecordStorage storage;
  for (std::size_t cut = 0; cut < n; ++cut) {
    auto d = bl::decodeFrame({frame.data(), cut}, cut, bl::Platform::linux, storage);
    ASSERT_TRUE(!d.has_value() || !d->has_value()) << cut;
  }
  // Flipped bits, with more bytes after the frame (so it is not a tail).
  std::vector<std::uint8_t> padded = frame;
  padded.resize(n + 64, 0);
  for (std::size_t bit = 0; bit < n * 8; ++bit) {
    auto copy = padded;
    copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto d = bl::decodeFrame(copy, copy.size(), bl::Platform::linux, storage);
    ASSERT_TRUE(!d.has_value() || !d->has_value()) << bit;
  }
}

std::vector<std::uint8_t> completeFrame(std::int32_t pid, std::uint64_t birth) {
  std::vector<std::uint8_t> f(8 + 13);
  bl::Encoder e(f);
  (void)e.integer<std::uint32_t>(13);
  (void)e.integer<std::uint8_t>(2);
  (void)e.identity({birth, pid});
  (void)e.integer<std::uint32_t>(kel::crc32c::compute(std::span<const std::uint8_t>(f.data(), 17)));
  return f;
}

TEST(BirthLedger, CompleteRecordsAreLinuxOnlyAndSkippedByAppends) {
  auto f = completeFrame(5, 6);
  bl::RecordStorage storage;
  auto linux_rec = bl::decodeFrame(f, f.size(), bl::Platform::linux, storage);
  ASSERT_TRUE(linux_rec.has_value() && linux_rec->has_value());
  EXPECT_EQ(std::get<bl::Complete>((*linux_rec)->record).identity, (bl::Identity{6, 5}));
  EXPECT_EQ(bl::decodeFrame(f, f.size(), bl::Platform::darwin, storage).error(), Error::BirthLedgerDamaged);

  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  std::string b = l.bytes();
  b.append(reinterpret_cast<const char*>(f.data()), f.size());
  kel::test::writeFile(l.log(), b);
  ::chmod(l.log().c_str(), 0600);
  ASSERT_TRUE(l.fork.append(shellRoot(101, 5001)).has_value());
  EXPECT_EQ(l.store.snapshot()->records.size(), 3u);
}

TEST(BirthLedger, RetiringOldBootsFollowsNoLinks) {
  kel::test::TempDir account;
  kel::test::TempDir outside;
  auto store = *bl::Store::initIn(account.path());
  std::string parent = store.parentDirectory();
  std::filesystem::create_directories(parent);
  const std::string old_boot = "0123ABCD-0000-4000-8000-00000000000A";
  std::filesystem::create_directories(parent + "/" + old_boot + "/deep/er");
  kel::test::writeFile(parent + "/" + old_boot + "/deep/er/ledger.log", "x");
  // A link named like a boot id, pointing at a directory that must survive.
  const std::string link_name = "11111111-2222-4333-8444-555555555555";
  kel::test::writeFile(outside.file("precious"), "keep me");
  std::filesystem::create_directory_symlink(outside.path(), parent + "/" + link_name);
  // A link inside an old boot directory, too.
  std::filesystem::create_directory_symlink(outside.path(), parent + "/" + old_boot + "/escape");
  std::filesystem::create_directories(parent + "/not-a-boot");
  std::string upper_current = std::string(store.directory.substr(store.directory.rfind('/') + 1));
  for (auto& c : upper_current) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::filesystem::create_directories(parent + "/" + upper_current);

  ASSERT_TRUE(store.prepareFork().has_value());
  EXPECT_FALSE(std::filesystem::exists(parent + "/" + old_boot));
  EXPECT_TRUE(std::filesystem::is_symlink(parent + "/" + link_name));
  EXPECT_EQ(kel::test::readFile(outside.file("precious")), "keep me");
  EXPECT_TRUE(std::filesystem::exists(parent + "/not-a-boot"));
  EXPECT_TRUE(std::filesystem::exists(parent + "/" + upper_current));
  EXPECT_TRUE(std::filesystem::exists(store.directory));
}

TEST(BirthLedger, ALockHeldElsewhereTimesOut) {
  Ledger l;
  ASSERT_TRUE(l.fork.append(shellRoot(100, 5000)).has_value());
  int fd = ::open((l.store.directory + "/ledger.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(l.fork.append(shellRoot(101, 5001)).error(), Error::BirthLedgerLockBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
  ::close(fd);
}

TEST(BirthLedger, ForkedChildrenAppendConcurrently) {
  Ledger l;
  constexpr int kChildren = 24;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Right after fork: the append allocates nothing.
      auto r = l.fork.append(shellRoot(1000 + i, 7000 + i));
      auto again = l.fork.append(shellRoot(1000 + i, 7000 + i));
      ::_exit(r && again ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto snap = l.store.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->records.size(), static_cast<std::size_t>(kChildren));
}

// A ledger written in one go: this store's header, then the frames.
std::string ledgerOf(const bl::Store& store, const std::vector<bl::Root>& roots) {
  std::string out(bl::kHeaderBytes, '\0');
  (void)bl::encodeHeader(store.epoch,
                         std::span<std::uint8_t, bl::kHeaderBytes>(reinterpret_cast<std::uint8_t*>(out.data()),
                                                                   bl::kHeaderBytes));
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  for (const auto& r : roots) {
    auto n = bl::encodeRootFrame(bl::Platform::linux, r, frame);
    out.append(reinterpret_cast<const char*>(frame.data()), *n);
  }
  return out;
}

// Identities that share pids and births with one another, so that an
// identity told apart by one of its halves only is caught. Their pids are
// above any the kernel hands out: no process has them.
bl::Identity crowdIdentity(std::size_t i) {
  return {static_cast<std::uint64_t>(50000 + i / 64), static_cast<std::int32_t>(4'194'400 + i % 64)};
}

// A full table of roots, each one written twice, probes through long chains
// of slots: every identical repeat must be found (one missed repeat counts
// a root twice and reaches the limit before the file's end, which is
// damage), and a root offered with the bytes of an existing one is present
// while one with other bytes under an existing identity is refused.
TEST(BirthLedger, AppendFindsEveryRepeatAmongManyCollidingRoots) {
  Ledger l;
  std::vector<bl::Root> roots;
  std::vector<std::string> backings(bl::kMaxRoots);
  for (std::size_t i = 0; i < bl::kMaxRoots; ++i) {
    backings[i] = "s" + std::to_string(i) + ".g1";
    roots.push_back(shellRoot(crowdIdentity(i).pid, crowdIdentity(i).birth, backings[i]));
  }
  std::vector<bl::Root> twice = roots;
  twice.insert(twice.end(), roots.begin(), roots.end());
  const std::string file = ledgerOf(l.store, twice);
  kel::test::writeFile(l.log(), file);
  ::chmod(l.log().c_str(), 0600);

  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{9999},
                        bl::kMaxRoots - 1}) {
    const auto id = crowdIdentity(i);
    EXPECT_TRUE(l.fork.append(shellRoot(id.pid, id.birth, backings[i])).has_value()) << i;
    EXPECT_EQ(l.fork.append(shellRoot(id.pid, id.birth, "other.g1")).error(), Error::BirthLedgerDamaged) << i;
  }
  EXPECT_EQ(l.bytes(), file);
  // The table is full of roots whose processes are gone: a new root drops
  // them all, each repeat with its first frame.
  ASSERT_TRUE(l.fork.append(shellRoot(999, 7)).has_value());
  auto snap = l.store.snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->records.size(), 1u);
  EXPECT_EQ(std::get<bl::Root>(snap->records[0]).identity, (bl::Identity{7, 999}));

  // The roots once, then one repeat with other bytes: damage, left as it is.
  const std::vector<bl::Root> once(roots.begin(), roots.begin() + 12000);
  for (std::size_t i : {std::size_t{3}, std::size_t{4097}, std::size_t{11999}}) {
    std::vector<bl::Root> repeated = once;
    const auto id = crowdIdentity(i);
    repeated.push_back(shellRoot(id.pid, id.birth, "other.g1"));
    const std::string damaged = ledgerOf(l.store, repeated);
    kel::test::writeFile(l.log(), damaged);
    EXPECT_EQ(l.fork.append(shellRoot(998, 7)).error(), Error::BirthLedgerDamaged) << i;
    EXPECT_EQ(l.bytes(), damaged) << i;
  }
}

std::string describe(const bl::Record& record) {
  if (const auto* c = std::get_if<bl::Complete>(&record)) {
    return "complete " + std::to_string(c->identity.pid) + "/" + std::to_string(c->identity.birth);
  }
  const auto& r = std::get<bl::Root>(record);
  std::string out = "root " + std::to_string(r.identity.pid) + "/" + std::to_string(r.identity.birth) + " " +
                    std::string(r.backing) + " role " + std::to_string(static_cast<int>(r.role)) + " home " +
                    std::to_string(r.home[0]) + " anc";
  for (const auto& a : std::get<bl::LinuxFacts>(r.facts).ancestors) {
    out += " " + std::to_string(a.pid) + "/" + std::to_string(a.birth);
  }
  return out;
}

// What a reader makes of the ledger: its records, or its error.
std::vector<std::string> bySnapshot(const bl::Store& store) {
  auto snap = store.snapshot();
  if (!snap) return {std::string("error ") + std::string(kel::errorName(snap.error()))};
  std::vector<std::string> out;
  for (const auto& r : snap->records) out.push_back(describe(r));
  return out;
}
std::vector<std::string> byVisit(const bl::Store& store) {
  std::vector<std::string> out;
  auto walked = store.visitRecords([&](const bl::Record& r) { out.push_back(describe(r)); });
  if (!walked) return {std::string("error ") + std::string(kel::errorName(walked.error()))};
  return out;
}

// The streaming reader answers what the snapshot answers, on a ledger larger
// than its read window with frames of many sizes (so frames straddle the
// window's edges), cut at every length of its last frame, with bits flipped
// in its frames and header, and with a file that is absent, empty or loose.
TEST(BirthLedger, VisitingRecordsAnswersAsTheSnapshot) {
  Ledger l;
  std::vector<std::vector<bl::Identity>> lists;
  std::vector<std::string> backings;
  for (int i = 0; i < 120; ++i) {
    std::vector<bl::Identity> list(static_cast<std::size_t>((i * 37) % 257));
    for (std::size_t k = 0; k < list.size(); ++k) list[k] = {k + 1, static_cast<std::int32_t>(i + 2)};
    lists.push_back(std::move(list));
    backings.push_back(std::string(static_cast<std::size_t>(i % 129), 'b'));
  }
  std::vector<bl::Root> roots;
  for (int i = 0; i < 120; ++i) roots.push_back(shellRoot(300 + i, 9000 + i, backings[i], lists[i]));
  const std::string whole = ledgerOf(l.store, roots);
  ASSERT_GT(whole.size(), 3 * bl::kMaxFrame);
  const std::string but_last = ledgerOf(l.store, {roots.begin(), roots.end() - 1});

  std::vector<std::pair<std::string, std::string>> cases = {{"whole", whole}, {"empty", ""},
                                                            {"header only", whole.substr(0, bl::kHeaderBytes)},
                                                            {"short header", whole.substr(0, 30)}};
  for (std::size_t cut = but_last.size(); cut < whole.size(); cut += 13) {
    cases.emplace_back("cut at " + std::to_string(cut), whole.substr(0, cut));
  }
  for (std::size_t at : {std::size_t{11}, std::size_t{60}, but_last.size() / 2, but_last.size() - 1,
                         whole.size() - 1}) {
    std::string flipped = whole;
    flipped[at] ^= 0x10;
    cases.emplace_back("flipped at " + std::to_string(at), flipped);
  }
  for (const auto& [name, bytes] : cases) {
    kel::test::writeFile(l.log(), bytes);
    ::chmod(l.log().c_str(), 0600);
    const auto expected = bySnapshot(l.store);
    EXPECT_EQ(byVisit(l.store), expected) << name;
    EXPECT_EQ(kel::test::readFile(l.log()), bytes) << name;
  }
  // The cases above cover records read whole, torn tails and damage.
  kel::test::writeFile(l.log(), whole);
  EXPECT_EQ(byVisit(l.store).size(), roots.size());
  kel::test::writeFile(l.log(), whole.substr(0, whole.size() - 1));
  EXPECT_EQ(byVisit(l.store).size(), roots.size() - 1);
  std::string damaged = whole;
  damaged[but_last.size() / 2] ^= 0x10;
  kel::test::writeFile(l.log(), damaged);
  EXPECT_EQ(byVisit(l.store), std::vector<std::string>{"error BirthLedgerDamaged"});

  ::chmod(l.log().c_str(), 0644);
  EXPECT_EQ(byVisit(l.store), bySnapshot(l.store));
  EXPECT_EQ(byVisit(l.store), std::vector<std::string>{"error BirthLedgerDamaged"});
  std::filesystem::remove(l.log());
  EXPECT_EQ(byVisit(l.store), bySnapshot(l.store));
  EXPECT_TRUE(byVisit(l.store).empty());
}


// The identity the kernel shows for a pid (or a thread id) now.
bl::Identity liveIdentity(std::int32_t pid) {
  const std::string text = kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto start = kel::posix_compat::procStartTime(text);
  EXPECT_TRUE(start.has_value()) << pid;
  return {start.value_or(0), pid};
}

// Identities no process has: this very pid with start times it never had,
// and pids above the largest the kernel hands out.
bl::Identity goneIdentity(std::size_t i) {
  const bl::Identity self = liveIdentity(::getpid());
  if (i % 2 == 0) {
    std::uint64_t birth = 1 + i;
    if (birth == self.birth) birth = self.birth + 1'000'000;
    return {birth, self.pid};
  }
  return {1 + i, static_cast<std::int32_t>(4'194'400 + i)};
}

// A child that waits until the test lets it go.
struct HeldChild {
  int release[2] = {-1, -1};
  pid_t pid = -1;
  HeldChild() {
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(release[1]);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(release[0]);
  }
  ~HeldChild() {
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Threads that wait until the test lets them go: each thread id is a
// process identity of its own in /proc.
struct HeldThreads {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::int32_t> tids;
  std::vector<std::thread> threads;
  explicit HeldThreads(std::size_t n) {
    tids.resize(n);
    std::size_t started = 0;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, i, &started] {
        std::unique_lock lock(mu);
        tids[i] = static_cast<std::int32_t>(::gettid());
        ++started;
        cv.notify_all();
        cv.wait(lock, [this] { return go; });
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == n; });
  }
  ~HeldThreads() {
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

std::string frameBytes(const bl::Root& root) {
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  auto n = bl::encodeRootFrame(bl::Platform::linux, root, frame);
  return {reinterpret_cast<const char*>(frame.data()), *n};
}
std::string completeBytes(const bl::Identity& id) {
  auto f = completeFrame(id.pid, id.birth);
  return {reinterpret_cast<const char*>(f.data()), f.size()};
}

// A ledger whose table is full of the roots of processes long gone, with a
// few live ones among them, makes room: the next append drops the roots
// that are gone (and their complete records, an identical repeat and a torn
// tail), keeps the live ones in their order and then appends. The new file
// is private and no leftover of the rewrite stays in the directory.
TEST(BirthLedger, AFullLedgerDropsTheRootsOfProcessesGone) {
  Ledger l;
  HeldChild child;
  const bl::Identity self = liveIdentity(::getpid());
  const bl::Identity held = liveIdentity(child.pid);
  auto daemon = shellRoot(held.pid, held.birth, "");
  daemon.role = bl::Role::rpc_daemon;
  const bl::Root live_shell = shellRoot(self.pid, self.birth, "s-live.g1");

  std::string file = ledgerOf(l.store, {});
  std::vector<std::string> backings(bl::kMaxRoots);
  for (std::size_t i = 0; i < bl::kMaxRoots - 2; ++i) {
    const auto id = goneIdentity(i);
    backings[i] = "s" + std::to_string(i) + ".g1";
    auto root = shellRoot(id.pid, id.birth, backings[i]);
    if (i % 32 == 1) {
      root.role = bl::Role::rpc_daemon;
      root.backing = {};
    }
    file += frameBytes(root);
    if (i == 100) file += frameBytes(live_shell) + completeBytes(self) + completeBytes(id);
    if (i == 9000) file += frameBytes(daemon) + frameBytes(live_shell);
  }
  file += frameBytes(shellRoot(5, 6)).substr(0, 20);  // a torn tail
  kel::test::writeFile(l.log(), file);
  ::chmod(l.log().c_str(), 0600);
  kel::test::writeFile(l.store.directory + "/ledger.compact", "left by a rewrite cut short");
  ASSERT_EQ(byVisit(l.store).size(), bl::kMaxRoots + 3);

  const bl::Root offered = shellRoot(4'194'399, 77, "s-new.g1");
  ASSERT_TRUE(l.fork.append(offered).has_value());
  const std::vector<std::string> expected = {describe(live_shell), describe(bl::Complete{self}), describe(daemon),
                                             describe(offered)};
  EXPECT_EQ(byVisit(l.store), expected);
  EXPECT_EQ(bySnapshot(l.store), expected);
  EXPECT_EQ(l.bytes(), file.substr(0, bl::kHeaderBytes) + frameBytes(live_shell) + completeBytes(self) +
                           frameBytes(daemon) + frameBytes(offered));
  EXPECT_EQ(modeOf(l.log()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(l.store.directory + "/ledger.compact"));
  // The rewritten ledger takes appends as any other.
  ASSERT_TRUE(l.fork.append(shellRoot(4'194'398, 78)).has_value());
  EXPECT_EQ(byVisit(l.store).size(), expected.size() + 1);
}

// Rewriting only happens when it makes room for the root offered: rpc roots
// that all live refuse another rpc root (though shells could be dropped),
// and the file is left byte for byte as it was.
TEST(BirthLedger, AFullLedgerOfLiveRootsStillRefuses) {
  Ledger l;
  HeldThreads threads(bl::kMaxRpcRoots);
  std::string file = ledgerOf(l.store, {});
  std::vector<bl::Root> daemons;
  for (auto tid : threads.tids) {
    const auto id = liveIdentity(tid);
    auto daemon = shellRoot(id.pid, id.birth, "");
    daemon.role = bl::Role::rpc_daemon;
    file += frameBytes(daemon);
  }
  for (std::size_t i = 0; i < 4000; ++i) {
    const auto id = goneIdentity(i);
    file += frameBytes(shellRoot(id.pid, id.birth));
  }
  kel::test::writeFile(l.log(), file);
  ::chmod(l.log().c_str(), 0600);
  auto offered = shellRoot(4'194'399, 77, "");
  offered.role = bl::Role::rpc_daemon;
  EXPECT_EQ(l.fork.append(offered).error(), Error::BirthLedgerFull);
  EXPECT_EQ(l.bytes(), file);

  // Roots gone fill the rest of the table: a shell root makes room and
  // every live rpc root stays; another rpc root is still refused.
  for (std::size_t i = 4000; i < bl::kMaxRoots - bl::kMaxRpcRoots; ++i) {
    const auto id = goneIdentity(i);
    file += frameBytes(shellRoot(id.pid, id.birth));
  }
  kel::test::writeFile(l.log(), file);
  EXPECT_EQ(l.fork.append(offered).error(), Error::BirthLedgerFull);
  EXPECT_EQ(l.bytes(), file);
  ASSERT_TRUE(l.fork.append(shellRoot(4'194'399, 77)).has_value());
  EXPECT_EQ(byVisit(l.store).size(), bl::kMaxRpcRoots + 1);
  EXPECT_EQ(l.bytes().substr(0, bl::kHeaderBytes + bl::kMaxRpcRoots * frameBytes(offered).size()),
            file.substr(0, bl::kHeaderBytes + bl::kMaxRpcRoots * frameBytes(offered).size()));
}

// A full ledger with damage anywhere is never rewritten: the append is
// refused as damaged and the file stays as it was.
TEST(BirthLedger, AFullDamagedLedgerIsLeftAsItWas) {
  Ledger l;
  std::string file = ledgerOf(l.store, {});
  for (std::size_t i = 0; i < bl::kMaxRoots; ++i) {
    const auto id = goneIdentity(i);
    file += frameBytes(shellRoot(id.pid, id.birth));
  }
  const std::size_t frame = frameBytes(shellRoot(1, 1)).size();
  for (std::size_t at : {bl::kHeaderBytes + 3, bl::kHeaderBytes + frame * 8000 + 20, file.size() - frame - 1}) {
    std::string damaged = file;
    damaged[at] ^= 0x04;
    kel::test::writeFile(l.log(), damaged);
    ::chmod(l.log().c_str(), 0600);
    EXPECT_EQ(l.fork.append(shellRoot(4'194'399, 77)).error(), Error::BirthLedgerDamaged) << at;
    EXPECT_EQ(l.bytes(), damaged) << at;
    EXPECT_FALSE(std::filesystem::exists(l.store.directory + "/ledger.compact")) << at;
  }
}

// Forked appenders meet a full ledger at once while a reader walks it: one
// of them rewrites it under the lock, every one's root lands, and the reader
// only ever sees a whole ledger, the old one or a newer one.
TEST(BirthLedger, AppendsAndReadsRacingARewriteSeeWholeLedgers) {
  Ledger l;
  std::string file = ledgerOf(l.store, {});
  for (std::size_t i = 0; i < bl::kMaxRoots; ++i) {
    const auto id = goneIdentity(i);
    file += frameBytes(shellRoot(id.pid, id.birth));
  }
  kel::test::writeFile(l.log(), file);
  ::chmod(l.log().c_str(), 0600);
  constexpr int kChildren = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      // The child's own identity: it lives while the others rewrite.
      const std::string text = kel::test::readFile("/proc/self/stat");
      const auto start = kel::posix_compat::procStartTime(text);
      auto r = l.fork.append(shellRoot(::getpid(), start.value_or(1), "s" + std::to_string(i) + ".g1"));
      ::_exit(r ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::size_t done = 0;
  std::vector<int> statuses(kChildren, -1);
  while (done < pids.size()) {
    std::size_t roots = 0;
    auto walked = l.store.visitRecords([&](const bl::Record&) { ++roots; });
    ASSERT_TRUE(walked.has_value()) << kel::errorName(walked.error());
    EXPECT_TRUE(roots == bl::kMaxRoots || roots <= static_cast<std::size_t>(kChildren)) << roots;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
        ++done;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The first appender dropped every root gone; the others found room.
  EXPECT_EQ(byVisit(l.store).size(), static_cast<std::size_t>(kChildren));
}

}  // namespace
