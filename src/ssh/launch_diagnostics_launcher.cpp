#include "ssh/launch_diagnostics_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "state/process_birth.h"

namespace kel::launch_diagnostics_launcher {
namespace {

namespace wire = launch_diagnostics_wire;

constexpr auto kLog = log::scoped("libkel");
constexpr std::size_t kIdentityMax = 512;

int leftMs(std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
}

void setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<std::string> slotPath(std::string_view home, std::uint8_t slot, std::string_view suffix) {
  std::string path = std::string(home) + "/launch-diagnostics/" + std::to_string(slot) + std::string(suffix);
  if (path.empty() || path.size() > kPathMax) return fail(Error::PathTooLong);
  return path;
}

std::string identityJson(const process_birth::Identity& id) {
  std::string out = "{\"v\":1,\"process\":{\"pid\":" + std::to_string(id.pid) +
                    ",\"start\":" + std::to_string(id.start) + ",\"micros\":" + std::to_string(id.micros) +
                    ",\"boot_id\":";
  strict_json::writeString(out, id.bootId(), strict_json::StringPolicy{});
  out += "}}";
  return out;
}

std::optional<std::uint64_t> unsignedOf(const strict_json::Value* v) {
  if (v == nullptr || v->kind != strict_json::Value::Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || ptr != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

// The identity a slot's file `name` of the slots' directory `dir` records;
// none when it cannot be read as one.
std::optional<process_birth::Identity> recordedIdentity(int dir, const std::string& name) {
  std::string text(kIdentityMax + 1, '\0');
  auto got = private_file::readOwnedAt(dir, name.c_str(), kIdentityMax);
  if (!got || !*got) return std::nullopt;
  text = std::move(**got);
  auto tree = strict_json::parseTree(text);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return std::nullopt;
  if (unsignedOf(tree->root().find("v")) != 1u) return std::nullopt;
  const auto* process = tree->root().find("process");
  if (process == nullptr || process->kind != strict_json::Value::Kind::Object) return std::nullopt;
  auto pid = unsignedOf(process->find("pid"));
  auto start = unsignedOf(process->find("start"));
  auto micros = unsignedOf(process->find("micros"));
  const auto* boot = process->find("boot_id");
  if (!pid || *pid > INT32_MAX || !start || !micros || boot == nullptr ||
      boot->kind != strict_json::Value::Kind::String || boot->text.size() != process_birth::kBootIdBytes) {
    return std::nullopt;
  }
  process_birth::Identity id;
  id.pid = static_cast<std::int32_t>(*pid);
  id.start = *start;
  id.micros = *micros;
  std::copy(boot->text.begin(), boot->text.end(), id.boot_id.begin());
  return id;
}

struct Slot {
  int server = -1;
  int lock = -1;
  std::string path;
  std::string identity_path;
  std::uint8_t number = 0;

  void close() {
    if (server >= 0) ::close(server);
    server = -1;
    if (!path.empty()) {
      if (auto removed = fs_compat::deleteFileAbsolute(path); !removed && removed.error() != Error::FileNotFound) {
        kLog.warn("launcher diagnostic slot cleanup failed: {}", errorName(removed.error()));
      }
      path.clear();
    }
    if (!identity_path.empty()) {
      if (auto removed = fs_compat::deleteFileAbsolute(identity_path);
          !removed && removed.error() != Error::FileNotFound) {
        kLog.warn("launcher diagnostic identity cleanup failed: {}", errorName(removed.error()));
      }
      identity_path.clear();
    }
    if (lock >= 0) ::close(lock);
    lock = -1;
  }
};

Result<void> writeIdentity(int dir, const std::string& name) {
  auto self = KEL_TRY(process_birth::Identity::capture(static_cast<std::int32_t>(::getpid())));
  // A temporary file made fresh and renamed over the name, never a file
  // left at either name truncated through.
  return private_file::writeOwnedAt(dir, name.c_str(), identityJson(self), 0600, true);
}

// Claims the first free slot of the home.
Result<Slot> claimSlot(const std::string& home) {
  const std::string dir = home + "/launch-diagnostics";
  KEL_TRY(slotPath(home, wire::kSlots - 1, ".identity"));
  // Made when missing and opened without following a link (anything but a
  // directory of this account there is refused); the slots' locks and
  // identities are opened through this handle, never by a path below it.
  const fs_compat::Dir slots =
      KEL_TRY(fs_compat::privateDir(dir, {.not_dir = Error::NotDir, .foreign = Error::PrivateFileNotPrivate}));
  for (std::uint8_t n = 0; n < wire::kSlots; ++n) {
    const std::string number = std::to_string(n);
    fs_compat::File lock(KEL_TRY(private_file::openOwnedAt(slots.fd(), (number + ".lock").c_str(), O_RDWR | O_CREAT)));
    if (!posix_compat::flock(lock.handle(), posix_compat::LOCK::EX | posix_compat::LOCK::NB)) continue;
    const std::string sock = KEL_TRY(slotPath(home, n, ".sock"));
    const std::string identity = KEL_TRY(slotPath(home, n, ".identity"));
    struct stat st{};
    if (::fstatat(slots.fd(), (number + ".sock").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      auto recorded = recordedIdentity(slots.fd(), number + ".identity");
      if (!recorded) continue;
      auto current = process_birth::Identity::capture(recorded->pid);
      if (current && *current == *recorded) continue;
      if (!current && current.error() != Error::ProcessNotFound) continue;
      // The recorded observer is gone: its socket is a leftover.
      (void)fs_compat::deleteFileAbsolute(sock);
    }
    auto server = KEL_TRY(net_compat::listenUnix(sock));
    Slot slot;
    slot.lock = lock.release();
    slot.path = sock;
    slot.number = n;
    // A descriptor of our own; the Server closes its one when it goes.
    slot.server = ::fcntl(server.fd(), F_DUPFD_CLOEXEC, 3);
    if (slot.server < 0) {
      slot.close();
      return fail(Error::SystemResources);
    }
    if (auto written = writeIdentity(slots.fd(), number + ".identity"); !written) {
      slot.close();
      return fail(written.error());
    }
    slot.identity_path = identity;
    return slot;
  }
  return fail(Error::AttemptsExhausted);
}

// One begin frame from standard input, a byte at a time.
Result<wire::Message> readBegin(std::int64_t deadline_ms) {
  wire::Decoder decoder;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int rc = ::poll(&p, 1, leftMs(deadline_ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(Error::PollFailed);
    if (rc == 0) return fail(Error::Timeout);
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail(Error::EndOfStream);
    std::size_t consumed = 0;
    auto message = KEL_TRY(decoder.feed(std::string_view(&byte, 1), consumed));
    if (!message) continue;
    if (!std::holds_alternative<wire::Begin>(message->body)) return fail(Error::InvalidObservation);
    return *message;
  }
}

struct SigpipeIgnored {
  struct sigaction saved {};
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
  }
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &saved, nullptr); }
};

}  // namespace

Result<std::string> socketPath(std::string_view home, std::uint8_t slot) { return slotPath(home, slot, ".sock"); }

Result<void> writePipeFrame(const wire::Message& message, std::int64_t deadline_ms) {
  std::array<char, wire::kFrameMax> storage{};
  auto frame = KEL_TRY(wire::encode(message, storage));
  std::size_t done = 0;
  while (done < frame.size()) {
    const int left = leftMs(deadline_ms);
    if (left == 0) return fail(Error::Timeout);
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(Error::Unexpected);
    if (rc == 0) continue;
    const ssize_t n = ::write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(Error::BrokenPipe);
    if (n == 0) return fail(Error::Closed);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> waitForLaunch(std::span<const int> fds, std::int64_t deadline_ms) {
  std::vector<pollfd> p;
  p.reserve(fds.size() + 1);
  p.push_back({STDIN_FILENO, POLLIN, 0});
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    const int left = leftMs(deadline_ms);
    if (left == 0) return fail(Error::Timeout);
    const int rc = ::poll(p.data(), p.size(), left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(Error::PollFailed);
    if (rc == 0) continue;
    if (p[0].revents != 0) return fail(Error::Cancelled);
    for (std::size_t i = 1; i < p.size(); ++i)
      if (p[i].revents != 0) return i - 1;
  }
}

std::optional<Reference> parseAssignment(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  const std::string_view slot_text = value.substr(0, colon);
  if (slot_text.size() == 2 && slot_text.front() == '0') return std::nullopt;
  unsigned slot = 0;
  auto [ptr, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
  if (ec != std::errc() || ptr != slot_text.data() + slot_text.size() || slot >= wire::kSlots) return std::nullopt;
  auto attempt = wire::Reference::parse(value.substr(colon + 1));
  if (!attempt) return std::nullopt;
  return Reference{static_cast<std::uint8_t>(slot), *attempt};
}

std::optional<Reference> consumeReference() {
  auto value = env_vars::get(env_vars::Var::KEL_LAUNCH_DIAGNOSTIC_V1);
  if (!value) return std::nullopt;
  auto reference = parseAssignment(*value);
  const std::string_view name = env_vars::name(env_vars::Var::KEL_LAUNCH_DIAGNOSTIC_V1);
  (void)io_ctx::dropEnvironNames(std::span<const std::string_view>(&name, 1));
  return reference;
}

std::optional<Reporter> Reporter::connect(std::string_view home, const Reference& reference) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kReportMs;
  auto path = socketPath(home, reference.slot);
  if (!path) return std::nullopt;
  auto stream = net_compat::dialUnixSocketTo(*path, deadline);
  if (!stream) return std::nullopt;
  const int fd = stream->release();
  setNonblocking(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Reporter(fd, deadline, reference.attempt);
}

Reporter::Reporter(Reporter&& other) noexcept
    : stream_(other.stream_), deadline_ms_(other.deadline_ms_), attempt_(other.attempt_) {
  other.stream_ = -1;
}

Reporter::~Reporter() {
  if (stream_ >= 0) ::close(stream_);
}

void Reporter::report(wire::Verb verb, wire::Outcome outcome) {
  if (stream_ < 0) return;
  std::array<char, wire::kFrameMax> storage{};
  auto frame = wire::encode(wire::Message{attempt_, wire::OutcomeBody{verb, outcome}}, storage);
  if (!frame) return;
  std::string_view bytes(frame->data(), frame->size());
  while (!bytes.empty()) {
    auto sent = posix_compat::sendUntil(stream_, bytes, deadline_ms_);
    if (!sent || *sent == 0) return;
    bytes.remove_prefix(*sent);
  }
  ::shutdown(stream_, SHUT_WR);
  char ack[1];
  (void)posix_compat::recvUntil(stream_, std::span<char>(ack, 1), deadline_ms_);
}

Result<void> observe() {
  SigpipeIgnored sigpipe;
  setNonblocking(STDIN_FILENO);
  setNonblocking(STDOUT_FILENO);
  const std::int64_t setup_deadline = io_ctx::systemClock().monotonicMs() + kSetupMs;
  const wire::Message begin = KEL_TRY(readBegin(setup_deadline));
  const auto verb = std::get<wire::Begin>(begin.body).verb;

  auto home = KEL_TRY(home_admission::resolve(env_vars::get(env_vars::Var::KEL_HOME)));
  Slot slot = KEL_TRY(claimSlot(home.path()));
  // Every connection of the account to the slot is heard until its end: the
  // one whose message is this attempt's outcome is the launch. A few places
  // at once, and at a full table the longest-silent gives way, so one that
  // connects and says nothing cannot keep the launch's report unread.
  struct Heard {
    int fd = -1;
    std::string gathered;
    std::int64_t heard_ms = 0;
  };
  std::array<Heard, kPlaces> heard;
  auto drop = [](Heard& h) {
    if (h.fd >= 0) ::close(h.fd);
    h = Heard{};
  };
  auto result = [&]() -> Result<void> {
    KEL_TRY_VOID(writePipeFrame(wire::Message{begin.attempt, wire::Ready{slot.number}}, setup_deadline));
    const std::int64_t launch_deadline = io_ctx::systemClock().monotonicMs() + kLaunchMs;
    const std::uint32_t own_uid = ::geteuid();
    for (;;) {
      const std::int64_t now = io_ctx::systemClock().monotonicMs();
      std::vector<place_table::Place> places;
      std::vector<std::size_t> at;
      for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i].fd < 0) continue;
        places.push_back(place_table::Place{heard[i].fd, false, heard[i].heard_ms, false});
        at.push_back(i);
      }
      const auto room = place_table::admit(places, places.size(), kPlaces, now, place_table::kFloorMs);
      // A newcomer waits in the backlog until a place is free or may give way.
      const bool listening = room.kind != place_table::Admission::Kind::wait;
      std::vector<int> fds;
      if (listening) fds.push_back(slot.server);
      for (std::size_t i : at) fds.push_back(heard[i].fd);
      const std::int64_t until =
          listening ? launch_deadline : std::min(launch_deadline, now + std::max<std::int64_t>(room.wait_ms, 1));
      auto ready = waitForLaunch(fds, until);
      if (!ready && ready.error() == Error::Timeout && until < launch_deadline) continue;
      if (!ready) return fail(ready.error());
      if (listening && *ready == 0) {
        const int accepted = ::accept4(slot.server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
          return fail(Error::AcceptFailed);
        }
        auto peer = posix_compat::peerUid(accepted);
        if (!peer || *peer != own_uid) {
          // Another account's process gets no hearing; the launch may still come.
          ::close(accepted);
          continue;
        }
        if (room.kind == place_table::Admission::Kind::evict) drop(heard[at[room.index]]);
        Heard& free = *std::find_if(heard.begin(), heard.end(), [](const Heard& h) { return h.fd < 0; });
        free.fd = accepted;
        free.heard_ms = now;
        continue;
      }
      Heard& h = heard[at[*ready - (listening ? 1 : 0)]];
      char buf[wire::kFrameMax + 1];
      const ssize_t n = ::read(h.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        h.gathered.append(buf, static_cast<std::size_t>(n));
        h.heard_ms = now;
        if (h.gathered.size() > wire::kFrameMax) drop(h);
        continue;
      }
      if (n < 0) {
        drop(h);
        continue;
      }
      // Its end: one whole message, this attempt's outcome for this verb,
      // and nothing after it; anything else was not the launch.
      wire::Decoder decoder;
      std::size_t consumed = 0;
      auto message = decoder.feed(h.gathered, consumed);
      const wire::OutcomeBody* outcome =
          message && *message && consumed == h.gathered.size() ? std::get_if<wire::OutcomeBody>(&(*message)->body)
                                                                : nullptr;
      if (outcome == nullptr || (*message)->attempt != begin.attempt || outcome->verb != verb) {
        drop(h);
        continue;
      }
      return writePipeFrame(**message, launch_deadline);
    }
  }();
  for (Heard& h : heard) drop(h);
  slot.close();
  return result;
}

}  // namespace kel::launch_diagnostics_launcher
