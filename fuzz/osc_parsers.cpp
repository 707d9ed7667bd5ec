// Each OSC command parser on its own: the first byte chooses the command
// number, whose prefix is fed before the rest of the input, so every input
// reaches that parser's body (behind the shared dispatcher, numbers such as
// 7501, 7577 and 7727 were rarely reached). The second byte chooses the
// terminator and where the body is split. Invariants: the parser called
// directly and the dispatcher give the same command, and a body split in two
// reads as the body fed whole.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/osc_describe.h"
#include "datastruct/allocator.h"
#include "fuzz_support.h"
#include "base/log_sink.h"
#include "terminal/vt/osc.h"
#include "terminal/vt/osc/parsers/change_window_icon.h"
#include "terminal/vt/osc/parsers/clipboard_operation.h"
#include "terminal/vt/osc/parsers/color.h"
#include "terminal/vt/osc/parsers/hierarchical_context.h"
#include "terminal/vt/osc/parsers/hyperlink.h"
#include "terminal/vt/osc/parsers/iterm2.h"
#include "terminal/vt/osc/parsers/kel_session.h"
#include "terminal/vt/osc/parsers/kitty_clipboard_protocol.h"
#include "terminal/vt/osc/parsers/kitty_color.h"
#include "terminal/vt/osc/parsers/kitty_desktop_notification.h"
#include "terminal/vt/osc/parsers/kitty_dnd_protocol.h"
#include "terminal/vt/osc/parsers/kitty_text_sizing.h"
#include "terminal/vt/osc/parsers/mouse_shape.h"
#include "terminal/vt/osc/parsers/osc9.h"
#include "terminal/vt/osc/parsers/program_resume.h"
#include "terminal/vt/osc/parsers/program_status.h"
#include "terminal/vt/osc/parsers/report_pwd.h"
#include "terminal/vt/osc/parsers/rxvt_extension.h"
#include "terminal/vt/osc/parsers/semantic_prompt.h"

namespace {

namespace osc = kel::terminal::osc;
namespace parsers = kel::terminal::osc::parsers;
using Term = std::optional<std::uint8_t>;
using fuzz_support::require;

// One row of the table below: the text that selects a command and the parser behind it. The prefix
// ends with its semicolon, so the body starts at the first byte the parser owns. The lambdas
// capture nothing, which lets them convert to a plain function pointer, and those whose parser
// takes no terminator drop that argument to share one signature.
struct Entry {
  std::string_view prefix;
  osc::Command* (*parse)(osc::Parser&, Term);
};

// clang-format off
constexpr std::array kEntries{
  Entry{"1;", [](osc::Parser& p, Term) { return parsers::change_window_icon::parse(p); }},
  Entry{"4;", [](osc::Parser& p, Term t) { return parsers::color::parse(p, t); }},
  Entry{"10;", [](osc::Parser& p, Term t) { return parsers::color::parse(p, t); }},
  Entry{"104;", [](osc::Parser& p, Term t) { return parsers::color::parse(p, t); }},
  Entry{"7;", [](osc::Parser& p, Term) { return parsers::report_pwd::parse(p); }},
  Entry{"8;", [](osc::Parser& p, Term) { return parsers::hyperlink::parse(p); }},
  Entry{"9;", [](osc::Parser& p, Term) { return parsers::osc9::parse(p); }},
  Entry{"21;", [](osc::Parser& p, Term t) { return parsers::kitty_color::parse(p, t); }},
  Entry{"22;", [](osc::Parser& p, Term) { return parsers::mouse_shape::parse(p); }},
  Entry{"52;", [](osc::Parser& p, Term t) { return parsers::clipboard_operation::parse(p, t); }},
  Entry{"66;", [](osc::Parser& p, Term) { return parsers::kitty_text_sizing::parse(p); }},
  Entry{"72;", [](osc::Parser& p, Term t) { return parsers::kitty_dnd_protocol::parse(p, t); }},
  Entry{"99;", [](osc::Parser& p, Term t) { return parsers::kitty_desktop_notification::parse(p, t); }},
  Entry{"133;", [](osc::Parser& p, Term) { return parsers::semantic_prompt::parse(p); }},
  Entry{"777;", [](osc::Parser& p, Term) { return parsers::rxvt_extension::parse(p); }},
  Entry{"1337;", [](osc::Parser& p, Term) { return parsers::iterm2::parse(p); }},
  Entry{"3008;", [](osc::Parser& p, Term) { return parsers::hierarchical_context::parse(p); }},
  Entry{"5522;", [](osc::Parser& p, Term t) { return parsers::kitty_clipboard_protocol::parse(p, t); }},
  Entry{"7501;", [](osc::Parser& p, Term t) { return parsers::program_status::parse(p, t); }},
  Entry{"7577;", [](osc::Parser& p, Term t) { return parsers::program_resume::parse(p, t); }},
  Entry{"7727;", [](osc::Parser& p, Term) { return parsers::kel_session::parse(p); }},
};
// clang-format on

void feed(osc::Parser& p, std::string_view prefix, std::string_view body, std::size_t split) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
  // The prefix goes in as a slice of its own, so the split only ever falls inside the body, never
  // inside the command number.
  p.nextSlice({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
  p.nextSlice({b, split});
  // split must not exceed body.size(), or this length wraps around to a huge value. With split
  // equal to the size, this slice is empty and the body has gone in whole.
  p.nextSlice({b + split, body.size() - split});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Being static, this is entered on the first input and held for the rest of the process.
  static const auto quiet = kel::log_sink::Silence::enter();
  // Two bytes are control bytes. An input of exactly two still runs, with an empty body.
  if (size < 2) return 0;
  // The choice depends on the table's order and length: with 21 entries, byte 23 picks index 2,
  // "10;". Adding or moving an entry makes stored inputs reach other parsers.
  const Entry& e = kEntries[data[0] % kEntries.size()];
  // Bit 0 wins over bit 1: a low pair of 1 or 3 gives BEL, 2 gives ESC and 0 gives no terminator.
  const Term term = (data[1] & 1) ? Term{0x07} : (data[1] & 2) ? Term{0x1b} : std::nullopt;
  const std::string_view body = fuzz_support::text(data + 2, size - 2);
  // The upper six bits pick the split, so it is at most 63, and the + 1 allows a split at the very
  // end. Byte 0x16 with a 4-byte body gives 5 % 5 = 0, an empty first part, and its low bits
  // choose ESC.
  const std::size_t split = body.empty() ? 0 : (data[1] >> 2) % (body.size() + 1);
  auto* alloc = &kel::datastruct::heapAllocator();

  // All three parsers take the same allocator and limits; otherwise their descriptions could
  // differ for reasons other than the path taken.
  osc::Parser direct(alloc, 65536, 4096);
  feed(direct, e.prefix, body, body.size());
  // A body the number's state already refused never reaches the parser.
  std::string got;
  // Calling the entry's parser directly bypasses end(), so the states in which there is no body to
  // hand over are ruled out here first.
  const bool reaches = direct.state != osc::Parser::State::invalid && direct.state != osc::Parser::State::start &&
                       direct.state != osc::Parser::State::unknown &&
                       direct.state != osc::Parser::State::unknown_truncated && direct.capture.has_value();
  if (reaches) got = kel::test::describeOsc(e.parse(direct, term));

  // A fresh parser, because the direct call has already worked on the state of the first one.
  osc::Parser whole(alloc, 65536, 4096);
  feed(whole, e.prefix, body, body.size());
  const std::string via_end = kel::test::describeOsc(whole.end(term));
  // Skipped when the direct parser was not run, as got is then just an empty string and not a
  // result.
  if (reaches) require(got == via_end, "direct parse and dispatcher agree");

  osc::Parser split_parser(alloc, 65536, 4096);
  feed(split_parser, e.prefix, body, split);
  // Checked whether or not the direct parser ran, so a refused body must also read the same when
  // split.
  require(kel::test::describeOsc(split_parser.end(term)) == via_end, "split body reads as whole");
  return 0;
}
