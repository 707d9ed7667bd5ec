#include "base/build_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/vfs.h>

#include "base/build_order.h"
#include "base/executable_order.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/sha256.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel::build_hash {
namespace build_hash_test {

std::string sha256sum(const std::string& path) {
  auto r = test::run({"/usr/bin/sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

TEST(BuildHash, CurrentImageMatchesSha256sumAndAvoidsStandardDescriptors) {
  // Free descriptor 0 so the image would land on it if nothing moved it.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto image = CurrentImage::acquire(std::nullopt);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(image) << errorName(image.error());
  EXPECT_GE(image->file().handle(), 3);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(text(image->digest()), sha256sum(std::string(self, static_cast<std::size_t>(n))));
  auto identity = fileIdentity(image->file().handle());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, image->identity());
  EXPECT_NE(image->identity().inode, 0u);
  // A deadline in the past stops before anything is read.
  EXPECT_EQ(CurrentImage::acquire(1).error(), Error::DaemonReadyTimeout);
}

TEST(BuildHash, HashingChecksSizeAndType) {
  test::TempDir dir;
  test::writeFile(dir.file("empty"), "");
  test::writeFile(dir.file("data"), std::string(20000, 'x'));
  auto empty = hashFile(dir.file("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(text(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text(*hashFile(dir.file("data"))), sha256sum(dir.file("data")));
  EXPECT_EQ(hashFile(dir.path()).error(), Error::InvalidExecutable);

  int fd = ::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hashRetained(fd, 19999, std::nullopt).error(), Error::ExecutableChanged);  // grew
  EXPECT_EQ(hashRetained(fd, 20001, std::nullopt).error(), Error::ExecutableChanged);  // shrank
  EXPECT_EQ(hashRetained(fd, 20000, 1).error(), Error::DaemonReadyTimeout);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // positioned reads leave the offset alone
  ::close(fd);

  int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  EXPECT_EQ(hashRetained(dir_fd, 0, std::nullopt).error(), Error::ReadFailed);
  EXPECT_EQ(fileIdentity(dir_fd).error(), Error::InvalidExecutable);
  ::close(dir_fd);
  EXPECT_EQ(fileIdentity(-1).error(), Error::ImageMetadataUnavailable);
}

std::string selfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// What lies at an executable's path is opened without waiting: a named
// pipe with no writer is refused at once, a directory too, and a link to an
// executable is followed. Each open runs on a thread with a deadline; an
// open stuck in a pipe is freed by opening its other end, so a fault fails
// here instead of hanging the run.
TEST(BuildHash, AnExecutableIsOpenedWithoutWaitingAndOnlyWhenAFile) {
  test::TempDir dir;
  test::writeFile(dir.file("exe"), "#!/bin/sh\n");
  ASSERT_EQ(::symlink(dir.file("exe").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  auto self = fs_compat::openFileAbsolute(selfPath());
  ASSERT_TRUE(self);
  auto own = Executable::fromOwnedFile(std::move(*self), UINT64_C(1) << 32, std::nullopt);
  ASSERT_TRUE(own) << errorName(own.error());

  struct Case {
    const char* name;
    std::optional<Error> opened;  // none: opened
    std::optional<Error> hashed;
    std::optional<Error> compared;
  };
  const Case cases[] = {
      {"exe", std::nullopt, std::nullopt, std::nullopt},
      {"link", std::nullopt, std::nullopt, std::nullopt},
      {"pipe", Error::PrivateFileNotRegular, Error::InvalidExecutable, Error::InvalidExecutable},
      {"dir", Error::IsDir, Error::InvalidExecutable, Error::InvalidExecutable},
  };
  auto within = [&](const std::string& path, auto call) {
    std::promise<std::optional<Error>> done;
    auto answer = done.get_future();
    std::thread worker([&] { done.set_value(call()); });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
      const int other_end = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      worker.join();
      if (other_end >= 0) ::close(other_end);
      ADD_FAILURE() << path << ": the open waited";
      return std::optional<Error>(Error::Unexpected);
    }
    worker.join();
    return answer.get();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    EXPECT_EQ(within(path,
                     [&]() -> std::optional<Error> {
                       auto file = openExecutable(path);
                       if (!file) return file.error();
                       // Handed back blocking, as its readers expect.
                       EXPECT_EQ(::fcntl(file->handle(), F_GETFL) & O_NONBLOCK, 0);
                       return std::nullopt;
                     }),
              c.opened);
    EXPECT_EQ(within(path,
                     [&]() -> std::optional<Error> {
                       auto digest = hashFile(path);
                       if (!digest) return digest.error();
                       return std::nullopt;
                     }),
              c.hashed);
    EXPECT_EQ(within(path,
                     [&]() -> std::optional<Error> {
                       auto same = sameBytes(path, *own, nullptr);
                       if (!same) return name_refusal::dropPath(same.error());
                       EXPECT_FALSE(*same);
                       return std::nullopt;
                     }),
              c.compared);
  }
}

// A file is the executable's bytes only when every byte agrees; a stamp
// stays equal while a file is untouched and moves with any write, even one
// that leaves the bytes as they were.
TEST(BuildHash, SameBytesAndStamps) {
  test::TempDir dir;
  auto self = fs_compat::openFileAbsolute(selfPath());
  ASSERT_TRUE(self);
  auto own = Executable::fromOwnedFile(std::move(*self), UINT64_C(1) << 32, std::nullopt);
  ASSERT_TRUE(own) << errorName(own.error());
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("same")}).status, 0);
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("edited")}).status, 0);
  {
    int e = ::open(dir.file("edited").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(e, 0);
    char byte = 0;
    ASSERT_EQ(::pread(e, &byte, 1, 100), 1);
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(e, &byte, 1, 100), 1);
    ::close(e);
  }
  test::writeFile(dir.file("short"), "kel");
  EXPECT_TRUE(*sameBytes(dir.file("same"), *own));
  EXPECT_FALSE(*sameBytes(dir.file("edited"), *own));
  EXPECT_FALSE(*sameBytes(dir.file("short"), *own));
  EXPECT_EQ(sameBytes(dir.file("absent"), *own).error(), Error::FileNotFound);
  EXPECT_EQ(sameBytes(dir.path(), *own).error(), Error::InvalidExecutable);

  auto file = fs_compat::openFileAbsolute(dir.file("same"));
  ASSERT_TRUE(file);
  auto before = fileStamp(file->handle());
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->complete);
  EXPECT_EQ(before->size, own->size());
  EXPECT_EQ(before->identity, *fileIdentity(file->handle()));
  EXPECT_EQ(*fileStamp(file->handle()), *before);
  char first = 0;
  ASSERT_EQ(::pread(file->handle(), &first, 1, 0), 1);
  int w = ::open(dir.file("same").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::pwrite(w, &first, 1, 0), 1);
  ::close(w);
  EXPECT_NE(*fileStamp(file->handle()), *before);
  EXPECT_TRUE(*sameBytes(dir.file("same"), *own));
  auto image = CurrentImage::acquire(std::nullopt);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->stamp(), *fileStamp(image->file().handle()));

  // A large file is compared in stretches side by side: one changed byte
  // anywhere, at either edge of a stretch too, is a difference.
  const std::uint64_t size = own->size();
  ASSERT_GE(size, std::uint64_t{8} << 20) << "the test binary is too small to be compared in stretches";
  const std::uint64_t quarter = size / 4 / 65536 * 65536;
  int e = ::open(dir.file("same").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(e, 0);
  for (std::uint64_t at : {std::uint64_t{0}, quarter - 1, quarter, 2 * quarter + 7, 3 * quarter, size - 1}) {
    char byte = 0;
    ASSERT_EQ(::pread(e, &byte, 1, static_cast<off_t>(at)), 1);
    const char flipped = static_cast<char>(byte ^ 0x20);
    ASSERT_EQ(::pwrite(e, &flipped, 1, static_cast<off_t>(at)), 1);
    EXPECT_FALSE(*sameBytes(dir.file("same"), *own)) << "byte " << at;
    ASSERT_EQ(::pwrite(e, &byte, 1, static_cast<off_t>(at)), 1);
  }
  ::close(e);
  EXPECT_TRUE(*sameBytes(dir.file("same"), *own));
}

// Another valid build whose marker line has the same length as ours.
build_order_marker::Build otherBuild() {
  const auto& own = build_order_marker::ownBuild();
  return *build_order_marker::Build::init(own.versionText(), own.shaText(), own.commit_epoch ^ 1,
                                          own.build_epoch ^ 1);
}

// Copies `from` to `to` with its record replaced by one naming otherBuild().
void copyWithOtherRecord(const test::TempDir& dir, const std::string& from, const std::string& to) {
  auto other = otherBuild();
  ASSERT_EQ(executable_order::markerLength(other), executable_order::markerLength(build_order_marker::ownBuild()));
  std::array<char, build_order_marker::kMarkerMax> buf{};
  std::string line(other.marker(buf));
  std::string rec = "KELORD02";
  std::uint32_t len = static_cast<std::uint32_t>(line.size());
  rec.append(reinterpret_cast<const char*>(&len), 4).append(4, '\0').append(line);
  auto d = sha256::digest(rec);
  rec.append(reinterpret_cast<const char*>(d.data()), d.size());
  test::writeFile(dir.file("rec"), rec);
  auto r = test::run({"/usr/bin/objcopy", "--update-section", ".kel.order.v2=" + dir.file("rec"), from, to});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(BuildHash, RunningImageWithAnotherBuildIsRefused) {
  auto self = build_order::inspectFile(selfPath().c_str());
  ASSERT_TRUE(self);
  if (*self == build_order_marker::Inspection{otherBuild()}) {
    // This is the edited copy started below.
    EXPECT_EQ(CurrentImage::acquire(std::nullopt).error(), Error::DaemonBuildOrderUnreadable);
    std::puts("edited image checked");
    return;
  }
  test::TempDir dir;
  std::string copy = dir.file("edited_test");
  copyWithOtherRecord(dir, selfPath(), copy);
  ::chmod(copy.c_str(), 0755);
  auto r = test::run({copy, "--gtest_filter=BuildHash.RunningImageWithAnotherBuildIsRefused"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("edited image checked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(BuildHash, ExecutableKeepsAnyMarkedBuild) {
  test::TempDir dir;
  auto other = otherBuild();
  copyWithOtherRecord(dir, KEL_BINARY, dir.file("kel"));

  auto file = fs_compat::openFileAbsolute(dir.file("kel"));
  ASSERT_TRUE(file);
  auto exe = Executable::fromOwnedFile(std::move(*file), 1ull << 32, std::nullopt);
  ASSERT_TRUE(exe) << errorName(exe.error());
  EXPECT_EQ(exe->build(), other);
  EXPECT_EQ(text(exe->digest()), sha256sum(dir.file("kel")));

  auto small = fs_compat::openFileAbsolute(dir.file("kel"));
  EXPECT_EQ(Executable::fromOwnedFile(std::move(*small), 1000, std::nullopt).error(), Error::InvalidExecutable);
  test::writeFile(dir.file("script"), "#!/bin/sh\n");
  auto script = fs_compat::openFileAbsolute(dir.file("script"));
  EXPECT_EQ(Executable::fromOwnedFile(std::move(*script), 1000, std::nullopt).error(),
            Error::DaemonBuildOrderUnreadable);
}

// Flips one bit in the middle of the file, away from the headers and the
// build record.
void flipByte(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t at = ::lseek(fd, 0, SEEK_END) / 2;
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  byte = static_cast<char>(byte ^ 1);
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
}

Digest fakeDigest(char c) {
  Digest d;
  d.fill(c);
  return d;
}

// A recorded digest answers for a file only while the file stands as it was
// recorded; a file changed too recently to be sure of is never recorded; a
// damaged cache file answers nothing rather than something wrong; and the
// byte comparison with a hashed executable holds only while that
// executable's file is unchanged.
TEST(BuildHash, DigestCacheAnswersOnlyForAnUnchangedFile) {
  test::TempDir dir;
  struct statfs fs{};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type != 0xEF53 && fs.f_type != 0x58465342 && fs.f_type != 0x9123683E && fs.f_type != 0x01021994) {
    GTEST_SKIP() << "no file system with fine local times here";
  }
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("exe")}).status, 0);
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("same")}).status, 0);
  const DigestCache cache(dir.path());
  auto load = [&](const std::string& name, const DigestCache* c) {
    auto file = fs_compat::openFileAbsolute(dir.file(name));
    EXPECT_TRUE(file);
    return Executable::fromOwnedFile(std::move(*file), UINT64_C(1) << 32, std::nullopt, c);
  };
  const std::int64_t later = io_ctx::systemClock().wallNs() + 10'000'000'000;

  // The guard: a change just before the hashing began is not recorded.
  {
    test::TempDir other;
    const DigestCache fresh(other.path());
    auto file = fs_compat::openFileAbsolute(dir.file("exe"));
    ASSERT_TRUE(file);
    auto stamp = fileStamp(file->handle());
    ASSERT_TRUE(stamp);
    fresh.record(file->handle(), *stamp, stamp->changed_ns + 1, fakeDigest('a'));
    EXPECT_FALSE(fresh.find(*fileStamp(file->handle())));
    fresh.record(file->handle(), *stamp, later, fakeDigest('a'));
    EXPECT_EQ(fresh.find(*fileStamp(file->handle())), fakeDigest('a'));
  }

  // A recorded digest stands for the hashing (a planted one shows it), until
  // a write moves the stamp.
  auto exe = load("exe", &cache);
  ASSERT_TRUE(exe) << errorName(exe.error());
  EXPECT_EQ(exe->digest(), *hashFile(dir.file("exe")));
  cache.record(exe->file().handle(), exe->stamp(), later, fakeDigest('b'));
  auto planted = load("exe", &cache);
  ASSERT_TRUE(planted);
  EXPECT_EQ(planted->digest(), fakeDigest('b'));

  // Every cut and every flipped bit of the cache file answers the recorded
  // digest or nothing.
  const std::string good = test::readFile(cache.path());
  ASSERT_FALSE(good.empty());
  int wrong = 0;
  auto probe = [&](const std::string& bytes) {
    test::writeFile(cache.path(), bytes);
    auto found = cache.find(*fileStamp(exe->file().handle()));
    if (found && *found != fakeDigest('b')) ++wrong;
  };
  for (std::size_t n = 0; n < good.size(); ++n) probe(good.substr(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      probe(bad);
    }
  }
  EXPECT_EQ(wrong, 0);
  test::writeFile(cache.path(), good);
  EXPECT_EQ(cache.find(*fileStamp(exe->file().handle())), fakeDigest('b'));

  // The launcher comparison: a recorded digest answers without reading, a
  // write (even one that leaves the bytes as they were) sends it back to the
  // bytes.
  EXPECT_TRUE(*sameBytes(dir.file("same"), *exe, &cache));
  {
    auto same = fs_compat::openFileAbsolute(dir.file("same"));
    ASSERT_TRUE(same);
    cache.record(same->handle(), *fileStamp(same->handle()), later, fakeDigest('c'));
  }
  EXPECT_FALSE(*sameBytes(dir.file("same"), *exe, &cache));
  flipByte(dir.file("same"));
  flipByte(dir.file("same"));
  EXPECT_TRUE(*sameBytes(dir.file("same"), *exe, &cache));

  // Comparing with the hashed executable's own file.
  auto compare = [&](std::optional<std::int64_t> deadline) {
    int fd = ::open(dir.file("same").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = sameBytesAsHashed(fd, *exe, deadline);
    ::close(fd);
    return r;
  };
  EXPECT_EQ(*compare(std::nullopt), Comparison::same);
  EXPECT_EQ(compare(1).error(), Error::DaemonReadyTimeout);
  flipByte(dir.file("same"));
  EXPECT_EQ(*compare(std::nullopt), Comparison::different);
  flipByte(dir.file("exe"));
  EXPECT_EQ(*compare(std::nullopt), Comparison::unproven);
  auto changed = load("exe", &cache);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->digest(), *hashFile(dir.file("exe")));
  EXPECT_NE(changed->digest(), exe->digest());

  // The running image: missed, it is hashed (the same bytes as the copy
  // loaded first); a digest recorded for its own stamp then stands for the
  // hashing (a planted one shows it).
  test::TempDir images;
  const DigestCache own(images.path());
  auto running = CurrentImage::acquire(std::nullopt, nullptr, &own);
  ASSERT_TRUE(running) << errorName(running.error());
  EXPECT_EQ(running->digest(), exe->digest());
  own.record(running->file().handle(), running->stamp(), later, fakeDigest('d'));
  auto recalled = CurrentImage::acquire(std::nullopt, nullptr, &own);
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->digest(), fakeDigest('d'));
}

// The running image takes its digest from a witness only when the two hold
// the same bytes and the witness stands as its digest was found; a planted
// digest shows which road was taken. A witness is made from the cache alone.
TEST(BuildHash, CurrentImageTakesAWitnessDigestOnlyForTheSameBytes) {
  test::TempDir dir;
  struct statfs fs{};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type != 0xEF53 && fs.f_type != 0x58465342 && fs.f_type != 0x9123683E && fs.f_type != 0x01021994) {
    GTEST_SKIP() << "no file system with fine local times here";
  }
  const std::string real = sha256sum(selfPath());
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("same")}).status, 0);
  ASSERT_EQ(test::run({"/bin/cp", selfPath(), dir.file("edited")}).status, 0);
  flipByte(dir.file("edited"));
  test::writeFile(dir.file("short"), "kel");
  const DigestCache cache(dir.path());
  const std::int64_t later = io_ctx::systemClock().wallNs() + 10'000'000'000;
  auto witness = [&](const std::string& name) {
    auto file = fs_compat::openFileAbsolute(dir.file(name));
    EXPECT_TRUE(file);
    if (auto stamp = fileStamp(file->handle())) cache.record(file->handle(), *stamp, later, fakeDigest('d'));
    auto again = fs_compat::openFileAbsolute(dir.file(name));
    EXPECT_TRUE(again);
    return Executable::fromCache(std::move(*again), UINT64_C(1) << 32, std::nullopt, cache);
  };
  auto digestWith = [&](const std::optional<Executable>& w) {
    auto image = CurrentImage::acquire(std::nullopt, w ? &*w : nullptr);
    EXPECT_TRUE(image) << errorName(image.error());
    return image ? std::string(text(image->digest())) : std::string();
  };
  const std::string planted(64, 'd');

  auto same = witness("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(digestWith(same), planted);
  auto edited = witness("edited");
  ASSERT_TRUE(edited);
  EXPECT_EQ(digestWith(edited), real);
  // The short file carries no build record: no witness at all.
  EXPECT_FALSE(witness("short"));
  // A witness written to after its digest was found proves nothing, even
  // with its bytes as they were.
  flipByte(dir.file("same"));
  flipByte(dir.file("same"));
  EXPECT_EQ(digestWith(same), real);
  // A file the cache does not know is no witness.
  auto unknown = fs_compat::openFileAbsolute(dir.file("same"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(Executable::fromCache(std::move(*unknown), UINT64_C(1) << 32, std::nullopt, cache));
}

}  // namespace
}  // namespace kel::build_hash
