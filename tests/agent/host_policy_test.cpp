// The host signing policy (a real file under a temporary account home,
// every failure by name) and the request filter of restricted agent routes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host_agent_protocol.h"
#include "agent/host_signing_policy.h"
#include "support/real_ssh_agent.h"

namespace kel {
namespace host_policy_test {

namespace hsp = host_signing_policy;
namespace hap = host_agent_protocol;
using Status = hsp::Snapshot::Status;

// The braces pick the initializer-list constructor, so zero bytes are kept and the result has
// length four for every value: u32be(5) is the bytes 0, 0, 0, 5.
std::string u32be(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Length prefix, then the bytes: str("key") is 0, 0, 0, 3, k, e, y.
std::string str(std::string_view s) { return u32be(static_cast<std::uint32_t>(s.size())) + std::string(s); }

// The parts are joined without JSON escaping, so a home, socket or consent holding a quote or
// backslash would break the document.
std::string entry(const std::string& home, bool enabled, const std::string& sock,
                  const std::string& consent = "persistent-host-signing-v1") {
  return R"({"session_home":")" + home + R"(","enabled":)" + (enabled ? "true" : "false") + R"(,"agent_socket":")" +
         sock + R"(","consent":")" + consent + R"("})";
}
// Commas go only between entries, and an empty list gives "homes":[]. The uid default is evaluated
// at each call, so a plain doc() belongs to the account running the test.
std::string doc(const std::vector<std::string>& entries, std::uint32_t uid = ::geteuid(), int version = 1) {
  std::string homes;
  for (const auto& e : entries) homes += (homes.empty() ? "" : ",") + e;
  return R"({"version":)" + std::to_string(version) + R"(,"account_uid":)" + std::to_string(uid) + R"(,"homes":[)" +
         homes + "]}";
}

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((account_.path() + "/.config").c_str(), 0700);
    ::mkdir((account_.path() + "/.config/kel").c_str(), 0700);
  }
  std::string file() const { return account_.path() + "/.config/kel/host-signing.json"; }
  // Unlinking first makes a new file each time, and the chmod sets the exact mode whatever the
  // umask left at creation.
  void write(const std::string& text, mode_t mode = 0600) {
    ::unlink(file().c_str());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before a load can read it.
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  hsp::Snapshot load(bool denied = false) { return hsp::loadFrom(account_.path(), home_, denied); }

  test::ShortDir account_;
  std::string home_ = "/srv/kel-home";
};

TEST_F(PolicyFile, EachFailureIsNamedAndAnInvalidDocumentEnablesNothing) {
  EXPECT_EQ(load().status, Status::absent);
  write(doc({entry(home_, true, "/run/host-agent.sock")}));
  auto on = load();
  EXPECT_EQ(on.status, Status::enabled);
  EXPECT_EQ(on.socket(), "/run/host-agent.sock");
  // The document is still the enabled one; the denied flag alone turns the result to disabled.
  EXPECT_EQ(load(true).status, Status::disabled);
  write(doc({entry(home_, false, "/run/host-agent.sock")}));
  EXPECT_EQ(load().status, Status::disabled);
  // A valid document that lists only another home gives the same status as no file.
  write(doc({entry("/srv/other", true, "/run/host-agent.sock")}));
  EXPECT_EQ(load().status, Status::absent);

  struct Case {
    std::string text;
    mode_t mode;
    hsp::Failure failure;
  };
  const std::string ok = entry(home_, true, "/run/a.sock");
  // Each row is meant to fail for one reason. The second is padded with spaces to exactly 16385
  // bytes, which leaves its JSON valid. Several rows keep a good entry for home_ beside a bad or
  // duplicated one for another home, so one bad entry must fail the whole document. In the row
  // with "extra", uid 0 also mismatches for an account other than root, yet invalid_document must
  // be the failure named.
  const std::vector<Case> cases = {
      {doc({ok}), 0640, hsp::Failure::wrong_mode},
      {doc({ok}) + std::string(16385 - doc({ok}).size(), ' '), 0600, hsp::Failure::oversized},
      {doc({ok, entry("/srv/x", true, "/run/b.sock"), entry("/srv/x", false, "/run/c.sock")}), 0600,
       hsp::Failure::invalid_document},
      {doc({ok}, ::geteuid() + 1), 0600, hsp::Failure::account_mismatch},
      {doc({ok}, ::geteuid(), 2), 0600, hsp::Failure::unsupported_version},
      {doc({entry("/srv/x/", true, "/run/b.sock"), ok}), 0600, hsp::Failure::invalid_home},
      {doc({entry("/srv/../x", true, "/run/b.sock"), ok}), 0600, hsp::Failure::invalid_home},
      {doc({entry(home_, true, "run/a.sock")}), 0600, hsp::Failure::invalid_socket},
      {doc({entry(home_, true, "/run/a.sock", "yes")}), 0600, hsp::Failure::invalid_document},
      {R"({"version":1,"account_uid":0,"homes":[],"extra":1})", 0600, hsp::Failure::invalid_document},
      {R"({"version":1,"homes":[]})", 0600, hsp::Failure::invalid_document},
      {"[[[[[[1]]]]]]", 0600, hsp::Failure::invalid_document},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode);
    auto s = load();
    // The text is cut to 120 characters so that the padded document does not flood a failure
    // message.
    EXPECT_EQ(s.failed(), c.failure) << c.text.substr(0, 120) << " got " << hsp::statusName(s.status);
  }
  // A symbolic link is not followed, a directory is not a file.
  write(doc({ok}));
  // The valid 0600 document moves aside and stays reachable through the link, so only the link
  // itself can cause the failure.
  const std::string real = account_.path() + "/real.json";
  ASSERT_EQ(::rename(file().c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), file().c_str()), 0);
  EXPECT_EQ(load().failed(), hsp::Failure::unreadable);
  ::unlink(file().c_str());
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(load().failed(), hsp::Failure::not_regular);
  // Without an account home there is no path to look under, so this result does not depend on the
  // directory left above.
  EXPECT_EQ(hsp::loadFrom(std::nullopt, home_, false).failed(), hsp::Failure::account_unavailable);
}

TEST(HostPolicyAdmission, RecursiveSocketsAreRefused) {
  for (const char* p : {"/h/.kel/agent/s1.sock", "/h/agent.sock", "/tmp/ssh-AbCdEfGhIj/agent.1",
                        "/private/tmp/ssh-x/agent.77"})
    EXPECT_TRUE(hsp::recursive(p)) << p;
  // Near misses: "agents" is not "agent", "other.1" is not "agent.1", and "/tmp/x" lacks the
  // "ssh-" prefix.
  for (const char* p : {"/run/host-agent.sock", "/tmp/ssh-x/other.1", "/h/agents/x.sock", "/tmp/x/agent.1"})
    EXPECT_FALSE(hsp::recursive(p)) << p;
  test::ShortDir dir;
  test::RealSshAgent agent(dir.file("host.sock"));
  ASSERT_TRUE(agent.ready());
  EXPECT_EQ(hsp::admissionPath(agent.path(), dir.file("host.sock")).error(), Error::RecursiveSocket);
  ::mkdir(dir.file("agent").c_str(), 0700);
  test::RealSshAgent own(dir.file("agent/s1.sock"));
  ASSERT_TRUE(own.ready());
  EXPECT_EQ(hsp::admissionPath(own.path(), own.path()).error(), Error::RecursiveSocket);
  // The agent refused above is accepted once the second argument names a different socket, and its
  // path comes back unchanged.
  EXPECT_EQ(hsp::admissionPath(agent.path(), own.path()).value_or(""), agent.path());
  EXPECT_EQ(hsp::admissionPath("/etc/passwd", own.path()).error(), Error::InvalidSocketPath);
}

TEST(HostAgentFilter, RequestsAndRepliesTable) {
  const std::string sign_body = str("key") + str("data");
  // The last byte is left off on purpose: the table appends 1 for an accepted bind, and 2 or
  // nothing for an invalid one.
  const std::string bind = std::string(1, 27) + str(hap::kSessionBind) + str("hk") + str("sid") + str("sig");
  struct Case {
    std::string payload;
    std::optional<hap::Request> kind;
    Error error = Error::Unexpected;
  };
  // Forbidden marks requests that are well formed but not let through, InvalidFrame those whose
  // bytes do not parse. Sign flags 0 and 6 pass while 1 is forbidden. In the row ending in
  // u32be(9), the 9 stands where the data length belongs and no bytes follow it.
  const std::vector<Case> cases = {
      {std::string(1, 11), hap::Request::identities},
      {std::string(1, 13) + sign_body + u32be(0), hap::Request::sign},
      {std::string(1, 13) + sign_body + u32be(2 | 4), hap::Request::sign},
      {bind + std::string(1, 1), hap::Request::session_bind},
      {std::string(1, 13) + sign_body + u32be(1), std::nullopt, Error::Forbidden},
      {std::string(1, 17) + str("k"), std::nullopt, Error::Forbidden},           // add identity
      {std::string(1, 22) + str("pw"), std::nullopt, Error::Forbidden},          // lock
      {std::string(1, 27) + str("query"), std::nullopt, Error::Forbidden},       // another extension
      {std::string(1, 11) + "x", std::nullopt, Error::InvalidFrame},
      {std::string(1, 13) + str("key") + u32be(9), std::nullopt, Error::InvalidFrame},
      {bind + std::string(1, 2), std::nullopt, Error::InvalidFrame},
      {bind, std::nullopt, Error::InvalidFrame},
      {"", std::nullopt, Error::InvalidFrame},
      {std::string(65537, 11), std::nullopt, Error::InvalidFrame},
  };
  for (const auto& c : cases) {
    auto got = hap::request(c.payload);
    if (c.kind) {
      // An error would turn into identities here and match the first row, so the has_value check
      // below is what catches it.
      EXPECT_EQ(got.value_or(hap::Request::identities), *c.kind) << c.payload.size();
      EXPECT_TRUE(got.has_value());
    } else {
      // A fatal check, because error() may be read only when there is no value.
      ASSERT_FALSE(got.has_value()) << c.payload.size();
      EXPECT_EQ(got.error(), c.error) << c.payload.size();
    }
  }
  const std::string failure(1, 5);
  // Here and below, value_or gets the opposite of the expected answer, so an error cannot pass as
  // a match.
  EXPECT_EQ(hap::response(hap::Request::sign, failure).value_or(true), false);
  EXPECT_EQ(hap::response(hap::Request::session_bind, failure).value_or(false), true);
  const std::string one_key = std::string(1, 12) + u32be(1) + str("blob") + str("comment");
  EXPECT_EQ(hap::response(hap::Request::identities, one_key).value_or(true), false);
  // The count promises two keys but only one blob and comment follow.
  EXPECT_EQ(hap::response(hap::Request::identities, std::string(1, 12) + u32be(2) + str("blob") + str("c")).error(),
            Error::InvalidFrame);
  EXPECT_EQ(hap::response(hap::Request::sign, std::string(1, 14) + str("sig")).value_or(true), false);
  // The same bytes were accepted for identities: a reply is judged against the request it answers.
  EXPECT_EQ(hap::response(hap::Request::sign, one_key).error(), Error::InvalidFrame);
  EXPECT_EQ(hap::response(hap::Request::session_bind, std::string(1, 6)).value_or(true), false);
  EXPECT_EQ(hap::response(hap::Request::session_bind, std::string(1, 28)).value_or(false), true);
  // Five bytes are announced and three are present: an incomplete frame is no error, just no size
  // yet.
  EXPECT_EQ(hap::frameSize(u32be(5) + "abc").value(), std::nullopt);
  // The size includes the prefix: 4 + 3 = 7.
  EXPECT_EQ(hap::frameSize(u32be(3) + "abc").value(), 7u);
  EXPECT_EQ(hap::frameSize(u32be(0)).error(), Error::InvalidFrame);
  // The length alone is refused, before any payload has arrived.
  EXPECT_EQ(hap::frameSize(u32be(65537)).error(), Error::InvalidFrame);
}

}  // namespace
}  // namespace kel
