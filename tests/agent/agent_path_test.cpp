/*
 * Checks, mostly by tables, the text rules that tie a home directory and a shell handle to an
 * agent socket path, to the export prefix put before a shell's command, and back again. The first
 * half covers the path builder and the validators for homes, handles and policy paths, with their
 * length limits. The second half generates prefixes, wraps them in a launch command and expects
 * the recognisers to recover the same path and the user's own command. Generator and recognisers
 * therefore have to change together: a new quoting form on one side breaks the round trip. The
 * last test covers the zsh wrapper's path and text.
 */
#include "agent/agent_path.h"

#include <optional>
#include <utility>
#include <vector>

#include <string>

#include <gtest/gtest.h>

#include "agent/agent_forward.h"
#include "agent/agent_zdot.h"
#include "agent/host_signing_policy.h"

namespace kel::agent_path {
namespace agent_path_test {

TEST(AgentPath, SockPathTable) {
  struct Case {
    std::string home, handle;
    // Holding a Result lets a single equality check cover both the expected path and the exact
    // error of a refusal.
    Result<std::string> want;
  } cases[] = {
      {"/", "s1", "/agent/s1.sock"},
      {"///", "s1", "/agent/s1.sock"},
      {"/h/", "s1", "/h/agent/s1.sock"},
      {"/a b", "s1", "/a b/agent/s1.sock"},
      {"~/x", "s_1-2", "~/x/agent/s_1-2.sock"},
      {"a b", "s1", fail(Error::InvalidRemoteHome)},
      {"", "s1", fail(Error::InvalidRemoteHome)},
      {"/a/../b", "s1", fail(Error::InvalidRemoteHome)},
      {"/a\tb", "s1", fail(Error::InvalidRemoteHome)},
      {std::string(2049, 'a'), "s1", fail(Error::InvalidRemoteHome)},
      {"/h", std::string(65, 'a'), fail(Error::InvalidShellIdentity)},
      {"/h", "s.1", fail(Error::InvalidShellIdentity)},
      {"/h", "", fail(Error::InvalidShellIdentity)},
  };
  for (const auto& c : cases) EXPECT_EQ(agentSockPath(c.home, c.handle), c.want) << c.home << " " << c.handle;
  // The slash and 2047 letters make a home of 2048 bytes, the longest accepted; the table's 2049
  // is refused. The handle's limit is 64, with 65 refused.
  EXPECT_TRUE(agentSockPath("/" + std::string(2047, 'a'), std::string(64, 'b')));
  EXPECT_TRUE(isSafeAgentHandle(std::string(64, 'a')));
}

TEST(AgentPath, SafeHomeTable) {
  // ".." is refused as a whole component at the start, middle or end, while "a/..b" below passes
  // because the dots are only part of a name. A trailing slash is refused here, although
  // agentSockPath accepts "/h/".
  for (const char* bad : {"..", "../x", "x/..", "a/../b", "a/", ""}) EXPECT_FALSE(isSafeHome(bad, false)) << bad;
  EXPECT_FALSE(isSafeHome(std::string(2049, 'a'), false));
  EXPECT_TRUE(isSafeHome(std::string(2048, 'a'), false));
  for (const char* good : {"~/x", "a/..b", "/h", "x"}) EXPECT_TRUE(isSafeHome(good, false)) << good;
  // The second argument is what admits a space; the path is otherwise the same.
  EXPECT_FALSE(isSafeHome("/a b", false));
  EXPECT_TRUE(isSafeHome("/a b", true));
}

TEST(HostSigningPolicy, ValidPathTable) {
  EXPECT_TRUE(host_signing_policy::validPath("/a/b"));
  EXPECT_TRUE(host_signing_policy::validPath("/caf\xc3\xa9"));
  // Empty, "." and ".." components, a trailing slash, a relative path and control bytes including
  // 0x7f are refused. A lone 0xc3 is an unfinished UTF-8 sequence, whereas 0xc3 0xa9 above is a
  // complete character.
  for (const char* bad : {"/", "/a//b", "/a/./b", "/a/../b", "/a/", "a/b", "/a\tb", "/a\x7f", "/\xc3", ""}) {
    EXPECT_FALSE(host_signing_policy::validPath(bad)) << bad;
  }
  // The limit counts the leading slash: 1 + 1023 = 1024 bytes pass and 1025 do not.
  EXPECT_TRUE(host_signing_policy::validPath("/" + std::string(1023, 'a')));
  EXPECT_FALSE(host_signing_policy::validPath("/" + std::string(1024, 'a')));
}

}  // namespace
}  // namespace kel::agent_path

namespace kel {
namespace agent_path_test {

TEST(AgentExports, PrefixFormsAndRefusals) {
  struct Case {
    std::string home, handle;
    std::optional<std::string> prefix;
    Error error = Error::Unexpected;
  };
  // A home with a space is written in double quotes. "~/a b" has no usable form, since quotes
  // would stop the shell expanding the tilde and a bare space would split the word, so it is
  // refused.
  const std::vector<Case> cases = {
      {"/", "s0", "export SSH_AUTH_SOCK=/agent/s0.sock && "},
      {"///", "s0", "export SSH_AUTH_SOCK=/agent/s0.sock && "},
      {"~/.kel/", "s0", "export SSH_AUTH_SOCK=~/.kel/agent/s0.sock && "},
      {"/a b", "s0", "export SSH_AUTH_SOCK=\"/a b/agent/s0.sock\" && "},
      {"~/a b", "s0", std::nullopt, Error::InvalidRemoteHome},
      {"/" + std::string(2048, 'a'), "s0", std::nullopt, Error::InvalidRemoteHome},
      {"", "s0", std::nullopt, Error::InvalidRemoteHome},
      {"/a$(x)", "s0", std::nullopt, Error::InvalidRemoteHome},
      {"/h", "", std::nullopt, Error::InvalidShellIdentity},
      {"/h", ".x", std::nullopt, Error::InvalidShellIdentity},
      {"/h", "a/b", std::nullopt, Error::InvalidShellIdentity},
      {"/h", "s 1", std::nullopt, Error::InvalidShellIdentity},
      {"/h", std::string(65, 's'), std::nullopt, Error::InvalidShellIdentity},
  };
  for (const auto& c : cases) {
    auto got = agent_path::agentExportPrefix(c.home, c.handle);
    if (c.prefix) {
      EXPECT_EQ(got.value_or("?"), *c.prefix) << c.home;
    } else {
      // Asserting here ends the test before error() is read from a result that holds a value.
      ASSERT_FALSE(got) << c.home << " " << c.handle;
      EXPECT_EQ(got.error(), c.error) << c.home << " " << c.handle;
    }
  }
}

TEST(AgentExports, RecognisersFindEachGeneratedPrefixAndTheUsersCommand) {
  for (const auto& [home, path] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/agent/s0.sock"}, {"~/.kel", "~/.kel/agent/s0.sock"}, {"/a b", "/a b/agent/s0.sock"}}) {
    const std::string prefix = *agent_path::agentExportPrefix(home, "s0");
    // For "/" this gives bash -c 'export SSH_AUTH_SOCK=/agent/s0.sock && exec prog'. The
    // recognisers must drop the closing quote from the command and the double quotes from a spaced
    // path.
    const std::string command = "bash -c '" + prefix + "exec prog'";
    EXPECT_EQ(agent_forward::agentExportPath(command), path) << command;
    EXPECT_EQ(agent_forward::wrappedUserCommand(command), "prog") << command;
    EXPECT_EQ(agent_forward::agentExportPath("/bin/sh -c " + prefix + "exec x"), path);
  }
  // The older shape, with no handle and no agent directory, is still recognised.
  EXPECT_EQ(agent_forward::agentExportPath("bash -c 'export SSH_AUTH_SOCK=~/.kel/agent.sock && exec x'"),
            "~/.kel/agent.sock");
  const std::string root = *agent_path::agentExportPrefix("/", "s0");
  // A "cd -- <dir> &&" step may stand before exec, with the directory quoted or backslash-escaped.
  // An unclosed quote, an empty directory or a missing exec yields nothing rather than a partial
  // command.
  EXPECT_EQ(agent_forward::wrappedUserCommand("bash -c " + root + "cd -- \"a b\" && exec prog"), "prog");
  EXPECT_EQ(agent_forward::wrappedUserCommand("bash -c " + root + "cd -- a\\ b && exec prog x"), "prog x");
  EXPECT_EQ(agent_forward::wrappedUserCommand("bash -c " + root + "cd -- \"a b && exec prog"), std::nullopt);
  EXPECT_EQ(agent_forward::wrappedUserCommand("bash -c " + root + "cd --  && exec prog"), std::nullopt);
  EXPECT_EQ(agent_forward::wrappedUserCommand("bash -c " + root + "prog"), std::nullopt);
  for (const std::string& bad : {
           std::string("sh -c ") + root + "exec x",                                   // another shell
           std::string("bash -c export SSH_AUTH_SOCK=\"/srv/agent/s0.sock\" && exec x"),  // plain home quoted
           std::string("bash -c export SSH_AUTH_SOCK=/a b/agent/s0.sock && exec x"),     // spaced home bare
           std::string("bash -c export SSH_AUTH_SOCK=/srv/agent/.x.sock && exec x"),     // unsafe handle
           std::string("bash -c export SSH_AUTH_SOCK=/srv/s0.sock && exec x"),           // no agent directory
       }) {
    EXPECT_EQ(agent_forward::findAgentExportRange(bad).has_value(), false) << bad;
  }
}

TEST(AgentExports, ZdotPathAndWrapperText) {
  EXPECT_EQ(agent_zdot::zdotPath("/h").value_or(""), "/h/zdot");
  // 4091 bytes plus the five of "/zdot" make 4096, which no longer fits.
  EXPECT_EQ(agent_zdot::zdotPath(std::string(4091, 'h')).error(), Error::BufferTooSmall);
  const auto text = agent_zdot::zshenvText();
  EXPECT_TRUE(text.starts_with("# Kel ZDOTDIR wrapper")) << text;
  for (std::string_view name : {"_kel_birth_ssh_auth_sock", "_kel_file", "_kel_dbc", "_kel_dbc_frames", "_kel_depth"})
    EXPECT_NE(text.find(name), std::string_view::npos) << name;
}

}  // namespace
}  // namespace kel
