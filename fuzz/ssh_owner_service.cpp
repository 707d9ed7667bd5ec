// The home's SSH owner service fed what a client sends on ssh-owner.sock.
// One service runs for the whole process over a scratch home, on its own
// loop thread, and each input is one connection to its real socket.
//
// An input is a little-endian u16 length L, L bytes written to the home's
// host table (config.json) before the connection opens (none when L is 0,
// so a fleet listing then answers with no file), and then the wire stream:
// the frames as a client writes them (big-endian N = payload length + 1,
// the method byte, the payload). The harness sends one frame at a time, as
// a client carrying one request at a time does, and reads the answer before
// the next; a frame whose declared length runs past the input is sent as it
// is and the connection's write side shut.
//
// What a real client knows or is told is the harness's to supply: a frame
// of method 0xff is not sent but is a revocation barrier as another process
// of the home leaves it (32 destination bytes, then the file's bytes, which
// the harness writes to that destination's barrier file), and these JSON
// strings in a frame stand for values a client learns at run time:
//   "$epoch"     the service's epoch (an inspection answer names it)
//   "$context"   a whole request context for the host "$host" that
//                forwards the agent, as a client's pool builds it: the
//                creator binding the service issues for a stand-in ssh
//                (fuzz/standin/ssh.cpp, asked afresh for each frame, as a
//                binding ends with its last destination), the digest that
//                stand-in's configuration hashes to, a deadline ahead
//   "$digest"    that digest as the wire writes a digest, "$hex" in hex
//   "$barrier"   the digest's revocation barrier as the home has it now
//   "$intent"    the stand-in binding's creator intent
//   "$deadline"  a wall-clock deadline ahead
//   "$host"      the stand-in's host name
// The stand-in answers as a host that is always there: an acquisition
// starts a master the service can check, hold, ride and end, all without
// a network, and the same way every time.
//
// Invariants: every whole frame is answered or the connection closed within
// a deadline; an answer is one frame whose payload is at most the owner
// wire's JSON bound and parses as JSON; and once the connection has gone,
// a fresh connection's inspection probe is answered "unchanged", so no input
// leaves the service stuck or its tables poisoned.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "fuzz_support.h"
#include "socket_client.h"
#include "ssh/fleet_hosts.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"

namespace {

using fuzz_support::require;

constexpr std::int64_t kAnswerMs = fuzz_support::kDeadlineMs;
constexpr std::uint8_t kBarrier = 0xff;
// An inspection probe: {"request_id":1,"hint_only":true} on method 203.
const std::string kProbe("\0\0\0\x22\xcb{\"request_id\":1,\"hint_only\":true}", 38);

struct Home {
  std::string path;
  std::unique_ptr<kel::ssh_master_owner::Service> service;
};

Home& home() {
  static Home h = [] {
    Home made;
    made.path = fuzz_support::Scratch::get().path();
    // The agent gates of an acquisition keep their files in the runtime
    // directory, which outlives the process: in the scratch directory, each
    // replay begins with gates as cold as the last one's did, and leaves
    // nothing in the account's own.
    require(::setenv(std::string(kel::env_vars::name(kel::env_vars::Var::XDG_RUNTIME_DIR)).c_str(), made.path.c_str(), 1) == 0, "the runtime directory is the scratch one");
    auto s = kel::ssh_master_owner::Service::start(made.path, kel::io_ctx::systemClock());
    require(s.has_value(), "owner service starts");
    made.service = std::move(*s);
    return made;
  }();
  return h;
}

std::uint32_t declaredLength(std::string_view s) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// The next answer on the connection, or none once the service closed it.
struct Answer {
  std::uint8_t method = 0;
  std::string json;
};
std::optional<Answer> answer(fuzz_support::SocketClient& c) {
  const std::int64_t end = fuzz_support::monotonicMs() + kAnswerMs;
  constexpr const char* kLate = "a whole frame is answered or closed within the deadline";
  std::string h = c.read(5, end, kLate);
  if (h.size() < 5) {
    require(h.empty(), "an answer's header is whole");
    return std::nullopt;
  }
  const std::uint32_t n = declaredLength(h);
  require(n >= 1 && n - 1 <= kel::ssh_owner_wire::kJsonMax, "an answer's payload is within the JSON bound");
  std::string body = c.read(n - 1, end, kLate);
  require(body.size() == n - 1, "an answer's payload is whole");
  return Answer{static_cast<std::uint8_t>(h[4]), std::move(body)};
}

// The service frees a slot once it reads its connection's close, which a
// loaded machine may let it do after the next connection arrives: the
// inputs start once a fresh connection is served again.
void waitForAFreeSlot(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    fuzz_support::SocketClient probe(path);
    require(probe.ok() && probe.send(kProbe), "a probe connects");
    auto served = answer(probe);
    require(served.has_value() && served->method == 203, "a probe is answered");
    if (served->json.find("OwnerCapacity") == std::string::npos) return;
    require(std::chrono::steady_clock::now() < until, "the slots are free again once their connections close");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Once per process: with every slot held by a connection that was answered
// and now waits for nothing, a connection past the last slot takes the slot
// of the one idle longest (the first), which the service closes; with every
// slot held by a connection yet to send its first request, one past the last
// takes the slot of the oldest of them; and the slots are free again once
// their connections close (the first input's own shows it).
void fillEveryConnection(const std::string& path) {
  std::vector<fuzz_support::SocketClient> held;
  held.reserve(kel::ssh_master_owner::kConnections);
  for (std::size_t i = 0; i < kel::ssh_master_owner::kConnections; ++i) {
    held.emplace_back(path);
    require(held.back().ok(), "a connection within the capacity is accepted");
    // An answered probe: the service has taken this connection into a slot.
    require(held.back().send(kProbe), "probe is sent");
    auto a = answer(held.back());
    require(a.has_value() && a->method == 203, "a connection within the capacity is served");
  }
  fuzz_support::SocketClient over(path);
  require(over.ok() && over.send(kProbe), "the listener still accepts");
  auto a = answer(over);
  require(a.has_value() && a->method == 203 && a->json.find("OwnerCapacity") == std::string::npos,
          "a connection past the capacity takes the slot of an idle one");
  require(!answer(held.front()).has_value(), "the connection idle longest is closed");
  held.clear();
  waitForAFreeSlot(path);
  // A connection that has sent nothing yet is owed nothing either: the
  // oldest of them gives its slot up first.
  std::vector<fuzz_support::SocketClient> silent;
  silent.reserve(kel::ssh_master_owner::kConnections);
  for (std::size_t i = 0; i < kel::ssh_master_owner::kConnections; ++i) {
    silent.emplace_back(path);
    require(silent.back().ok(), "a connection within the capacity is accepted");
  }
  fuzz_support::SocketClient late(path);
  require(late.ok() && late.send(kProbe), "the listener still accepts");
  auto r = answer(late);
  require(r.has_value() && r->method == 203 && r->json.find("OwnerCapacity") == std::string::npos,
          "a connection past the capacity takes the slot of one that sent nothing");
  require(!answer(silent.front()).has_value(), "the oldest silent connection is closed");
  silent.clear();
  waitForAFreeSlot(path);
}

// The service's epoch, from the answer to a probe.
std::uint64_t ownerEpoch(const std::string& path) {
  static const std::uint64_t epoch = [&] {
    fuzz_support::SocketClient c(path);
    require(c.ok() && c.send(kProbe), "a probe connects");
    auto a = answer(c);
    require(a.has_value(), "a probe is answered");
    auto tree = kel::strict_json::parseTree(a->json);
    require(tree.has_value(), "a probe's answer is JSON");
    const auto* e = tree->root().find("owner_epoch");
    require(e && e->kind == kel::strict_json::Value::Kind::Number, "a probe's answer names the epoch");
    return std::stoull(std::string(e->text));
  }();
  return epoch;
}

constexpr std::string_view kStandinHost = "standin.invalid";
constexpr kel::ssh_executable::Intent kStandinIntent{'k', 'e', 'l', '-', 's', 't', 'a', 'n', 'd', 'i', 'n'};

// The creator binding the service issues now for the stand-in ssh.
kel::ssh_executable::Binding standinBinding(const std::string& home) {
  const std::int64_t until = fuzz_support::monotonicMs() + kAnswerMs;
  auto client = kel::ssh_owner_client::Client::connectWithSelection(home, until);
  require(client.has_value(), "a client connects for a binding");
  auto binding = client->creator(KEL_FUZZ_STANDIN_SSH, kStandinIntent, until,
                                 kel::io_ctx::systemClock().wallMs() + kAnswerMs);
  require(binding.has_value(), "the service pins the stand-in ssh");
  return *binding;
}

// The digest the stand-in's configuration hashes to for a forwarding
// master, as the service's own pool hashes it: the same for every binding
// of the file.
const kel::ssh::Digest& standinDigest(const std::string& home) {
  static const kel::ssh::Digest digest = [&] {
    kel::ssh::Pool pool(kel::ssh::PoolRole::owner, home);
    pool.forwards_agent = true;
    pool.served_client = true;
    require(pool.installCreator(kStandinHost, standinBinding(home)).has_value(), "the pool takes the binding");
    kel::ssh::SelectedAgent agent;
    agent.env = kel::ssh_command::AgentEnv::Kind::remove;
    agent.probed = true;
    pool.setSelectedAgent(agent);
    auto hashed = pool.hashConnection(kStandinHost, agent, kel::ssh::ConfigSource::fresh);
    require(hashed.has_value(), "the stand-in's configuration hashes");
    return hashed->digest;
  }();
  return digest;
}

std::string standinContext(const std::string& home) {
  kel::ssh_owner_wire::Context c;
  c.creator = standinBinding(home);
  c.host = std::string(kStandinHost);
  c.destination = standinDigest(home);
  c.forward_agent = true;
  c.deadline_ms = kel::io_ctx::systemClock().wallMs() + kAnswerMs;
  c.caller_path = "/usr/bin:/bin";
  std::string out;
  kel::ssh_owner_wire::appendContext(out, c);
  return out;
}

// The JSON a "$name" string of a frame stands for, made only when the frame
// names it.
std::string valueOf(std::string_view mark, const std::string& home, std::uint64_t epoch) {
  std::string out;
  if (mark == "\"$epoch\"") return std::to_string(epoch);
  if (mark == "\"$context\"") return standinContext(home);
  if (mark == "\"$digest\"") {
    kel::ssh_owner_wire::appendDigest(out, standinDigest(home));
  } else if (mark == "\"$hex\"") {
    const auto& d = standinDigest(home);
    out = "\"" + kel::hex::lower(d.data(), d.size()) + "\"";
  } else if (mark == "\"$barrier\"") {
    const auto barrier = kel::ssh_master_owner::readBarrier(home, standinDigest(home));
    out = std::to_string(barrier ? *barrier : 0);
  } else if (mark == "\"$intent\"") {
    kel::ssh_owner_wire::appendDigest(out, kStandinIntent);
  } else if (mark == "\"$deadline\"") {
    out = std::to_string(kel::io_ctx::systemClock().wallMs() + kAnswerMs);
  } else if (mark == "\"$host\"") {
    fuzz_support::appendJsonString(out, kStandinHost);
  }
  return out;
}

// The frame with every "$name" the harness supplies put as its value, its
// length header following.
std::string withValues(std::string_view frame, const std::string& home, std::uint64_t epoch) {
  static constexpr std::string_view kMarks[] = {"\"$epoch\"", "\"$context\"", "\"$digest\"", "\"$hex\"",
                                                "\"$barrier\"", "\"$intent\"", "\"$deadline\"", "\"$host\""};
  std::string body(frame.substr(4));
  for (const std::string_view mark : kMarks) {
    for (std::size_t at = body.find(mark); at != std::string::npos;) {
      const std::string value = valueOf(mark, home, epoch);
      body.replace(at, mark.size(), value);
      at = body.find(mark, at + value.size());
    }
  }
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  return out + body;
}

void writeBarrier(const std::string& home, std::string_view payload) {
  kel::ssh::Digest destination{};
  if (payload.size() < destination.size()) return;
  std::copy_n(payload.begin(), destination.size(), destination.begin());
  (void)::mkdir((home + "/ssh").c_str(), 0700);
  (void)::mkdir((home + "/ssh/o2").c_str(), 0700);
  fuzz_support::writeFile(kel::ssh_master_owner::barrierPath(home, destination), payload.substr(destination.size()));
}

void writeHostTable(const std::string& path, std::string_view bytes) {
  const std::string file = path + "/config.json";
  if (bytes.empty()) {
    (void)::unlink(file.c_str());
    return;
  }
  fuzz_support::writeFile(file, bytes);
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  if (in.size() < 2 || in.size() > 3 * kel::ssh_owner_wire::kJsonMax) return 0;
  const std::size_t table = std::uint8_t(in[0]) | (std::size_t(std::uint8_t(in[1])) << 8);
  in.remove_prefix(2);
  if (table > in.size()) return 0;
  Home& h = home();
  static const bool filled = (fillEveryConnection(h.service->path()), true);
  (void)filled;
  writeHostTable(h.path, in.substr(0, table));
  in.remove_prefix(table);

  {
    fuzz_support::SocketClient c(h.service->path());
    require(c.ok(), "client connects");
    bool open = true;
    bool watching = false;
    while (open && !in.empty()) {
      if (in.size() < 5) {
        open = c.send(in);
        break;
      }
      const std::uint32_t n = declaredLength(in);
      const std::size_t whole = 4 + std::size_t(n);
      if (n == 0 || whole > in.size()) {
        // A header the service refuses, or a frame the input cuts short.
        open = c.send(in);
        break;
      }
      const std::string_view raw = in.substr(0, whole);
      const auto method = static_cast<std::uint8_t>(raw[4]);
      in.remove_prefix(whole);
      if (method == kBarrier) {
        writeBarrier(h.path, raw.substr(5));
        continue;
      }
      const std::string frame = withValues(raw, h.path, ownerEpoch(h.service->path()));
      if (!c.send(frame)) break;
      auto a = answer(c);
      if (!a) {
        open = false;
        break;
      }
      // A watching connection is sent a listing whenever the host table
      // changes, so one may come before the answer (or the close) another
      // frame on it gets.
      require(a->method == method || (watching && a->method == kel::fleet_hosts::kMethodWatch),
              "an answer carries its request's method");
      require(kel::strict_json::parseTree(a->json).has_value(), "an answer's payload is JSON");
      watching = watching || a->method == kel::fleet_hosts::kMethodWatch;
    }
    if (open) {
      c.shutWrite();
      // What the service still says before it closes is an answer too.
      while (auto a = answer(c)) require(kel::strict_json::parseTree(a->json).has_value(), "an answer's payload is JSON");
    }
  }

  fuzz_support::SocketClient probe(h.service->path());
  require(probe.ok(), "probe connects");
  require(probe.send(kProbe), "probe is sent");
  auto a = answer(probe);
  require(a.has_value() && a->method == 203, "the service still answers a fresh connection");
  require(a->json.find("\"outcome\":\"unchanged\"") != std::string::npos, "the probe is answered unchanged");
  return 0;
}
