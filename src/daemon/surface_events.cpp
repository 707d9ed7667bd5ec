#include "daemon/surface_events.h"

namespace kel::surface_events {

Result<void> writeJsonEscaped(const Writer& write, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::string_view escape;
    char unicode[6] = {'\\', 'u', '0', '0', 0, 0};
    switch (b) {
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          unicode[4] = kHex[b >> 4];
          unicode[5] = kHex[b & 15];
          escape = std::string_view(unicode, 6);
        }
    }
    if (escape.empty()) continue;
    if (i > plain) KEL_TRY_VOID(write(bytes.substr(plain, i - plain)));
    KEL_TRY_VOID(write(escape));
    plain = i + 1;
  }
  if (plain < bytes.size()) KEL_TRY_VOID(write(bytes.substr(plain)));
  return {};
}

}  // namespace kel::surface_events
