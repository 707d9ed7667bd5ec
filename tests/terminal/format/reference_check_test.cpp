// The engine against tmux as a reference emulator: the same recorded bytes
// of real programs go into the engine and into a tmux pane of the same size
// (a private server, the pane running `cat` over the file), and the visible
// screens are compared row by row as text, then the cursor. The streams and
// their sizes are in reference/streams.txt (re-recorded by
// tools/record_reference_streams.py); every place where the engine is meant
// to differ from tmux is listed with its reason in reference/differences.txt,
// and a listed difference that no longer shows is reported too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "terminal/stream_terminal_fixture.h"
#include "terminal/terminal_test_util.h"

namespace kel::terminal {
namespace reference_check_test {

namespace fs = std::filesystem;
using kel::test::HandlerFixture;

const fs::path kDir = fs::path(KEL_SOURCE_DIR) / "tests" / "terminal" / "reference";

struct Run {
  int status = -1;
  std::string out;
};

// Runs tmux with `args`, collecting its standard output.
Run tmux(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  std::string prog = "tmux";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::execvp("tmux", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Run r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A tmux server of this test alone, killed at the end even on failure.
class TmuxServer {
 public:
  TmuxServer() {
    const std::string name = "kel-reference-" + std::to_string(::getpid());
    socket_ = (fs::temp_directory_path() / name).string();
    conf_ = socket_ + ".conf";
    std::ofstream(conf_) << "set -g history-limit 0\n";
  }
  ~TmuxServer() {
    tmux(base({"kill-server"}));
    std::error_code ec;
    fs::remove(conf_, ec);
    fs::remove(socket_, ec);
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  std::vector<std::string> base(std::vector<std::string> args) const {
    std::vector<std::string> a = {"-u", "-S", socket_, "-f", conf_};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  std::string socket_;
  std::string conf_;
};

struct Screen_ {
  std::vector<std::string> rows;
  std::string cursor;
};

constexpr const char* kDoneTitle = "kel-reference-done";

// Starts a pane that plays `file` at the given size. Raw and without echo:
// the bytes reach tmux unchanged, and tmux's answers to the stream's queries
// are not echoed back onto the screen. A title set after the file tells when
// tmux has parsed all of it; the pane then stays alive, as tmux may drop the
// last output of a pane whose process has ended.
bool startPane(const TmuxServer& srv, const std::string& name, const fs::path& file, int cols, int rows) {
  const std::string script =
      std::string("stty raw -echo; cat \"$0\"; printf '\\033]2;") + kDoneTitle + "\\007'; exec sleep 600";
  return tmux(srv.base({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y",
                        std::to_string(rows), "sh", "-c", script, file.string()}))
             .status == 0;
}

// The pane's screen once it has consumed the whole file.
std::optional<Screen_> paneScreen(const TmuxServer& srv, const std::string& name, int rows,
                                  std::chrono::steady_clock::time_point deadline) {
  const std::string done = std::string(kDoneTitle) + "\n";
  for (;;) {
    const Run state = tmux(srv.base({"display-message", "-p", "-t", name, "#{pane_title}"}));
    if (state.out == done) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "pane title: " << state.out;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Screen_ s;
  const Run cap = tmux(srv.base({"capture-pane", "-p", "-t", name}));
  std::istringstream in(cap.out);
  for (std::string line; std::getline(in, line);) s.rows.push_back(line);
  s.rows.resize(static_cast<std::size_t>(rows));
  const Run cur = tmux(srv.base({"display-message", "-p", "-t", name, "#{cursor_x},#{cursor_y}"}));
  s.cursor = cur.out.substr(0, cur.out.find('\n'));
  tmux(srv.base({"kill-session", "-t", name}));
  return s;
}

// The engine's screen written as capture-pane writes one: each row's cells
// in order, spacers left out, empty cells as blanks, trailing blanks cut.
Screen_ engineScreen(const std::string& bytes, int cols, int rows) {
  HandlerFixture f(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  f.feed(bytes);
  Screen_ s;
  const Screen& scr = f.t->screen();
  for (int y = 0; y < rows; ++y) {
    auto pin = test::rowPin(scr, static_cast<std::uint32_t>(y));
    const page::Page& pg = pin.node->page();
    const page::Cell* c = pg.getCells(pg.getRow(pin.y));
    std::string line;
    for (std::size_t x = 0; x < pg.size.cols; ++x) {
      if (c[x].wide() == page::Cell::Wide::spacer_tail) continue;
      const std::uint32_t cp = c[x].hasText() ? c[x].codepoint() : 0;
      if (cp == 0) {
        line += ' ';
        continue;
      }
      line += test::utf8(cp);
      if (c[x].hasGrapheme())
        if (auto g = pg.lookupGrapheme(&c[x]))
          for (auto e : *g) line += test::utf8(e);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    s.rows.push_back(line);
  }
  // tmux keeps a pending wrap as the cursor one past the last column.
  const int x = scr.cursor.pending_wrap ? cols : scr.cursor.x;
  s.cursor = std::to_string(x) + "," + std::to_string(scr.cursor.y);
  return s;
}

struct Stream {
  std::string name;
  int cols = 0;
  int rows = 0;
};

std::vector<Stream> streams() {
  std::vector<Stream> out;
  std::ifstream in(kDir / "streams.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    Stream s;
    if (l >> s.name >> s.cols >> s.rows) out.push_back(s);
  }
  return out;
}

// "stream what" -> reason, where what is "row N" or "cursor".
std::map<std::string, std::string> intendedDifferences() {
  std::map<std::string, std::string> out;
  std::ifstream in(kDir / "differences.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    std::string stream, what, reason;
    l >> stream >> what;
    if (what == "row") {
      std::string n;
      l >> n;
      what += " " + n;
    }
    std::getline(l >> std::ws, reason);
    out[stream + " " + what] = reason;
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReferenceCheck, ScreensMatchTmux) {
  if (tmux({"-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
  const auto list = streams();
  ASSERT_GE(list.size(), 15u);
  const auto intended = intendedDifferences();
  std::set<std::string> seen;
  TmuxServer srv;
  // Every pane plays at once; each is read when its turn comes.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const fs::path file = kDir / (list[i].name + ".bytes");
    ASSERT_TRUE(fs::exists(file)) << file;
    ASSERT_TRUE(startPane(srv, "s" + std::to_string(i), file, list[i].cols, list[i].rows)) << list[i].name;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Stream& st = list[i];
    SCOPED_TRACE(st.name);
    const fs::path file = kDir / (st.name + ".bytes");
    const auto ref = paneScreen(srv, "s" + std::to_string(i), st.rows, deadline);
    ASSERT_TRUE(ref.has_value()) << "tmux did not consume the stream in time";
    const Screen_ eng = engineScreen(readFile(file), st.cols, st.rows);
    auto check = [&](const std::string& what, const std::string& engine, const std::string& tmux_side) {
      const std::string key = st.name + " " + what;
      const bool listed = intended.contains(key);
      if (listed) seen.insert(key);
      if (engine == tmux_side) {
        EXPECT_FALSE(listed) << key << " is listed as a difference but matches tmux: \"" << engine << "\"";
      } else {
        EXPECT_TRUE(listed) << key << "\n  engine: \"" << engine << "\"\n  tmux:   \"" << tmux_side << "\"";
      }
    };
    for (int y = 0; y < st.rows; ++y)
      check("row " + std::to_string(y), eng.rows[static_cast<std::size_t>(y)],
            ref->rows[static_cast<std::size_t>(y)]);
    check("cursor", eng.cursor, ref->cursor);
  }
  for (const auto& [key, reason] : intended)
    EXPECT_TRUE(seen.contains(key)) << key << " names no recorded stream";
}

}  // namespace
}  // namespace kel::terminal
