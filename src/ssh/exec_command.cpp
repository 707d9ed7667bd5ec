#include "ssh/exec_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_error.h"

namespace kel::exec_command {

namespace {

Error statError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

constexpr std::size_t kQuotedWordMax = 2048;

}  // namespace

std::optional<Intent> decode(std::span<const std::string_view> argv) {
  if (argv.size() < 6 || argv[0] != "bash" || argv[1] != "-c" || argv[2] != "exit 1" || argv[3] != "kel-exec") {
    return std::nullopt;
  }
  return Intent{argv[4], argv.subspan(5)};
}

Result<void> requireExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(statError(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::AccessDenied);
  if (::access(path.c_str(), X_OK) != 0) return fail(statError(errno));
  return {};
}

Result<std::string> resolvePath(std::string_view name, std::string_view search, std::string_view cwd) {
  if (name.empty()) return fail(Error::FileNotFound);
  if (name.find('/') != std::string_view::npos) {
    std::string path = name.front() == '/' ? std::string(name) : std::string(cwd) + "/" + std::string(name);
    if (path.size() > kPathMax) return fail(Error::NameTooLong);
    KEL_TRY_VOID(requireExecutable(path));
    return path;
  }
  bool refused = false;
  for (std::size_t at = 0; at <= search.size();) {
    std::size_t colon = search.find(':', at);
    if (colon == std::string_view::npos) colon = search.size();
    std::string_view entry = search.substr(at, colon - at);
    at = colon + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = std::string(entry) + "/" + std::string(name);
    if (candidate.size() > kPathMax) continue;
    auto ok = requireExecutable(candidate);
    if (ok) return candidate;
    refused = refused || ok.error() == Error::AccessDenied;
  }
  return fail(refused ? Error::AccessDenied : Error::FileNotFound);
}

Result<std::string_view> resolvePathInto(std::string_view name, std::string_view search, std::string_view cwd,
                                         std::span<char, 4097> out) {
  const std::string path = KEL_TRY(resolvePath(name, search, cwd));
  if (path.size() >= out.size()) return fail(Error::NameTooLong);
  std::memcpy(out.data(), path.data(), path.size());
  out[path.size()] = '\0';
  return std::string_view(out.data(), path.size());
}

std::string quoteWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> joinArgv(std::span<const std::string_view> argv) {
  if (argv.empty()) return fail(Error::ExecEmptyArgv);
  std::string out;
  for (auto word : argv) {
    std::string q = quoteWord(word);
    if (q.size() > kQuotedWordMax) return fail(Error::BufferTooSmall);
    if (!out.empty()) out += ' ';
    out += q;
  }
  return out;
}

}  // namespace kel::exec_command
