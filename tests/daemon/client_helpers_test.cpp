// The client's small helpers: the login-shell wrapper and JSON bodies, the
// release-token sources over real pipes, sockets and files, the local live
// dial, and the exact attach against the real server. Shell quoting, the
// failure line and the listener proof are tested in tests/rpc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/posix_compat.h"
#include "rpc/live_rpc.h"
#include "daemon/release_token.h"
#include "daemon/rpc_exact_attach.h"
#include "daemon/shell_defaults.h"
#include "daemon/surface_events.h"
#include "shell_home.h"
#include "support/temp_home.h"

namespace kel {
namespace client_helpers_test {

// Gives small client functions real pipes, sockets, files and a running test server, and checks
// the exact bytes or the `Error` they return. The token tests pass a descriptor to the reader and
// close only the ends they keep. The server tests build a `ShellHome` first and then connect to
// the socket in its directory. Deadlines are absolute monotonic times, which lets the timeout
// cases use a moment that has already passed instead of waiting.
TEST(ShellQuoting, LoginWrapperAndJsonBodies) {
  EXPECT_TRUE(shell_defaults::isCanonicalLoginShellWrapper("bash -c 'x'; exec ${SHELL:-/bin/bash} -l"));
  // Only the first word differs from the accepted line, so the match covers the shell name as well
  // as the tail.
  EXPECT_FALSE(shell_defaults::isCanonicalLoginShellWrapper("sh -c 'x'; exec ${SHELL:-/bin/bash} -l"));

  // The sink appends because the writer may deliver its output in several pieces.
  std::string out;
  auto into = [&](std::string_view b) -> Result<void> {
    out += b;
    return {};
  };
  ASSERT_TRUE(surface_events::writeJsonEscaped(into, std::string("a\x01\x7f\"\\\t\xc3\xa9", 8)));
  EXPECT_EQ(out, "a\\u0001\\u007f\\\"\\\\\\t\xc3\xa9");
  // An error from the sink must come back to the caller as it is, or a broken pipe would look like
  // a finished write.
  auto broken = [](std::string_view) -> Result<void> { return fail(Error::BrokenPipe); };
  EXPECT_EQ(surface_events::writeJsonEscaped(broken, "x").error(), Error::BrokenPipe);
}

// The read end of a pipe holding `bytes`; the writer stays open when asked.
int pipeWith(const std::string& bytes, int* writer = nullptr) {
  // The bytes are written before anyone reads, so `bytes` has to fit in the pipe's buffer; the
  // largest use here is 513 bytes.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  (void)!::write(p[1], bytes.data(), bytes.size());
  // Closing the writer gives the reader an end of file after the bytes. Keeping it open leaves the
  // reader waiting, which the timeout case needs.
  if (writer) {
    *writer = p[1];
  } else {
    ::close(p[1]);
  }
  return p[0];
}

TEST(ReleaseTokenSource, PipesSocketsFilesAndLimits) {
  using release_token::readSource;
  using release_token::SourceKind;
  // The final newline is part of the result: this function does not trim.
  EXPECT_EQ(*readSource(pipeWith("tok\n"), SourceKind::pipe), "tok\n");
  EXPECT_EQ(readSource(pipeWith(""), SourceKind::pipe).error(), Error::ReleaseTokenEmpty);
  // 512 bytes is the largest accepted size; one more is an error and not a shortened token.
  EXPECT_EQ(readSource(pipeWith(std::string(512, 'a')), SourceKind::pipe)->size(), 512u);
  EXPECT_EQ(readSource(pipeWith(std::string(513, 'a')), SourceKind::pipe).error(), Error::ReleaseTokenTooLarge);
  EXPECT_EQ(readSource(pipeWith("t\x01"), SourceKind::pipe).error(), Error::ReleaseTokenByteDomainInvalid);
  int writer = -1;
  // There is neither data nor an end of file while the writer is open, so only the reader's own
  // time limit can end this call.
  int slow = pipeWith("", &writer);
  EXPECT_EQ(readSource(slow, SourceKind::pipe).error(), Error::ReleaseTokenTimeout);
  EXPECT_EQ(::fcntl(slow, F_GETFD), -1);  // closed by the reader
  ::close(writer);

  test::TempHome home;
  int file = ::open(home.file("t").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The descriptor is open and readable but is a regular file, so it is the kind check that
  // refuses it.
  EXPECT_EQ(readSource(file, SourceKind::pipe).error(), Error::ReleaseTokenPipeRequired);
  EXPECT_EQ(readSource(999, SourceKind::pipe).error(), Error::ReleaseTokenDescriptorInvalid);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  (void)!::write(sv[1], "sock", 4);
  ::shutdown(sv[1], SHUT_WR);
  // Duplicated before the first call so that the socket and its unread bytes outlive whatever that
  // call does to `sv[0]`. The same socket is then refused as a pipe and accepted as a stream.
  int again = ::dup(sv[0]);
  EXPECT_EQ(readSource(sv[0], SourceKind::pipe).error(), Error::ReleaseTokenPipeRequired);
  EXPECT_EQ(*readSource(again, SourceKind::stream), "sock");
  ::close(sv[1]);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end passes as a pipe but cannot be read from, which has its own error.
  EXPECT_EQ(readSource(p[1], SourceKind::pipe).error(), Error::ReleaseTokenUnreadable);
  ::close(p[0]);
}

TEST(ReleaseTokenSource, ResolveAndLocalRouting) {
  test::TempHome home;
  std::vector<std::string_view> words{"--release-token-fd", "3", "s1"};
  // No token source is set, so there is neither an authority nor a replay, even though replay
  // words are given.
  release_token::Request none;
  none.replay_args = words;
  auto plain = release_token::resolve(none, home.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->authority, nullptr);
  EXPECT_FALSE(plain->replay);

  release_token::Request req;
  req.source.kind = release_token::Source::Kind::fd;
  req.source.fd = pipeWith("secret");
  req.handle = "s1";
  req.replay_args = words;
  // The index counts within `replay_args`, where `s1` is word 2. The replay has `attach` put in
  // front, so the same word is found at index 3 below.
  req.handle_index = 2;
  auto got = release_token::resolve(req, home.path());
  ASSERT_TRUE(got) << errorName(got.error());
  ASSERT_NE(got->authority, nullptr);
  EXPECT_EQ(got->authority->token(), "secret");
  EXPECT_EQ(*got->replay, (std::vector<std::string>{"attach", "--release-token-fd", "3", "s1"}));
  ASSERT_TRUE(got->routeLocal(req, "s1"));
  EXPECT_EQ((*got->replay)[3], "s1");
  // Routing to another name rewrites the handle word in the replay and the stored handle together;
  // the other words stay as they were.
  ASSERT_TRUE(got->routeLocal(req, "s7"));
  EXPECT_EQ(*got->replay, (std::vector<std::string>{"attach", "--release-token-fd", "3", "s7"}));
  EXPECT_EQ(got->handle, std::optional<std::string>("s7"));
  // Without the index there is no telling which word is the handle, so routing fails instead of
  // guessing.
  req.handle_index.reset();
  EXPECT_EQ(got->routeLocal(req, "s8").error(), Error::MissingAttachReplayHandle);

  release_token::Request unreplayable = req;
  // The copied request needs a new pipe, as the first one was used up by the earlier resolve.
  unreplayable.source.fd = pipeWith("secret");
  unreplayable.replay_args.reset();
  EXPECT_EQ(release_token::resolve(unreplayable, home.path()).error(), Error::MissingReleaseTokenInvocation);
  release_token::Request nameless;
  // A file source with no handle or other details filled in is refused.
  nameless.source.kind = release_token::Source::Kind::file;
  EXPECT_EQ(release_token::resolve(nameless, home.path()).error(), Error::ReleaseTransferBindingInvalid);
}

TEST(ExactAttach, ResolvesAgainstTheServerAndCarriesTheDeadline) {
  test::ShellHome h({test::ShellHome::makeSlot("s1.g2")});
  const std::string sock = h.home.path() + "/kel.sock";
  // The deadline is the current time and so has already run out: the dial times out although the
  // server is there.
  EXPECT_EQ(live_rpc::dial({sock}, {posix_compat::monotonicMs()}).error(), Error::Timeout);
  const std::int64_t at = posix_compat::monotonicMs() + 600000;
  auto client = live_rpc::dial({sock}, {at});
  ASSERT_TRUE(client) << errorName(client.error());
  // The client keeps the absolute deadline, so later exchanges can be held to the same end time as
  // the dial.
  EXPECT_EQ(client->exchange_deadline_ms, std::optional<std::int64_t>(at));

  rpc_exact_attach::Peer peer;
  shell_rpc::RefusalToken refusal;
  auto answer = rpc_exact_attach::resolve(sock, "s1", "s1.g2", &refusal, &peer);
  ASSERT_TRUE(answer) << errorName(answer.error());
  EXPECT_EQ(answer->backing_id, std::optional<std::string>("s1.g2"));
  EXPECT_TRUE(peer.answered);
  EXPECT_TRUE(peer.this_build);
  // The same request that just succeeded fails once its deadline has passed, so the error comes
  // from time alone.
  EXPECT_EQ(rpc_exact_attach::attempt(sock, "s1", "s1.g2", posix_compat::monotonicMs(), false, &refusal, &peer).error(),
            Error::Timeout);

  // The inputs cover a line break inside `git_sha`, a hash of 63 characters, a different version,
  // an empty `git_sha` and a document that is not an object. The accepted identity after the loop
  // has a 64-character hash in upper case.
  for (std::string bad : std::vector<std::string>{"{\"version\":\"0.3.29\",\"git_sha\":\"a\\nb\",\"build_hash\":\"\"}",
                          "{\"version\":\"0.3.29\",\"git_sha\":\"abc\",\"build_hash\":\"" + std::string(63, 'a') + "\"}",
                          "{\"version\":\"9.9.9\",\"git_sha\":\"abc\",\"build_hash\":\"\"}",
                          "{\"version\":\"0.3.29\",\"git_sha\":\"\",\"build_hash\":\"\"}", "[]"}) {
    EXPECT_EQ(rpc_exact_attach::validateIdentity(bad).error(), Error::InvalidCompatibilityIdentity) << bad;
  }
  EXPECT_TRUE(rpc_exact_attach::validateIdentity("{\"version\":\"0.3.29\",\"git_sha\":\"abc\",\"build_hash\":\"" +
                                                 std::string(64, 'F') + "\"}"));
}

TEST(ClientExchanges, PresenceSetAndTheOwnerFrame) {
  test::ShellHome h;
  const std::string sock = h.home.path() + "/kel.sock";
  auto client = rpc_client::RpcClient::connectUnix(sock, rpc_client::ReadBudget::millis(10000));
  ASSERT_TRUE(client) << errorName(client.error());
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The clock's whole seconds are turned into milliseconds, and 60000 asks for one minute. The
  // expected end is thus about 60 seconds after `ts`; the check below allows one second less for
  // rounding.
  presence_lease::SetInput here{true, static_cast<std::uint64_t>(ts.tv_sec) * 1000, 60000};
  auto set = client->presenceSet(here);
  ASSERT_TRUE(set) << errorName(set.error());
  EXPECT_TRUE(set->applied);
  EXPECT_EQ(set->snapshot.kind, presence_lease::Snapshot::Kind::here_toggle);
  EXPECT_GE(set->snapshot.until_epoch_s, static_cast<std::uint64_t>(ts.tv_sec) + 59);

  EXPECT_EQ(rpc_client::decodePresenceSetReply("{\"state\":\"away\",\"source\":\"default\",\"applied\":false}")
                ->snapshot.kind,
            presence_lease::Snapshot::Kind::away_default);
  // One day and one second after the epoch is 86400 + 1 = 86401, which checks both the date and
  // the time part of the parser.
  EXPECT_EQ(rpc_client::decodePresenceSetReply("{\"state\":\"here\",\"source\":\"toggle\",\"until\":"
                                               "\"1970-01-02T00:00:01Z\",\"applied\":true}")
                ->snapshot.until_epoch_s,
            86401u);
  // A client that was never connected reports the end of the stream, so callers can treat it like
  // a connection that has closed.
  rpc_client::RpcClient closed;
  EXPECT_EQ(closed.ownerRequest(200, "{}").error(), Error::EndOfStream);
}

}  // namespace
}  // namespace kel
