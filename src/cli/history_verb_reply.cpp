// The screen a shell's session host serves under <home>/peek, read by the
// history verb: the host's reply is input from another process, and reading
// it needs none of the verb's roads.
//
// Client process, main thread.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "cli/command.h"
#include "cli/history_paged.h"
#include "cli/history_verb.h"
#include "datastruct/allocator.h"
#include "history/history_screen_decode.h"
#include "session_host/history_tail.h"
#include "session_host/ipc.h"
#include "session_host/shell_snapshot.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_storage.h"
#include "state/shell_identity.h"
#include "state/socket_witness.h"

namespace kel::history_verb {

namespace {

using history_paged::Fd;
using std::string;
using std::string_view;

constexpr std::uint64_t kScreenNs = static_cast<std::uint64_t>(kScreenExchangeMs) * 1'000'000;
// How long a screen read waits for one of the account's four leases.
constexpr std::int64_t kLeaseWaitMs = 2000;
constexpr string_view kClearPrefix = "\x1b[2J\x1b[H\x1b[0m\x1b[?2027l";

}  // namespace

// ---- screen --------------------------------------------------------------------------------

name_refusal::Refused<string> readScreen(string_view home, string_view socket_dir, string_view backing,
                          const history_screen::Request& request) {
  if (!shell_identity::parseSplitBackingId(backing)) return fail(Error::InvalidBacking);
  // One of the process's four screen reads, held until the read ends.
  static shell_snapshot::Reader reader;
  const std::size_t slot = KEL_TRY(reader.acquire());
  struct SlotBack {
    std::size_t slot;
    ~SlotBack() { reader.release(slot); }
  } slot_back{slot};
  const string peek = home_dirs::kPeek.at(home);
  const auto version = request.output == history_screen::Output::plain ? snapshot::Version::plain
                                                                        : snapshot::Version::stamped;
  string canonical = KEL_TRY(snapshot_storage::canonicalWithLinks(socket_dir, snapshot_storage::kMaxLinks));
  string endpoint;
  {
    auto storage = KEL_TRY(snapshot_ownership::Storage::open(peek, canonical));
    char real[PATH_MAX];
    if (!::realpath(peek.c_str(), real)) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    endpoint = KEL_TRY(snapshot::endpointPath(real, backing));
  }
  const auto d = ipc::Deadline::after(kScreenNs);
  // Sized to the reply once its header is read: a screen is a few KiB,
  // and zeroing the whole megabyte the protocol allows cost more than the
  // rest of the read.
  std::unique_ptr<char[]> reply_buf;
  std::size_t len = 0;
  snapshot::Request sreq{0, 0, version};
  auto exchange = [&]() -> Result<snapshot::Reply> {
    Fd fd{KEL_TRY(ipc::connectWithin(endpoint, d))};
    auto wire = snapshot::encodeRequest(sreq);
    // A host with no lease to give refuses as it accepts, and may close
    // before the request is in: its refusal is already ours to read.
    auto wrote = ipc::writeWithin(fd.fd, {wire.data(), wire.size()}, d);
    ipc::HeaderBytes hb;
    if (auto got = history_tail::readExactWithin(fd.fd, hb, d); !got) return fail(wrote ? got.error() : wrote.error());
    auto h = ipc::decodeHeader(hb, ipc::BufferKind::discard);
    if (!h || h->tag != snapshot::kTag || h->len < snapshot::kReplyHeaderSize) return fail(Error::InvalidReply);
    if (h->len > snapshot::kMaxPayload) return fail(Error::Oversized);
    len = h->len;
    reply_buf = std::make_unique_for_overwrite<char[]>(len);
    KEL_TRY_VOID(history_tail::readExactWithin(fd.fd, {reply_buf.get(), len}, d));
    return snapshot::decodeReply({reply_buf.get(), len}, sreq);
  };
  // Every screen read of the account shares four leases, each held only
  // while a read lasts: one that finds them all taken asks again, with a
  // doubling pause, for as long as its lease wait and its deadline allow.
  auto first = exchange();
  if (!first) {
    // A host that could not bind its screen socket at its start (something
    // else lay at the name) serves no screen: that name is told.
    if (auto found = snapshot_ownership::Storage::diagnoseShell(peek, backing)) return fail(std::move(*found));
    return fail(first.error());
  }
  auto reply = std::move(*first);
  const std::int64_t lease_until = posix_compat::monotonicMs() + kLeaseWaitMs;
  for (std::int64_t pause = 5;; pause = std::min<std::int64_t>(pause * 2, 100)) {
    const auto* st = std::get_if<snapshot::Status>(&reply.v);
    if (st == nullptr || *st != snapshot::Status::limit) break;
    const auto left = d.remainingMs();
    if (!left || *left <= pause || posix_compat::monotonicMs() + pause >= lease_until) break;
    io_ctx::sleepMs(static_cast<std::uint64_t>(pause));
    reply = KEL_TRY(exchange());
  }
  if (!d.remainingMs()) return fail(Error::Timeout);
  if (const auto* st = std::get_if<snapshot::Status>(&reply.v)) {
    switch (*st) {
      case snapshot::Status::timeout: return fail(Error::ScreenTimeout);
      case snapshot::Status::limit: return fail(Error::ScreenBusy);
      default: break;
    }
    // The host says only that it could not serve: an entry of the screen
    // evidence it refused is looked at here, to name it.
    if (auto found = snapshot_ownership::Storage::diagnose(peek)) return fail(std::move(*found));
    if (auto found = snapshot_ownership::Storage::diagnoseShell(peek, backing)) return fail(std::move(*found));
    return fail(*st == snapshot::Status::version ? Error::Version : Error::ScreenUnavailable);
  }
  const auto& viewport = std::get<snapshot::Viewport>(reply.v);
  if (!viewport.vt.starts_with(kClearPrefix)) return fail(Error::ScreenUnavailable);
  auto& heap = datastruct::heapAllocator();
  auto doc = KEL_TRY(history_screen_decode::renderBefore(heap, backing, viewport, request,
                                                         posix_compat::monotonicMs() + 5000));
  string out(doc.data(), doc.size());
  history_screen::freeDocument(heap, doc);
  return out;
}

// ---- what a silent host is told as (also worded for a host's relayed facts) ----

std::string noHistoryReplySentence(string_view handle, const socket_witness::Silence& silence, string_view through) {
  return "ReadUnavailable: shell '" + command::terminalSafe(handle) +
         "' sent no history reply: " + socket_witness::account(silence, false, through);
}

std::string screenUnansweredSentence(string_view backing, const socket_witness::Silence& silence,
                                     string_view through) {
  return "ScreenTimeout: screen exchange for '" + command::terminalSafe(backing) + "' exceeded 5 s: " +
         socket_witness::account(silence, false, through);
}

std::string noHistoryPageSentence(string_view handle, const socket_witness::Silence& silence, string_view through) {
  return "ReadUnavailable: shell '" + command::terminalSafe(handle) +
         "' sent no history page: " + socket_witness::account(silence, false, through);
}

std::string screenSocketSentence(string_view backing, string_view path, string_view cause, string_view through) {
  const string at = command::terminalSafe(path);
  const auto move = name_refusal::asideCommand(path, through);
  // A shell of another host is named as <host>/<backing>, and so attached.
  auto split = shell_identity::parseSplitBackingId(backing.substr(backing.rfind('/') + 1));
  const string attach = split ? string(backing.substr(0, backing.rfind('/') + 1)) + string(split->handle) : string(backing);
  return "ScreenUnavailable: screen evidence for '" + command::terminalSafe(backing) + "' is unavailable: " + at +
         " is not the socket its shell's host made there (" + command::terminalSafe(cause) +
         "), so this shell serves no screen; it keeps running, and `kel attach " + command::terminalSafe(attach) +
         "` shows it. Move " + at + " aside" + (move ? " (" + *move + ")" : string()) +
         ": a shell started after that serves its screen";
}

std::string screenEvidenceSentence(string_view backing, string_view home, string_view path, string_view cause,
                                   string_view through) {
  const string peek = home_dirs::kPeek.at(home);
  const auto move = name_refusal::asideCommand(peek, through);
  return "ScreenUnavailable: screen evidence for '" + command::terminalSafe(backing) + "' is unavailable: " +
         command::terminalSafe(path) + " is not a regular file of this account that kel may use (" +
         command::terminalSafe(cause) + "). Shells keep running; to read screens again, move " +
         command::terminalSafe(peek) + " aside" + (move ? " (" + *move + ")" : string()) +
         ": the screens of shells started after that can be read";
}

}  // namespace kel::history_verb
