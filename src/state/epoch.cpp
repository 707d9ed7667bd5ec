#include "state/epoch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "state/owned_files.h"

namespace kel::epoch {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> readBootIdFrom(std::string_view path) {
  std::string p(path);
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::BootIdUnavailable);
  std::array<char, kBootIdMaxBytes> buf{};
  const posix_compat::Filled got = posix_compat::readUpTo(f.fd, buf);
  if (got.error != 0) return fail(Error::BootIdUnavailable);
  if (got.count == buf.size()) {
    // A full buffer is accepted only when the file ends exactly there.
    char extra;
    const posix_compat::Filled more = posix_compat::readUpTo(f.fd, {&extra, 1});
    if (more.error != 0 || more.count != 0) return fail(Error::BootIdUnavailable);
  }
  auto id = trim(std::string_view(buf.data(), got.count));
  if (id.empty()) return fail(Error::BootIdUnavailable);
  return std::string(id);
}

Result<std::string> readBootId() { return readBootIdFrom(kBootIdPath); }

bool isBootSessionUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

bool isLegacyBootTimeStamp(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dot && !isDigit(text[i])) return false;
  }
  return true;
}

std::string_view bootPart(std::string_view stamp) {
  auto t = stamp.find('~');
  return t == std::string_view::npos ? stamp : stamp.substr(0, t);
}

std::string_view homeInstancePart(std::string_view stamp) {
  auto t = stamp.find('~');
  return t == std::string_view::npos ? std::string_view{} : stamp.substr(t + 1);
}

bool sameEpoch(std::string_view a, std::string_view b) { return bootPart(a) == bootPart(b); }

std::string mintHomeInstance() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    char hex[17];
    auto [end, ec] = std::to_chars(hex, hex + 16, io_ctx::randomInt<std::uint64_t>(), 16);
    (void)ec;
    out.append(16 - static_cast<std::size_t>(end - hex), '0');
    out.append(hex, end);
  }
  return out;
}

std::string composeStamp(std::string_view boot_part, std::string_view instance) {
  std::string s(boot_part);
  s += '~';
  s += instance;
  return s;
}

std::string stampPath(std::string_view home) { return home_dirs::kDod.at(home) + "/epoch"; }

name_refusal::Refused<void> writeStampAtomic(std::string_view stamp_path, std::string_view stamp) {
  std::string text(stamp);
  text += '\n';
  return writeFileAtomicWithDurability(stamp_path, text);
}

namespace {
name_refusal::Refused<std::string> readStampText(std::string_view home) {
  char buf[4096];
  std::size_t n = KEL_TRY(owned_files::readInto(stampPath(home), buf));
  return std::string(trim(std::string_view(buf, n)));
}
}  // namespace

name_refusal::Refused<std::string> readStamp(std::string_view home) {
  std::string s = KEL_TRY(readStampText(home));
  if (s.empty()) return fail(Error::InvalidEpochStamp);
  return s;
}

name_refusal::Refused<ReconcileResult> reconcileStampForBootId(std::string_view home, std::string_view boot_id,
                                                               std::int64_t timestamp_ms) {
  if (boot_id.empty()) return fail(Error::BootIdUnavailable);
  if (boot_id.find('~') != std::string_view::npos) return fail(Error::MalformedBootId);
  std::string dir = KEL_TRY(ensureWatchDir(home));
  auto lock = KEL_TRY(JournalLock::take(dir, true));
  std::string old;
  auto read = readStampText(home);
  if (read) {
    old = std::move(*read);
  } else if (read.error() != Error::FileNotFound) {
    return fail(read.error());
  }
  std::string path = stampPath(home);
  ReconcileResult result;
  if (old.empty()) {
    KEL_TRY_VOID(writeStampAtomic(path, composeStamp(boot_id, mintHomeInstance())));
    return result;
  }
  std::string_view boot = bootPart(old);
  std::string_view instance = homeInstancePart(old);
  std::string keep = instance.empty() ? mintHomeInstance() : std::string(instance);
  if (boot == boot_id) {
    if (!instance.empty()) return result;
    KEL_TRY_VOID(writeStampAtomic(path, composeStamp(boot_id, keep)));
    return result;
  }
  std::string fresh = composeStamp(boot_id, keep);
  if (isLegacyBootTimeStamp(boot) && !isLegacyBootTimeStamp(boot_id)) {
    KEL_TRY_VOID(writeStampAtomic(path, fresh));
    return result;
  }
  // Another boot: journal the change before the stamp moves, so a failure
  // leaves the old stamp and the next start records the change again.
  std::string journal = joinPath(dir, kActiveJournal);
  auto meta = KEL_TRY(cachedJournalState(journal));
  if (meta.last_cursor == UINT64_MAX) return fail(Error::JournalCursorExhausted);
  PendingJournalRecord record{meta.last_cursor + 1, encodeEpochChangedEvent(fresh, old, timestamp_ms)};
  KEL_TRY_VOID(appendJournalRecordsLocked(journal, joinPath(dir, "events.cursor"), std::span(&record, 1)));
  KEL_TRY_VOID(writeCursorAtomic(joinPath(dir, "events.epoch.cursor"), record.cursor));
  KEL_TRY_VOID(writeStampAtomic(path, fresh));
  result.previous_epoch = old;
  result.journal_cursor = record.cursor;
  return result;
}

}  // namespace kel::epoch
