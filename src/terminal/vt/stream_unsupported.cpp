/*
 * Gives each unsupported-sequence message a 16-bit key and logs it only if that key can still take
 * a slot in one fixed table. The message functions choose the key and arguments, once() packs
 * them, and logUnsupportedOnce() claims the slot before it logs. Keys carry no message kind, so
 * mode 7 and byte 0x07 compete for the same slot.
 */
#include "terminal/vt/stream_unsupported.h"

#include <atomic>

#include "terminal/primitives/parser_log.h"

namespace kel::terminal::stream {
namespace {

// Keys are 16 bits wide, so none can equal this value; zero would not do, since 0 is the OSC 1
// key.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

struct Seen {
  std::atomic<std::uint32_t> slot[kUnsupportedSlots];
  Seen() {
    for (auto& s : slot) s.store(kEmpty, std::memory_order_relaxed);
  }
};

Seen& seen() {
  static Seen s;
  return s;
}

// Claims a slot for key; false when the key is already there or the table is full.
bool claim(std::uint16_t key) {
  // Slots fill from the front without gaps, so the first empty one proves that key is absent and
  // is the place to claim.
  for (auto& slot : seen().slot) {
    std::uint32_t v = slot.load(std::memory_order_acquire);
    if (v == key) return false;
    if (v == kEmpty) {
      std::uint32_t expected = kEmpty;
      if (slot.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) return true;
      // Another thread won the slot and expected now holds its key. If that is a different key,
      // the search goes on to the next slot.
      if (expected == key) return false;
    }
  }
  return false;
}

template <class... A>
void once(std::uint16_t key, fmt::format_string<A...> format, A&&... args) {
  (void)logUnsupportedOnce(key, format, fmt::make_format_args(args...));
}

std::string_view view(const fmt::memory_buffer& b) { return {b.data(), b.size()}; }

}  // namespace

bool logUnsupportedOnce(std::uint16_t key, fmt::string_view format, fmt::format_args args) {
  if (!claim(key)) return false;
  parser_log::vlog(parser_log::Level::warning, "stream", format, args);
  return true;
}

void logDecodedC1(std::uint32_t cp) {
  once(0x80, "ignoring UTF-8-decoded C1 controls, first: 0x{:x}", cp);
}

void logInvalidC0(std::uint8_t byte) {
  once(byte, "invalid C0 character, ignoring: 0x{:x}", byte);
}

void logIconIgnored(std::string_view icon) {
  once(0, "OSC 1 (change icon) received and ignored icon={}", icon);
}

void logUnimplementedEsc(const Parser::Action::ESC& esc) {
  std::string_view inter(reinterpret_cast<const char*>(esc.intermediates_ptr),
                         esc.intermediates_len);
  // Intermediates are printed but are not in the key, so sequences that differ only there share
  // one warning.
  once(esc.final, "unimplemented ESC action: ESC {} {}", inter, static_cast<char>(esc.final));
}

void logUnimplementedMode(std::uint16_t mode) { once(mode, "unimplemented mode: {}", mode); }

void logCsiMIntermediate(std::uint8_t intermediate, std::uint16_t key) {
  once(key, "unknown CSI m with intermediate: {}", intermediate);
}

void logInvalidDeviceAttributes(const Parser::Action::CSI& csi, std::uint16_t key) {
  // once() is given only a view of b, so b must stay alive until it returns.
  fmt::memory_buffer b;
  formatCsi(b, csi);
  once(key, "invalid device attributes command: {}", view(b));
}

void logCsiTUnimplemented(const Parser::Action::CSI& csi, std::uint16_t key) {
  fmt::memory_buffer b;
  formatCsi(b, csi);
  once(key, "ignoring CSI t with unimplemented parameter: {}", view(b));
}

void logCsi2223TExtra(const Parser::Action::CSI& csi, std::uint16_t key) {
  fmt::memory_buffer b;
  formatCsi(b, csi);
  once(key, "ignoring CSI 22/23 t with extra parameters: {}", view(b));
}

#if defined(KEL_TEST_SEAMS)
void resetUnsupportedLogForTest() {
  for (auto& s : seen().slot) s.store(kEmpty, std::memory_order_relaxed);
}
#endif

}  // namespace kel::terminal::stream
