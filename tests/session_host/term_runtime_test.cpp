// The TERM a login-shell wrapper froze into a recorded command, and the
// bound on concurrent snapshot reads.
#include <gtest/gtest.h>

#include "session_host/shell_snapshot.h"
#include "session_host/term_runtime.h"

namespace kel {
namespace term_runtime_test {

TEST(FrozenTerm, OnlyTheWrapperShapeYieldsAValue) {
  const std::string tail = "exec ${SHELL:-/bin/bash} -l";
  using Cmd = std::optional<std::vector<std::string>>;
  struct Case {
    Cmd command;
    std::optional<std::string> term;
  };
  // A value comes back only for exactly three arguments, `bash`, `-c` and a script that ends in
  // the tail to the last character; one trailing space is enough to refuse it. With two exports
  // the first counts, and its value stops at the space, giving `a`.
  const Case cases[] = {
      {Cmd({"bash", "-c", "export TERM=xterm-256color && cd /x && " + tail}), "xterm-256color"},
      {Cmd({"bash", "-c", "export TERM=a export TERM=b " + tail}), "a"},
      {Cmd({"bash", "-c", "cd /x && " + tail}), std::nullopt},
      {Cmd({"bash", "-c", "export TERM=xterm"}), std::nullopt},
      {Cmd({"bash", "-c", "export TERM=xterm " + tail + " "}), std::nullopt},
      {Cmd({"sh", "-c", "export TERM=xterm " + tail}), std::nullopt},
      {Cmd({"bash", "-c", "export TERM=xterm " + tail, "extra"}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    // The result is copied into a string so that it can be compared with the expected optional.
    auto got = term_runtime::frozenTerm(k.command);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, k.term)
        << (k.command ? k.command->back() : "none");
  }
}

TEST(SnapshotReader, TheFifthConcurrentReadIsRefused) {
  shell_snapshot::Reader r;
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(r.acquire(), k);
  EXPECT_EQ(r.acquire().error(), Error::ReaderLimit);
  // Slots 0 to 3 are all taken, so the one freed here is the only one the next acquire can return.
  r.release(2);
  EXPECT_EQ(r.acquire(), 2u);
}

}  // namespace
}  // namespace kel
