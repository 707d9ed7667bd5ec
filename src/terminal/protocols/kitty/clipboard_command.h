// The command of the kitty clipboard protocol (OSC 5522): its metadata
// ("key=value" fields separated by ":"; keys type, loc, id, mime, pw, name)
// and base64 payload.
//
//   type  one of "read", "write", "wdata", "walias"
//   loc   "primary" for the primary selection, anything else the clipboard
//   id    request identifier, reduced to A-Z a-z 0-9 + - . _ (512 bytes at most)
//   mime  base64 of a MIME type (256 bytes decoded at most)
//   pw    base64 of the requester's password (128 bytes; longer counts as none)
//   name  base64 of the requester's name (256 bytes)
//
// Pure parsing; runs on the thread that feeds the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "terminal/protocols/kitty/clipboard.h"

namespace kel::terminal::kitty::clipboard_command {

enum class Operation : std::uint8_t { read = 0, walias = 1, wdata = 2, write = 3 };
// Written on the wire by their upper-case names (statusName).
enum class Status : std::uint8_t { data = 0, done, ebusy, efbig, einval, eio, enosys, eperm, ok };

std::string_view operationName(Operation op);
std::string_view statusName(Status s);

inline constexpr std::size_t kMaxIdBytes = 512;
inline constexpr std::size_t kMaxMimeBytes = 256;
inline constexpr std::size_t kMaxPwBytes = 128;
inline constexpr std::size_t kMaxNameBytes = 256;

struct Metadata {
  struct Raw {
    std::optional<std::string_view> op;
    std::string_view loc, id, mime, pw, name;
    // None when a field has no "=" (the command is void).
    static std::optional<Raw> parse(std::string_view metadata);
  };

  std::string id, mime, pw, name;
  clipboard::Location loc = clipboard::Location::standard;
  Operation op = Operation::read;

  Metadata() = default;
  Metadata(Metadata&&) = default;
  Metadata& operator=(Metadata&&) = default;
  ~Metadata();

  // None for a void command (bad field, no or unknown type); InvalidData
  // when mime, pw or name cannot be decoded. Throws std::bad_alloc only.
  static Result<std::optional<Metadata>> parse(std::string_view metadata);
  // The operation from the raw text alone.
  static std::optional<Operation> operation(std::string_view metadata);
  // Strict base64 ("=" required), valid UTF-8, at most `max_len` bytes;
  // Overflow when the text is longer than the base64 of `max_len` bytes.
  static Result<std::string> decodeValue(std::string_view text, std::size_t max_len);
  static std::string sanitizeId(std::string_view id);
};

// A decoded payload (strict base64 with "=" required).
struct Payload {
  std::string data;
  static Result<Payload> init(std::string_view text);
  bool isValidUtf8() const;
};

bool isValidUtf8(std::string_view bytes);

// A read that names no MIME type asks for nothing a prompt must guard.
inline bool readPromptExempt(std::size_t mime_count) { return mime_count == 0; }

}  // namespace kel::terminal::kitty::clipboard_command
