#include "terminal/protocols/kitty/clipboard.h"

#include <array>
#include <memory>
#include <new>
#include <vector>

#include "base/out_of_memory.h"
#include "simd/base64.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::clipboard {
namespace {

constexpr std::string_view kLogScope = "stream_terminal";

char locationLetter(Location l) {
  switch (l) {
    case Location::primary: return 'p';
    case Location::selection: return 's';
    case Location::standard: break;
  }
  return 'c';
}

// The reply context of one query; lives on the stack during the read call.
struct ReadState {
  const Effects* effects;
  Location location;
  osc::Terminator terminator;
  bool replied = false;

  Result<void> respond(std::string_view data) const {
    return out_of_memory::attempt([&]() -> Result<void> {
      std::string out;
      out.reserve(8 + base64Length(data.size()));
      out += "\x1b]52;";
      out += locationLetter(location);
      out += ';';
      appendBase64(out, data);
      out += terminatorText(terminator);
      effects->writePty(out);
      return {};
    });
  }

  static void reply(void* ctx, const Read::Result& result) {
    auto* self = static_cast<ReadState*>(ctx);
    if (self->replied) {
      parser_log::warn(kLogScope, "clipboard read replied more than once, ignoring");
      return;
    }
    std::string_view data;
    if (result.tag == Read::Result::Tag::success) {
      for (const auto& c : result.contents) {
        if (isTextMime(c.mime)) {
          data = c.data;
          break;
        }
      }
    }
    if (auto r = self->respond(data); !r) {
      parser_log::warn(kLogScope, "error replying to clipboard read err=error.{}", errorName(r.error()));
      return;
    }
    self->replied = true;
  }
};

void ignoreWriteReply(void*, const Write::Result&) {}

void clipboardRead(const Effects& effects, Location location, osc::Terminator terminator) {
  if (!effects.clipboard_read) return;
  static constexpr std::array<std::string_view, 1> kMimes{"text/plain"};
  ReadState state{&effects, location, terminator};
  Read req;
  req.mimes = kMimes;
  req.reply_ctx = &state;
  req.reply_fn = &ReadState::reply;
  req.location = location;
  effects.clipboard_read(req);
  if (!state.replied) {
    if (auto r = state.respond({}); !r) {
      parser_log::warn(kLogScope, "error replying to clipboard read err=error.{}", errorName(r.error()));
    }
  }
}

}  // namespace

bool isTextMime(std::string_view mime) {
  return mime == "text/plain" || mime == "text/plain;charset=utf-8" || mime == "UTF8_STRING" ||
         mime == "TEXT" || mime == "STRING";
}

std::size_t base64Length(std::size_t n) { return simd::base64::encodedLength(n, true); }

void appendBase64(std::string& out, std::string_view bytes) {
  simd::base64::append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                       simd::base64::Alphabet::standard, true);
}

void clipboardContents(const Effects& effects, const osc::ClipboardContents& value) {
  const Location location = locationFromKind(value.kind);
  if (!out_of_memory::attempt([&] {
    if (value.data == "?") {
      clipboardRead(effects, location, value.terminator);
      return;
    }
    if (!effects.clipboard_write) return;
    Write req;
    req.reply_ctx = nullptr;
    req.reply_fn = &ignoreWriteReply;
    req.location = location;
    if (value.data.empty()) {
      effects.clipboard_write(req);
      return;
    }
    std::vector<std::uint8_t> buf(simd::base64::maxLength(value.data));
    auto decoded = simd::base64::decodeStrict(value.data, buf, simd::base64::Padding::optional);
    if (!decoded) {
      parser_log::warn(kLogScope, "OSC 52 clipboard write is not valid base64, ignoring");
      return;
    }
    const Content content{"text/plain",
                          {reinterpret_cast<const char*>(decoded->data()), decoded->size()}};
    req.contents = std::span<const Content>(&content, 1);
    effects.clipboard_write(req);
  })) {
    parser_log::warn(kLogScope, "error handling clipboard operation err=error.{}", errorName(Error::OutOfMemory));
  }
}

}  // namespace kel::terminal::clipboard
