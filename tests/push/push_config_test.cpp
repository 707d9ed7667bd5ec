// The push settings: the gateway URL and registered-origin grammars, the
// home files and their precedence under KEL_PUSH_GATEWAY, atomic saves and
// the bearer token rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "push/push_config.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test {
namespace push_config_test {

TEST(PushGatewayUrl, GrammarTable) {
  // Accepted rows fill host, path and port; refused rows need the error alone. A missing path
  // becomes /v1/intent while a lone slash stays "/", a query stays part of the path, and a missing
  // port follows the scheme: 443 for https, 80 for http.
  struct Case {
    std::string text;
    std::optional<Error> error = std::nullopt;
    std::string host = {}, path = {};
    std::uint16_t port = 0;
  } cases[] = {
      {"http://127.0.0.1:8080", std::nullopt, "127.0.0.1", "/v1/intent", 8080},
      {"https://gw.example/", std::nullopt, "gw.example", "/", 443},
      {"https://gw.example:8443/push/x?y", std::nullopt, "gw.example", "/push/x?y", 8443},
      {"http://127.9.9.9", std::nullopt, "127.9.9.9", "/v1/intent", 80},
      {"https://" + std::string(253, 'h'), std::nullopt, std::string(253, 'h'), "/v1/intent", 443},
      {"https://" + std::string(254, 'h'), Error::MalformedUrl},
      {"http://localhost:9", Error::UnsupportedScheme},
      {"http://10.0.0.1", Error::UnsupportedScheme},
      {"http://127.0.0", Error::UnsupportedScheme},
      {"http://127.0.0.256", Error::UnsupportedScheme},
      {"HTTPS://gw.example", Error::UnsupportedScheme},
      {"ftp://x", Error::UnsupportedScheme},
      {"", Error::UnsupportedScheme},
      {"https://gw.example:0", Error::MalformedUrl},
      {"https://gw.example:", Error::MalformedUrl},
      {"https://:443", Error::MalformedUrl},
      {"https://gw.example:65536", Error::MalformedUrl},
      {"https://[::1]:443", Error::MalformedUrl},
      {"https://user@gw.example", Error::MalformedUrl},
      {"https://", Error::MalformedUrl},
      {"https://gw.example\n", Error::MalformedUrl},
      {"https://gw\x7f.example", Error::MalformedUrl},
  };
  for (const auto& c : cases) {
    auto r = push_gateway::parseUrl(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
      // A refused row has no parsed value to compare.
      continue;
    }
    ASSERT_TRUE(r) << c.text << " " << errorName(r.error());
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->port, c.port);
  }
  // The endpoint drops the path and writes the default port out, so URLs that differ in those two
  // respects name the same endpoint.
  EXPECT_EQ(*push_config::credentialEndpoint("https://gw.example/x"), "gw.example:443");
  EXPECT_EQ(*push_config::credentialEndpoint("http://127.0.0.1"), "127.0.0.1:80");
}

TEST(PushGatewayUrl, RegisteredOriginTable) {
  // want holds either the normalized text or an error, so one comparison covers both kinds of row.
  struct Case {
    std::string text;
    Result<std::string> want;
  } cases[] = {
      {"HTTPS://Push.Example.TEST:443", std::string("https://push.example.test")},
      {"https://push.example:0443", std::string("https://push.example")},
      {"https://push.example:080", std::string("https://push.example:80")},
      {"https://push.example:8443", std::string("https://push.example:8443")},
      {"https://1.2.3.4", fail(Error::OriginIpLiteral)},
      {"https://push.0x1f", fail(Error::OriginIpLiteral)},
      {"https://push..example", fail(Error::OriginMalformed)},
      {"https://-push.example", fail(Error::OriginMalformed)},
      {"https://push.example:x", fail(Error::OriginMalformed)},
      {"https://u@push.example", fail(Error::OriginHasUserinfo)},
      {"https://push.example/", fail(Error::OriginHasPath)},
      {"https://push.example?q", fail(Error::OriginHasPath)},
      {"https://[::1]", fail(Error::OriginIpLiteral)},
      {"http://push.example", fail(Error::OriginNotHttps)},
      {"https:/", fail(Error::OriginNotHttps)},
      {"https://" + std::string(249, 'a'), fail(Error::OriginTooLong)},
  };
  // Scheme and host are lowered, and the port is read as a number: 0443 equals the default and
  // vanishes, 080 is kept as 80. push.0x1f is refused as an IP literal because its last label is
  // numeric. The longest row is 8 + 249 = 257 characters.
  for (const auto& c : cases) EXPECT_EQ(push_config::normalizeRegisteredOrigin(c.text), c.want) << c.text;
  // A bare 0x with no digits after it still counts as numeric, as does an upper-case X; one
  // non-hex letter makes it an ordinary label.
  EXPECT_TRUE(push_config::isNumericLabel("0x"));
  EXPECT_TRUE(push_config::isNumericLabel("0XfF"));
  EXPECT_FALSE(push_config::isNumericLabel("0xg"));
  EXPECT_FALSE(push_config::isNumericLabel(""));
}

TEST(PushConfig, EnvironmentWinsOverTheHomeFileWhichIsReadUnchanged) {
  EnvGuard env;
  // Cleared first, so a value from the shell that runs the tests cannot override the home file.
  env.unset("KEL_PUSH_GATEWAY");
  TempHome home;
  // A missing file is the default setting and not an error.
  EXPECT_EQ(*push_config::load(home.path()), push_config::Setting{});
  ASSERT_TRUE(push_config::save(home.path(), "https://gw.example"));
  // Saved without a line end, which matters because load refuses one.
  EXPECT_EQ(readFile(home.file("push-gateway-url")), "https://gw.example");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("push-gateway-url").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits, so a stray special bit would
  // show too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*push_config::load(home.path()),
            (push_config::Setting{push_config::Source::home, std::string("https://gw.example"), false}));
  // The file still holds a URL at this point; the variable wins and load reports no URL, with off
  // set.
  env.set("KEL_PUSH_GATEWAY", "off");
  EXPECT_EQ(*push_config::load(home.path()), (push_config::Setting{push_config::Source::env, std::nullopt, true}));
  // An empty variable counts as unset, so the file is used.
  env.set("KEL_PUSH_GATEWAY", "");
  EXPECT_EQ(push_config::load(home.path())->source, push_config::Source::home);
  // 8 + 2041 = 2049 characters. From the variable this is PushGatewayUrlTooLong; the same text in
  // the file is stopped while reading, hence StreamTooLong below.
  env.set("KEL_PUSH_GATEWAY", "https://" + std::string(2041, 'a'));
  EXPECT_EQ(push_config::load(home.path()).error(), Error::PushGatewayUrlTooLong);
  env.unset("KEL_PUSH_GATEWAY");
  // The file content is taken exactly as it is: a trailing newline spoils both "off" and a URL.
  for (std::string text : {"off\n", "https://gw.example\n"}) {
    writeFile(home.file("push-gateway-url"), text);
    EXPECT_EQ(push_config::load(home.path()).error(), Error::MalformedUrl) << text;
  }
  writeFile(home.file("push-gateway-url"), "off");
  EXPECT_TRUE(push_config::load(home.path())->off);
  writeFile(home.file("push-gateway-url"), "https://" + std::string(2041, 'a'));
  EXPECT_EQ(push_config::load(home.path()).error(), Error::StreamTooLong);
  ::unlink(home.file("push-gateway-url").c_str());
  ::mkdir(home.file("push-gateway-url").c_str(), 0700);
  // The file was removed above so that a directory could take its name.
  EXPECT_EQ(push_config::load(home.path()).error(), Error::PushGatewayConfigNotRegular);
  ::rmdir(home.file("push-gateway-url").c_str());
  ASSERT_EQ(::symlink("/etc/hostname", home.file("push-gateway-url").c_str()), 0);
  // A symbolic link is not accepted as the settings file; which error it gives is left open here.
  EXPECT_FALSE(push_config::load(home.path()));
  // A refused value leaves the previous file in place.
  ::unlink(home.file("push-gateway-url").c_str());
  ASSERT_TRUE(push_config::save(home.path(), "off"));
  // The value is validated before the file is written, so "off" survives.
  EXPECT_EQ(push_config::save(home.path(), "http://localhost").error(), Error::UnsupportedScheme);
  EXPECT_EQ(readFile(home.file("push-gateway-url")), "off");
}

TEST(PushConfig, TerminalNotificationSwitch) {
  TempHome home;
  using T = push_config::TerminalNotifications;
  // No file means on, whereas the empty file in the table is invalid.
  EXPECT_EQ(push_config::terminalNotifications(home.path()), T::on);
  struct Case {
    std::string content;
    T want;
  } cases[] = {{"on", T::on},      {"off", T::off},   {"off\n", T::off},    {"off\n\n", T::invalid},
               {"", T::invalid},   {"ON", T::invalid}, {"maybe", T::invalid}};
  // Matching is exact and case-sensitive, with one trailing newline allowed after "off"; a second
  // one makes the content invalid.
  for (const auto& c : cases) {
    writeFile(home.file("push-terminal-notifications"), c.content);
    EXPECT_EQ(push_config::terminalNotifications(home.path()), c.want) << c.content;
  }
  // The file still holds "maybe" from the last row, so this covers replacing an existing file,
  // including its mode.
  ASSERT_TRUE(push_config::saveTerminalNotifications(home.path(), false));
  EXPECT_EQ(readFile(home.file("push-terminal-notifications")), "off");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("push-terminal-notifications").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(PushConfig, BearerTokenRules) {
  EnvGuard env;
  env.unset("KEL_PUSH_GATEWAY_TOKEN");
  EXPECT_EQ(push_config::token().error(), Error::PushGatewayTokenMissing);
  // Set but empty is treated like unset, both by tokenPresent() and by token().
  env.set("KEL_PUSH_GATEWAY_TOKEN", "");
  EXPECT_FALSE(push_config::tokenPresent());
  EXPECT_EQ(push_config::token().error(), Error::PushGatewayTokenMissing);
  // '~' is the last printable ASCII character and 4096 the longest accepted length. One more
  // character, a tab, a newline or the 0x7f right after '~' are refused.
  env.set("KEL_PUSH_GATEWAY_TOKEN", std::string(4096, '~'));
  EXPECT_EQ(push_config::token()->view().size(), 4096u);
  for (std::string bad : {std::string(4097, 'a'), std::string("a\tb"), std::string("a\nb"), std::string("a\x7f")}) {
    env.set("KEL_PUSH_GATEWAY_TOKEN", bad);
    EXPECT_EQ(push_config::token().error(), Error::PushKeychainTokenInvalid);
  }
}

}  // namespace
}  // namespace kel::test
