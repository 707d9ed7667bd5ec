// One line of text per OSC command, so that tests compare commands as strings.
#pragma once

#include <fmt/format.h>

#include <string>

#include "terminal/vt/osc.h"

namespace kel::test {

// Turns a parsed command into a string that owns its bytes: a null pointer gives "none", and
// otherwise std::visit picks the branch for the alternative held, which writes a short prefix and
// then the fields. Most enums are printed as their integer values, so expected strings in tests
// change when enumerators are renumbered. Text goes in unescaped, so a ':' or '|' inside a field
// looks the same as a separator. The small lambdas at the top fix how terminators and absent
// values read in the branches that use them.
inline std::string describeOsc(const terminal::osc::Command* c) {
  using namespace terminal::osc;
  if (c == nullptr) return "none";
  // Any terminator other than bel reads as "st".
  auto term = [](Terminator t) { return t == Terminator::bel ? "bel" : "st"; };
  // Keeps absent apart from empty: a hyperlink without an id gives "link:-|uri", one with an empty
  // id "link:|uri". A value that is itself "-" reads like an absent one.
  auto opt = [](const std::optional<std::string_view>& v) {
    return v ? std::string(*v) : std::string("-");
  };
  // Three states, so that a flag left out differs from one turned off: keyboard true with output
  // absent gives "xterm:1:-".
  auto ob = [](const std::optional<bool>& v) { return v ? (*v ? "1" : "0") : "-"; };
  // The return type is spelled out because some branches return literals and others std::string,
  // which deduction would reject as conflicting.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // if constexpr discards the branches of other types, so each may name fields that only its
        // own T has. An alternative without a branch still compiles and comes out as "?".
        if constexpr (std::is_same_v<T, Invalid>) return "invalid";
        else if constexpr (std::is_same_v<T, ChangeWindowTitle>) return "title:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, ChangeWindowIcon>) return "icon:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, parsers::semantic_prompt::Command>)
          return fmt::format("prompt:{}:{}", static_cast<int>(v.action), v.options_unvalidated);
        else if constexpr (std::is_same_v<T, ClipboardContents>)
          return fmt::format("clip:{}:{}:{}", static_cast<char>(v.kind), v.data, term(v.terminator));
        else if constexpr (std::is_same_v<T, ReportPwd>) return "pwd:" + std::string(v.value);
        else if constexpr (std::is_same_v<T, MouseShape>) return "mouse:" + std::string(v.value);
        else if constexpr (std::is_same_v<T, ColorOperation>) {
          std::string out = fmt::format("color:{}:", static_cast<int>(v.op));
          // Requests follow one another in list order with no separator. With op 4, one set of
          // target (0,1) to red and a bel terminator, the result is "color:4:s(0,1,ff0000):bel";
          // with no requests it is "color:4::bel".
          for (const auto& r : v.requests) {
            using RT = parsers::color::Request::Tag;
            int tt = static_cast<int>(r.target.tag), tv = r.target.value;
            switch (r.tag) {
              case RT::set:
                // Two padded hex digits per component keep the colour at six digits: 10 prints as
                // "0a".
                out += fmt::format("s({},{},{:02x}{:02x}{:02x})", tt, tv, r.color.r, r.color.g, r.color.b);
                break;
              case RT::query: out += fmt::format("q({},{})", tt, tv); break;
              case RT::reset: out += fmt::format("r({},{})", tt, tv); break;
              // The whole-table resets print no target, so tt and tv go unused here.
              case RT::reset_palette: out += "rp"; break;
              case RT::reset_special: out += "rs"; break;
            }
          }
          return out + ":" + term(v.terminator);
        } else if constexpr (std::is_same_v<T, terminal::kitty::color::OSC>) {
          std::string out = "kcolor:";
          // Same notation as the colour requests above, but with the key's tag and value in place
          // of the target's and no operation number.
          for (const auto& r : v.list.items()) {
            using RT = terminal::kitty::color::OSC::Request::Tag;
            int kt = static_cast<int>(r.key.tag), kv = r.key.value;
            switch (r.tag) {
              case RT::set:
                out += fmt::format("s({},{},{:02x}{:02x}{:02x})", kt, kv, r.color.r, r.color.g, r.color.b);
                break;
              case RT::query: out += fmt::format("q({},{})", kt, kv); break;
              case RT::reset: out += fmt::format("r({},{})", kt, kv); break;
            }
          }
          return out + ":" + term(v.terminator);
        } else if constexpr (std::is_same_v<T, ShowDesktopNotification>)
          return fmt::format("notify:{}|{}", v.title, v.body);
        else if constexpr (std::is_same_v<T, HyperlinkStart>)
          return fmt::format("link:{}|{}", opt(v.id), v.uri);
        else if constexpr (std::is_same_v<T, HyperlinkEnd>) return "link_end";
        else if constexpr (std::is_same_v<T, ConemuSleep>) return fmt::format("sleep:{}", v.duration_ms);
        else if constexpr (std::is_same_v<T, ConemuShowMessageBox>) return "msgbox:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, ConemuChangeTabTitle>) return "tab:" + opt(v.value);
        else if constexpr (std::is_same_v<T, ProgressReport>)
          return fmt::format("progress:{}:{}", static_cast<int>(v.state),
                             v.progress ? std::to_string(*v.progress) : "-");
        else if constexpr (std::is_same_v<T, ConemuWaitInput>) return "wait";
        else if constexpr (std::is_same_v<T, ConemuGuimacro>) return "macro:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, ConemuRunProcess>) return "run:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, ConemuOutputEnvironmentVariable>) return "env:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, ConemuXtermEmulation>)
          return fmt::format("xterm:{}:{}", ob(v.keyboard), ob(v.output));
        else if constexpr (std::is_same_v<T, ConemuComment>) return "comment:" + std::string(v.text);
        else if constexpr (std::is_same_v<T, parsers::kitty_text_sizing::OSC>)
          return fmt::format("size:{},{},{},{},{},{}:{}", v.scale, v.width, v.numerator, v.denominator,
                             static_cast<int>(v.valign), static_cast<int>(v.halign), v.text);
        else if constexpr (std::is_same_v<T, KittyClipboardProtocol>)
          return fmt::format("kclip:{}|{}:{}", v.metadata, opt(v.payload), term(v.terminator));
        else if constexpr (std::is_same_v<T, KittyDndProtocol>)
          return fmt::format("dnd:{}|{}:{}", v.metadata, opt(v.payload), term(v.terminator));
        else if constexpr (std::is_same_v<T, parsers::hierarchical_context::Command>)
          return fmt::format("ctx:{}:{}|{}", static_cast<int>(v.action), v.id, v.metadata);
        else if constexpr (std::is_same_v<T, KittyDesktopNotification>)
          return fmt::format("knotify:{}|{}:{}", v.metadata, v.payload, term(v.terminator));
        else if constexpr (std::is_same_v<T, Unknown>)
          return fmt::format("unknown:{}:{}:{}", v.content, v.truncated ? 1 : 0, term(v.terminator));
        else if constexpr (std::is_same_v<T, parsers::program_status::Command>) {
          // The query test comes first because std::get throws when the variant holds the other
          // alternative. A query carries just its terminator, as in "status:query:bel".
          if (v.isQuery()) return std::string("status:query:") + term(std::get<0>(v.value));
          const auto& r = std::get<1>(v.value);
          // A report shows its state number and data but no terminator.
          return fmt::format("status:{}:{}", static_cast<int>(r.state), r.data);
        } else if constexpr (std::is_same_v<T, KelSessionPlan>) return "plan:" + std::string(v.json);
        else if constexpr (std::is_same_v<T, parsers::program_resume::Command>)
          return "resume:" + std::string(v.body);
        else return "?";
      },
      c->value);
}

}  // namespace kel::test
