#include "agent/agent_binding.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/agent_path.h"
#include "agent/agent_retained.h"
#include "agent/login_session.h"
#include "agent/responsible.h"
#include "base/errno_error.h"

namespace kel::agent_binding {

namespace {

Error lastError(errno_error::Family f) { return errno_error::fromErrno(f, errno); }

void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

Result<spawn_hooks::AgentStart> prepareStart(std::string_view home, std::string_view handle,
                                             const BirthRequest* request) {
  auto path = KEL_TRY(agent_path::agentSockPath(home, handle));
  const std::string dir = std::string(home) + "/agent";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(lastError(errno_error::Family::open));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(lastError(errno_error::Family::open));
  // The socket's directory must be ours and private: another account could
  // otherwise put its own socket where the shell looks for its agent.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(Error::AccessDenied);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(lastError(errno_error::Family::open));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(lastError(errno_error::Family::open));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(lastError(errno_error::Family::socket));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::connect, bound != 0 ? bind_errno : errno);
    ::close(fd);
    return std::unexpected(e);
  }
  spawn_hooks::AgentStart start;
  start.listener_fd = fd;
  start.path = std::move(path);
  // The birth the loop's binding adopts: the standing alone, since no grant
  // is prepared and no key recovered.
  const Standing standing = request ? request->standing : Standing::denied;
  start.birth.push_back(static_cast<char>(standing));
  return start;
}

Binding::Binding(int listener_fd, std::string handle, std::string path)
    : listener_fd_(listener_fd), handle_(std::move(handle)), path_(std::move(path)) {}

Binding::~Binding() {
  if (listener_fd_ >= 0) ::close(listener_fd_);
}

void Binding::appendPollFds(std::vector<pollfd>& fds) {
  if (listener_fd_ >= 0) fds.push_back({listener_fd_, POLLIN, 0});
}

void Binding::service(std::span<const pollfd> polled) {
  if (listener_fd_ < 0 || polled.empty() || (polled[0].revents & POLLIN) == 0) return;
  // No agent is forwarded: every waiting connection is closed unserved.
  for (int i = 0; i < 64; ++i) {
    int c = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
  }
}

bool Binding::refuseOne() {
  if (listener_fd_ < 0) return false;
  ::close(listener_fd_);
  listener_fd_ = -1;
  return true;
}

std::string Binding::stateResponse(std::string_view query, std::uint32_t clients) {
  if (!query.empty()) return {};
  std::string out = R"({"handle":)";
  jsonString(out, handle_);
  out += R"(,"path":)";
  jsonString(out, path_);
  out += R"(,"upstream":null,"declarers":0,"clients":)";
  out += std::to_string(clients);
  out += R"(,"relays":0})";
  return out.size() > 16384 ? std::string{} : out;
}

Result<std::unique_ptr<daemon_loop::AgentBinding>> adopt(int listener_fd, std::string_view birth,
                                                         std::string_view home, std::string_view session) {
  auto handle = KEL_TRY(spawn_hooks::handleOf(session));
  auto path = KEL_TRY(agent_path::agentSockPath(home, handle));
  // The birth carries only the standing, which changes nothing while no
  // agent is served.
  (void)birth;
  return std::unique_ptr<daemon_loop::AgentBinding>(
      std::make_unique<Binding>(listener_fd, std::move(handle), std::move(path)));
}

void install(spawn_hooks::Services& spawn, daemon_loop::Services& loop) {
  spawn.prepareAgent = [](std::string_view home, std::string_view handle, void* request) {
    return prepareStart(home, handle, static_cast<const BirthRequest*>(request));
  };
  spawn.discardAgentKey = [](std::string_view home, std::string_view handle) { agent_retained::discard(home, handle); };
  loop.adoptAgentBinding = adopt;
  // Installed in the process that creates the host, before the fork: that
  // process is the one the host records as responsible for its login,
  // unless the creator recorded the birth itself.
  const auto creator = responsible::recorded(static_cast<std::int32_t>(::getpid()), responsible::commandName(::getpid()));
  loop.loginSessionAnswer = [creator] {
    return login_session::encodeAnswer(responsible::recordedBirth().value_or(creator));
  };
}

}  // namespace kel::agent_binding
