// The home's operator source identity (declared in relay/operator_beacon.h):
// the uuid in <home>/source-uuid, minted once and published by an exclusive
// temporary file and a hard link, and the home it names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "relay/operator_beacon.h"
#include "relay/relay_sender.h"
#include "state/owned_files.h"

namespace kel::operator_beacon {
namespace {

constexpr auto beacon_log = log::scoped("operator_beacon");

Error pathErrno() { return errno_error::fromErrno(errno_error::Family::open, errno); }

std::string hex64(std::uint64_t v, bool pad) {
  std::string out;
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex::kLowerDigits[(v >> shift) & 0xF]);
  if (!pad) {
    auto first = out.find_first_not_of('0');
    out = first == std::string::npos ? "0" : out.substr(first);
  }
  return out;
}

bool acceptableUuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!hex::isLowerDigit(c)) return false;
  }
  if (t[14] != '4') return false;
  return t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b';
}

std::string_view trimCrLf(std::string_view t) {
  while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return t;
}

std::string newUuid() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex::kLowerDigits[b[i] >> 4]);
    out.push_back(hex::kLowerDigits[b[i] & 0xF]);
  }
  return out;
}

Result<void> fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathErrno());
  auto r = posix_compat::fsync(fd);
  posix_compat::close(fd);
  return r;
}

Result<void> quarantine(const std::string& home, const std::string& path, std::string_view reason) {
  for (int i = 0; i < 4; ++i) {
    std::string target = home + "/source-uuid.corrupt-" + hex64(io_ctx::randomInt<std::uint64_t>(), true);
    auto moved = posix_compat::renameNoReplace(path, target);
    if (moved) {
      beacon_log.warn("operator source-uuid unusable path={} reason={} quarantined={}; minting a new source identity",
                      text_sanitize::escapeControlsForLog(path), reason, text_sanitize::escapeControlsForLog(target));
      return {};
    }
    if (moved.error() != Error::PathAlreadyExists) return fail(moved.error());
  }
  return fail(Error::SourceUuidQuarantineCollision);
}

// A link at the record's name is one a user made (kel writes a file): it is
// read through, as long as what it leads to is a regular file of this
// account; a pipe there is refused at once, never waited on.
Result<int> openThroughLink(const std::string& path) {
  const int fd = KEL_TRY(posix_compat::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  fs_compat::File file(fd);
  struct stat st = KEL_TRY(posix_compat::fstat(fd));
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? Error::IsDir : Error::PrivateFileNotRegular);
  if (st.st_uid != posix_compat::geteuid()) return fail(Error::PrivateFileNotPrivate);
  return file.release();
}

}  // namespace

Result<Publish> publishOnce(const std::string& home, std::string_view name, std::string_view content,
                            mode_t mode) {
  auto published = [&]() -> Result<void> {
    private_file::Replacement file =
        KEL_TRY(private_file::Replacement::begin(AT_FDCWD, home + "/" + std::string(name), mode));
    KEL_TRY_VOID(posix_compat::fchmod(file.fd(), mode));
    KEL_TRY_VOID(file.writeAll(content));
    return file.commitNew(true);
  }();
  if (!published) {
    if (published.error() == Error::PathAlreadyExists) return Publish::exists;
    return fail(published.error());
  }
  KEL_TRY_VOID(fsyncDir(home));
  return Publish::published;
}

name_refusal::Refused<std::string> sourceIdForCanonicalHome(std::string_view home_view) {
  std::string home(home_view);
  std::string path = home + "/source-uuid";
  std::optional<std::string> uuid;
  for (int attempt = 0; attempt < 3 && !uuid; ++attempt) {
    std::array<char, 65> buf{};
    // The owned open: a pipe (or anything but a file) at the name is
    // refused at once instead of waited on, and moved aside below.
    auto n = [&]() -> Result<std::size_t> {
      auto fd = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
      if (!fd && fd.error() == Error::SymLinkLoop) fd = openThroughLink(path);
      fs_compat::File file(KEL_TRY(std::move(fd)));
      return fs_compat::readAllFd(file.handle(), buf);
    }();
    bool mint = false;
    if (n) {
      auto text = trimCrLf({buf.data(), *n});
      if (acceptableUuid(text)) {
        uuid = std::string(text);
        break;
      }
      auto entry = KEL_TRY(posix_compat::lstatEntry(path));
      bool kind_ok = entry.kind == posix_compat::EntryKind::regular ||
                     entry.kind == posix_compat::EntryKind::directory;
      // A link the user made that leads to no source identity, or another
      // account's entry: not kel's to move aside. The refusal names the
      // file, which the failed start tells.
      if (!kind_ok) return fail(name_refusal::Refusal(Error::InvalidSourceUuid, path, Error::SymLinkLoop));
      if (entry.uid != posix_compat::geteuid()) {
        return fail(name_refusal::Refusal(Error::InvalidSourceUuid, path, Error::PrivateFileNotPrivate));
      }
      KEL_TRY_VOID(quarantine(home, path, errorName(Error::InvalidSourceUuid)));
      mint = true;
    } else {
      Error e = n.error();
      if (e == Error::PrivateFileNotPrivate) return fail(name_refusal::Refusal(Error::InvalidSourceUuid, path, e));
      if (e == Error::PrivateFileNotRegular) {
        // A pipe, a socket or a device of this account: not a record kel
        // wrote, so it goes aside as an unusable one does.
        auto entry = KEL_TRY(posix_compat::lstatEntry(path));
        if (entry.uid != posix_compat::geteuid()) return fail(name_refusal::at(path, e));
        KEL_TRY_VOID(quarantine(home, path, errorName(e)));
        mint = true;
      } else if (e == Error::PermissionDenied || e == Error::AccessDenied || e == Error::IsDir ||
          e == Error::StreamTooLong) {
        auto owned = operator_beacon::isOwnedHomeEntry(path);
        if (!owned || !*owned) return fail(name_refusal::at(path, e));
        KEL_TRY_VOID(quarantine(home, path, errorName(e)));
        mint = true;
      } else if (e == Error::FileNotFound) {
        KEL_TRY_VOID(operator_beacon::missingOrDangling(path));
        mint = true;
      } else {
        return fail(e);
      }
    }
    if (mint) (void)KEL_TRY(publishOnce(home, "source-uuid", newUuid() + "\n", 0600));
  }
  if (!uuid) return fail(Error::SourceUuidUnstable);
  std::string id = *uuid + "@" + relay_sender::base64UrlUnpadded(home);
  if (id.size() > 256) return fail(Error::SourceIdTooLong);
  return id;
}

}  // namespace kel::operator_beacon
