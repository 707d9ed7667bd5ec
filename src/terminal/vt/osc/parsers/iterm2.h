// OSC 1337: iTerm2 extensions; Copy and CurrentDir produce commands, the other keys
// are recognised and passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::iterm2 {

enum class Key : std::uint8_t {
  AddAnnotation, AddHiddenAnnotation, Block, Button, ClearCapturedOutput, ClearScrollback,
  Copy, CopyToClipboard, CurrentDir, CursorShape, Custom, Disinter, EndCopy, File, FileEnd,
  FilePart, HighlightCursorLine, MultipartFile, OpenURL, PopKeyLabels, PushKeyLabels,
  RemoteHost, ReportCellSize, ReportVariable, RequestAttention, RequestUpload,
  SetBackgroundImageFile, SetBadgeFormat, SetColors, SetKeyLabel, SetMark, SetProfile,
  SetUserVar, ShellIntegrationVersion, StealFocus, UnicodeVersion,
};

// The key named by `text` (ASCII case ignored), or none.
std::optional<Key> keyFromName(std::string_view text);

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::iterm2
