// Every help text, the usage page and the parse refusals, byte for byte as
// recorded in golden/outputs.txt (written by golden/snapshot.sh from the kel
// binary). Each case runs the real entry point in a forked child whose
// standard output and error go to files, so a fatal exit ends only the child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/main.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace golden_test {

using kel::test::readFile;

std::vector<std::string> caseLines() {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/tests/cli/golden/cases.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

std::string runCase(const std::string& line, const kel::test::TempDir& dir) {
  std::vector<std::string> words{"kel"};
  std::istringstream split(line);
  for (std::string w; split >> w;) words.push_back(w);
  const std::string out_path = dir.file("out"), err_path = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    _exit(kel::main::main(static_cast<int>(words.size()), argv.data()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string o = readFile(out_path), e = readFile(err_path);
  return "=== " + line + "\nstatus " + std::to_string(code) + "\n--- stdout " +
         std::to_string(o.size()) + "\n" + o + "\n--- stderr " + std::to_string(e.size()) + "\n" +
         e + "\n";
}

// Splits the recorded file into its cases, keyed by their line.
std::vector<std::pair<std::string, std::string>> recorded() {
  std::string all = readFile(std::string(KEL_SOURCE_DIR) + "/tests/cli/golden/outputs.txt");
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t next = all.find("\n=== ", pos);
    std::size_t end = next == std::string::npos ? all.size() : next + 1;
    std::string block = all.substr(pos, end - pos);
    std::string line = block.substr(4, block.find('\n') - 4);
    out.emplace_back(line, block);
    pos = end;
  }
  return out;
}

TEST(GoldenOutputs, EveryCaseMatchesTheRecording) {
  kel::test::TempHome home;
  kel::test::TempDir dir;
  auto cases = caseLines();
  auto expected = recorded();
  // Unreadable case files would compare nothing and pass.
  ASSERT_FALSE(cases.empty()) << "no cases read from " << KEL_SOURCE_DIR << "/tests/cli/golden/cases.txt";
  ASSERT_EQ(cases.size(), expected.size()) << "refresh golden/outputs.txt with golden/snapshot.sh";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    ASSERT_EQ(expected[i].first, cases[i]);
    EXPECT_EQ(runCase(cases[i], dir), expected[i].second);
  }
}

}  // namespace
