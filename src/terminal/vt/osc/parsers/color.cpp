/*
 * Turns a colour body into a list of requests in token order. parse reads the OSC number back from
 * the parser state, picks a routine by it and emits one command, whose list may be empty. The
 * routines share a token iterator and one error rule: malformed text ends or skips work yet
 * returns success, so requests already queued stay, while a failed list append is returned and
 * makes parse empty the list.
 */
#include "terminal/vt/osc/parsers/color.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::color {
namespace {

using terminal::color::Dynamic;
using terminal::color::RGB;
using terminal::color::Special;
using S = Parser::State;

// Iterates the non-empty ";"-separated tokens of a body.
class Tokens {
 public:
  explicit Tokens(std::string_view body) : rest_(body) {}
  // Empty tokens are skipped, so "1;;?" yields "1" and "?". The last token leaves rest_ unchanged;
  // done_ keeps it from being returned again.
  std::optional<std::string_view> next() {
    while (!done_) {
      auto semi = rest_.find(';');
      std::string_view tok = rest_.substr(0, semi);
      if (semi == std::string_view::npos) {
        done_ = true;
      } else {
        rest_.remove_prefix(semi + 1);
      }
      if (!tok.empty()) return tok;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// All decimal digits with a value up to 511.
std::optional<unsigned> index511(std::string_view tok) {
  // At most three digits keep v at 999 or less, so it cannot overflow; "007" is accepted as 7.
  if (tok.empty() || tok.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 511) return std::nullopt;
  return v;
}

// Palette 0-255, special 256-260.
std::optional<Target> paletteOrSpecial(unsigned v) {
  if (v <= 255) return Target::palette(static_cast<std::uint8_t>(v));
  // 258 becomes Special value 2; 261-511 have no target.
  if (v <= 260) return Target::special(static_cast<Special>(v - 256));
  return std::nullopt;
}

Result<void> add(RequestList& list, Request r) {
  Request* slot = KEL_TRY(list.addOne());
  *slot = r;
  return {};
}

Result<void> parsePairs(RequestList& list, std::string_view body, bool special_only) {
  Tokens it(body);
  while (auto idx_tok = it.next()) {
    auto idx = index511(*idx_tok);
    // A bad index ends the list but keeps what is queued: "1;?;999;?" leaves a single query for
    // palette 1.
    if (!idx) return {};
    std::optional<Target> target;
    if (special_only) {
      if (*idx <= 4) target = Target::special(static_cast<Special>(*idx));
    } else {
      target = paletteOrSpecial(*idx);
    }
    if (!target) return {};
    auto color_text = it.next();
    if (!color_text) return {};
    if (*color_text == "?") {
      KEL_TRY_VOID(add(list, Request{Request::Tag::query, {}, *target}));
      continue;
    }
    auto rgb = RGB::parse(*color_text);
    if (!rgb) return {};
    KEL_TRY_VOID(add(list, Request{Request::Tag::set, *rgb, *target}));
  }
  return {};
}

Result<void> parseResets(RequestList& list, std::string_view body, bool special_only) {
  Tokens it(body);
  bool any = false;
  while (auto tok = it.next()) {
    auto idx = index511(*tok);
    // Unlike in parsePairs, a bad index costs only its own token, as no colour token follows that
    // could fall out of step.
    if (!idx) continue;
    std::optional<Target> target;
    if (special_only) {
      if (*idx <= 4) target = Target::special(static_cast<Special>(*idx));
    } else {
      target = paletteOrSpecial(*idx);
    }
    if (!target) continue;
    KEL_TRY_VOID(add(list, Request{Request::Tag::reset, {}, *target}));
    any = true;
  }
  // An empty body, or one with no usable index, becomes one request for the whole table.
  if (!any) {
    KEL_TRY_VOID(add(list, Request{special_only ? Request::Tag::reset_special
                                                : Request::Tag::reset_palette,
                                   {}, {}}));
  }
  return {};
}

int stateNumber(S s) {
  // State names are the digits read, so s104 gives "104" and v runs 1, 10, 104.
  int v = 0;
  for (char c : Parser::stateName(s)) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Result<void> parseGetSetDynamicColor(RequestList& list, Dynamic start, std::string_view body) {
  Tokens it(body);
  int d = static_cast<int>(start);
  while (auto tok = it.next()) {
    // Each token moves one colour on: start 10 with "?;?" queries 10 and 11. Tokens past
    // highlight_foreground are ignored.
    if (d > static_cast<int>(Dynamic::highlight_foreground)) break;
    Target target = Target::dynamic(static_cast<Dynamic>(d));
    if (*tok == "?") {
      KEL_TRY_VOID(add(list, Request{Request::Tag::query, {}, target}));
    } else {
      auto rgb = RGB::parse(*tok);
      if (!rgb) break;
      KEL_TRY_VOID(add(list, Request{Request::Tag::set, *rgb, target}));
    }
    ++d;
  }
  return {};
}

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  const int number = stateNumber(parser.state);
  // A missing capture reads as an empty body here and is not refused, so a bare OSC 104 still
  // resets the palette.
  const std::string_view body = parser.body();
  ColorOperation cmd;
  cmd.terminator = terminatorFrom(terminator_ch);
  Result<void> r;
  if (number == 4) {
    cmd.op = Operation::osc_4;
    r = parsePairs(cmd.requests, body, false);
  } else if (number == 5) {
    cmd.op = Operation::osc_5;
    r = parsePairs(cmd.requests, body, true);
  } else if (number >= 10 && number <= 19) {
    // OSC 12 gives operation 2 + 12 - 10 = 4, while Dynamic takes the number itself.
    cmd.op = static_cast<Operation>(2 + number - 10);
    r = parseGetSetDynamicColor(cmd.requests, static_cast<Dynamic>(number), body);
  } else if (number == 104) {
    cmd.op = Operation::osc_104;
    r = parseResets(cmd.requests, body, false);
  } else if (number == 105) {
    cmd.op = Operation::osc_105;
    r = parseResets(cmd.requests, body, true);
  } else {
    // 110-119: a reset of one dynamic colour, only without any token.
    cmd.op = static_cast<Operation>(14 + number - 110);
    // OSC 112 gives operation 16 and Dynamic 12; with a token present the command goes out without
    // requests.
    if (!Tokens(body).next()) {
      r = add(cmd.requests,
              Request{Request::Tag::reset, {}, Target::dynamic(static_cast<Dynamic>(number - 100))});
    }
  }
  if (!r) {
    cmd.requests = RequestList{};
    parser_log::info("osc_color", "failed to parse OSC {} color request err=error.{} data={}",
                     number, errorName(r.error()), body);
  }
  return parser.emit(std::move(cmd));
}

}  // namespace kel::terminal::osc::parsers::color
