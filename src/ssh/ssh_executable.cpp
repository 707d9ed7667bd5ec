#include "ssh/ssh_executable.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/build_hash.h"
#include "base/decimal.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"

namespace kel::ssh_executable {

Result<Image> Image::capture(std::string_view path) {
  if (path.empty() || path.size() > kPathMax || path.front() != '/' ||
      path.find('\0') != std::string_view::npos) {
    return fail(Error::SshExecutableUnavailable);
  }
  char z[kPathMax + 1];
  path.copy(z, path.size());
  z[path.size()] = '\0';
  if (::access(z, X_OK) != 0) return fail(Error::SshExecutableUnavailable);
  // Never waits on a pipe at the name; anything but a regular file is
  // refused at once.
  auto file = build_hash::openExecutable(path);
  if (!file) return fail(Error::SshExecutableUnavailable);
  struct stat st {};
  if (::fstat(file->handle(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::SshExecutableUnavailable);
  // A file someone else may rewrite is not pinned: it would be run later as
  // though it were still the file we checked.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(Error::SshExecutableUnavailable);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(Error::SshExecutableUnavailable);
  auto id = posix_compat::fileIdentity(path);
  if (!id) return fail(Error::SshExecutableUnavailable);
  Image img;
  img.ctime_ns = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  img.inode = st.st_ino;
  img.device = id->dev;
  img.path = std::string(path);
  return img;
}

Result<void> Image::check() const {
  auto now = KEL_TRY(capture(path));
  if (!sameFile(now)) return fail(Error::SshExecutableChanged);
  return {};
}

Result<Image> selectFrom(std::optional<std::string_view> path_value) {
  std::string_view search = path_value.value_or(kDefaultSearchPath);
  std::optional<std::string> cwd;
  std::size_t i = 0;
  for (;;) {
    auto j = search.find(':', i);
    auto entry = search.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string candidate;
    if (entry.starts_with('/')) {
      candidate = std::string(entry) + "/ssh";
    } else {
      if (!cwd) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(".", nullptr), &std::free);
        if (!real) return fail(errno_error::fromErrno(errno, {{ENOMEM, Error::OutOfMemory}}, Error::SshExecutableNotFound));
        cwd = real.get();
      }
      candidate = *cwd;
      if (!entry.empty()) candidate += "/" + std::string(entry);
      candidate += "/ssh";
    }
    auto img = Image::capture(candidate);
    if (img) return img;
    if (img.error() != Error::SshExecutableUnavailable) return fail(img.error());
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return fail(Error::SshExecutableNotFound);
}

Result<Image> select() { return selectFrom(env_vars::get(env_vars::Var::PATH)); }

void appendJsonBytes(std::string& out, std::string_view bytes) {
  if (strict_json::validUtf8(bytes)) {
    log::writeJsonString(out, bytes);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
}

void appendBindingJson(std::string& out, const Binding& b) {
  out += "{\"token\":{\"epoch\":" + std::to_string(b.token.epoch) + ",\"generation\":" +
         std::to_string(b.token.generation) + ",\"intent\":";
  appendJsonBytes(out, std::string_view(reinterpret_cast<const char*>(b.token.intent.data()), b.token.intent.size()));
  out += "},\"image\":";
  appendImageJson(out, b.image);
  out += "}";
}

void appendImageJson(std::string& out, const Image& image) {
  out += "{\"path\":";
  appendJsonBytes(out, image.path);
  out += ",\"device\":" + std::to_string(image.device) + ",\"inode\":" + std::to_string(image.inode) +
         ",\"ctime_ns\":" + decimal::text(image.ctime_ns) + "}";
}

void Registry::expire(std::int64_t now_ms) {
  for (auto& e : entries_) {
    if (e && e->hold.kind == Hold::Kind::reserved && e->hold.expires_ms <= now_ms) e.reset();
  }
}

Result<void> Registry::verify(const Binding& binding, std::int64_t now_ms) {
  expire(now_ms);
  if (binding.token.epoch != epoch_) return fail(Error::OwnerGenerationChanged);
  for (const auto& e : entries_) {
    if (!e || e->binding.token.intent != binding.token.intent) continue;
    if (!(e->binding == binding)) return fail(Error::OwnerGenerationChanged);
    return e->binding.image.check();
  }
  return fail(Error::OwnerGenerationChanged);
}

void Registry::retire(const Token& token) {
  for (auto& e : entries_) {
    if (e && e->binding.token == token) e.reset();
  }
}

Result<Binding> Registry::lookup(const Intent& intent, std::optional<std::string_view> proposed_path,
                                 std::int64_t deadline_ms, std::int64_t now_ms) {
  expire(now_ms);
  if (deadline_ms <= now_ms) return fail(Error::AdmissionDeadline);
  for (auto& e : entries_) {
    if (!e || e->binding.token.intent != intent) continue;
    KEL_TRY_VOID(e->binding.image.check());
    hold(intent, deadline_ms);
    return e->binding;
  }
  if (!proposed_path) return fail(Error::SshExecutableNotFound);
  auto image = Image::capture(*proposed_path);
  if (!image) return fail(image.error() == Error::SshExecutableUnavailable ? Error::SshExecutableNotFound : image.error());
  for (auto& e : entries_) {
    if (e) continue;
    Entry entry;
    entry.binding.image = std::move(*image);
    entry.binding.token = Token{epoch_, nextGeneration(), intent};
    entry.hold.kind = Hold::Kind::reserved;
    entry.hold.ceiling_ms = now_ms + kCeilingMs;
    entry.hold.expires_ms = std::min(deadline_ms, entry.hold.ceiling_ms);
    e = std::move(entry);
    return e->binding;
  }
  return fail(Error::OwnerCapacity);
}

void Registry::hold(const Intent& intent, std::int64_t deadline_ms) {
  for (auto& e : entries_) {
    if (!e || e->binding.token.intent != intent || e->hold.kind == Hold::Kind::committed) continue;
    e->hold.expires_ms = std::min(std::max(e->hold.expires_ms, deadline_ms), e->hold.ceiling_ms);
  }
}

Result<void> Registry::commit(const Binding& binding, std::int64_t now_ms) {
  KEL_TRY_VOID(verify(binding, now_ms));
  for (auto& e : entries_) {
    if (e && e->binding.token == binding.token) e->hold.kind = Hold::Kind::committed;
  }
  return {};
}

std::size_t Registry::reserved() const {
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e && e->hold.kind == Hold::Kind::reserved) ++n;
  }
  return n;
}

bool Registry::isReserved(const Intent& intent) const {
  for (const auto& e : entries_) {
    if (e && e->hold.kind == Hold::Kind::reserved && e->binding.token.intent == intent) return true;
  }
  return false;
}

void Registry::retireReservation(const Intent& intent) {
  const Entry* found = nullptr;
  for (const auto& e : entries_) {
    if (e && e->binding.token.intent == intent) {
      found = &*e;
      break;
    }
  }
  if (!found || found->hold.kind == Hold::Kind::committed) return;
  const Token token = found->binding.token;
  for (auto& e : entries_) {
    if (e && e->binding.token == token) {
      e.reset();
      return;
    }
  }
}

#if defined(KEL_TEST_SEAMS)
std::uint64_t Registry::epoch() const { return epoch_; }
#endif

}  // namespace kel::ssh_executable
