/*
 * Takes in resume reports during a read of terminal output and turns them into stored records once
 * the read is done. offer checks and queues a body; settleAndPublish runs the queue through
 * settle, which edits table_, then brings watcher_ in line with the table and calls stage to hand
 * it to writer_. service is the second way into stage, for changes the watcher reports. Capturing
 * needs both a token and a terminal device at construction, while the writer is optional: without
 * it the table lives in memory alone.
 */
#include "program/resume_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "program/program_resume_launch.h"
#include "program/program_resume_owner.h"
#include "program/program_resume_store.h"
#include "session_host/resume_stage.h"

namespace kel::resume_capture {
namespace {

namespace pr = program_resume;
namespace store = program_resume_store;

inline constexpr std::size_t kQueueSlots = 8;

// Fixed storage inside the host, so queueing a body allocates nothing. Bytes past len may be left
// from an earlier, longer body.
struct Body {
  std::uint16_t len = 0;
  std::array<char, pr::kBodyMax> bytes{};
};

// The state directory as the store writer uses it: created with its
// parents, opened without following a final link, this account's and 0700
// (set on the opened directory, never through its name); -1 when it cannot
// be had so.
int openResumeStateDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return -1;
  auto dir = fs_compat::privateDirAbsolute(path);
  if (!dir) return -1;
  // The duplicate stays open after dir goes away and belongs to the caller. A failed fcntl also
  // gives -1, so callers test one value.
  return ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
}

class Host final : public host_loop::ResumeHost, public program_stream::ResumeCapture {
 public:
  Host(const host_loop::ResumeStart& start, Inspect inspect)
      : inspect_(inspect ? std::move(inspect) : Inspect(program_resume_owner::inspect)),
        table_(std::make_unique<pr::Table>()),
        uid_(start.uid) {
    if (auto token = pr::Token::parseChildEnv(start.child_env); token && start.pty_device) {
      token_ = *token;
      pty_device_ = *start.pty_device;
      capturing_ = true;
      token->wipe();
    }
    if (start.state_dir) startWriter(*start.state_dir);
  }

  ~Host() override {
    writer_.reset();
    if (dir_ >= 0) ::close(dir_);
    token_.wipe();
    // settleAndPublish resets just the count, so settled bodies stay in their slots until here. A
    // plain memset on memory about to die could be optimised away.
    for (auto& b : queue_) ::explicit_bzero(b.bytes.data(), b.bytes.size());
  }

  // ---- the stream's side ----

  void offer(std::string_view body) override {
    // A full queue keeps the earlier bodies and drops the newcomer: a ninth is lost. The MAC check
    // stands last, so it is not spent on a body that has no slot.
    if (!capturing_ || queued_ == kQueueSlots || !token_.verifiesBody(body)) return;
    Body& slot = queue_[queued_++];
    std::memcpy(slot.bytes.data(), body.data(), body.size());
    slot.len = static_cast<std::uint16_t>(body.size());
  }

  // ---- the loop's side ----

  program_stream::ResumeCapture* capture() override { return capturing_ ? this : nullptr; }

  void settleAndPublish() override {
    if (queued_ == 0) return;
    // Compared after the batch, so several changes in one read cost a single sync and a single
    // stage, and a batch that changed nothing costs neither.
    const std::uint64_t generation = table_->generation;
    const std::int64_t now_s = io_ctx::systemClock().wallSeconds();
    const std::int64_t now_ms = posix_compat::monotonicMs();
    for (std::size_t i = 0; i < queued_; ++i) {
      settle(std::string_view(queue_[i].bytes.data(), queue_[i].len), now_s);
    }
    // Reset ahead of the early return; otherwise a batch that left the table unchanged would keep
    // its slots taken.
    queued_ = 0;
    if (table_->generation == generation) return;
    watcher_.sync(*table_, now_ms);
    stage();
  }

  void appendPollFds(std::vector<pollfd>& fds) override { watcher_.appendPollFds(fds); }

  std::optional<std::int64_t> pollTimeoutMs() const override {
    return watcher_.pollTimeoutMs(*table_, posix_compat::monotonicMs());
  }

  void service(std::span<const pollfd> polled) override {
    if (watcher_.service(*table_, polled, posix_compat::monotonicMs())) stage();
  }

  void stopAndFlush() override {
    // Dropping writer_ makes a later stop of either kind do nothing and turns stage into a no-op,
    // while the table can still change.
    if (!writer_) return;
    writer_->stopAndFlush();
    writer_.reset();
  }

  void stopAndDiscard() override {
    if (!writer_) return;
    writer_->stopAndDiscard();
    writer_.reset();
  }

 private:
  void startWriter(std::string_view state_dir) {
    dir_ = openResumeStateDir(state_dir);
    if (dir_ < 0) return;
    auto w = store::Writer::start(dir_);
    if (!w) {
      log::default_log.warn("program resume writer start failed err={}", errorName(w.error()));
      ::close(dir_);
      dir_ = -1;
      return;
    }
    writer_ = std::move(*w);
  }

  void settle(std::string_view body, std::int64_t now_s) {
    const pr::Verdict v = pr::validate(token_, body, now_s, table_->marks, command_);
    switch (v.tag) {
      case pr::Verdict::Tag::ignored: return;
      case pr::Verdict::Tag::rejected:
        if (v.owner) table_->reject(*v.owner);
        return;
      case pr::Verdict::Tag::clear: table_->clear(*v.owner, v.time); return;
      case pr::Verdict::Tag::set: {
        // The facts are used by accept before the next report reuses cwd_buf_, and command_
        // likewise serves one report at a time.
        auto facts = inspect_(*v.owner, pty_device_, uid_, cwd_buf_);
        if (!facts) {
          log::default_log.info("OSC 7577 report refused owner={} err={}", *v.owner, errorName(facts.error()));
          table_->reject(*v.owner);
          return;
        }
        table_->accept(*v.owner, v.time, *facts, command_, now_s);
        return;
      }
    }
  }

  // Hands the table to the store writer as one document (or a removal).
  void stage() {
    if (!writer_) return;
    auto views = store::recordViews(*table_);
    if (!views) {
      log::default_log.warn("program resume record encode failed err={}", errorName(views.error()));
      return;
    }
    // No document means remove; an empty string would still be staged as a write.
    resume_stage::stageResumeTable(*views, uid_, [&](std::optional<std::string> doc) {
      writer_->stage(doc ? store::Staged{store::Staged::Kind::write, std::move(*doc)}
                         : store::Staged{store::Staged::Kind::remove, {}});
    });
  }

  Inspect inspect_;
  std::unique_ptr<pr::Table> table_;
  program_resume_launch::OwnerWatcher watcher_;
  int dir_ = -1;
  std::unique_ptr<store::Writer> writer_;
  std::uint32_t uid_ = 0;
  std::uint64_t pty_device_ = 0;
  bool capturing_ = false;
  pr::Token token_;
  std::array<Body, kQueueSlots> queue_{};
  std::size_t queued_ = 0;
  pr::Command command_;
  std::array<char, 4096> cwd_buf_{};
};

}  // namespace

Result<std::unique_ptr<host_loop::ResumeHost>> make(const host_loop::ResumeStart& start, Inspect inspect) {
  return out_of_memory::attempt([&]() -> Result<std::unique_ptr<host_loop::ResumeHost>> {
    return std::unique_ptr<host_loop::ResumeHost>(std::make_unique<Host>(start, std::move(inspect)));
  });
}

void install(host_loop::Services& services) {
  // No inspect is passed, so the constructor falls back to program_resume_owner::inspect.
  services.makeResume = [](const host_loop::ResumeStart& start) { return make(start); };
}

}  // namespace kel::resume_capture
