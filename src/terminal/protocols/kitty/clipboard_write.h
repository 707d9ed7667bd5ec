// One multi-part clipboard write of the kitty clipboard protocol: the base64
// chunks of each MIME representation are decoded as they arrive into one
// spool, alias names are collected, and the commit turns the write into the
// Content list handed to the embedder's clipboard_write callback.
//
// Owned by the terminal's stream handler (at most one open write), on the
// thread that feeds the terminal. Limits: 64 MIME types and 64 aliases per
// write, alias names up to 256 bytes, the spool up to the handler's write
// limit. The requester's password is wiped when the write ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/kitty/clipboard_grants.h"

namespace kel::terminal::kitty::clipboard_write {

inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::size_t kMaxAliases = 64;
inline constexpr std::size_t kMaxAliasBytes = 256;

// Chunked base64 of the standard alphabet: all chunks of one text decode as
// one continuous text; an unfinished 4-character group is carried over.
class Streaming {
 public:
  // 3 bytes per complete group of carried plus `n` new characters.
  std::size_t maxLen(std::size_t n) const { return 3 * ((carry_len_ + n) / 4); }
  // Decodes `input` into `out` (sized with maxLen); the bytes written, or
  // none when the text is not base64.
  std::optional<std::size_t> feed(std::string_view input, std::uint8_t* out);
  // False when 1 to 3 characters are still carried; empties the decoder.
  bool finish();

 private:
  char carry_[4]{};
  std::uint8_t carry_len_ = 0;
  bool ended_ = false;  // a group ending in "=" was decoded
};

enum class Outcome : std::uint8_t { accepted, ignored, invalid, too_large, out_of_memory };

class WriteState {
 public:
  struct Entry {
    std::string mime;
    std::size_t start = 0;
    std::size_t len = 0;
  };
  struct Alias {
    std::string alias;
    std::string target;
  };
  struct Committed {
    std::string_view id, pw, name;
    std::vector<clipboard::Content> contents;  // data slices point into the spool
    clipboard::Location loc = clipboard::Location::standard;
  };

  WriteState(std::string_view id, std::string_view pw, std::string_view name, clipboard::Location loc,
             std::size_t max_size);
  ~WriteState();
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;

  // One chunk of base64 text for `mime` (not empty).
  Outcome data(std::string_view mime, std::string_view payload);
  // Alias names (base64 of a whitespace-separated list) for `target`.
  Outcome alias(std::string_view target, std::string_view payload);
  // Closes the write; invalid for an unfinished base64 group.
  std::optional<Committed> commit(Outcome& outcome);

  std::string_view id() const { return id_; }
  std::string_view name() const { return name_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // Defined in test builds only, where tests read it.
  const std::vector<Alias>& aliases() const;

 private:
  bool finishCurrent();

  std::string id_;
  clipboard_grants::Secret pw_;
  std::string name_;
  std::vector<std::uint8_t> spool_;
  std::vector<Entry> entries_;
  std::vector<Alias> aliases_;
  std::size_t max_size_;
  std::optional<std::size_t> current_;
  clipboard::Location loc_;
  Streaming decoder_;
};

}  // namespace kel::terminal::kitty::clipboard_write
