// An in-process stand-in for the home daemon's SSH owner service, kept for
// the one test the real service cannot play (an owner that never answers a
// release); every other test meets the real service. For tests
// where client pools (and the launch verb) must meet a real master: it
// listens on <home>/ssh-owner.sock (peers of another uid are dropped),
// speaks the owner RPC frame, and answers
//   ssh_owner_inspect: the capability probe (capability 4, its epoch),
//     binding requests (a proposed path is pinned under a new generation;
//     a binding to verify is confirmed), and context inspections;
//   ssh_owner_acquire: drives an owner pool per host as the service would
//     (creator installed from the context, agent selected from it, budgets,
//     operation, deadline) and answers with a lease, the master's instance
//     and the reuse kind, or the pool's failure text;
//   ssh_owner_release: confirmed (or never answered, when asked to hang).
// `refuse_with` makes every request but the probe fail with that name.
// A thread per connection; the destructor stops them and the pools.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/observability.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"
#include "support/own_peer.h"

namespace kel::test {

class TestOwner {
 public:
  explicit TestOwner(std::string home, std::uint64_t epoch = 41) : home_(std::move(home)), epoch_(epoch) {
    path_ = home_ + "/ssh-owner.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    agent_gate::Options own;
    own.gate_dir = home_ + "/gate";
    gate_ = agent_gate::AgentGate::initWithOptions(own).value_or(nullptr);
    accept_ = std::thread([this] { loop(); });
  }
  ~TestOwner() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    pools_.clear();
  }
  TestOwner(const TestOwner&) = delete;
  TestOwner& operator=(const TestOwner&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t epoch() const { return epoch_; }
  std::string refuse_with;     // set before the clients connect
  std::atomic<bool> hang_release{false};
  // The next this many connections get the service's capacity refusal.
  std::atomic<int> refuse_capacity{0};
  // The next this many connections are closed after their first answer, as
  // a full service sheds an idle connection.
  std::atomic<int> shed_after_answer{0};
  std::atomic<int> accepted{0};
  std::vector<std::string> hints() {
    std::lock_guard l(m_);
    return hints_;
  }
  // The owner pool of a host, once a request built it.
  ssh::Pool* pool(const std::string& host) {
    std::lock_guard l(m_);
    auto it = pools_.find(host);
    return it == pools_.end() ? nullptr : it->second.get();
  }

 private:
  using Value = strict_json::Value;

  static bool readFull(int fd, void* buf, std::size_t n, const std::atomic<bool>& stop) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      int r = ::poll(&pf, 1, 50);
      if (stop) return false;
      if (r <= 0) continue;
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static std::string reply(std::uint64_t id, std::string_view outcome, std::string_view rest) {
    return fmt::format("{{\"request_id\":{},\"outcome\":\"{}\",{}}}", id, outcome, rest);
  }
  static std::string plain(std::uint64_t id, std::string_view outcome) {
    return reply(id, outcome,
                 "\"error_name\":null,\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":null,"
                 "\"owner_epoch\":null,\"acquired\":null,\"inspection\":null");
  }
  static std::string refused(std::uint64_t id, std::string_view name, std::string_view outcome = "refused",
                             std::string_view reason = {}, std::string_view kind = "unknown") {
    std::string r = "null";
    if (!reason.empty()) {
      r.clear();
      kel::log::writeJsonString(r, reason);
    }
    return reply(id, outcome,
                 fmt::format("\"error_name\":\"{}\",\"reason\":{},\"failure_kind\":\"{}\",\"capability\":null,"
                             "\"owner_epoch\":null,\"acquired\":null,\"inspection\":null",
                             name, r, kind));
  }

  std::string inspect(std::uint64_t id, const Value& root) {
    if (const Value* br = root.find("binding_request")) {
      if (!refuse_with.empty()) return refused(id, refuse_with);
      const Value* verify = br->find("verify");
      if (verify && verify->kind == Value::Kind::Object) {
        auto b = ssh_owner_wire::bindingFrom(*verify);
        if (!b || b->token.epoch != epoch_) return refused(id, "OwnerGenerationChanged");
        if (auto c = b->image.check(); !c) return refused(id, errorName(c.error()));
        return plain(id, "unchanged");
      }
      const Value* proposed = br->find("proposed_path");
      const Value* intent = br->find("intent");
      if (!proposed || proposed->kind != Value::Kind::String || !intent) return refused(id, "SshExecutableNotFound");
      auto img = ssh_executable::Image::capture(proposed->text);
      if (!img) return refused(id, errorName(img.error()));
      auto digest = ssh_owner_wire::digestFrom(*intent);
      if (!digest) return refused(id, "InvalidOwnerRequest");
      ssh_executable::Binding b{*img, {epoch_, ++generation_, *digest}};
      std::string binding;
      ssh_executable::appendBindingJson(binding, b);
      return reply(id, "changed",
                   "\"error_name\":null,\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":null,"
                   "\"owner_epoch\":null,\"acquired\":null,\"inspection\":null,\"binding\":" +
                       binding);
    }
    if (const Value* ctx = root.find("context"); ctx && ctx->kind == Value::Kind::Object) {
      if (!refuse_with.empty()) return refused(id, refuse_with);
      std::string dest;
      if (const Value* d = ctx->find("destination")) {
        if (auto digest = ssh_owner_wire::digestFrom(*d)) ssh_owner_wire::appendDigest(dest, *digest);
      }
      if (dest.empty()) return refused(id, "InvalidOwnerRequest");
      return reply(id, "unchanged",
                   fmt::format("\"error_name\":null,\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":null,"
                               "\"owner_epoch\":null,\"acquired\":null,\"inspection\":{{\"destination\":{},"
                               "\"epoch\":{},\"barrier\":0,\"generation\":0,\"phase\":\"absent\",\"active_uses\":0,"
                               "\"idle_deadline_ms\":null}}",
                               dest, epoch_));
    }
    return reply(id, "unchanged",
                 fmt::format("\"error_name\":null,\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":4,"
                             "\"owner_epoch\":{},\"acquired\":null,\"inspection\":null",
                             epoch_));
  }

  std::string acquire(std::uint64_t id, const Value& root, std::string_view body) {
    if (!refuse_with.empty()) return refused(id, refuse_with);
    const Value* ctx = root.find("context");
    if (!ctx || ctx->kind != Value::Kind::Object) return refused(id, "InvalidOwnerRequest");
    if (const Value* hint = root.find("hint_only"); hint && hint->kind == Value::Kind::Bool && hint->boolean) {
      const Value* record_host = ctx->find("record_host");
      if (!record_host || record_host->kind != Value::Kind::String) return refused(id, "InvalidOwnerRequest");
      std::lock_guard l(m_);
      hints_.emplace_back(record_host->text);
      return plain(id, "unchanged");
    }
    const Value* host = ctx->find("host");
    const Value* creator = ctx->find("creator");
    if (!host || host->kind != Value::Kind::String || !creator) return refused(id, "InvalidOwnerRequest");
    auto binding = ssh_owner_wire::bindingFrom(*creator);
    if (!binding) return refused(id, "InvalidOwnerRequest");
    const std::string h(host->text);
    auto text = [](const Value* v) -> std::optional<std::string> {
      if (v && v->kind == Value::Kind::String) return std::string(v->text);
      return std::nullopt;
    };
    std::lock_guard work(work_mutex_);
    ssh::Pool* pool;
    {
      std::lock_guard l(m_);
      auto& slot = pools_[h];
      if (!slot) {
        slot = std::make_unique<ssh::Pool>(ssh::PoolRole::owner, home_);
        slot->ssh_config = text(ctx->find("ssh_config"));
        slot->caller_path = text(ctx->find("caller_path"));
        slot->served_client = true;
        (void)slot->installCreator(h, *binding);
        ssh::SelectedAgent a;
        const Value* sock = ctx->find("agent_socket");
        const Value* without = ctx->find("agent_without_socket");
        const Value* disabled = ctx->find("agent_disabled");
        a.disabled = disabled && disabled->kind == Value::Kind::Bool && disabled->boolean;
        if (sock && sock->kind == Value::Kind::String) {
          a.socket = std::string(sock->text);
          a.env = ssh_command::AgentEnv::Kind::set;
        } else {
          a.env = without && without->text == "inherit" ? ssh_command::AgentEnv::Kind::inherit
                                                        : ssh_command::AgentEnv::Kind::remove;
        }
        slot->setSelectedAgent(a);
      }
      pool = slot.get();
    }
    if (auto at = body.find("\"budgets\":"); at != std::string_view::npos) {
      auto end = body.find('}', at);
      if (auto b = ssh_budgets::fromJson(body.substr(at + 10, end + 1 - (at + 10)))) pool->budgets = *b;
    }
    pool->owner_operation = ssh::OwnerOperation{gate_.get(), &cancel_};
    pool->operation_deadline = io_ctx::MonotonicMs::now().plus(60000);
    const Value* fwd = ctx->find("forward_agent");
    auto r = pool->ensureMasterCaptured(h, fwd && fwd->kind == Value::Kind::Bool && fwd->boolean);
    if (!r) {
      auto f = pool->copyEstablishFailure(ssh::kFailureTextMax);
      return refused(id, errorName(r.error()), "failed", f && f->reason ? *f->reason : std::string{},
                     f ? ssh::failureKindName(f->kind) : "unknown");
    }
    ssh::Digest instance{};
    {
      std::lock_guard l(pool->mutex);
      if (auto it = pool->masters.find(h); it != pool->masters.end() && it->second.socket_identity) {
        instance = *it->second.socket_identity;
      }
    }
    std::string acquired = "{\"lease\":";
    ssh_owner_wire::appendLease(acquired, {epoch_, 1, ++lease_id_, 0});
    acquired += ",\"instance\":";
    ssh_owner_wire::appendDigest(acquired, instance);
    acquired += ",\"reuse\":\"";
    acquired += *r == ssh::PoolEnsureResult::rebuilt            ? "rebuilt"
                : *r == ssh::PoolEnsureResult::reused_saturated ? "saturated"
                                                                : "ready";
    acquired += "\"}";
    return reply(id, "changed",
                 "\"error_name\":null,\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":null,"
                 "\"owner_epoch\":null,\"acquired\":" +
                     acquired + ",\"inspection\":null");
  }

  void serve(int c) {
    if (!peerIsThisAccount(c)) return;
    accepted += 1;
    if (refuse_capacity.fetch_sub(1) > 0) {
      const std::string json = R"({"request_id":0,"outcome":"refused","error_name":"OwnerCapacity"})";
      auto ch = rpc_wire::encodeHeader(203, static_cast<std::uint32_t>(json.size()));
      std::string frame(reinterpret_cast<const char*>(ch.data()), ch.size());
      frame += json;
      (void)!::write(c, frame.data(), frame.size());
      return;
    }
    const bool shed = shed_after_answer.fetch_sub(1) > 0;
    for (;;) {
      std::array<std::uint8_t, rpc_wire::kHeaderLen> h{};
      if (!readFull(c, h.data(), h.size(), stop_)) return;
      auto header = rpc_wire::parseHeader(h);
      if (!header) return;
      std::string body(header->payload_len, '\0');
      if (!readFull(c, body.data(), body.size(), stop_)) return;
      auto tree = strict_json::parseTree(body);
      if (!tree) return;
      const Value& root = tree->root();
      std::uint64_t id = 0;
      if (const Value* rid = root.find("request_id")) (void)strict_json::detail::integerFrom(rid->text, id);
      const std::uint8_t method = h[4];
      std::string out;
      if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_inspect)) {
        out = inspect(id, root);
      } else if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_acquire)) {
        out = acquire(id, root, body);
      } else if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_release)) {
        if (hang_release) {
          while (!stop_) io_ctx::sleepMs(20);
          return;
        }
        out = plain(id, "unchanged");
      } else {
        out = refused(id, "InvalidOwnerMethod");
      }
      auto frame_header = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(out.size()));
      std::string frame(reinterpret_cast<const char*>(frame_header.data()), frame_header.size());
      frame += out;
      if (::write(c, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
      if (shed) return;
    }
  }
  void loop() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  std::string home_, path_;
  std::uint64_t epoch_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> lease_id_{0};
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> cancel_{0};
  std::shared_ptr<agent_gate::AgentGate> gate_;
  std::mutex m_, work_mutex_;
  std::map<std::string, std::unique_ptr<ssh::Pool>> pools_;
  std::vector<std::thread> conns_;
  std::vector<std::string> hints_;
  std::thread accept_;
};

}  // namespace kel::test
