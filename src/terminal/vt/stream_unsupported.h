// The one-shot log of unsupported sequences of the VT stream: one warning
// (scope "stream") per key for the life of the process, so that a program
// repeating a sequence the terminal recognises but does not implement does
// not flood the log. One process-wide table of 16 keys shared by every
// message kind and every thread (slots are claimed by compare-and-swap);
// once 16 distinct keys are recorded no new key is logged.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "terminal/vt/parser.h"

namespace kel::terminal::stream {

inline constexpr int kUnsupportedSlots = 16;

// Logs the message `format` makes of `args` unless `key` was already
// logged; true when it logged. The message is formatted only when it is.
bool logUnsupportedOnce(std::uint16_t key, fmt::string_view format, fmt::format_args args);

// The message kinds. Keys of the form "given by the caller" are parameters.
void logDecodedC1(std::uint32_t code_point);  // key 0x80
void logInvalidC0(std::uint8_t byte);         // key: the byte
void logIconIgnored(std::string_view icon);   // key 0
void logUnimplementedEsc(const Parser::Action::ESC& esc);  // key: the final byte
void logUnimplementedMode(std::uint16_t mode);             // key: the mode number
void logCsiMIntermediate(std::uint8_t intermediate, std::uint16_t key);
void logInvalidDeviceAttributes(const Parser::Action::CSI& csi, std::uint16_t key);
void logCsiTUnimplemented(const Parser::Action::CSI& csi, std::uint16_t key);
void logCsi2223TExtra(const Parser::Action::CSI& csi, std::uint16_t key);  // key 22 or 23

// Empties the table (tests only; the process never clears it).
// Defined in test builds only.
void resetUnsupportedLogForTest();

}  // namespace kel::terminal::stream
