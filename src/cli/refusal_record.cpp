// The record a detached start's attach child hands its parent (see the
// header for its layout).
#include "cli/refusal_record.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/env_vars.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"

namespace kel::refusal_record {
namespace {

constexpr std::string_view kVersion = "v1";

struct KindRow {
  Kind kind;
  std::string_view word;
};
constexpr KindRow kKinds[] = {
    {Kind::ledger, "ledger"},
    {Kind::name, "name"},
    {Kind::shell_log, "shell_log"},
    {Kind::busy_before_start, "busy_before_start"},
    {Kind::mint_refused, "mint_refused"},
};

std::string_view wordOf(Kind k) {
  for (const auto& row : kKinds) {
    if (row.kind == k) return row.word;
  }
  return {};
}

std::optional<Kind> kindOf(std::string_view word) {
  for (const auto& row : kKinds) {
    if (row.word == word) return row.kind;
  }
  return std::nullopt;
}

std::optional<Error> errorOf(std::string_view word) {
  for (const auto& row : kErrorTable) {
    if (row.name == word) return row.error;
  }
  return std::nullopt;
}

// The word up to the next space, taken off `in`; none without a space.
std::optional<std::string_view> takeWord(std::string_view& in) {
  const auto sp = in.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  const std::string_view w = in.substr(0, sp);
  in.remove_prefix(sp + 1);
  return w;
}

// The descriptor this process adopted, -1 for none or once told.
int adopted = -1;

}  // namespace

std::string encode(const Record& r) {
  std::string out(kVersion);
  out += ' ';
  out += wordOf(r.what);
  out += ' ';
  out += errorName(r.error);
  out += ' ';
  out += std::to_string(r.path.size());
  out += ':';
  out += r.path;
  return out;
}

std::optional<Record> decodeRecord(std::string_view in) {
  if (in.size() > kRecordMax) return std::nullopt;
  auto version = takeWord(in);
  if (!version || *version != kVersion) return std::nullopt;
  auto what_word = takeWord(in);
  if (!what_word) return std::nullopt;
  auto what = kindOf(*what_word);
  if (!what) return std::nullopt;
  auto error_word = takeWord(in);
  if (!error_word) return std::nullopt;
  auto error = errorOf(*error_word);
  if (!error) return std::nullopt;
  const auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 4) return std::nullopt;
  const std::string_view digits = in.substr(0, colon);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::size_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (length > kPathMax || in.size() != length) return std::nullopt;
  return Record{*what, *error, std::string(in)};
}

void adopt() {
  const auto named = env_vars::get(env_vars::Var::KEL_START_REFUSAL_FD);
  if (!named) return;
  const std::string value(*named);
  ::unsetenv(std::string(env_vars::name(env_vars::Var::KEL_START_REFUSAL_FD)).c_str());
#if defined(KEL_TEST_SEAMS)
  // Tests play a kel that knows no record (one on a host not yet updated):
  // the descriptor is left as it was and nothing is written on it.
  if (env_vars::getTestSeam(env_vars::TestSeam::start_refusal_untold)) return;
#endif
  // Only a pipe's write end is taken: a stale number must not send a
  // record elsewhere (a log the user opened write-only at that number, say).
  const auto fd = posix_compat::inheritedPipeWriter(value);
  if (!fd) return;
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  adopted = *fd;
}

void tell(const Record& r) {
  if (adopted < 0) return;
  // One write of at most a pipe's atomic size: all of it or nothing. A
  // start that is gone must not end this process by SIGPIPE before it says
  // its refusal: the signal is blocked for the write and a pending one taken
  // back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  if (!posix_compat::write(adopted, encode(r))) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  ::close(adopted);
  adopted = -1;
}

Result<Channel> openChannel() {
  auto p = posix_compat::pipe2(O_CLOEXEC);
  if (!p) return fail(p.error());
  const int flags = ::fcntl(p->read, F_GETFL);
  if (flags < 0 || ::fcntl(p->read, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(p->read);
    ::close(p->write);
    return fail(Error::Unexpected);
  }
  return Channel{p->read, p->write};
}

std::optional<Record> readRecord(int fd, std::int64_t end_within_ms) {
  // The pipe never blocks: a writer still open (or none) ends the read with
  // what is there, and one byte past the limit proves too long a record.
  std::string got;
  auto filled = posix_compat::readToEnd(fd, got, kRecordMax);
  const std::int64_t deadline = posix_compat::monotonicMs() + end_within_ms;
  while (end_within_ms > 0 && got.size() <= kRecordMax && (filled.error == EAGAIN || filled.error == EWOULDBLOCK)) {
    auto ready = posix_compat::pollUntil(fd, POLLIN, deadline);
    if (!ready) break;
    filled = posix_compat::readToEnd(fd, got, kRecordMax);
  }
  return decodeRecord(got);
}

Drain::Drain(int fd) : fd_(fd) {
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_[0] = stop_[1] = -1;
    return;
  }
  if (auto started = thread_start::Thread::start([this] { run(); })) thread_ = std::move(*started);
}

Drain::~Drain() {
  letGo();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

std::optional<Record> Drain::record(std::int64_t end_within_ms) {
  if (!thread_.joinable()) return readRecord(fd_, end_within_ms);
  (void)ended_.timedWait(static_cast<std::uint64_t>(std::max<std::int64_t>(end_within_ms, 0)) * 1000000u);
  letGo();
  return decodeRecord(got_);
}

void Drain::run() {
  std::array<char, 4096> buf{};
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Looked at again each second; let go through the stop pipe.
    const int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[1].revents != 0) break;
    auto r = posix_compat::read(fd_, buf);
    if (!r) {
      if (r.error() == Error::WouldBlock) continue;
      break;
    }
    if (*r == 0) break;
    const std::size_t room = kRecordMax + 1 - std::min(got_.size(), kRecordMax + 1);
    got_.append(buf.data(), std::min(*r, room));
  }
  ended_.set();
}

void Drain::letGo() {
  if (!thread_.joinable()) return;
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  thread_.join();
}

}  // namespace kel::refusal_record
