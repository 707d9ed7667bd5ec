/*
 * Runs one OSC 5522 command at a time: apply() parses the metadata and picks the path. A read is
 * finished within its command: the request goes to the embedder with a reply function and a
 * context on the stack, and the reply is encoded to write_pty. A write spans several commands,
 * gathered in state.write until a wdata without a MIME type commits it. A commit or a failing
 * chunk ends the write through finish(), which sends one status and drops it. Both paths share the
 * same grants, kept apart by direction.
 */
#include "terminal/protocols/kitty/clipboard_protocol.h"

#include <new>
#include <string>
#include <vector>

#include "base/out_of_memory.h"
#include "terminal/protocols/kitty/clipboard_command.h"
#include "terminal/protocols/kitty/clipboard_response.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::clipboard_protocol {
namespace {

using clipboard_command::Metadata;
using clipboard_command::Operation;
using clipboard_command::Status;
using clipboard_grants::Direction;
using clipboard_write::Outcome;

constexpr std::string_view kLogScope = "stream_terminal";
constexpr std::size_t kMaxReadMimes = 4;

void logOom() { parser_log::warn(kLogScope, "error handling kitty clipboard err=error.{}", errorName(Error::OutOfMemory)); }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Encodes and writes one answer; nothing without write_pty or memory.
void respond(const clipboard::Effects& effects, const clipboard_response::Response& r) {
  if (!effects.write_pty) return;
  // A reply that cannot be built is not sent; the program asks again.
  (void)out_of_memory::attempt([&] {
    std::string out;
    out.reserve(1024);
    r.encode(out);
    effects.write_pty(out);
  });
}

void statusAnswer(const clipboard::Effects& effects, Operation op, Status status, std::string_view id,
                  osc::Terminator t) {
  clipboard_response::Response r;
  r.id = id;
  r.op = op;
  r.status = status;
  r.terminator = t;
  respond(effects, r);
}

// Ends the open write with one answer. The id is a view into the write, so the answer has to go
// out before abort() frees it. Without an open write nothing is sent.
void finish(State& state, const clipboard::Effects& effects, Status status, osc::Terminator t) {
  if (state.write) statusAnswer(effects, Operation::write, status, state.write->id(), t);
  state.abort();
}

// Context of one clipboard_read call. It lives on the stack of kittyClipboardRead and holds views
// and pointers, so reply() has to run before the callback returns; `replied` then tells whether it
// did.
struct ReadState {
  State* state;
  const clipboard::Effects* effects;
  std::string_view id;
  std::string_view pw;  // the effective password
  std::span<const std::string_view> mimes;
  bool primary;
  bool list;
  osc::Terminator terminator;
  bool replied = false;

  static void reply(void* ctx, const clipboard::Read::Result& result) {
    auto* self = static_cast<ReadState*>(ctx);
    if (self->replied) {
      parser_log::warn(kLogScope, "clipboard read replied more than once, ignoring");
      return;
    }
    self->replied = true;
    using Tag = clipboard::Read::Result::Tag;
    Status status = Status::eperm;
    switch (result.tag) {
      case Tag::denied: status = Status::eperm; break;
      case Tag::unsupported: status = Status::enosys; break;
      case Tag::busy: status = Status::ebusy; break;
      case Tag::io_error: status = Status::eio; break;
      case Tag::success: self->success(result); return;
    }
    statusAnswer(*self->effects, Operation::read, status, self->id, self->terminator);
  }

  void success(const clipboard::Read::Result& result) {
    if (result.remember && !pw.empty()) {
      // A grant that cannot be stored is only logged; the contents are still sent.
      if (!out_of_memory::attempt([&] {
        state->grants.grant(pw, Direction::read, false);
      })) {
        parser_log::warn(kLogScope, "error recording clipboard grant err=error.{}", errorName(Error::OutOfMemory));
      }
    }
    if (!effects->write_pty) return;
    if (!out_of_memory::attempt([&] {
      std::vector<clipboard::Content> selected;
      // The answer follows the order of the request and takes the first content of each wanted
      // type. A request for b and a against contents a, b, c sends b, then a; a wanted type
      // without content is left out and causes no error.
      for (auto want : mimes) {
        for (const auto& c : result.contents) {
          if (c.mime == want) {
            selected.push_back(c);
            break;
          }
        }
      }
      std::string out;
      out.reserve(1024);
      clipboard_response::ReadSuccess{id, primary, list, result.available, selected, terminator}.encode(out);
      effects->write_pty(out);
    })) {
      parser_log::warn(kLogScope, "error replying to clipboard read err=error.{}", errorName(Error::OutOfMemory));
      // The success reply is complete before anything is written, so if memory runs out while
      // building it, a single EIO can still take its place.
      statusAnswer(*effects, Operation::read, Status::eio, id, terminator);
    }
  }
};

void kittyClipboardRead(State& state, const clipboard::Effects& effects, const Metadata& meta,
                        std::string_view payload, osc::Terminator t) {
  auto decoded = clipboard_command::Payload::init(payload);
  // A payload that does not decode to UTF-8 text gets no answer at all.
  if (!decoded || !decoded->isValidUtf8()) return;
  if (!effects.clipboard_read) {
    statusAnswer(effects, Operation::read, Status::eperm, meta.id, t);
    return;
  }
  std::vector<std::string_view> mimes;
  bool list = false;
  const std::string_view text = decoded->data;
  // Splits at ASCII whitespace: "text/plain . image/png" gives two types and list = true. The dot
  // takes no place among the kMaxReadMimes types; a fifth type is dropped, but a dot after it
  // still counts. The tokens are slices of decoded->data, so `decoded` has to outlive the
  // callback.
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !isAsciiSpace(text[j])) ++j;
    if (j == i) break;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    if (token == ".") list = true;
    else if (mimes.size() < kMaxReadMimes) mimes.push_back(token);
  }
  // A password counts only together with a name. Without one it is treated as empty, so it neither
  // finds a grant nor can be remembered.
  const std::string_view pw = meta.name.empty() ? std::string_view() : std::string_view(meta.pw);
  // For an exempt request the grants are not consulted, so a one-time entry is not used up by it.
  const bool granted = clipboard_command::readPromptExempt(mimes.size()) ? false : state.grants.use(pw, Direction::read);
  const bool primary = meta.loc == clipboard::Location::primary;
  ReadState rs{&state, &effects, meta.id, pw, mimes, primary, list, t};
  clipboard::Read req;
  req.mimes = mimes;
  req.name = meta.name;
  req.reply_ctx = &rs;
  req.reply_fn = &ReadState::reply;
  req.location = meta.loc;
  req.list = list;
  req.granted = granted;
  req.can_remember = !pw.empty();
  effects.clipboard_read(req);
  // A callback that returns without having replied counts as a denial.
  if (!rs.replied) statusAnswer(effects, Operation::read, Status::eperm, meta.id, t);
}

// Holds the embedder's verdict on a commit. Unlike ReadState it sends nothing itself: the first
// status is kept until the callback has returned, and finish() then sends it and frees the write
// whose bytes the callback was reading. An empty `status` means no reply yet.
struct WriteReplyState {
  State* state;
  std::string_view pw;
  std::optional<Status> status;

  static void reply(void* ctx, const clipboard::Write::Result& result) {
    auto* self = static_cast<WriteReplyState*>(ctx);
    if (self->status) {
      parser_log::warn(kLogScope, "clipboard write replied more than once, ignoring");
      return;
    }
    using Tag = clipboard::Write::Result::Tag;
    switch (result.tag) {
      case Tag::denied: self->status = Status::eperm; break;
      case Tag::unsupported: self->status = Status::enosys; break;
      case Tag::busy: self->status = Status::ebusy; break;
      case Tag::invalid_data: self->status = Status::einval; break;
      case Tag::io_error: self->status = Status::eio; break;
      case Tag::success:
        if (result.remember && !self->pw.empty()) {
          if (!out_of_memory::attempt([&] {
            self->state->grants.grant(self->pw, Direction::write, false);
          })) {
            parser_log::warn(kLogScope, "error recording clipboard grant err=error.{}", errorName(Error::OutOfMemory));
          }
        }
        self->status = Status::done;
        break;
    }
  }
};

// The committed contents, name and password are views into state.write, so the write stays open
// across the callback and is dropped only by finish(). A missing reply becomes EPERM.
void kittyClipboardCommit(State& state, const clipboard::Effects& effects, osc::Terminator t) {
  Outcome outcome = Outcome::accepted;
  auto committed = state.write->commit(outcome);
  if (!committed) {
    if (outcome == Outcome::out_of_memory) logOom();
    finish(state, effects, outcome == Outcome::out_of_memory ? Status::eio : Status::einval, t);
    return;
  }
  if (!effects.clipboard_write) {
    finish(state, effects, Status::enosys, t);
    return;
  }
  const std::string_view pw = committed->name.empty() ? std::string_view() : committed->pw;
  WriteReplyState rs{&state, pw, std::nullopt};
  clipboard::Write req;
  req.contents = committed->contents;
  req.name = committed->name;
  req.reply_ctx = &rs;
  req.reply_fn = &WriteReplyState::reply;
  req.location = committed->loc;
  req.granted = state.grants.use(pw, Direction::write);
  req.can_remember = !pw.empty();
  effects.clipboard_write(req);
  finish(state, effects, rs.status.value_or(Status::eperm), t);
}

void apply(State& state, const clipboard::Effects& effects, const osc::KittyClipboardProtocol& value) {
  const osc::Terminator t = value.terminator;
  auto parsed = Metadata::parse(value.metadata);
  if (!parsed) {
    const auto op = Metadata::operation(value.metadata);
    // A chunk or alias with unreadable metadata ends the open write, as the result would lack its
    // part. Other unreadable commands are ignored and leave the write open.
    if (state.write && (op == Operation::wdata || op == Operation::walias)) finish(state, effects, Status::einval, t);
    return;
  }
  if (!*parsed) return;  // void
  const Metadata& meta = **parsed;
  const std::string_view payload = value.payload.value_or(std::string_view());
  switch (meta.op) {
    case Operation::read:
      kittyClipboardRead(state, effects, meta, payload, t);
      return;
    case Operation::write:
      // A new write replaces an open one without an answer for the old one, even if the new one is
      // then refused with ENOSYS. Opening a write sends nothing; its status follows at the commit
      // or the first failing chunk.
      state.abort();
      if (!effects.clipboard_write) {
        statusAnswer(effects, Operation::write, Status::enosys, meta.id, t);
        return;
      }
      state.write = std::make_unique<clipboard_write::WriteState>(meta.id, meta.pw, meta.name, meta.loc,
                                                                  state.write_max_bytes);
      return;
    case Operation::wdata: {
      if (!state.write) return;
      // An empty MIME type marks the end of the write, and any payload sent with it is not looked
      // at.
      if (meta.mime.empty()) {
        kittyClipboardCommit(state, effects, t);
        return;
      }
      switch (state.write->data(meta.mime, payload)) {
        case Outcome::accepted:
        case Outcome::ignored: return;
        case Outcome::invalid: finish(state, effects, Status::einval, t); return;
        case Outcome::too_large: finish(state, effects, Status::efbig, t); return;
        case Outcome::out_of_memory:
          finish(state, effects, Status::eio, t);
          logOom();
          return;
      }
      return;
    }
    case Operation::walias:
      if (!state.write) return;
      if (meta.mime.empty()) {
        finish(state, effects, Status::einval, t);
        return;
      }
      switch (state.write->alias(meta.mime, payload)) {
        case Outcome::accepted:
        case Outcome::ignored:
        case Outcome::too_large: return;
        case Outcome::invalid: finish(state, effects, Status::einval, t); return;
        case Outcome::out_of_memory:
          finish(state, effects, Status::eio, t);
          logOom();
          return;
      }
      return;
  }
}

}  // namespace

void kittyClipboard(State& state, const clipboard::Effects& effects, const osc::KittyClipboardProtocol& value) {
  // Catches a shortage outside the steps that guard themselves, such as make_unique for a new
  // write. That one comes after abort(), so no write is open afterwards and the chunks that follow
  // are ignored.
  if (!out_of_memory::attempt([&] {
    apply(state, effects, value);
  })) {
    logOom();
  }
}

}  // namespace kel::terminal::kitty::clipboard_protocol
