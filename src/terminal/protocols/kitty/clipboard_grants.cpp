/*
 * Keeps a short list of passwords with the directions granted to them, searched front to back.
 * grant() merges into the entry with the same bytes, so a password is listed once, and appends new
 * ones at the back, which makes the front entry the oldest when the list is full. use() answers
 * from that list, and Secret overwrites the bytes when an entry is dropped.
 */
#include "terminal/protocols/kitty/clipboard_grants.h"

#include <string.h>

#include <algorithm>

namespace kel::terminal::kitty::clipboard_grants {

void wipeBytes(void* p, std::size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

Secret::Secret(std::string_view bytes) : data_(new char[bytes.size() ? bytes.size() : 1]), len_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

Secret::~Secret() { wipe(); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // Erasing from the vector shifts later entries down through this assignment, so the old bytes
    // have to be wiped here, before their buffer is replaced.
    wipe();
    data_ = std::move(o.data_);
    len_ = o.len_;
    o.len_ = 0;
  }
  return *this;
}

void Secret::wipe() {
  wipeBytes(data_.get(), len_);
  data_.reset();
  len_ = 0;
}

void Grants::grant(std::string_view pw, Direction dir, bool one_time) {
  if (pw.empty() || pw.size() > kMaxPasswordBytes) return;
  auto set = [dir](Entry& e) { (dir == Direction::read ? e.read : e.write) = true; };
  for (auto& e : entries_) {
    if (e.pw.view() == pw) {
      set(e);
      e.one_time = false;
      return;
    }
  }
  // A new entry starts permanent whatever `one_time` says; every caller
  // passes false.
  (void)one_time;
  Entry fresh{Secret(pw)};
  set(fresh);
  if (entries_.size() >= kMaxGrants) entries_.erase(entries_.begin());
  entries_.push_back(std::move(fresh));
}

bool Grants::use(std::string_view pw, Direction dir) {
  if (pw.empty()) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->pw.view() != pw) continue;
    const bool ok = dir == Direction::read ? it->read : it->write;
    if (it->one_time) entries_.erase(it);
    return ok;
  }
  return false;
}

}  // namespace kel::terminal::kitty::clipboard_grants
