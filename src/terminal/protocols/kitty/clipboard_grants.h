// Remembered clipboard permissions of the kitty clipboard protocol, per
// password: when the user allowed a requester to read or write and asked to
// remember it, later requests carrying the same password reach the embedder
// already marked granted.
//
// Owned by the terminal's stream handler for its whole life (grants are
// never aged). At most 32 passwords of 1 to 128 bytes; the 33rd evicts the
// oldest. A password is held in a buffer of its own that is wiped when its
// grant is dropped (eviction, one-time use or teardown); it is never logged.
// One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kel::terminal::kitty::clipboard_grants {

// Bytes that are wiped before their memory is released. Moving keeps the
// buffer, so no copy of the bytes is left behind.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  ~Secret();
  Secret(Secret&& o) noexcept : data_(std::move(o.data_)), len_(o.len_) { o.len_ = 0; }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return {data_.get(), len_}; }
  bool empty() const { return len_ == 0; }

 private:
  void wipe();
  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
};

// Overwrites `n` bytes at `p` in a way the compiler keeps.
void wipeBytes(void* p, std::size_t n);

enum class Direction : std::uint8_t { read = 0, write = 1 };

inline constexpr std::size_t kMaxGrants = 32;
inline constexpr std::size_t kMaxPasswordBytes = 128;

class Grants {
 public:
  struct Entry {
    Secret pw;
    bool read = false;
    bool write = false;
    bool one_time = false;
  };

  // Records a grant for `dir`; an empty or over-long password records
  // nothing. Throws std::bad_alloc only.
  void grant(std::string_view pw, Direction dir, bool one_time);
  // Whether `pw` holds a grant for `dir`; a one-time entry is dropped by any use.
  bool use(std::string_view pw, Direction dir);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kel::terminal::kitty::clipboard_grants
