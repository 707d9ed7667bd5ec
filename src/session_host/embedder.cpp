#include "session_host/embedder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/byte_growth.h"
#include "base/out_of_memory.h"
#include "base/private_file.h"

namespace kel::embedder {

Result<void> SpawnArgv::push(std::string_view arg) {
  if (argc >= kSpawnArgvMaxArgs || arg.find('\0') != std::string_view::npos ||
      static_cast<std::size_t>(len) + arg.size() + 1 > kSpawnArgvBytes) {
    return fail(Error::SpawnArgvTooLarge);
  }
  std::memcpy(bytes.data() + len, arg.data(), arg.size());
  bytes[len + arg.size()] = '\0';
  len = static_cast<std::uint16_t>(len + arg.size() + 1);
  argc = static_cast<std::uint8_t>(argc + 1);
  return {};
}

void PreSpawnResult::abort() {
  if (listener_fd >= 0) ::close(listener_fd);
  listener_fd = -1;
  if (unlink_len != 0 && unlink_len < unlink_path.size()) {
    std::string p(unlink_path.data(), unlink_len);
    ::unlink(p.c_str());
  }
}

Result<void> writeBirthRecord(std::span<const char> bytes, std::size_t record_len,
                              const std::function<Result<void>(std::span<const char>)>& append) {
  auto r = append(bytes.first(record_len));
  if (r) return {};
  auto rest = bytes.subspan(record_len);
  std::size_t n = 0;
  while (n < rest.size() && n < 4096 && rest[n] != '\0') ++n;
  if (n > 0 && n < rest.size()) {
    std::string path(rest.data(), n);
    auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (opened) {
      const int fd = *opened;
      char line[256];
      int len = std::snprintf(line, sizeof line, "birth_ledger_write_failed role=shell pid=%d err=%.*s\n",
                              static_cast<int>(::getpid()), static_cast<int>(errorName(r.error()).size()),
                              errorName(r.error()).data());
      if (len > 0) {
        [[maybe_unused]] auto w = ::write(fd, line, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1));
      }
      ::close(fd);
    }
  }
  return r;
}

PtyInputQueueResult tryQueuePtyInput(std::string& buf, std::string_view bytes) {
  if (bytes.empty()) return PtyInputQueueResult::queued;
  if (buf.size() + bytes.size() > kPtyInputMax) return PtyInputQueueResult::queue_full;
  std::size_t need = buf.size() + bytes.size();
  if (need > buf.capacity()) {
    if (!out_of_memory::attempt([&] { buf.reserve(byte_growth::capacityFor(need)); })) {
      return PtyInputQueueResult::queue_full;
    }
  }
  buf.append(bytes);
  return PtyInputQueueResult::queued;
}

}  // namespace kel::embedder
