// The pieces of the daemon lifecycle that need no running daemon: the
// continuation words, the birth wire, the daemon log's rotation and fatal
// tail, the build-order mark, and the control-plane lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/build_order_marker.h"
#include "base/io_ctx.h"
#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_exec.h"
#include "support/temp_home.h"

namespace daemon_lifecycle_test {

using namespace kel;
namespace fs = std::filesystem;

TEST(DaemonExec, DescriptorWords) {
  // Descriptors 0 to 2 are the standard streams and are refused, even though "2" is a well-formed
  // number. Leading zeros are accepted, and 2147483647 is the largest int, so one more must be
  // refused and not wrap round.
  struct Case {
    const char* text;
    std::optional<int> fd;
  } cases[] = {{"3", 3}, {"003", 3}, {"2", std::nullopt}, {"", std::nullopt}, {"3a", std::nullopt},
               {"-4", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt}};
  for (const auto& c : cases) {
    auto r = daemon_exec::parseFd(c.text);
    if (c.fd) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.fd);
    } else {
      EXPECT_EQ(r.error(), Error::DaemonContinuationInvalid) << c.text;
    }
  }
}

TEST(DaemonExec, ImageWords) {
  std::string digest(64, 'a');
  EXPECT_TRUE(daemon_exec::parseImage("1:2:" + digest));
  // Each bad word breaks one rule: an extra field, an empty number, a digest of 63 or 65
  // characters, an upper-case letter, or a number of 2 to the 64th, one beyond what 64 bits hold.
  // The upper-case case keeps the length at 64 so that the letter alone is at fault.
  for (std::string bad : {"1:2:3:" + digest, ":2:" + digest, "1::" + digest, "1:2:" + digest.substr(1),
                          "1:2:" + digest + "a", "1:2:A" + digest.substr(1), "18446744073709551616:2:" + digest}) {
    EXPECT_FALSE(daemon_exec::parseImage(bad)) << bad;
  }
}

// The words the launcher writes are exactly what the daemon accepts.
TEST(DaemonExec, LaunchWordsRoundTrip) {
  daemon_exec::Daemon d;
  d.home = "/tmp/h";
  d.image.identity = {7, 9};
  std::memset(d.image.digest.data(), 'b', 64);
  // This form of start takes two words more than replace does: 15 words here without a rotation
  // failure, against 13 for replace before its rotation pair is added.
  d.start = daemon_exec::Start::absentOnly(5);
  d.birth_fd = 4;
  d.schema = daemon_exec::Schema::deployed;
  auto words = daemon_exec::argvWords("/bin/kel", d);
  EXPECT_EQ(words.size(), 15u);
  d.log_rotation_failed = std::string(64, 'Z');
  d.start = daemon_exec::Start::replace();
  words = daemon_exec::argvWords("/bin/kel", d);
  EXPECT_EQ(words.size(), 15u);  // 13 plus the rotation pair
  // Leaves out the first two words, as parseContinuation expects just what follows them. The views
  // borrow from the strings in words, so that vector must stay unchanged while they are being
  // parsed.
  std::vector<std::string_view> views(words.begin() + 2, words.end());
  auto parsed = daemon_exec::parseContinuation(views);
  ASSERT_TRUE(parsed);
  const auto& back = std::get<daemon_exec::Daemon>(*parsed);
  EXPECT_EQ(back.home, "/tmp/h");
  EXPECT_EQ(back.image.identity, d.image.identity);
  EXPECT_EQ(back.birth_fd, 4);
  EXPECT_EQ(back.start.kind, daemon_exec::Start::Kind::replace);
  EXPECT_EQ(back.log_rotation_failed, d.log_rotation_failed);
  EXPECT_EQ(back.schema, daemon_exec::Schema::deployed);
}

TEST(BirthWire, RoundTripAndRejections) {
  birth_writer::Ready ready;
  ready.role = birth_ledger::Role::rpc_daemon;
  ready.store.epoch.platform = birth_ledger::Platform::linux;
  // The directory is copied without a terminating zero, so its length field alone says where the
  // path ends. The decoded path must come back as exactly "/led".
  ready.store.directory_len = 4;
  std::memcpy(ready.store.directory, "/led", 4);
  ready.chain.len = 2;
  // The pid is the second number of an identity, as the checks below show: 4242 is the process,
  // 100 its first ancestor and 1 the last. The length counts ancestors and leaves out the process
  // itself.
  ready.chain.ancestors[0] = {11, 100};
  ready.chain.ancestors[1] = {12, 1};
  ready.chain.process = {{13, 4242}, 100};
  ready.chain.complete = true;
  auto wire = daemon_exec::encodeBirthWire(birth_writer::LinuxPrepared{ready});
  auto back = daemon_exec::decodeBirthWire(wire);
  ASSERT_TRUE(back);
  ASSERT_FALSE(back->failed_name);
  const auto& r = std::get<birth_writer::Ready>(back->prepared.state);
  EXPECT_EQ(r.chain.len, 2);
  EXPECT_EQ(r.chain.ancestors[1].pid, 1);
  EXPECT_EQ(r.chain.process.identity.pid, 4242);
  EXPECT_EQ(r.store.directoryPath(), "/led");
  EXPECT_TRUE(r.chain.complete);

  // A failed preparation is valid wire content too. Decoding succeeds and yields the error's name,
  // so a reader must look at failed_name before it takes the state as Ready.
  auto failed = daemon_exec::encodeBirthWire(birth_writer::LinuxPrepared{Error::ProcessIdentityUnknown});
  auto f = daemon_exec::decodeBirthWire(failed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failed_name, std::string(errorName(Error::ProcessIdentityUnknown)));

  // One changed byte per row, each with the error of the check that must catch it: magic at offset
  // 0, version at 8, kind at 10 and size at 12. The last two rows damage bytes further in and are
  // both reported as a bad field.
  struct Damage {
    std::size_t offset;
    char value;
    Error error;
  } damages[] = {{0, 'X', Error::BirthWireMagic}, {8, 2, Error::BirthWireVersion}, {12, 0x29, Error::BirthWireSize},
                 {10, 3, Error::BirthWireKind},   {235, 1, Error::BirthWireField},  {80, 3, Error::BirthWireField}};
  for (const auto& d : damages) {
    // Starts from the good wire each time, so damages do not add up and an earlier check can't
    // hide the one under test.
    auto bad = wire;
    bad[d.offset] = d.value;
    auto res = daemon_exec::decodeBirthWire(bad);
    ASSERT_FALSE(res) << d.offset;
    EXPECT_EQ(res.error(), d.error) << d.offset;
  }

  kel::test::TempDir dir;
  std::string path = dir.file("wire");
  {
    std::ofstream out(path, std::ios::binary);
    // Writes all but the last byte. The reader has to report the early end of the file as a short
    // wire and not hand a partial buffer to the decoder's other errors.
    out.write(wire.data(), static_cast<std::streamsize>(wire.size() - 1));
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  auto shortRead = daemon_exec::readBirthWire(fd);
  ::close(fd);
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error(), Error::BirthWireShort);
}

TEST(DaemonLog, RotatesAtTwoMebibytes) {
  // One byte below the limit and exactly at it: the limit itself already rotates.
  for (std::uint64_t size : {kel::daemon::kDaemonLogRotateBytes - 1, kel::daemon::kDaemonLogRotateBytes}) {
    kel::test::TempDir home;
    std::string log = home.file("daemon-stderr.log");
    std::ofstream(log).close();
    // Sets the length without writing the contents, which is enough because the size alone decides
    // here.
    fs::resize_file(log, size);
    auto opened = daemon::openDaemonLog(home.path());
    // The descriptor must lie above the standard streams, so that setting up 0 to 2 for a child
    // can't overwrite it.
    ASSERT_GE(opened.fd, 3);
    ::close(opened.fd);
    EXPECT_FALSE(opened.rotation_failure);
    bool rotated = size == kel::daemon::kDaemonLogRotateBytes;
    EXPECT_EQ(fs::exists(log + ".1"), rotated) << size;
    EXPECT_EQ(fs::file_size(log), rotated ? 0 : size);
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mode is checked just after a rotation, when the log is a file newly made by the call.
    // Otherwise it is the one this test created, whose mode follows the umask.
    if (rotated) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(DaemonLog, FatalTail) {
  const std::string fatal = "2026-01-01T00:00:00Z [kel-daemon] FATAL startup err=BuildOrderLockBusy\n";
  // The tail runs from the fatal line to the end of the text: "a" before it is dropped, "b line"
  // after it is kept, and the closing newlines are trimmed.
  EXPECT_EQ(daemon::fatalTail("a\n" + fatal + "b line\n\n"),
            "2026-01-01T00:00:00Z [kel-daemon] FATAL startup err=BuildOrderLockBusy\nb line");
  // With two fatal lines the tail begins at the last one, so an older failure does not come along
  // with the newer.
  EXPECT_EQ(daemon::fatalTail("[kel-daemon] FATAL x\n[kel-daemon] FATAL y\n"), "[kel-daemon] FATAL y");
  EXPECT_FALSE(daemon::fatalTail("2026-01-01T00:00:00Z [kel-daemon] started\n"));

  kel::test::TempDir dir;
  std::string log = dir.file("log");
  kel::test::writeFile(log, fatal);
  // A fatal line from before the watermark is not this launch's.
  EXPECT_FALSE(daemon::readFatalTail(log, fatal.size()));
  EXPECT_TRUE(daemon::readFatalTail(log, 0));
  // A rotated log (watermark beyond its size) is read whole.
  EXPECT_TRUE(daemon::readFatalTail(log, fatal.size() + 100));
  // Beyond the 64 KiB window the cut first line is not scanned.
  kel::test::writeFile(log, "[kel-daemon] FATAL cut" + std::string(70000, 'x') + "\nok\n");
  EXPECT_FALSE(daemon::readFatalTail(log, 0));
}

// What a start reads from the fatal line it ended on: the fields closing it
// as that refusal, with the start's error; anything else as the error the
// line names, a sentence without its fields and later lines ignored.
TEST(DaemonLog, StartupRefusalOfAFatalLine) {
  // The sentence itself contains the path and the error name, but the rows that carry it without
  // fields expect an empty path. The path is taken from the fields and is not picked out of the
  // prose.
  const std::string sentence =
      "/h/kel.pid is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, "
      "then retry";
  const std::string named =
      name_refusal::withFields(sentence, name_refusal::at("/h/kel.pid", Error::PrivateFileNotRegular));
  // The err= word and the fields are read separately. In the second row the lock error makes the
  // start contended, while path and sentence still come from the fields. An empty path stands for
  // a refusal that names no file.
  struct Case {
    std::string tail;
    Error error;
    std::string path;
  } cases[] = {
      {"[kel-daemon] FATAL startup err=PrivateFileNotRegular " + named, Error::DaemonStartupFailed, "/h/kel.pid"},
      {"[kel-daemon] FATAL startup err=BuildOrderLockBusy " + named, Error::DaemonStartupContended, "/h/kel.pid"},
      {"[kel-daemon] FATAL startup err=PrivateFileNotRegular " + sentence, Error::DaemonStartupFailed, ""},
      {"[kel-daemon] FATAL startup err=DeployDowngradeRefused", Error::DeployDowngradeRefused, ""},
      {"[kel-daemon] FATAL startup err=ForeignWatchHubPresent held", Error::DaemonStartupContended, ""},
      {"[kel-daemon] FATAL startup err=DaemonStateBusy", Error::DaemonStartupFailed, ""},
      {"[kel-daemon] FATAL startup", Error::DaemonStartupFailed, ""},
      // The fields must close the fatal line itself, and be whole.
      {"[kel-daemon] FATAL startup err=DaemonStateBusy\n" + named, Error::DaemonStartupFailed, ""},
      {"[kel-daemon] FATAL startup err=DaemonStateBusy " + named + " and more", Error::DaemonStartupFailed, ""},
      {"[kel-daemon] FATAL startup err=DaemonStateBusy " + named.substr(0, named.size() - 2),
       Error::DaemonStartupFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const name_refusal::Refusal r = daemon::startupRefusal(c.tail);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.path, c.path);
    // The sentence has to come back without the appended fields, exactly as it was before
    // withFields.
    if (!c.path.empty()) {
      EXPECT_EQ(r.sentence(), sentence);
    }
  }
}

TEST(BuildOrder, MarkMovesOnlyForward) {
  kel::test::TempDir home;
  const auto& own = build_order_marker::ownBuild();
  // A deadline of 0 is long past, so nothing is waited for: a free lock is still granted, and a
  // held one is refused at once, even to the same process.
  auto lock = daemon_build_order::Lock::acquire(home.path(), 0);
  ASSERT_TRUE(lock);
  // A second holder waits until its deadline.
  auto busy = daemon_build_order::Lock::acquire(home.path(), 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), Error::BuildOrderLockBusy);

  kel::test::writeFile(home.file("daemon-build-order"), "garbage\n");
  // An unreadable mark does not block a start. The check lets it pass, and the reservation then
  // replaces it with this build's own mark.
  EXPECT_TRUE(daemon::checkVacancyOrder(own, home.path(), nullptr));
  ASSERT_TRUE(daemon::reserveBuildOrder(*lock, own, nullptr));
  auto mark = daemon_build_order::read(home.path());
  ASSERT_EQ(mark.kind, daemon_build_order::Read::Kind::marked);
  EXPECT_EQ(mark.build, own);

  kel::test::writeFile(home.file("daemon-build-order"),
                       "kel-build-order/1 9.0.0 1700000000 1700000000 0123456789abcdef0123456789abcdef01234567\n");
  // The check refuses because the mark on disk, 9.0.0, is ahead of this build. It needs no lock,
  // whereas reserveBuildOrder is handed the held one.
  build_order::Refusal refusal;
  auto refused = daemon::checkVacancyOrder(own, home.path(), &refusal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::DeployDowngradeRefused);
  EXPECT_TRUE(refusal.message().starts_with("DeployDowngradeRefused: selected ")) << refusal.message();
  // A newer mark is never lowered.
  ASSERT_TRUE(daemon::reserveBuildOrder(*lock, own, nullptr));
  // The reservation above reported success without writing its own build, so success means that
  // the mark is at least this build and not that it is equal to it.
  EXPECT_TRUE(kel::test::readFile(home.file("daemon-build-order")).starts_with("kel-build-order/1 9.0.0 "));

  ASSERT_TRUE(lock->repairCliLink());
  // The link's text is relative to the cli directory, so it leads to bin/keld in the same home
  // wherever that home lies. Reading the link does not need its target to exist.
  EXPECT_EQ(fs::read_symlink(home.file("cli/kel")), "../bin/keld");

  // Strays are cleared and a wrong link is pointed back; a repair that
  // finds everything in place leaves it so.
  fs::remove(home.file("cli/kel"));
  // Creating a link fails when the name is taken, which is why the correct one is removed first.
  fs::create_symlink("/elsewhere/keld", home.file("cli/kel"));
  fs::create_directories(home.file("cli/stray/deeper"));
  kel::test::writeFile(home.file("cli/stray/deeper/file"), "x");
  kel::test::writeFile(home.file("cli/other"), "x");
  // The first round has a wrong link, a nested directory and a plain file to deal with; the second
  // finds the result of the first and must succeed with nothing to do.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(lock->repairCliLink());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home.file("cli"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kel"});
    EXPECT_EQ(fs::read_symlink(home.file("cli/kel")), "../bin/keld");
  }
}

// What lies at the launcher's name that is not a link or file of this
// account is refused, named, and left as it was; a stale link is replaced.
TEST(BuildOrder, TheLauncherLinkReplacesOnlyALinkOfThisAccount) {
  kel::test::TempDir home;
  auto lock = daemon_build_order::Lock::acquire(home.path(), 0);
  ASSERT_TRUE(lock);
  // This variable has the same name as the namespace. Calls such as kel::test::writeFile still
  // compile, because the lookup of a name before :: ignores variables.
  const std::string kel = home.file("cli/kel");
  // Null when the machine has no such account. The row that dereferences it is marked needs_other
  // and is skipped in that case.
  const passwd* other = ::getpwnam("kel-test");
  struct Row {
    const char* what;
    std::function<void()> plant;
    Error cause;
    bool needs_other;
  } rows[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(kel.c_str(), 0600), 0); }, Error::PrivateFileNotRegular, false},
      {"a directory",
       [&] {
         fs::create_directories(kel + "/inside");
         kel::test::writeFile(kel + "/inside/file", "kept");
       },
       Error::IsDir, false},
      {"another account's file",
       [&] {
         kel::test::writeFile(kel, "theirs");
         ASSERT_EQ(::chown(kel.c_str(), other->pw_uid, other->pw_gid), 0);
       },
       Error::PrivateFileNotPrivate, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Giving a file to another account takes root, so without root or without that account this
    // row is passed over and the others still run.
    if (row.needs_other && (::geteuid() != 0 || other == nullptr)) continue;
    // Clears what the row before planted, including a directory with contents, so that every row
    // starts from an empty name.
    fs::remove_all(kel);
    fs::create_directories(home.file("cli"));
    row.plant();
    struct stat before{};
    // An ASSERT inside a plant function leaves just that function and not the test. This lstat
    // stops the test when nothing was put in place, and it looks at the entry itself without
    // following a link.
    ASSERT_EQ(::lstat(kel.c_str(), &before), 0);
    auto repaired = lock->repairCliLink();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().error, row.cause) << errorName(repaired.error().error);
    EXPECT_EQ(repaired.error().path, kel);
    EXPECT_NE(repaired.error().sentence().find(kel), std::string::npos);
    struct stat after{};
    ASSERT_EQ(::lstat(kel.c_str(), &after), 0);
    // The same inode, mode and owner show that the entry was neither replaced nor altered. The
    // content checks below also cover what was inside the directory and the file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISDIR(before.st_mode)) {
      EXPECT_EQ(kel::test::readFile(kel + "/inside/file"), "kept");
    }
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(kel::test::readFile(kel), "theirs");
    }
    // Nothing of the attempt is left beside it.
    std::vector<std::string> left;
    // A link prepared under a temporary name and then abandoned would show up here as a second
    // entry.
    for (const auto& e : fs::directory_iterator(home.file("cli"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kel"});
  }
  fs::remove_all(kel);
  fs::create_symlink("/elsewhere/keld", kel);
  ASSERT_TRUE(lock->repairCliLink());
  EXPECT_EQ(fs::read_symlink(kel), "../bin/keld");
}

TEST(ControlPlaneLock, OneHolderAboveStandardDescriptors) {
  kel::test::TempDir home;
  auto first = daemon::acquireControlPlaneLock(home.path());
  ASSERT_TRUE(first);
  // Like the log's descriptor, the lock's must stay clear of 0 to 2; setting up the standard
  // streams over it would close it and could drop the lock.
  EXPECT_GE(*first, 3);
  auto second = daemon::acquireControlPlaneLock(home.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::ControlPlaneBusy);
  // The lock is bound to the descriptor returned to the caller, who gives it back here. The third
  // attempt succeeds because of this release.
  daemon::releaseControlPlaneLock(*first);
  auto third = daemon::acquireControlPlaneLock(home.path());
  ASSERT_TRUE(third);
  daemon::releaseControlPlaneLock(*third);
}

TEST(LegacyYield, RecordFormat) {
  const std::string header = "kel-legacy-yield 1\n";
  // The identifier ends in an upper-case A on purpose: it must be accepted and, as the last check
  // shows, written back unchanged and not in lower case.
  const std::string entry = std::string(64, 'a') + " 0123abcd-0000-4000-8000-00000000000A 42 777 1.2.3 abcdef0\n";
  using Kind = daemon_legacy_yield::Read::Kind;
  // A damaged record is refused as a whole. In the row with one hash twice the first entry is
  // valid by itself, but the result still has no entries. Zero in the third field is refused while
  // 1 is accepted, and the last field may be the word "unknown".
  struct Case {
    std::string text;
    Kind kind;
    std::size_t entries;
  } cases[] = {
      {header, Kind::loaded, 0},
      {header + entry, Kind::loaded, 1},
      {header + entry.substr(0, entry.size() - 1), Kind::unreadable, 0},  // last line without its newline
      {header + entry + entry, Kind::unreadable, 0},                      // one hash twice
      {header + "\n", Kind::unreadable, 0},
      {"kel-legacy-yield 2\n", Kind::unreadable, 0},
      {header + std::string(64, 'a') + " not-a-boot-id 42 777 1.2.3 abcdef0\n", Kind::unreadable, 0},
      {header + std::string(64, 'a') + " 0123abcd-0000-4000-8000-00000000000a 0 777 1.2.3 abcdef0\n", Kind::unreadable, 0},
      {header + std::string(64, 'a') + " 0123abcd-0000-4000-8000-00000000000a 1 777 1.2.3 unknown\n", Kind::loaded, 1},
  };
  for (const auto& c : cases) {
    auto r = daemon_legacy_yield::parse(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.entries.size(), c.entries) << c.text;
  }
  std::string many = header;
  // Makes 33 entries that differ in their hash, from 0 to 32 as 64 hexadecimal digits, so the
  // duplicate rule can't be what rejects them. Their number alone has to. The buffer has one place
  // more than the digits for the terminating zero.
  for (int i = 0; i < 33; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    many += std::string(hex) + " 0123abcd-0000-4000-8000-00000000000a 1 2 1.0.0 abcdef0\n";
  }
  EXPECT_EQ(daemon_legacy_yield::parse(many).kind, Kind::unreadable);
  auto loaded = daemon_legacy_yield::parse(header + entry);
  // Rendering must give back the parsed text byte for byte, with the header and the final newline.
  EXPECT_EQ(daemon_legacy_yield::render(loaded.entries), header + entry);
}

// A daemon that died at startup is reported from its own fatal line, and
// only a line written after the launch began counts.
TEST(ReadinessWait, ClassifiesTheDeathFromTheLog) {
  struct Case {
    std::string name;
    Error expected;
  } cases[] = {{"BuildOrderLockBusy", Error::DaemonStartupContended},
               {"ForeignWatchHubPresent", Error::DaemonStartupContended},
               {"DeployDowngradeRefused", Error::DeployDowngradeRefused},
               {"DaemonStateBusy", Error::DaemonStartupFailed}};
  for (const auto& c : cases) {
    kel::test::TempDir home;
    // This older line names a different error from three of the four cases, so reading it by
    // mistake would give them the wrong result.
    const std::string old_line = "2026-01-01T00:00:00Z [kel-daemon] FATAL startup err=DeployDowngradeRefused\n";
    kel::test::writeFile(home.file("daemon-stderr.log"), old_line);
    // Must be taken before the new line is appended. It is the log's size at launch, and just what
    // lies beyond it belongs to this start.
    auto watermark = daemon::daemonLogWatermark(home.path());
    ASSERT_EQ(watermark, old_line.size());
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the wait reads the log. The text after the name checks that the name ends at the space.
    std::ofstream(home.file("daemon-stderr.log"), std::ios::app)
        << "2026-01-01T00:00:01Z [kel-daemon] FATAL startup err=" << c.name << " more\n";
    auto waited = daemon::waitUntilReadyForChildUntil(home.path(), io_ctx::systemClock().wallMs() + 5000, watermark,
                                                      std::nullopt, daemon::WaitMode::per_attempt, std::string(64, 'a'));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), c.expected) << c.name;
  }
  // Without a watermark only the deadline ends the wait.
  kel::test::TempDir home;
  // Were this line read, the result would be DaemonStartupContended. The expected timeout shows
  // that without a watermark the log does not classify the failure.
  kel::test::writeFile(home.file("daemon-stderr.log"), "[kel-daemon] FATAL startup err=BuildOrderLockBusy\n");
  auto waited = daemon::waitUntilReadyForChildUntil(home.path(), io_ctx::systemClock().wallMs() + 300, std::nullopt,
                                                    std::nullopt, daemon::WaitMode::absolute, std::string(64, 'a'));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), Error::DaemonReadyTimeout);
}

// A wait that times out quotes no fatal line an earlier start left in the
// log, with a watermark past it or without one: it would tell the user of a
// cause that is not this start's.
TEST(ReadinessWait, ATimeoutQuotesNoEarlierStartsFatalLine) {
  kel::test::TempDir home;
  const std::string old_line =
      "2026-01-01T00:00:00Z [kel-daemon] FATAL startup err=PrivateFileNotRegular " + home.file("kel.pid") +
      " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, then retry\n";
  kel::test::writeFile(home.file("daemon-stderr.log"), old_line + "2026-01-01T00:00:01Z [kel-daemon] serving\n");
  // The first round puts the watermark at the end of the log, behind both lines; the second passes
  // none. The second value is spelled out as an optional so that both elements of the list have
  // one type.
  for (auto watermark : {daemon::daemonLogWatermark(home.path()), std::optional<std::uint64_t>{}}) {
    ::testing::internal::CaptureStderr();
    auto waited = daemon::waitUntilReadyForChildUntil(home.path(), io_ctx::systemClock().wallMs() + 300, watermark,
                                                      std::nullopt, daemon::WaitMode::absolute, std::string(64, 'a'));
    // Ends the capture before any assertion can leave the test, so that stderr is restored even
    // when one fails.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), Error::DaemonReadyTimeout);
    EXPECT_EQ(said.find("FATAL"), std::string::npos) << said;
    // Looks for the advice as well as the FATAL word, so that quoting just the sentence without
    // its log prefix would be caught too.
    EXPECT_EQ(said.find("move it aside"), std::string::npos) << said;
  }
}

}  // namespace
