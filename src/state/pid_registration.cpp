/*
 * Writes, reads and removes a pid file together with the boot record and second hard link that
 * prove which boot it was written in. The proof is agreement: pid and inode must match across the
 * three files before the recorded boot id is compared with the current one. read() and
 * readThisBootAt() both make that check, but read() still reports a pid whose proof is incomplete,
 * as not stale, while readThisBootAt() reports none. There is no lock, so the order of renames in
 * publish() and of unlinks in retire() is what keeps the files consistent for a concurrent reader.
 */
#include "state/pid_registration.h"
#include "base/ascii.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::pid_registration {
namespace {

// joinPath() refuses a total of 4096 or more, so the longest path it returns is 4095 bytes, which
// leaves room for a terminating NUL.
constexpr std::size_t kPathBytes = 4096;
// readSmall() treats a full buffer as too long, so the longest pid file read is 31 bytes, and the
// longest boot record 127.
constexpr std::size_t kPidFileBytes = 32;
constexpr std::size_t kBootRecordBytes = 128;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text of nothing but blanks comes back empty, which parseI32() then refuses.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal i32 of the standard integer reading: optional sign, digits only.
Result<std::int32_t> parseI32(std::string_view s) {
  if (s.empty()) return fail(Error::InvalidCharacter);
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail(Error::InvalidCharacter);
  for (char c : digits)
    if (c < '0' || c > '9') return fail(Error::InvalidCharacter);
  // The sum is kept in 64 bits and checked after each digit, so it can't overflow however many
  // digits follow. The check lets 2147483648 through because "-2147483648" is a valid i32; without
  // the minus sign the same digits are refused by the range check after the loop.
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return fail(Error::Overflow);
  }
  if (s[0] == '-') v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return fail(Error::Overflow);
  return static_cast<std::int32_t>(v);
}

Result<std::string> joinPath(std::string_view home, std::string_view name, std::string_view suffix = {}) {
  if (home.size() + 1 + name.size() + suffix.size() >= kPathBytes) return fail(Error::NoSpaceLeft);
  std::string p;
  p.reserve(home.size() + 1 + name.size() + suffix.size());
  p.append(home).append("/").append(name).append(suffix);
  return p;
}

// Reads a whole small file into `buf`; filling it is `too_long`.
Result<std::size_t> readSmall(int fd, std::span<char> buf, Error too_long) {
  // The read goes on until it returns 0, the proof that the file has ended. A file that exactly
  // fills the buffer fails too, as no room is left to see its end: with 32 bytes, a 31-byte file
  // passes and a 32-byte one does not.
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) return fail(too_long);
    std::size_t n = KEL_TRY(posix_compat::read(fd, buf.subspan(len)));
    if (n == 0) return len;
    len += n;
  }
}

// An id recorded in the other letter case still counts as the same boot.
bool sameBootIgnoringCase(std::string_view now, const std::array<char, 36>& recorded) {
  return ascii::equalsIgnoringCase(now, std::string_view(recorded.data(), recorded.size()));
}

// Closes the descriptor on every way out of a scope, including the early returns inside KEL_TRY.
// Keep one Fd per descriptor, since a copy would close the same number again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One write may take fewer bytes than offered, so what was taken is dropped and the rest
    // offered again.
    std::size_t n = KEL_TRY(posix_compat::write(fd, bytes));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::uint64_t> inodeOf(const std::string& path) {
  struct stat st{};
  // lstat() judges a symbolic link itself, not its target, so a link at the name is reported as
  // not regular. read() counts that as an incomplete registration, not a failure.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
    return static_cast<std::uint64_t>(st.st_ino);
  }
  return fail(errno_error::fromErrno(errno_error::Family::open, errno));
}

// A small regular file of the directory, opened without following a link
// or waiting for a writer; none when it cannot be opened, is anything but a
// regular file, or is longer than `buf`.
Result<std::optional<std::size_t>> readRegularAt(int dir_fd, const std::string& name, std::span<char> buf,
                                                 std::uint64_t* inode) {
  auto opened = private_file::openOwnedAt(dir_fd, name.c_str(), O_RDONLY);
  // Absent, a link, a pipe, another owner's file, out of reach: no file to read.
  if (!opened) return std::optional<std::size_t>{};
  Fd f{*opened};
  auto st = KEL_TRY(posix_compat::fstat(f.fd));
  if (!S_ISREG(st.st_mode)) return std::optional<std::size_t>{};
  // Taken from the open descriptor, so the inode belongs to the file whose bytes are read next,
  // even if the name is replaced meanwhile.
  if (inode) *inode = static_cast<std::uint64_t>(st.st_ino);
  auto len = readSmall(f.fd, buf, Error::NoSpaceLeft);
  if (!len) {
    // A file too long for the buffer, or one that would block, counts as no file; other read
    // errors go up to the caller.
    if (len.error() == Error::NoSpaceLeft || len.error() == Error::WouldBlock) return std::optional<std::size_t>{};
    return fail(len.error());
  }
  return std::optional<std::size_t>(*len);
}

}  // namespace

Result<std::optional<std::int32_t>> readThisBootAt(int home_fd, std::string_view name) {
  const std::string pid_name(name);
  char pid_buf[kPidFileBytes];
  std::uint64_t inode = 0;
  auto pid_len = KEL_TRY(readRegularAt(home_fd, pid_name, pid_buf, &inode));
  if (!pid_len) return std::nullopt;
  auto pid = parsePidFile({pid_buf, *pid_len});
  if (!pid) return std::nullopt;
  char boot_buf[kBootRecordBytes];
  auto boot_len = KEL_TRY(readRegularAt(home_fd, pid_name + ".boot", boot_buf, nullptr));
  if (!boot_len) return std::nullopt;
  auto boot = parseBootRecord({boot_buf, *boot_len});
  // For a pid file with inode 77 that holds 4321, the boot record has to begin "4321 77"; another
  // pid or inode means it was written for a different pid file.
  if (!boot || boot->pid != *pid || boot->inode != inode) return std::nullopt;
  struct stat link{};
  // The second name is checked by inode alone and never opened, and a symbolic link there fails
  // the regular-file test.
  if (::fstatat(home_fd, (pid_name + ".boot.pid").c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(link.st_mode) || static_cast<std::uint64_t>(link.st_ino) != inode)
    return std::nullopt;
  // Read last, so an incomplete registration gives none even where the boot id can't be read.
  auto now = KEL_TRY(epoch::readBootId());
  if (!sameBootIgnoringCase(now, boot->boot_id)) return std::nullopt;
  return std::optional<std::int32_t>(*pid);
}

Result<std::int32_t> parsePidFile(std::string_view bytes) {
  std::int32_t pid = KEL_TRY(parseI32(trim(bytes)));
  // Zero and negative numbers are no single process: kill() takes them as process groups or as
  // every process.
  if (pid < 1) return fail(Error::InvalidCharacter);
  return pid;
}

Result<BootRecord> parseBootRecord(std::string_view bytes) {
  // One slot more than a valid record needs: a fourth token is stored and then refused by the
  // count check below, while a fifth is refused in the loop before it could be written past the
  // array.
  std::string_view tokens[4];
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i < bytes.size() && isBlank(bytes[i])) ++i;
    if (i == bytes.size()) break;
    std::size_t start = i;
    while (i < bytes.size() && !isBlank(bytes[i])) ++i;
    if (count == 4) return fail(Error::BootIdentityInvalid);
    tokens[count++] = bytes.substr(start, i - start);
  }
  if (count != 3) return fail(Error::BootIdentityInvalid);
  BootRecord r;
  auto pid = parseI32(tokens[0]);
  if (!pid || *pid < 1) return fail(Error::BootIdentityInvalid);
  r.pid = *pid;
  auto ino = tokens[1];
  for (char c : ino)
    if (c < '0' || c > '9') return fail(Error::BootIdentityInvalid);
  // The whole token must be used up and the number must fit in 64 bits; a larger one is reported
  // through ec.
  auto [p, ec] = std::from_chars(ino.data(), ino.data() + ino.size(), r.inode);
  if (ino.empty() || ec != std::errc() || p != ino.data() + ino.size()) {
    return fail(Error::BootIdentityInvalid);
  }
  if (!epoch::isBootSessionUuid(tokens[2])) return fail(Error::BootIdentityInvalid);
  // The 36 bytes are there to copy because isBootSessionUuid() has just accepted the token. The
  // array holds no terminating NUL.
  std::memcpy(r.boot_id.data(), tokens[2].data(), 36);
  return r;
}

name_refusal::Refused<std::optional<Record>> readRecord(std::string_view home, std::string_view name) {
  auto path = KEL_TRY(joinPath(home, name));
  auto fd = owned_files::openRead(std::string(path));
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::optional<Record>{};
    return fail(fd.error());
  }
  Fd f{*fd};
  char buf[kPidFileBytes];
  // A file that is too long gets the same error as one that isn't a number. It is kept in `got`
  // and not returned yet, so that the hard link test below is made for it as well.
  auto got = readSmall(f.fd, buf, Error::InvalidCharacter);
  if (!got && got.error() != Error::InvalidCharacter) return fail(got.error());
  auto st = KEL_TRY(posix_compat::fstat(f.fd));
  Result<std::int32_t> pid = got ? parsePidFile({buf, *got}) : Result<std::int32_t>(fail(got.error()));
  if (!pid) {
    // What names no pid and has a name besides its own <name>.boot.pid is
    // some other file of the account given this name, not a record kel
    // wrote: told as such, naming it. (A record of kel's own whose second
    // name was moved away still names its pid and reads as before.)
    auto link_path = KEL_TRY(joinPath(home, name, ".boot.pid"));
    struct stat link{};
    const bool linked = ::lstat(std::string(link_path).c_str(), &link) == 0;
    // The link count is read again after the lstat() above, as another process may have added or
    // removed a name since the first fstat().
    const auto now = KEL_TRY(posix_compat::fstat(f.fd));
    // With one link the file has no other name and the parse error stands. With two, the second
    // must be <name>.boot.pid, matched by device and inode because inode numbers repeat across
    // file systems. Three or more means a name outside the registration.
    if (now.st_nlink > 2 || (now.st_nlink == 2 && (!linked || link.st_ino != st.st_ino || link.st_dev != st.st_dev))) {
      return fail(name_refusal::Refusal(Error::PrivateFileHardLinked, std::string(path)));
    }
    return fail(pid.error());
  }
  return std::optional<Record>(Record{static_cast<std::uint64_t>(st.st_ino), *pid});
}

name_refusal::Refused<std::optional<Registration>> read(std::string_view home, std::string_view name) {
  auto rec = KEL_TRY(readRecord(home, name));
  if (!rec) return std::nullopt;
  // The answer for each incomplete registration below: the pid is reported, but without proof of
  // another boot it isn't called stale.
  Registration fresh{rec->pid, false};
  auto boot_path = KEL_TRY(joinPath(home, name, ".boot"));
  auto fd = owned_files::openRead(std::string(boot_path));
  if (!fd) {
    // No boot record, or something else at its name: nothing proves which
    // boot the pid belongs to.
    if (fd.error() == Error::FileNotFound || private_file::refusedAsForeign(fd.error().error)) return std::optional(fresh);
    return fail(fd.error());
  }
  BootRecord boot;
  {
    Fd f{*fd};
    char buf[kBootRecordBytes];
    // Unlike in readThisBootAt(), a boot record that is too long or malformed is an error here,
    // not a missing proof.
    std::size_t len = KEL_TRY(readSmall(f.fd, buf, Error::BootIdentityInvalid));
    boot = KEL_TRY(parseBootRecord({buf, len}));
  }
  if (boot.pid != rec->pid || boot.inode != rec->inode) return std::optional(fresh);
  auto link_path = KEL_TRY(joinPath(home, name, ".boot.pid"));
  auto link_inode = inodeOf(link_path);
  if (!link_inode) {
    if (link_inode.error() == Error::FileNotFound || link_inode.error() == Error::PrivateFileNotRegular) {
      return std::optional(fresh);
    }
    return fail(link_inode.error());
  }
  if (*link_inode != rec->inode) return std::optional(fresh);
  auto now = KEL_TRY(epoch::readBootId());
  // Reached only when pid, inode and second link all agree, so a differing boot id does prove that
  // the pid was written during another boot.
  fresh.stale = !sameBootIgnoringCase(now, boot.boot_id);
  return std::optional(fresh);
}

name_refusal::Refused<void> publish(std::string_view home, std::string_view name, std::int32_t pid) {
  // The pid, the boot id and the path lengths are checked before the first file is made, so a
  // refusal here leaves an existing registration as it was.
  if (pid < 1) return fail(Error::InvalidCharacter);
  auto boot = KEL_TRY(epoch::readBootId());
  if (!epoch::isBootSessionUuid(boot)) return fail(Error::BootIdUnavailable);
  auto p = KEL_TRY(joinPath(home, name));
  auto b = KEL_TRY(joinPath(home, name, ".boot"));
  auto l = KEL_TRY(joinPath(home, name, ".boot.pid"));
  if (l.size() >= kPathBytes) return fail(Error::NoSpaceLeft);
  // The pid file, its boot record, and the pid file's second name, each
  // written at a fresh name and renamed over its own: the second name
  // first, the pid file last, so a reader that finds the pid file finds
  // its boot record.
  auto pid_file = KEL_TRY(owned_files::beginReplacing(p));
  KEL_TRY_VOID(writeAllTo(pid_file.fd(), fmt::format("{}\n", pid)));
  // A rename keeps the inode, so the number read from the temporary file is the one the pid file
  // will have under its final name. That is how the boot record can be written first.
  const std::uint64_t inode = KEL_TRY(posix_compat::fstat(pid_file.fd())).st_ino;
  auto boot_file = KEL_TRY(owned_files::beginReplacing(b));
  KEL_TRY_VOID(writeAllTo(boot_file.fd(), fmt::format("{} {} {}\n", pid, inode, boot)));
  // If publishing stops after this step or the next, the old pid file is still in place, but the
  // second name, and then the boot record, carry the new inode. The mismatch makes read() report
  // the old pid as not stale and readThisBootAt() report none.
  KEL_TRY_VOID(owned_files::linkReplacing(l, pid_file));
  KEL_TRY_VOID(owned_files::commitReplacing(b, boot_file));
  return owned_files::commitReplacing(p, pid_file);
}

void retire(std::string_view home, std::string_view name, std::int32_t expected) {
  auto rec = readRecord(home, name);
  std::optional<Record> record;
  if (rec) {
    // With a well-formed pid file, the pid must be the expected one. A malformed one leaves
    // `record` empty, so the pid and inode comparisons are skipped and the file can still be
    // removed. Other errors, a hard-linked foreign file among them, leave everything alone.
    record = *rec;
    if (record && record->pid != expected) return;
  } else if (rec.error() != Error::InvalidCharacter && rec.error() != Error::Overflow) {
    return;
  }
  auto p = joinPath(home, name);
  auto b = joinPath(home, name, ".boot");
  auto l = joinPath(home, name, ".boot.pid");
  if (!p || !b || !l) return;
  auto ino = inodeOf(*p);
  if (!ino) return;
  // A different inode means the pid file was replaced after readRecord() read it, so it belongs to
  // a newer registration.
  if (record && record->inode != *ino) return;
  if (!posix_compat::unlink(*p)) return;
  auto link_ino = inodeOf(*l);
  // The remaining two files are removed only if the second name is a link to the pid file just
  // deleted; otherwise they may belong to another publish().
  if (!link_ino || *link_ino != *ino) return;
  // The boot record goes before the link: while the record exists, the link has to keep its inode
  // in use so no new pid file can get that number. If this unlink fails, the link therefore stays.
  auto del = posix_compat::unlink(*b);
  if (!del && del.error() != Error::FileNotFound) return;
  (void)posix_compat::unlink(*l);
}

}  // namespace kel::pid_registration
