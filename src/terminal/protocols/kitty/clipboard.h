// Clipboard requests between the terminal engine and its embedder, and the
// xterm OSC 52 clipboard sequence.
//
// The engine owns no clipboard. A write or a query reaches the embedder
// through the callbacks of an Effects table (installed by the terminal's
// stream handler from its own effects); the answer to the program goes out
// through `write_pty`. Every callback is optional: an absent one means no
// clipboard is touched, no answer is written and no event is delivered.
// The same Read and Write records serve the kitty clipboard protocol
// (kitty/clipboard_protocol.h).
//
// Callback contract: `clipboard_read` and `clipboard_write` run
// synchronously and call `reply_fn` at most once before they return; every
// slice of a request, and `reply_ctx`, is valid only during the call.
//
// OSC 52 answer on the wire: ESC "]52;" <location letter: p, s or c> ";"
// <base64 of the text, "=" padded> <the request's terminator: BEL or ESC \>.
//
// Runs on the thread that feeds the terminal; no state outlives one call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "terminal/vt/osc.h"

namespace kel::terminal::kitty::dnd_drop {
enum class Event : std::uint8_t;
}

namespace kel::terminal::clipboard {

enum class Location : std::uint32_t { standard = 0, selection = 1, primary = 2 };

// "s" selection, "p" primary, every other byte the standard clipboard.
constexpr Location locationFromKind(std::uint8_t kind) {
  return kind == 's' ? Location::selection : kind == 'p' ? Location::primary : Location::standard;
}

struct Content {
  std::string_view mime;  // a MIME type or an X11 target name
  std::string_view data;
};

struct Write {
  struct Result {
    enum class Tag : std::uint8_t { denied = 0, unsupported = 1, busy = 2, invalid_data = 3, io_error = 4,
                                    success = 5 };
    Tag tag = Tag::denied;
    bool remember = false;  // success only: the user asked to remember the permission
  };
  std::span<const Content> contents;
  std::string_view name;
  void* reply_ctx = nullptr;
  void (*reply_fn)(void* ctx, const Result& result) = nullptr;
  Location location = Location::standard;
  bool granted = false;
  bool can_remember = false;

  // How an embedder answers; the session host installs no clipboard effects.
  // Kept uncalled: only tests, as embedders, answer in this program.
  void reply(const Result& r) const { reply_fn(reply_ctx, r); }
};

struct Read {
  struct Result {
    enum class Tag : std::uint8_t { denied = 0, unsupported = 1, busy = 2, io_error = 3, success = 4 };
    Tag tag = Tag::denied;
    // success only:
    std::span<const Content> contents;
    std::span<const std::string_view> available;  // every representation the clipboard holds
    bool remember = false;
  };
  std::span<const std::string_view> mimes;  // wanted, in order of preference
  std::string_view name;
  void* reply_ctx = nullptr;
  void (*reply_fn)(void* ctx, const Result& result) = nullptr;
  Location location = Location::standard;
  bool list = false;
  bool granted = false;
  bool can_remember = false;

  // How an embedder answers; the session host installs no clipboard effects.
  // Kept uncalled: only tests, as embedders, answer in this program.
  void reply(const Result& r) const { reply_fn(reply_ctx, r); }
};

// The embedder callbacks the clipboard and drag-and-drop protocols use.
struct Effects {
  std::function<void(std::string_view bytes)> write_pty;
  std::function<void(const Read& request)> clipboard_read;
  std::function<void(const Write& request)> clipboard_write;
  std::function<void(kitty::dnd_drop::Event event)> drag_and_drop;

  void writePty(std::string_view bytes) const {
    if (write_pty) write_pty(bytes);
  }
};

// "text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING".
bool isTextMime(std::string_view mime);

// Appends the standard base64 of `bytes` ("=" padded).
void appendBase64(std::string& out, std::string_view bytes);
std::size_t base64Length(std::size_t n);

// The bytes that end an answer to a request ended by `t`.
constexpr std::string_view terminatorText(osc::Terminator t) {
  return t == osc::Terminator::bel ? std::string_view("\x07") : std::string_view("\x1b\\");
}

// Applies one OSC 52 sequence: a write goes to `clipboard_write`, a query
// ("?") to `clipboard_read` and its answer to `write_pty`. Never fails; a
// lack of memory is logged.
void clipboardContents(const Effects& effects, const osc::ClipboardContents& value);

}  // namespace kel::terminal::clipboard
