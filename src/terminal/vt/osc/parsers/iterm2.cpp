/*
 * Splits an OSC 1337 body at its first "=" into key and value, looks the key up, and turns two of
 * the known keys into commands. Refusal is kept for a capture that is absent or cannot be
 * terminated; a body with an unknown key, no "=" or an unusable value ends in nothing() instead.
 */
#include "terminal/vt/osc/parsers/iterm2.h"

#include "base/ascii.h"
#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::iterm2 {
namespace {

// Same order as Key, since keyFromName casts the index to the enum. The assertion below catches a
// changed count but not two swapped names.
constexpr std::string_view kKeyNames[] = {
    "AddAnnotation", "AddHiddenAnnotation", "Block", "Button", "ClearCapturedOutput",
    "ClearScrollback", "Copy", "CopyToClipboard", "CurrentDir", "CursorShape", "Custom",
    "Disinter", "EndCopy", "File", "FileEnd", "FilePart", "HighlightCursorLine", "MultipartFile",
    "OpenURL", "PopKeyLabels", "PushKeyLabels", "RemoteHost", "ReportCellSize", "ReportVariable",
    "RequestAttention", "RequestUpload", "SetBackgroundImageFile", "SetBadgeFormat", "SetColors",
    "SetKeyLabel", "SetMark", "SetProfile", "SetUserVar", "ShellIntegrationVersion", "StealFocus",
    "UnicodeVersion",
};
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) == 36);

// Nothing to dispatch, but the OSC is not marked invalid.
Command* nothing(Parser& parser) {
  parser.command.value.emplace<Invalid>();
  return nullptr;
}

}  // namespace

std::optional<Key> keyFromName(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
    if (ascii::equalsIgnoringCase(kKeyNames[i], text)) return static_cast<Key>(i);
  }
  return std::nullopt;
}

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  auto eq = text->find('=');
  std::string_view key = text->substr(0, eq);
  std::optional<std::string_view> value;
  if (eq != std::string_view::npos) {
    // Overwrites the "=" with a NUL so that the key is terminated in place as well; the value
    // starts one byte later and is untouched.
    parser.capture->data[eq] = 0;
    value = text->substr(eq + 1);
  }
  auto k = keyFromName(key);
  if (!k || !value) return nothing(parser);
  switch (*k) {
    case Key::Copy: {
      // Copy needs a ":" before its data: "Copy=:aGk=" yields "aGk=", still base64, while "Copy=:"
      // and "Copy=:?" yield no command.
      if (value->empty() || (*value)[0] != ':') return nothing(parser);
      std::string_view data = value->substr(1);
      if (data.empty() || data == "?") return nothing(parser);
      return parser.emit(ClipboardContents{data, 'c', Terminator::st});
    }
    case Key::CurrentDir:
      if (value->empty()) return nothing(parser);
      return parser.emit(ReportPwd{*value});
    default:
      return nothing(parser);
  }
}

}  // namespace kel::terminal::osc::parsers::iterm2
