#include "program/program_capture.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/log.h"
#include "program/program_status.h"
#include "program/program_status_control.h"
#include "program/program_status_publisher.h"
#include "program/terminal_notify.h"
#include "state/shell_identity.h"

namespace kel::program_capture {
namespace {

namespace psc = program_status_control;
namespace ps = program_status;

constexpr std::size_t kProbeLen = 56;
constexpr std::uint16_t kProbeKind = 23;
constexpr std::uint16_t kAnswerKind = 24;
constexpr std::uint16_t kAnswerVersion = 8;
constexpr std::size_t kNameMax = 256;

std::array<std::uint8_t, 16> randomBytes() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  return b;
}

std::string hexOf(const std::array<std::uint8_t, 16>& b) {
  std::string out(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) hex::writeByte(b[i], out.data() + 2 * i);
  return out;
}

class Capture final : public host_loop::ProgramHost {
 public:
  Capture(std::string_view session, std::string_view socket_dir, std::string& replies)
      : session_(session), replies_(replies), table_(hexOf(randomBytes())) {
    startPublisher(socket_dir);
  }

  void report(const terminal::osc::parsers::program_status::Report& r) override {
    table_.apply(r.data, io_ctx::systemClock().wallMs(), stamp_);
    publish();
  }

  std::uint64_t updateOrder() const override { return table_.updateOrder(); }

  // A program's group gave the terminal back to the shell: its running
  // records written before `order` are over.
  void observeForeground(std::uint64_t order, std::optional<std::int32_t> group, std::int32_t leader) override {
    if (previous_ && *previous_ != leader && group == leader) {
      table_.drop(ps::Drop{ps::Drop::Kind::foreground, 0, order, *previous_});
      publish();
    }
    previous_ = group;
  }

  void stampWith(std::optional<std::int32_t> group) override { stamp_ = group; }

  void notify(std::string_view title, std::string_view body) override {
    if (notifier_) notifications_.offer(*notifier_, title, body);
  }
  void publishNotifications() override {
    if (notifier_) notifications_.publish(*notifier_);
  }

  void query(terminal::osc::Terminator t) override {
    const std::string_view end = t == terminal::osc::Terminator::bel ? std::string_view("\x07") : "\x1b\\";
    const std::size_t len = 8 + end.size();
    // Never grown here: an answer that does not fit the queue is dropped.
    if (replies_.size() + len > kRepliesMax || replies_.capacity() - replies_.size() < len) return;
    replies_.append("\x1b]7501;?");
    replies_.append(end);
  }

  void newPrompt() override {
    table_.drop(ps::Drop{ps::Drop::Kind::prompt, 0, 0, 0});
    publish();
  }
  void fullReset() override {
    table_.clear("");
    publish();
  }

  void acknowledgeInput(std::int64_t now_ms) override {
    table_.drop(ps::Drop{ps::Drop::Kind::input, now_ms, 0, 0});
    publish();
  }
  void sawOutput(std::int64_t now_ms) override { last_output_ms_ = now_ms; }

  std::optional<std::string> probe(std::string_view p) override {
    const bool extended = p.size() == kProbeLen + 1;
    if (p.size() != kProbeLen && !extended) return std::nullopt;
    if (psc::readU16(p, 0) != p.size() || psc::readU16(p, 2) != 0 || psc::readU16(p, 4) != 1 ||
        psc::readU16(p, 6) != kProbeKind) {
      return std::nullopt;
    }
    const std::string_view broker = p.substr(24, 32);
    if (!psc::hexText(broker) || (extended && p[56] != 1)) return std::nullopt;
    if (session_.size() > kNameMax || !shell_identity::parseSplitBackingId(session_)) return std::nullopt;
    // A broker of a new incarnation makes the publisher confirm afresh;
    // the first one seen is only remembered.
    if (observed_broker_ && *observed_broker_ != broker && publisher_) publisher_->reconnect();
    observed_broker_ = std::string(broker);
    std::string a;
    psc::appendLe(a, 60 + session_.size() + (extended ? 8 : 0), 4);
    psc::appendLe(a, 1, 2);
    psc::appendLe(a, kAnswerKind, 2);
    psc::appendLe(a, kAnswerVersion, 2);
    a.append(p.substr(8, 16));
    a.append(table_.instance());
    psc::appendLe(a, session_.size(), 2);
    a.append(session_);
    if (extended) {
      psc::appendLe(a, last_output_ms_ ? static_cast<std::uint64_t>(*last_output_ms_) : ~std::uint64_t{0}, 8);
    }
    return a;
  }

  Result<std::string> startDismiss(std::string_view payload, std::string& context) override {
    psc::Frame f = KEL_TRY(psc::decode(payload, psc::Phase::discover));
    if (!f.tail.empty() || f.context.key != session_) return fail(Error::WrongBacking);
    if (f.context.challenge != std::array<std::uint8_t, 16>{} || f.context.instance != std::string(32, '0')) {
      return fail(Error::InvalidChallenge);
    }
    psc::Context c{session_, std::string(table_.instance()), f.context.nonce, randomBytes()};
    std::string answer = KEL_TRY(psc::encode(psc::Phase::challenge, c, ""));
    // The challenge frame itself is the exchange to keep.
    context = answer;
    return answer;
  }

  Result<std::string> finishDismiss(std::string_view context, std::string_view payload) override {
    if (payload.size() >= psc::kFrameMax + 1) return fail(Error::InvalidLength);
    const psc::Context expected = KEL_TRY(psc::decode(context, psc::Phase::challenge)).context;
    psc::Frame f = KEL_TRY(psc::decode(payload, psc::Phase::dismiss));
    KEL_TRY_VOID(psc::match(f.context, expected));
    const std::optional<std::string> id = KEL_TRY(psc::dismissTarget(f.tail));
    if (table_.instance() != expected.instance) return fail(Error::WrongInstance);
    const std::optional<std::string_view> target = id ? std::optional<std::string_view>(*id) : std::nullopt;
    bool accepted = true;
    bool changed = false;
    if (!publishes_ && table_.canDismiss(target)) {
      // Nobody would hear of the change: refuse it rather than lose it.
      accepted = false;
    } else {
      changed = table_.dismiss(target);
      publish();
    }
    return psc::encode(psc::Phase::receipt, expected, psc::receiptTail(accepted, changed, table_.seq()));
  }

 private:
  void startPublisher(std::string_view socket_dir) {
    if (!shell_identity::parseSplitBackingId(session_)) return;
    startForwarder();
    // The home daemon's socket sits beside the session socket directory.
    const std::size_t slash = socket_dir.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string socket = std::string(socket_dir.substr(0, slash)) + "/kel.sock";
    auto p = std::make_unique<program_status_publisher::Publisher>(socket, session_, table_.snapshot());
    if (auto r = p->start(); !r) {
      log::default_log.warn("program publication off session={} err={}", session_, errorName(r.error()));
      return;
    }
    publisher_ = std::move(p);
    publishes_ = true;
  }

  // Notifications go to the daemon of the attention home, which
  // KEL_ATTENTION_HOME may set apart from the shell's own home.
  void startForwarder() {
    auto home = kel_home::resolveAttentionHome();
    if (!home) {
      log::default_log.warn("terminal notifications off session={} err={}", session_, errorName(home.error()));
      return;
    }
    auto n = std::make_unique<terminal_notify::Forwarder>(*home + "/kel.sock", session_);
    if (auto r = n->start(); !r) {
      log::default_log.warn("terminal notifications off session={} err={}", session_, errorName(r.error()));
      return;
    }
    notifier_ = std::move(n);
  }

  // Hands every change of the table to the publisher.
  void publish() {
    if (!publisher_ || table_.seq() == published_seq_) return;
    publisher_->offer(table_.snapshot());
    published_seq_ = table_.seq();
  }

  std::string session_;
  std::string& replies_;
  ps::Table table_;
  std::optional<std::int64_t> last_output_ms_;
  std::optional<std::string> observed_broker_;
  bool publishes_ = false;
  std::optional<std::int32_t> stamp_;
  std::optional<std::int32_t> previous_;  // the foreground group last observed
  std::uint64_t published_seq_ = 1;
  terminal_notify::Capture notifications_;  // what the current read raised
  // Last, so their threads stop before the table goes.
  std::unique_ptr<terminal_notify::Forwarder> notifier_;
  std::unique_ptr<program_status_publisher::Publisher> publisher_;
};

}  // namespace

std::unique_ptr<host_loop::ProgramHost> make(std::string_view session, std::string_view socket_dir,
                                                std::string& replies) {
  return std::make_unique<Capture>(session, socket_dir, replies);
}

void install(host_loop::Services& services) {
  services.makeProgram = [](std::string_view session, std::string_view socket_dir, std::string& replies) {
    return make(session, socket_dir, replies);
  };
}

}  // namespace kel::program_capture
