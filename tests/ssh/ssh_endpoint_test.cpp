// An owned endpoint keeps its own copies and gives them back as a view; a
// file source that maps a name to itself reads as the name alone.
#include <gtest/gtest.h>

#include <string>

#include "ssh/ssh_endpoint.h"

namespace kel::test {
namespace ssh_endpoint_test {

using ssh_endpoint::Endpoint;
using ssh_endpoint::OwnedEndpoint;
using Source = Endpoint::Source;

TEST(OwnedEndpoint, CopiesAndViews) {
  struct Case {
    Endpoint given;
    Endpoint seen;
  };
  const Case cases[] = {
      {{"web", "web", Source::alias, "/ignored"}, {"web", "web", Source::alias, ""}},
      {{"web", "u@box", Source::config_toml, "/c.toml"}, {"web", "u@box", Source::config_toml, "/c.toml"}},
      {{"web", "u@box", Source::host_config, "/h"}, {"web", "u@box", Source::host_config, "/h"}},
      {{"web", "web", Source::config_toml, "/c.toml"}, {"web", "web", Source::alias, ""}},
      {{"web", "web", Source::host_config, "/h"}, {"web", "web", Source::alias, ""}},
  };
  for (const auto& c : cases) {
    OwnedEndpoint owned;
    {
      // The copies outlive what they were made from.
      std::string alias(c.given.alias), dial(c.given.dial), path(c.given.path);
      owned = OwnedEndpoint::init({alias, dial, c.given.source, path});
      alias.assign(alias.size(), 'x');
      dial.assign(dial.size(), 'x');
      path.assign(path.size(), 'x');
    }
    const Endpoint v = owned.view();
    EXPECT_EQ(v.alias, c.seen.alias);
    EXPECT_EQ(v.dial, c.seen.dial) << c.given.dial;
    EXPECT_EQ(v.source, c.seen.source) << c.given.dial << " " << c.given.path;
    EXPECT_EQ(v.path, c.seen.path);
  }
}

}  // namespace ssh_endpoint_test
}  // namespace kel::test
