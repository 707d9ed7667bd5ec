// Kill failure receipts: the host's writes around a termination and its
// census refresh, and the daemon's reads, retries and retirements.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "shell_workload/shell_workload.h"
#include "state/session_liveness.h"

namespace kel::shell_workload {
namespace {

constexpr auto log = kel::log::scoped("libkel");

// Handed to Replacement::begin by the census refresh. It only logs, so a temporary that could not
// be cleaned up does not change the refresh's result. The path is escaped so that control
// characters in a home's name cannot disturb the log line.
void censusLeftBehind(std::string_view temporary, Error e) {
  log.warn("census temp cleanup deferred path={} err={}", text_sanitize::escapeControlsForLog(temporary), errorName(e));
}
constexpr mode_t kDirMode = home_dirs::kKillErrors.mode;
constexpr mode_t kFileMode = 0600;

// Takes the socket directory, while homeReceiptDir takes the home. Both build on
// home_dirs::kKillErrors and have to land on the same directory, because the daemon looks there
// for what the host wrote.
std::string receiptDir(std::string_view socket_dir) {
  return fmt::format("{}/{}", socket_dir, home_dirs::kKillErrors.leaf());
}
std::string homeReceiptDir(std::string_view home) { return home_dirs::kKillErrors.at(home); }

// Sole owner of a descriptor: declaring the moves rules out copies, so no two objects close the
// same number. -1 means none, which terminateWithReceipt uses to tell whether its marker was ever
// made.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A write may take only part of the text: if 30 of the marker's 41 bytes go out, the next turn
// sends the other 11. An interrupted write is repeated, and empty text succeeds without a write.
Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    }
    // A write that takes nothing and reports no error would otherwise repeat for ever.
    if (n == 0) return fail(Error::Unexpected);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Syncing a file covers its contents, not the name it was renamed to; that name lasts through a
// crash only once the directory is synced as well.
Result<void> syncDir(std::string_view dir) {
  int fd = KEL_TRY(posix_compat::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  Fd guard(fd);
  return posix_compat::fsync(fd);
}

// Creates the receipt directory (and its parents) private to the owner.
Result<void> makeReceiptDir(std::string_view dir) {
  auto made = fs_compat::createDirPathWithPermissions(fs_compat::Dir::cwd(), dir, kDirMode);
  if (!made && made.error() != Error::PathAlreadyExists) return made;
  return {};
}

// A missing file counts as deleted, so cleanups can be repeated and a kill that never had an
// earlier receipt passes through the same path.
Result<void> deleteIfPresent(const std::string& path) {
  auto r = posix_compat::unlink(path);
  if (!r && r.error() != Error::FileNotFound) return r;
  return {};
}

// Fills a fresh private file: its mode exactly, whatever the umask took,
// then `text`, flushed to disk when `durable`.
Result<void> fillPrivateFile(int fd, std::string_view text, bool durable) {
  if (::fchmod(fd, kFileMode) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  KEL_TRY_VOID(writeAll(fd, text));
  if (!durable) return {};
  return posix_compat::fsync(fd);
}


// The whole token must be one number in range. "12x" fails because parsing stops before the end,
// "-5" and "0" fail the sign test, and an empty or overflowing token fails in from_chars.
std::optional<std::int32_t> parsePositivePid(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Each token of a receipt's comma-ended pid list ("1,2,"), empty ones too.
template <class Each>
void eachListed(std::string_view list, Each each) {
  // "1,2," yields "1" and "2" and then stops, since nothing follows the last comma. "1,,2" yields
  // an empty token in the middle, which each caller has to judge for itself.
  while (!list.empty()) {
    const auto comma = list.find(',');
    each(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
}

// Only ProcessNotFound proves absence. A malformed token, a process that cannot be inspected, or a
// pid since taken by an unrelated process all count as present, so doubt keeps the receipt
// standing.
bool pidAbsent(std::string_view token) {
  auto pid = parsePositivePid(token);
  if (!pid) return false;
  auto id = process_birth::Identity::capture(*pid);
  return !id && id.error() == Error::ProcessNotFound;
}

}  // namespace

// ---- Failure -----------------------------------------------------------------

Result<void> Failure::set(std::string_view text) {
  // The buffer is taken once at the full limit and reused by later calls. Text that is too long is
  // refused before anything is copied, so the earlier text stays readable.
  if (!buf_) {
    buf_.reset(new (std::nothrow) char[kMaxReceiptBytes]);
    if (!buf_) return fail(Error::OutOfMemory);
  }
  if (text.size() > kMaxReceiptBytes) return fail(Error::NoSpaceLeft);
  text.copy(buf_.get(), text.size());
  len_ = text.size();
  return {};
}

// ---- host side -----------------------------------------------------------------

Result<std::string> Workload::renderDiagnostic(Error cause, std::optional<Census> census) const {
  // With no census this gives, for example, "pid=812:ShellProcessLimit; tracked=812,815,;
  // unproved=". With one, both lists stay empty and "; census=complete" follows, the only form
  // receiptIsCompleteCensusOfAbsentProcesses can accept. Each listed pid ends in a comma, which
  // eachListed expects.
  std::string out = fmt::format("pid={}:{}; tracked=", failed_pid_, errorName(cause));
  if (!census) {
    for (const auto& t : handles_) {
      auto a = t.process.alive();
      // Processes that have ended, and pids that now belong to another process, are left out. An
      // entry whose state cannot be read for some other reason stays listed, because it is not
      // proved gone.
      if (a && !*a) continue;
      if (!a && a.error() == Error::ProcessIdentityMismatch) continue;
      fmt::format_to(std::back_inserter(out), "{},", t.process.identity().pid);
    }
  }
  out += "; unproved=";
  if (!census && cause == Error::ShellCustodyProofOverBudget) {
    for (std::int32_t pid : unproved_) fmt::format_to(std::back_inserter(out), "{},", pid);
  }
  if (census) out += "; census=complete";
  // Keeps the writer within the size readDiagnostic accepts; a longer receipt would be reported
  // there as malformed.
  if (out.size() > kMaxReceiptBytes) return fail(Error::NoSpaceLeft);
  return out;
}


TerminationResult Workload::terminateWithReceipt(std::int32_t leader_pid, const Environment& host,
                                                 std::string_view socket_dir,
                                                 std::string_view session) {
  belongsTo(socket_dir, session);
  // Only the completed path below allows the unlink again, so each refusal and each receipt
  // failure returns with it still forbidden.
  host.allowSocketUnlink(false);
  const std::string dir = receiptDir(socket_dir);
  const std::string final_path = fmt::format("{}/{}", dir, session);
  const std::string pending_path = final_path + ".pending";
  auto receiptFailed = [&](Error e) {
    log.err("shell kill receipt failed session={} err={}", session, errorName(e));
    return TerminationResult{Outcome::receipt_failed, e};
  };

  // The marker goes into place by a rename, so the pending name never holds
  // a half-written file; it stands before any signal is sent. It is not
  // synced: it speaks of processes of this boot, which a crash ends with it;
  // the daemon's checks read it as soon as the rename is done.
  //
  // A full disk takes no marker, and the shell is ended without one: ending
  // shells is how a user frees space. The host keeps its socket until the
  // end is done, so no daemon check takes the shell for gone meanwhile.
  Fd pending;
  auto mark = [&]() -> Result<void> {
    KEL_TRY_VOID(makeReceiptDir(dir));
    auto marker = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, pending_path, kFileMode));
    KEL_TRY_VOID(fillPrivateFile(marker.fd(), kPendingMarker, false));
    // The descriptor stays open past the rename, so that rewrite can fill this same file with the
    // diagnostic later.
    pending = Fd(KEL_TRY(marker.commitOpen()));
    return {};
  };
  if (auto r = mark(); !r) {
    // Any error other than a lack of space or quota returns here, before terminate has sent a
    // signal.
    if (r.error() != Error::NoSpaceLeft && r.error() != Error::DiskQuota) return receiptFailed(r.error());
    log.warn("shell kill proceeds without its pending marker session={} err={}", session, errorName(r.error()));
  }
  host.noteEvent("epilogue_hangup");

  auto done = terminate(leader_pid, host);
  if (done) {
    // The earlier final receipt goes first and the marker last. A host that dies between the two
    // leaves the marker, which still refuses the destroy and which releaseGoneWorkloadFailure can
    // retire on proof.
    if (auto r = deleteIfPresent(final_path); !r) return receiptFailed(r.error());
    if (auto r = deleteIfPresent(pending_path); !r) return receiptFailed(r.error());
    refusal_receipt_ = RefusalReceipt::none;
    refusal_error_.reset();
    host.allowSocketUnlink(true);
    return TerminationResult{Outcome::completed, std::nullopt};
  }

  const Error cause = done.error();
  // The census can succeed although terminate refused, for instance when the last process ended
  // just after the refusal. The result is still a refusal, but its receipt then says
  // "census=complete" and can be retired once the failed pid is absent.
  auto census = confirmCensus(false);
  auto text = renderDiagnostic(cause, census);
  if (!text) return receiptFailed(text.error());
  // The text is synced before the rename, so the final name is not given to contents that may not
  // have reached the disk. The directory sync then makes the rename itself last.
  auto rewrite = [&]() -> Result<void> {
    // No marker was made when the disk was full. An empty file is put at the pending name now, and
    // the steps below fill it just as they would the marker.
    if (pending.get() < 0) {
      KEL_TRY_VOID(makeReceiptDir(dir));
      auto marker = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, pending_path, kFileMode));
      KEL_TRY_VOID(fillPrivateFile(marker.fd(), "", false));
      pending = Fd(KEL_TRY(marker.commitOpen()));
    }
    if (::ftruncate(pending.get(), 0) != 0)
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    // ftruncate does not move the file offset. If it still stood at 41, behind the marker, the
    // diagnostic would start after 41 zero bytes.
    if (::lseek(pending.get(), 0, SEEK_SET) != 0) return fail(Error::Unseekable);
    KEL_TRY_VOID(writeAll(pending.get(), *text));
    KEL_TRY_VOID(posix_compat::fsync(pending.get()));
    KEL_TRY_VOID(posix_compat::rename(pending_path, final_path));
    return syncDir(dir);
  };
  if (auto r = rewrite(); !r) return receiptFailed(r.error());
  // The cause is kept only for an incomplete receipt, because refreshFailureReceiptIfEmpty needs
  // it to render the same refusal again.
  if (census) {
    refusal_receipt_ = RefusalReceipt::confirmed;
    refusal_error_.reset();
  } else {
    refusal_receipt_ = RefusalReceipt::incomplete;
    refusal_error_ = cause;
  }
  log.err("shell kill incomplete session={} {}", session, *text);
  return TerminationResult{Outcome::refused, cause};
}

Result<bool> Workload::refreshFailureReceiptIfEmpty(std::string_view socket_dir,
                                                    std::string_view session,
                                                    bool settle_unreadable) {
  // Does nothing unless the last refusal left an incomplete receipt. Once a refresh has set the
  // state to confirmed, further calls return here without a census.
  if (refusal_receipt_ != RefusalReceipt::incomplete || !refusal_error_) return false;
  auto census = confirmCensus(settle_unreadable);
  if (!census) return false;
  const std::string text = KEL_TRY(renderDiagnostic(*refusal_error_, census));
  const std::string dir = receiptDir(socket_dir);
  const std::string final_path = fmt::format("{}/{}", dir, session);
  {
    auto census_file = private_file::Replacement::begin(AT_FDCWD, final_path, kFileMode, censusLeftBehind);
    if (!census_file) return fail(census_file.error());
    // Synced before the exchange, since it takes the place of a receipt that was itself synced.
    KEL_TRY_VOID(fillPrivateFile(census_file->fd(), text, true));
    // Only a receipt still at its name is replaced: one retired meanwhile
    // stays retired.
    auto swapped = census_file->exchange();
    if (!swapped) {
      // The state stays incomplete here, so a later call runs the census and tries the exchange
      // again.
      if (swapped.error() == Error::FileNotFound) return false;
      return fail(swapped.error());
    }
  }
  // The exchange has already happened at this point; only its survival of a crash is in doubt,
  // hence an error of its own. The state is not yet confirmed, so a later call writes the receipt
  // again.
  if (auto r = syncDir(dir); !r) return fail(Error::StateDurabilityUnknown);
  refusal_receipt_ = RefusalReceipt::confirmed;
  log.info("termination receipt census confirmed session={} {}", session, text);
  return true;
}

// ---- daemon side ---------------------------------------------------------------

std::string failurePath(std::string_view home, std::string_view backing) {
  return fmt::format("{}/{}", homeReceiptDir(home), backing);
}

// A refusal names the receipt's path when something other than a file of
// this account lies there, so that the kill it stops says what to move.
name_refusal::Refused<bool> readDiagnostic(std::string_view path, Failure* out) {
  const std::string named(path);
  auto opened = private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return false;
    return fail(name_refusal::at(named, opened.error()));
  }
  Fd fd(*opened);
  // One byte past the limit tells an oversized file from a full one. Receipts
  // are small, so the buffer starts at the file's size and grows to the limit
  // only when the file grew while it was read.
  constexpr std::size_t kCap = kMaxReceiptBytes + 1;
  struct stat st{};
  std::size_t cap = kCap;
  if (::fstat(fd.get(), &st) == 0 && st.st_size >= 0) {
    // The extra byte lets end of file show without growing: a 41-byte receipt gets 42 bytes, the
    // first read fills 41, and the next has room for one and returns 0. If fstat fails, the buffer
    // has the full limit from the start.
    cap = std::min(kCap, static_cast<std::size_t>(st.st_size) + 1);
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
  if (!buf) return fail(Error::OutOfMemory);
  std::size_t got = 0;
  while (got < kCap) {
    // A read with no room left would return 0 and pass for the end of the file. Growing goes
    // straight to the limit, so it happens at most once.
    if (got == cap) {
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[kCap]);
      if (!bigger) return fail(Error::OutOfMemory);
      std::memcpy(bigger.get(), buf.get(), got);
      buf = std::move(bigger);
      cap = kCap;
    }
    ssize_t n = ::read(fd.get(), buf.get() + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // An empty file is an error and not "no receipt", so it blocks a destroy just as a readable
  // receipt does.
  if (got == 0 || got > kMaxReceiptBytes) return fail(Error::MalformedKillFailure);
  if (out) KEL_TRY_VOID(out->set({buf.get(), got}));
  return true;
}

// Read errors are passed on as well, so a receipt that cannot be opened or is malformed also
// prevents completion. `out` holds text only when a receipt was read.
name_refusal::Refused<void> requireCompleted(std::string_view home, std::string_view backing, Failure* out) {
  const std::string final_path = failurePath(home, backing);
  if (KEL_TRY(readDiagnostic(final_path, out))) return fail(Error::KillProcessesRemain);
  if (KEL_TRY(readDiagnostic(final_path + ".pending", out))) return fail(Error::KillProcessesRemain);
  return {};
}

name_refusal::Refused<void> releaseGoneWorkloadFailure(std::string_view home, std::string_view backing,
                                                       Failure* out, std::optional<GoneProof> proof) {
  const std::string final_path = failurePath(home, backing);
  // Read into a local buffer so that the text of a receipt retired below does not reach the
  // caller's `out` when the release succeeds.
  Failure own;
  bool present = KEL_TRY(readDiagnostic(final_path, &own));
  if (present) {
    if (!receiptIsCompleteCensusOfAbsentProcesses(own.slice())) {
      if (out) KEL_TRY_VOID(out->set(own.slice()));
      return fail(Error::KillProcessesRemain);
    }
    KEL_TRY_VOID(deleteIfPresent(final_path));
    log.info("stale termination receipt retired backing={} receipt={}", backing, own.slice());
  }
  // A lone marker names no process, so it can never prove itself stale; a
  // host that died mid-termination would otherwise block the destroy for
  // ever. It goes once the host is proved gone and the ledger shows no live
  // process of it.
  if (proof && proof->host_gone && !proof->ledger_shows_live) {
    const std::string pending_path = final_path + ".pending";
    Failure marker;
    auto pending = readDiagnostic(pending_path, &marker);
    // Only the exact marker is retired. A diagnostic that retryFailure moved to this name has
    // other text and stays, and a read error is left for requireCompleted, which reads the file
    // again and reports it.
    if (pending && *pending && marker.slice() == kPendingMarker) {
      KEL_TRY_VOID(deleteIfPresent(pending_path));
      log.info("lone termination marker retired backing={} receipt={}", backing, marker.slice());
    }
  }
  return requireCompleted(home, backing, out);
}

Result<void> retryFailure(std::string_view home, std::string_view backing) {
  const std::string final_path = failurePath(home, backing);
  // The text survives under the pending name, so requireCompleted goes on refusing while
  // requireNoFailureInto, which looks only at the final name, no longer does. The rename replaces
  // a pending file already there.
  auto r = posix_compat::rename(final_path, final_path + ".pending");
  if (!r && r.error() != Error::FileNotFound) return r;
  return {};
}

void retireFailureFiles(std::string_view home, std::string_view backing) {
  const std::string final_path = failurePath(home, backing);
  // The two temporary names older kels used are cleared too.
  for (const std::string& path : {final_path, final_path + ".pending", final_path + ".census.tmp",
                                  final_path + ".pending.tmp"}) {
    if (auto r = deleteIfPresent(path); !r) {
      log.warn("termination receipt cleanup deferred backing={} err={}", backing, errorName(r.error()));
      // One failure ends the sweep; the names after it in the list are left in place.
      return;
    }
  }
}

// Judges a diagnostic by its first four characters only; its fields are checked by the parsers
// below.
bool isFailureReceipt(std::string_view text) {
  return text.starts_with("pid=") || text == kBareReceipt || text == kPendingMarker;
}

// Strict on purpose of retiring: "pid=812:ShellProcessLimit; tracked=; unproved=; census=complete"
// passes only if 812 is absent, and without the last field `complete` stays false. An unknown key,
// such as "separate" or "birth", makes the answer false.
bool receiptIsCompleteCensusOfAbsentProcesses(std::string_view text) {
  if (!text.starts_with("pid=")) return false;
  bool complete = false;
  while (true) {
    auto cut = text.find("; ");
    std::string_view field = text.substr(0, cut);
    auto eq = field.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "pid") {
      auto colon = value.find(':');
      if (colon == std::string_view::npos || colon + 1 == value.size()) return false;
      if (!pidAbsent(value.substr(0, colon))) return false;
    } else if (key == "tracked") {
      bool absent = true;
      // Empty tokens are harmless because the lists end in a comma. After the first process found
      // present, the remaining pids are not looked up.
      eachListed(value, [&](std::string_view tok) { absent = absent && (tok.empty() || pidAbsent(tok)); });
      if (!absent) return false;
    } else if (key == "unproved") {
      // A pid listed here is a process the kill could not classify, so the census cannot be taken
      // as complete.
      if (!value.empty()) return false;
    } else if (key == "census") {
      if (value != "complete") return false;
      complete = true;
    } else {
      return false;
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 2);
  }
  return complete;
}

// Unlike the census check, this skips fields it does not know.
// "pid=812:ShellCustodyProofOverBudget; tracked=812,815,; unproved=815,812,900," gives 812, 815,
// 900: the tracked list is ignored and the second 812 dropped.
std::optional<std::vector<std::int32_t>> unprovedOverBudget(std::string_view text) {
  static constexpr std::string_view kCause = errorName(Error::ShellCustodyProofOverBudget);
  if (!text.starts_with("pid=")) return std::nullopt;
  std::vector<std::int32_t> pids;
  auto note = [&](std::string_view token) {
    // Tokens that are not a positive pid are dropped, among them the 0 that failed_pid_ starts
    // with.
    auto pid = parsePositivePid(token);
    if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  };
  bool over_budget = false;
  while (!text.empty()) {
    const auto cut = text.find("; ");
    const std::string_view field = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 2);
    if (field.starts_with("pid=")) {
      const std::string_view value = field.substr(4);
      const auto colon = value.find(':');
      if (colon == std::string_view::npos || value.substr(colon + 1) != kCause) return std::nullopt;
      over_budget = true;
      note(value.substr(0, colon));
    } else if (field.starts_with("unproved=")) {
      eachListed(field.substr(9), note);
    }
  }
  if (!over_budget) return std::nullopt;
  return pids;
}

std::optional<std::int32_t> processLimitPid(std::string_view text) {
  static constexpr std::string_view kCause = errorName(Error::ShellProcessLimit);
  if (!text.starts_with("pid=")) return std::nullopt;
  // Only the first field matters; when there is no "; ", find returns npos and substr takes the
  // whole text.
  const std::string_view field = text.substr(0, text.find("; "));
  const std::string_view value = field.substr(4);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || value.substr(colon + 1) != kCause) return std::nullopt;
  // A receipt with this cause but pid 0 gives none, since parsePositivePid refuses it.
  return parsePositivePid(value.substr(0, colon));
}

namespace {

// The destroy path carries receipt text as a std::string.
name_refusal::Refused<void> copiedOut(name_refusal::Refused<void> r, const Failure& text, std::string* failure) {
  if (!r && failure && !text.slice().empty()) failure->assign(text.slice());
  return r;
}

name_refusal::Refused<void> requireCompletedInto(std::string_view home, std::string_view backing, std::string* failure) {
  Failure text;
  return copiedOut(requireCompleted(home, backing, &text), text, failure);
}

// Only the final receipt: a pending one is a termination still running.
name_refusal::Refused<void> requireNoFailureInto(std::string_view home, std::string_view backing, std::string* failure) {
  Failure text;
  auto present = readDiagnostic(failurePath(home, backing), &text);
  if (!present) return fail(present.error());
  return copiedOut(*present ? name_refusal::Refused<void>(fail(Error::KillProcessesRemain))
                            : name_refusal::Refused<void>{},
                   text, failure);
}

name_refusal::Refused<void> releaseGoneInto(std::string_view home, std::string_view backing, std::string* failure) {
  Failure text;
  // No GoneProof is passed, so by this route a lone pending marker is never retired, only a final
  // receipt with a complete census of absent processes.
  return copiedOut(releaseGoneWorkloadFailure(home, backing, &text), text, failure);
}

}  // namespace

session_liveness::WorkloadReceipts daemonReceipts(session_liveness::KeyRecordDiscard discard_key_record) {
  return {.require_completed = requireCompletedInto, .require_no_failure = requireNoFailureInto,
          .release_gone = releaseGoneInto, .retry = retryFailure, .retire = retireFailureFiles,
          .discard_key_record = discard_key_record};
}

}  // namespace kel::shell_workload
