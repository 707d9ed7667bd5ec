/*
 * Picks a command by the number at the start of the body and treats whatever matches no row as the
 * text of a desktop notification. The tests run in order and the first match returns. Rows that
 * carry text terminate the capture through the text helper and refuse if that fails, while the
 * others emit directly.
 */
#include "terminal/vt/osc/parsers/osc9.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::osc9 {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The empty check is needed because allDigits accepts an empty string. The bound is tested before
// multiplying, so a number above UINT64_MAX gives none instead of wrapping.
std::optional<std::uint64_t> parseU64(std::string_view s) {
  if (s.empty() || !allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  const std::string_view b = parser.body();
  const std::size_t n = b.size();

  // Rows that carry a text first terminate the capture; `text(k)` is the body
  // from byte k on.
  auto text = [&](std::size_t k) -> std::optional<std::string_view> {
    auto t = parser.nulTerminate();
    if (!t) return std::nullopt;
    return t->substr(k);
  };

  if (b.starts_with("1;")) {
    std::string_view t = b.substr(2);
    std::uint16_t ms = 100;
    // Values up to 65535 are capped at 10000 ms; anything larger, empty or not a number keeps the
    // default of 100. So "1;20000" sleeps 10000 ms and "1;70000" sleeps 100 ms.
    if (auto v = parseU64(t); v && *v <= 65535) ms = static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 10000));
    return parser.emit(ConemuSleep{ms});
  }
  if (b == "10") return parser.emit(ConemuXtermEmulation{true, true});
  if (b.starts_with("10;") && n >= 4) {
    switch (b[3]) {
      case '0': return parser.emit(ConemuXtermEmulation{false, false});
      case '1': return parser.emit(ConemuXtermEmulation{true, true});
      case '2': return parser.emit(ConemuXtermEmulation{std::nullopt, false});
      case '3': return parser.emit(ConemuXtermEmulation{std::nullopt, true});
      // Leaves the if chain, so "10;7" ends up as a notification with that whole text.
      default: break;
    }
  } else if (b.starts_with("11;")) {
    auto t = text(3);
    if (!t) return parser.refuse();
    return parser.emit(ConemuComment{*t});
  } else if (b.starts_with("12")) {
    return parser.emit(semantic_prompt::Command{
        {}, semantic_prompt::Command::Action::fresh_line_new_prompt});
  } else if (b.starts_with("2;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ConemuShowMessageBox{*t});
  } else if (b == "3;") {
    return parser.emit(ConemuChangeTabTitle{std::nullopt});
  } else if (b.starts_with("3;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ConemuChangeTabTitle{*t});
  } else if (b.starts_with("4;") && n >= 3 && b[2] >= '0' && b[2] <= '4') {
    using St = ProgressReport::State;
    ProgressReport r;
    switch (b[2]) {
      case '0': r.state = St::remove; break;
      case '3': r.state = St::indeterminate; break;
      case '1': r.state = St::set; r.progress = 0; break;
      case '2': r.state = St::error; break;
      default: r.state = St::pause; break;
    }
    // States 0 and 3 ignore a number. For the rest, "4;1;250" is capped to 100, "4;1" keeps the 0
    // set above, and "4;1;x" or "4;1;" clears the progress.
    if (b[2] == '1' || b[2] == '2' || b[2] == '4') {
      if (n >= 4 && b[3] == ';') {
        auto v = parseU64(b.substr(4));
        if (v) {
          r.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 100));
        } else {
          r.progress.reset();
        }
      }
    }
    return parser.emit(r);
  } else if (b.starts_with("5")) {
    return parser.emit(ConemuWaitInput{});
  } else if (b.starts_with("6;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ConemuGuimacro{*t});
  } else if (b.starts_with("7;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ConemuRunProcess{*t});
  } else if (b.starts_with("8;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ConemuOutputEnvironmentVariable{*t});
  } else if (b.starts_with("9;")) {
    auto t = text(2);
    if (!t) return parser.refuse();
    return parser.emit(ReportPwd{*t});
  }
  // The notification gets the whole body, leading digits included: "2 files copied" lacks the ";"
  // of the message box row and arrives here intact. The title is empty.
  auto t = text(0);
  if (!t) return parser.refuse();
  return parser.emit(ShowDesktopNotification{std::string_view{}, *t});
}

}  // namespace kel::terminal::osc::parsers::osc9
