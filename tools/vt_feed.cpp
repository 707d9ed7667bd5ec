// vt_feed: a developer tool that feeds standard input through a terminal
// built as the session host builds its own (scrollback of 10,000,000 bytes,
// no line limit, default modes, kitty storage limit of 10,000,000 bytes) in
// slices of a chosen size, and prints what the terminal formatter makes of
// the result. Single-threaded; log lines go to standard error.
//
//   vt_feed [--cols N] [--rows N] [--chunk N] [--emit plain|vt|html]
//           [--extent screen|all] [--extras PRESET] [--replies] [--quiet]
//           [--scrollback-bytes N] [--memory] [--resize-file F]
//
// --scrollback-bytes sets the scrollback budget (default 10,000,000);
// --memory prints, after feeding, the rows the terminal holds and the
// process's resident memory (VmRSS and its peak, VmHWM) to standard error.
// --resize-file replays the window changes of a recorded stream: F holds one
// "OFFSET COLSxROWS" line per change (OFFSET the count of input bytes fed
// before it, not decreasing; blank lines and lines starting with '#' are
// skipped). Each is applied as the session host applies a client's Resize:
// the window is cut to the largest grid, and a size the terminal refuses is
// logged and leaves it as it was.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_sink.h"
#include "session_host/host_loop.h"
#include "session_host/ipc.h"
#include "terminal/format/formatter.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace {

namespace fmtr = kel::terminal::formatter;
using kel::terminal::Terminal;

struct Preset {
  std::string_view name;
  fmtr::TerminalFormatter::Extra extra;
};
constexpr Preset kPresets[] = {
    {"none", {}},
    {"attach", fmtr::TerminalFormatter::kAttachReplay},
    {"snapshot", fmtr::TerminalFormatter::kSnapshot},
    {"history-vt", fmtr::TerminalFormatter::kHistoryVt},
    {"history-html", fmtr::TerminalFormatter::kHistoryHtml},
    {"all", fmtr::TerminalFormatter::kAll},
};

struct Args {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::size_t chunk = 4096;
  fmtr::Emit emit = fmtr::Emit::plain;
  bool all = false;
  fmtr::TerminalFormatter::Extra extra;
  bool replies = false;
  bool quiet = false;
  std::size_t scrollback_bytes = 10'000'000;
  bool memory = false;
  std::optional<std::string> resize_file;
};

struct ResizeAt {
  std::uint64_t offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

[[noreturn]] void usageError(std::string_view message) {
  fmt::print(stderr, "vt_feed: {}\n", message);
  std::exit(2);
}

std::uint64_t number(std::string_view opt, std::string_view v, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size() || n == 0 || n > max)
    usageError(fmt::format("{} wants a whole number from 1 to {}, not '{}'", opt, max, v));
  return n;
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    auto flag = [&] {
      if (inline_value) usageError(fmt::format("{} takes no value", arg));
    };
    if (arg == "--cols") {
      a.cols = static_cast<std::uint16_t>(number(arg, value(), 65535));
    } else if (arg == "--rows") {
      a.rows = static_cast<std::uint16_t>(number(arg, value(), 65535));
    } else if (arg == "--chunk") {
      a.chunk = number(arg, value(), std::uint64_t{1} << 30);
    } else if (arg == "--emit") {
      const auto v = value();
      if (v == "plain") a.emit = fmtr::Emit::plain;
      else if (v == "vt") a.emit = fmtr::Emit::vt;
      else if (v == "html") a.emit = fmtr::Emit::html;
      else usageError(fmt::format("--emit is plain, vt or html, not '{}'", v));
    } else if (arg == "--extent") {
      const auto v = value();
      if (v == "screen") a.all = false;
      else if (v == "all") a.all = true;
      else usageError(fmt::format("--extent is screen or all, not '{}'", v));
    } else if (arg == "--extras") {
      const auto v = value();
      const Preset* found = nullptr;
      for (const auto& p : kPresets)
        if (p.name == v) found = &p;
      if (!found) {
        std::string names;
        for (const auto& p : kPresets) names += fmt::format("{}{}", names.empty() ? "" : ", ", p.name);
        usageError(fmt::format("unknown --extras preset '{}' (one of {})", v, names));
      }
      a.extra = found->extra;
    } else if (arg == "--replies") {
      flag();
      a.replies = true;
    } else if (arg == "--quiet") {
      flag();
      a.quiet = true;
    } else if (arg == "--scrollback-bytes") {
      a.scrollback_bytes = number(arg, value(), std::uint64_t{1} << 40);
    } else if (arg == "--memory") {
      flag();
      a.memory = true;
    } else if (arg == "--resize-file") {
      a.resize_file = std::string(value());
    } else {
      usageError(fmt::format("unknown option '{}'", arg));
    }
  }
  return a;
}

// A decimal in [0, max] spanning all of `v`.
std::optional<std::uint64_t> decimal(std::string_view v, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || n > max) return std::nullopt;
  return n;
}

// The resize file's changes in order; a malformed line exits 2 naming it.
std::vector<ResizeAt> readResizes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usageError(fmt::format("cannot read the resize file '{}'", path));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<ResizeAt> out;
  std::size_t line_no = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&] {
      usageError(fmt::format("{}:{}: a line is OFFSET COLSxROWS (columns and rows from 1 to 65535, offsets not "
                             "decreasing)",
                             path, line_no));
    };
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) bad();
    const std::string_view size = line.substr(sp + 1);
    const std::size_t x = size.find('x');
    if (x == std::string_view::npos) bad();
    auto offset = decimal(line.substr(0, sp), UINT64_MAX);
    auto cols = decimal(size.substr(0, x), 65535);
    auto rows = decimal(size.substr(x + 1), 65535);
    if (!offset || !cols || !rows || *cols == 0 || *rows == 0) bad();
    if (!out.empty() && *offset < out.back().offset) bad();
    out.push_back({*offset, static_cast<std::uint16_t>(*cols), static_cast<std::uint16_t>(*rows)});
  }
  return out;
}

// The cell size the host proposes from: the terminal's own pixels per cell
// when it has them, else 8 by 16.
kel::host_loop::CellSize terminalCell(const Terminal& t) {
  const std::uint32_t cols = t.cols, rows = t.rows;
  if (cols == 0 || rows == 0 || t.width_px < cols || t.height_px < rows) return {8, 16};
  const std::uint32_t w = t.width_px / cols, h = t.height_px / rows;
  if (w > 65535 || h > 65535) return {8, 16};
  return {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

// As the host's loop takes a client's Resize: the proposal is cut to the
// largest grid, then the terminal reflows to it or refuses and stays.
void applyResize(Terminal& t, const ResizeAt& r) {
  auto g = kel::host_loop::proposeGeometry(kel::ipc::Resize{r.rows, r.cols, 0, 0}, terminalCell(t));
  if (!g) {
    fmt::print(stderr, "vt_feed: resize at {} to {}x{} refused: {}\n", r.offset, r.cols, r.rows,
               kel::errorName(g.error()));
    return;
  }
  auto done = t.resize(Terminal::Resize{Terminal::CellSize{g->cell.width_px, g->cell.height_px}, g->winsize.cols,
                                        g->winsize.rows});
  if (!done) {
    fmt::print(stderr, "vt_feed: resize at {} to {}x{} failed: {}\n", r.offset, r.cols, r.rows,
               kel::errorName(done.error()));
  }
}

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The kB figure of one "Name:" line of /proc/self/status, or 0.
std::uint64_t statusKb(std::string_view name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    if (!l.starts_with(name) || l.size() <= name.size() || l[name.size()] != ':') continue;
    l.remove_prefix(name.size() + 1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    std::from_chars(l.data(), l.data() + l.size(), kb);
    break;
  }
  std::fclose(f);
  return kb;
}

void reportMemory(const Terminal& t) {
  std::size_t rows = 0, pages = 0;
  for (auto* n = t.screen().pages.first(); n != nullptr; n = n->next) {
    rows += n->rows();
    ++pages;
  }
  const std::uint64_t rss = statusKb("VmRSS"), hwm = statusKb("VmHWM");
  fmt::print(stderr, "rows {} pages {} rss_kb {} peak_rss_kb {} bytes_per_row {:.1f}\n", rows, pages, rss, hwm,
             rows ? static_cast<double>(rss) * 1024 / static_cast<double>(rows) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  kel::log_sink::setStderrLevelFromEnvironment();

  Terminal::Options topts;
  topts.cols = args.cols;
  topts.rows = args.rows;
  topts.max_scrollback_bytes = args.scrollback_bytes;
  topts.kitty_image_storage_limit = 10'000'000;
  topts.default_cursor_blink = false;
  auto term = Terminal::init(topts);
  if (!term) {
    fmt::print(stderr, "vt_feed: cannot create the terminal: {}\n", kel::errorName(term.error()));
    return 1;
  }
  Terminal& t = **term;

  std::string replies;
  kel::terminal::stream_terminal::TerminalStream stream(kel::terminal::stream::Options{}, t);
  if (args.replies)
    stream.handler.effects.write_pty = [&](kel::terminal::stream_terminal::Handler&, std::string_view b) {
      replies.append(b);
    };

  const std::vector<ResizeAt> resizes =
      args.resize_file ? readResizes(*args.resize_file) : std::vector<ResizeAt>{};
  std::size_t next_resize = 0;
  std::uint64_t fed = 0;
  // Feeds a slice, applying each resize at its offset on the way.
  auto feed = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      while (next_resize < resizes.size() && resizes[next_resize].offset <= fed) applyResize(t, resizes[next_resize++]);
      std::size_t n = bytes.size();
      if (next_resize < resizes.size()) n = std::min<std::uint64_t>(n, resizes[next_resize].offset - fed);
      stream.nextSlice(bytes.substr(0, n));
      bytes.remove_prefix(n);
      fed += n;
    }
  };

  // Read and feed one slice at a time, as a pseudo-terminal drain would.
  std::string buf(args.chunk, '\0');
  for (;;) {
    std::size_t have = 0;
    while (have < buf.size()) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fmt::print(stderr, "vt_feed: reading standard input failed: {}\n", std::strerror(errno));
        return 1;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have > 0) feed(std::string_view(buf.data(), have));
    if (have < buf.size()) break;
  }
  // Changes recorded at or past the end of the input.
  while (next_resize < resizes.size()) applyResize(t, resizes[next_resize++]);
  if (args.memory) reportMemory(t);
  if (args.quiet) return 0;

  fmtr::TerminalFormatter f;
  f.terminal = &t;
  f.opts = fmtr::Options::preset(args.emit);
  f.extra = args.extra;
  const auto& pages = t.screen().pages;
  if (args.all) {
    f.content = fmtr::ScreenFormatter::Content::wholeList();
  } else {
    const auto br = pages.getBottomRight(kel::terminal::point::Tag::active);
    f.content = fmtr::ScreenFormatter::Content::of(kel::terminal::Selection(
        kel::terminal::Selection::Untracked{pages.getTopLeft(kel::terminal::point::Tag::active), *br},
        false));
  }
  std::string out;
  fmtr::StringWriter w(out);
  if (auto r = f.format(w); !r) {
    fmt::print(stderr, "vt_feed: formatting failed: {}\n", kel::errorName(r.error()));
    return 1;
  }
  if (args.replies) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "--- replies ---\n";
    out += replies;
  }
  return writeAll(out) ? 0 : 1;
}
