#include "rpc/shell_escape.h"

#include <cstring>

namespace kel::shell_escape {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class Out {
 public:
  explicit Out(std::span<char> buffer) : buf_(buffer) {}
  bool put(std::string_view s) {
    if (s.size() > buf_.size() - len_) return false;
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
    return true;
  }
  bool quoted(std::string_view text) {
    if (!put("'")) return false;
    for (char c : text) {
      if (!(c == '\'' ? put("'\"'\"'") : put(std::string_view(&c, 1)))) return false;
    }
    return put("'");
  }
  std::string_view view() const { return {buf_.data(), len_}; }

 private:
  std::span<char> buf_;
  std::size_t len_ = 0;
};

}  // namespace

Result<std::string_view> shellEscape(std::string_view text, std::span<char> buffer) {
  Out out(buffer);
  if (!out.quoted(text)) return fail(Error::BufferTooSmall);
  return out.view();
}

Result<std::string_view> shellWord(std::string_view text, std::span<char> buffer) {
  bool plain = !text.empty();
  for (char c : text) {
    if (!isAlnum(c) && std::string_view("_@%+:,./-").find(c) == std::string_view::npos) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  return shellEscape(text, buffer);
}

Result<std::string_view> remoteHomeWord(std::string_view path, std::span<char> buffer) {
  Out out(buffer);
  if (path.size() > 1 && path.starts_with("~/")) {
    std::string_view rest = path.substr(2);
    if (rest.empty()) {
      if (!out.put("~/''")) return fail(Error::BufferTooSmall);
      return out.view();
    }
    bool plain = true;
    for (char c : rest) {
      if (!isAlnum(c) && std::string_view("-./_").find(c) == std::string_view::npos) {
        plain = false;
        break;
      }
    }
    if (!out.put("~/") || !(plain ? out.put(rest) : out.quoted(rest))) return fail(Error::BufferTooSmall);
    return out.view();
  }
  if (!out.quoted(path)) return fail(Error::BufferTooSmall);
  return out.view();
}

bool isSafeHome(std::string_view home, bool literal) {
  if (home.empty() || home.size() > 2048 || home.back() == '/') return false;
  for (char c : home) {
    const bool plain = isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (!plain && !(literal && c == ' ')) return false;
  }
  if (home == ".." || home.starts_with("../") || home.ends_with("/..")) return false;
  return home.find("/../") == std::string_view::npos;
}

}  // namespace kel::shell_escape
