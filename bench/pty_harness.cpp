// The end-to-end figures of kel, each side by side with tmux (and a bare
// pseudo-terminal where one applies) measured in the same run. The harness
// plays the user's terminal: it runs `kel attach`, `tmux attach-session` or
// a plain bash under a pty of its own, types into it and drains it as fast
// as it can. kel runs in a temporary KEL_HOME served by the real daemon
// (`kel daemon --ensure`); shells are reserved and started the way `kel new`
// starts them. Sections (all by default, or name them on the command line):
//
//   throughput  `cat` of a generated file (200 MB by default, --mb N) of
//               each stream (ascii, sgr, cursor, unicode) in an attached
//               shell: wall time, MB/s, CPU of client + host; kel vs tmux vs
//               a bare pty (--stream NAME for one). Goal: >= 2x tmux, >= 0.9
//               of the bare pty. Beside them the floor of kel's shape: the
//               "floor relay" (this harness as --floor-relay: two ptys in
//               series, a socket hop, 4096-byte reads, no terminal engine)
//               and util-linux `script` (two ptys, one process).
//               `--stream program` runs ascii beside "program", the same
//               text with a program-status report (OSC 7501, a changing
//               progress) about every 4 KiB: kel with reports against kel
//               without them (goal >= 0.9) and against tmux, which ignores
//               them (goal >= 2x).
//   attach      exec of the attach client to its first screen byte, kel vs
//               tmux, then again with --idle-shells N (50) idle shells more
//               on each side. Goal: <= 15 ms, and <= 1.0x tmux.
//   echo        a keystroke's echo while the shell floods output, p50/p99,
//               through the attach client (kel vs tmux vs bare pty); an
//               Input frame to its echoed Output frame on a second host
//               client while the attach client drains the flood, vs a
//               `tmux send-keys` round trip; the same Input-frame figure with
//               the persist worker publishing every 250 ms vs persistence off
//               (KEL_PERSIST_INTERVAL_MS=0). Goal: p99 <= 2 ms, and no
//               measurable cost of persisting.
//   echo-persist  (only when named) the persisting-vs-off pair alone,
//               --rounds N alternated rounds, each round's pair and the
//               median of the rounds; with --persist-log both roads log
//               at debug level and the persist.tick encode_ms is printed.
//   relay       the native relay (`kel --kel-internal-native-attach-v1`)
//               draining `cat` of a 256 MiB file, vs plain `kel attach` and
//               `tmux attach`. Goal: within 20% of the plain attach, ahead of
//               tmux. And encode_ms of the host's persist.tick log line with
//               10 MiB of scrollback. Goal: a few ms.
//   history     `kel history --all` of 100,000 and 1,000,000 lines (MB/s,
//               peak RSS) vs `tmux capture-pane -p -S - -E -`; `--screen
//               --json` of 80x24 vs `tmux capture-pane -p` (goal <= 5 ms);
//               `--screen --styles` of 400x200 vs `capture-pane -p -e` (goal
//               < 100 ms); `kel send` of a 256 KiB body vs `tmux send-keys -l`.
//
// The kel binary is the one built beside this benchmark (../kel), or the
// path given with --kel PATH; tmux is looked up on PATH. Other options:
// --mb N (throughput file size), --rounds N, --samples N (echo samples per
// road), --stream NAME (one throughput stream), --road NAME (throughput
// roads to run, repeatable: "kel attach", "kel before", "tmux attach",
// "floor relay", "script", "bare pty"), --kel-before PATH (a second kel
// binary, its own home and daemon, measured as the road "kel before").
//
// The program stream, 29 Dec 2026, release build, load average 17-18,
// medians of the rounds, MB/s (host cpu s):
//              kel attach    tmux attach   floor relay   bare pty
//   2 rounds of 50 MB
//     ascii    36.2 (0.57)   19.0          32.2          -
//     program  35.7 (0.83)   19.2          32.9          -
//   3 rounds of 50 MB
//     ascii    31.0 (0.76)   17.1          -             46.9
//     program  28.1 (0.77)   18.2          -             37.0
//   kel/tmux: ascii 1.93 / 2.24, program 1.90 / 1.69; kel with reports /
//   without 1.01 / 0.84 (a 100 MB pass alone: 0.79 and 0.96). kel runs at
//   1.10-1.14 of the floor relay, so the road's shape, not kel's host, sets
//   what is left; the spread between runs is wider than the goal's margin.
//   The host's main thread (perf, both streams): the tty read path 26%,
//   the engine about 24%, the two foreground-group reads around every
//   read (tcgetpgrp, both taken while a program capture exists) about 9%,
//   clock reads 2%.
// The program stream again, 29 Dec 2026, release, load 18-33, 3 rounds of
// 50 MB, medians, MB/s (host cpu s); "kel before" is the build without the
// publisher's wake change, in the same run:
//                kel attach    kel before    tmux attach   kel/tmux
//   load 18
//     ascii      32.4 (0.79)   31.6 (0.67)   18.8          1.58
//     program    33.1 (0.79)   37.4 (0.88)   17.4          1.81
//   load 33
//     ascii      18.6 (0.94)   24.4 (0.74)   12.1          1.51
//     program    20.7 (0.95)   19.4 (1.23)   11.5          1.80
//   load 30
//     ascii      26.6 (0.69)   20.7 (0.75)   11.8          2.33
//     program    22.0 (0.75)   20.2 (1.01)   13.8          1.60
//   The host offered every report's snapshot to its publisher and woke the
//   publisher's thread each time (a report per 4 KiB: thousands of wake-ups
//   a second, each a turn of both threads); it now wakes it only when an
//   offer brings the next exchange forward. The host's cpu on the program
//   stream fell by a fifth to a quarter (0.95 / 0.75 s against 1.23 / 1.01)
//   and is now that of the ascii stream. The throughput did not follow, and
//   the road says why: during the flood the host reads 74,000 times a
//   second, 460 bytes a read on average (the pty hands over what the shell
//   wrote since the last read), and the attach client finds about 10 KB of
//   room per write into the harness's pty while some 340 KB wait in its
//   queue. The drain of that last pty, a kernel worker and the harness's
//   reads, sets the pace, and at these loads it varies more than the goal's
//   margin; cutting host work only makes the host's reads smaller.
//
// Attach of 29 Dec 2026, release build, 30 attaches a road, p50, each run
// kel beside tmux; load average 25-30 on 15 cores (other builds and tests:
// about twice the cores, no quiet run was possible). "before" is the build
// that still rewrote the zsh wrapper and read the host registry and the
// configuration file twice on every attach:
//                       before (3 runs)          after (3 runs)
//     one shell         1.31 / 1.30 / 1.31       0.91 / 0.84 / 0.94
//     50 idle shells    1.46 / 1.34 / 1.29       0.88 / 1.13 / 1.18
//   kel after 9.3-10.7 ms with one shell, tmux 10.6-11.3 ms. The wrapper's
//   temporary file and rename cost 1-6 ms on this loaded disk (strace); an
//   identical wrapper is now left as it is. What is left (strace, perf of
//   60 attaches): process start and its page faults, the daemon's answer
//   to the pipelined version and resolve (about 1 ms of waiting), the
//   strict read of the state documents for the attach gate (41 KB with 50
//   shells, about 0.5 ms of parsing), and the gate's Info probe of the
//   host before the attach connects. The probe cannot carry the attach:
//   after an Info exchange the host serves the connection as a control
//   edge, which drops the agent declaration and the capabilities frames.
// Throughput the same day, 50 MB a pass, 3 rounds, paired medians, two runs
// (load 25-30): kel/floor ascii 1.30 / 1.10, sgr 1.02 / 1.13, cursor 0.74 /
// 0.81, unicode 1.03 / 0.94; kel/tmux 2.20 / 1.98, 4.58 / 5.07, 5.60 / 5.01,
// 11.08 / 9.68. On cursor the host spends 0.71 s of cpu per 50 MB against
// the floor's 0.27 s: the engine (printing, CSI dispatch, clearing cells)
// runs on each chunk before the chunk is queued to the client, and the
// drain reads up to its 2 ms budget before the client pass sends, so the
// engine's time adds to every chunk's way to the terminal.
// Throughput of 18 Dec 2026 (last), on a quiet machine (load 1.4-2), with
// every engine change of the day, 50 MB a pass, three rounds, medians, MB/s
// (cpu of client + host, host, s):
//              kel attach          floor relay         bare pty
//     ascii    39.9 (1.33, 1.00)   40.4 (1.10, 0.77)   48.5
//     sgr      36.5 (1.59, 1.22)   44.6 (0.89, 0.59)   52.6
//     cursor   36.9 (1.59, 1.26)   54.2 (0.70, 0.43)   86.6
//     unicode  28.1 (2.05, 1.69)   49.2 (0.85, 0.55)   63.0
//   paired ratios:  kel/bare  kel/floor  floor/bare
//     ascii           0.84      1.01       0.83
//     sgr             0.64      0.82       0.91
//     cursor          0.47      0.69       0.61
//     unicode         0.50      0.67       0.76
//   Quiet, the floor is again below 0.9 of the bare pty on three streams
//   (0.61 on cursor), kel is at its floor on ascii, and on the others the
//   host's single loop thread (the engine) is what remains between them.
// Throughput of 18 Dec 2026 (later), release build, 100 MB a pass, three
// rounds, medians, each ratio the median of the rounds' pairs; two runs
// (load average 13-24 and 11-22 on 15 cores, other builds running).
// "before" is the build without the appearance's idle path, in its own
// home in the same run (run 1's "after" has the idle path still walking
// the state's arrays, 1.8% of the host; runs 2-4 have the counts).
// MB/s (host cpu s):
//              kel after     kel before    tmux  floor  script  bare
//   run 1
//     ascii    35.3 (1.92)   36.3 (1.82)   17.1  35.5   31.8    36.9
//     sgr      40.7 (2.11)   40.9 (2.13)    5.1  54.0   48.4    45.7
//     cursor   30.8 (2.17)   29.4 (2.13)    5.3  43.8   37.5    64.1
//     unicode  22.4 (2.58)   23.0 (2.58)    1.7  38.1   31.0    54.7
//   run 2
//     ascii    43.1 (1.63)   33.1 (1.99)   12.9  35.6   27.5    52.6
//     sgr      33.7 (2.61)   41.0 (2.27)    4.1  48.7   44.5    48.7
//     cursor   28.2 (3.03)   32.3 (2.68)    4.1  36.8   43.8    73.9
//     unicode  32.8 (2.87)   33.7 (2.60)    1.6  54.9   51.5    76.4
//   paired ratios, run 1 / run 2:
//              kel/tmux     kel/bare     kel/floor    floor/bare
//     ascii    1.84 / 2.83  0.96 / 0.76  0.81 / 1.21  0.96 / 0.68
//     sgr      8.00 / 8.32  0.94 / 0.63  0.75 / 0.73  1.24 / 1.00
//     cursor   5.48 / 6.87  0.50 / 0.42  0.72 / 0.75  0.69 / 0.60
//     unicode  13.1 / 19.0  0.41 / 0.43  0.59 / 0.60  0.70 / 0.71
//   runs 3 and 4, load average 10-13, no tmux; "kel A" is the road in the
//   first home, "kel B" in the second, the builds swapped between runs:
//              run 3: A=before B=after       run 4: A=after B=before
//              kel A        kel B        floor  bare    kel A        kel B        floor  script  bare
//     ascii    31.9 (2.38)  29.5 (2.30)  35.7   40.4    47.7 (1.74)  47.8 (1.72)  52.5   33.7    44.0
//     sgr      27.5 (3.35)  27.9 (3.42)  43.9   73.8    35.4 (2.32)  30.2 (2.69)  56.1   54.9    59.9
//     cursor   43.0 (2.19)  40.5 (2.34)  79.0   98.5    34.1 (2.45)  33.6 (2.61)  57.8   57.2    75.1
//     unicode  31.9 (2.98)  36.9 (2.53)  74.5   82.6    31.6 (2.95)  35.8 (2.71)  53.2   48.0   102.1
//     floor/bare  run 3: 0.65 / 0.73 / 0.78 / 0.92; run 4: 0.93 / 0.93 / 0.74 / 0.58
//     kel/floor   run 3: 0.89 / 0.66 / 0.56 / 0.42; run 4: 0.82 / 0.69 / 0.58 / 0.62
//   What the floor says: with no engine at all, two ptys in series and a
//   socket hop move 0.6-0.95 of the bare pty (script, two ptys and no
//   socket, about the same: the second pty is the cost, not the hop or the
//   second process). Every read of a pty master returns at most 4,095
//   bytes (strace), so the design's 4096-byte reads do not hold the floor
//   back. 0.9 of the bare pty is thus at the very top of what the shape
//   allows, reached in some runs only. kel is 0.4-0.9 of its floor; on a
//   less loaded machine its host is busy for 80-95% of the wall time
//   (unicode 2.95 s of 3.16 s): the host, mostly the engine, sets kel's
//   figure there, and the road's shape would leave room for about 1.5x.
//   The appearance's idle path takes its per-chunk settle out of the
//   host's profile (the appearance and its state: 6.9% of the host's
//   samples before, 0.5% after, ascii). Its effect on wall time and host
//   cpu is inside this machine's noise: over runs 3 and 4 (the builds in
//   both homes) after/before is 0.96 / 1.09 / 0.98 / 1.01 in MB/s and
//   0.99 / 0.94 / 1.00 / 0.96 in host cpu (geometric means). The road in
//   one home runs up to 13% slower than in the other whichever build it
//   runs (unicode, runs 3 and 4), so a before/after read off one run, as in
//   runs 1 and 2, carries that bias. Each foreground observation is one
//   TIOCGPGRP ioctl, two per read (strace: 10,869 ioctls for 5,453 reads).
//
// Throughput of 18 Dec 2026, release build, 60 MB a pass, one round, three
// runs of each host binary alternated, medians (load average 31-39, three
// times the machine's cores: every figure is a third of a quiet run's).
// The tmux panes now keep kel's scrollback (14,000 rows; with a million
// lines tmux takes 4.1 s instead of 3.5 s for 50 MB of lines), and every
// road is timed from the file's first byte; the shells' output modes agree
// (opost onlcr; tmux's shell also has iutf8, an input flag).
//                kel before          kel after           tmux   bare
//     ascii      20.1 (host 1.29 s)  22.4 (1.21 s)       11.7   26.9
//     sgr        21.2 (1.77 s)       19.6 (1.66 s)        4.4   24.9
//     cursor     24.6 (1.64 s)       20.9 (1.71 s)        5.3   32.7
//     unicode    17.4 (2.04 s)       15.0 (2.13 s)        1.9   26.7
//   (before = without the metadata accept gating and the output-only cwd
//   gate; the differences are inside the run-to-run spread, ±30% here.)
//   Where the host's time goes (perf, ascii, after): the pty read path of
//   the kernel 37% (it copies out 64 bytes per step and kicks the tty
//   worker, the same per byte for every reader, bare pty included), the
//   engine about 35%, the send to the client 6%, the appearance's
//   per-chunk settle 5%, the two foreground-group ioctls per chunk 5%,
//   poll 3%. The per-turn accept on the clients-v1 listener (3.4% before)
//   is gone: the server accepts only on a turn whose poll saw its listener
//   readable. A pty master read never returns more than 4,095 bytes (the
//   line discipline's buffer) and a writer gets only ~12 KB ahead of its
//   reader, so the read size and budget are not what limits the drain.
//
// Figures of 17 Dec 2026, release build, 15 cores shared with other builds
// (load average 44-51 through every run, so all figures are noisy):
//
//   throughput, 200 MB, best of 2 rounds, MB/s (cpu s of client + host;
//   of the host alone)
//                kel attach          tmux attach        bare pty
//     ascii      31.2 (3.4; 2.5)     15.9 (7.3; 7.3)    44.0
//     sgr        31.1 (4.1; 3.3)      7.5 (19.1; 19.1)  34.6
//     cursor     28.7 (5.1; 4.3)      7.4 (20.6; 20.6)  86.0
//     unicode    26.7 (4.7; 3.9)      3.0 (52.7; 52.7)  59.0
//     kel/tmux 1.97 / 4.12 / 3.86 / 8.87 (goal >= 2: met but for ascii, by
//     a hair); kel/bare 0.71 / 0.90 / 0.33 / 0.45 (goal >= 0.9: met for
//     sgr only). The tmux client spends nothing: its server writes to the
//     client's terminal itself.
//     With the host's send offset but not yet the attach client's (an
//     hour earlier, same load): kel 24.8 / 16.8 / 26.9 / 19.7 MB/s, client
//     cpu 1.5 / 5.6 / 1.0 / 1.1 s; the run of the morning, before either
//     (load 24-35): 31.9 / 33.6 / 27.9 / 25.4, tmux 20.6 / 9.1 / 11.9 /
//     2.7, bare 50.7 / 41.6 / 111.1 / 62.9. The host and the attach client
//     erased the sent prefix of their queues on every partial send or
//     write, a memmove of the whole queue each time (a tenth of the
//     client's samples, 12% of the host's); both now send from an offset.
//     Not met because (profile of the host): its own loop no longer shows;
//     the terminal engine is most of its samples (clearing cells of
//     scrolled rows 12%, printing 11%, the parser 12%, style sets 6%), and
//     the tty read path (queue_work_on, wake-ups) another fifth. Every byte
//     also takes two more kernel hops than the bare pty (host read, socket,
//     client write).
//   attach, exec to first byte p50: kel 22.2 ms (run 1: 18.7), tmux 8.0 ms;
//     ratio 2.8; goal <= 15 ms not met. Process start is 3.7 ms (tmux's
//     3.5); the rest is two resolve round trips to the daemon, each served
//     by a freshly created thread that waits ~3 ms to be scheduled here.
//     Later the same day (load average ~50), an experiment that skipped a
//     live shell's second daemon question (the spawn authority, which the
//     attach still asks every time), two alternated runs each: kel 21.3 /
//     22.6 ms with the question, 18.1 / 18.5 ms without;
//     tmux 9.5-12.6 ms in the same runs; kel/tmux 1.47-1.89 without. Goal
//     still not met: what is left is process start (dynamic linking alone
//     ~5.4 M cycles, 96% of it relocation), the one resolve round trip on a
//     fresh daemon thread (~3 ms), the attach gate's state read and host
//     probe, and the host connect.
//   echo, paced flood of ~10 MB/s, 150 samples a road:
//     keystroke p50/p99: kel 0.25/12.1 ms, tmux falls behind (89 of 102
//     echoes not seen within 1 s), bare pty 0.04/7.9 ms.
//     Input frame -> Output p50/p99: kel 0.15/4.7 ms, goal p99 <= 2 ms not
//     met under this load (the bare pty's own p99 is 7.9 ms here: the tail
//     is the scheduler); tmux send-keys round trip 1 s (27 of 50 lost).
//     While a client's input is ready the host's output drain stops after
//     one read, so input waits behind at most one chunk of output.
//     persisting every 250 ms vs off, p99: 18.3 vs 8.9 ms.
//     18 Dec, echo-persist, 3 rounds a run, runs alternated with the build
//     before the freeze was spread over turns (that build's figures in
//     brackets). Load average 15-23: p99 persisting/off 4.04/3.76 ms and
//     5.35/4.70 ms, ratio 0.98 and 1.21 [11.69/5.99 and 9.68/4.17 ms, ratio
//     1.83 and 1.99]. Load average 32-50: ratio 0.85, 0.69 [1.06, 1.52],
//     with the p99 of persistence off alone ranging 5.6-22 ms between
//     rounds: the scheduler's figure there. kel_bench_persist_stall
//     measures the loop's own hold (6.4 ms a persist before, 0.4 ms a turn
//     now).
//   relay, 256 MiB, best of 2: native relay 35.3 MB/s (cpu 3.2 s), plain
//     kel attach 24.2 (4.1 s), tmux 22.9 (6.5 s): relay/attach 1.46,
//     relay/tmux 1.54, both goals met (the run before: relay 32.8, tmux
//     16.3, both attach rounds dropped by the overflow above).
//     persist encode_ms with 10 MiB of scrollback: p50 11 ms, max 12 ms
//     (runs before: 6 and 11 ms; goal "a few ms": not quite met here).
//   history --all: the host keeps ~14,000 80-column rows (its 10 MB
//     scrollback budget), so of 100,000 and 1,000,000 lines kel returns the
//     newest 14,057 / 13,874 in 12.8 / 12.4 ms, peak rss 5.9 / 5.7 MB
//     (flat; the tmux client's is 3.6 MB, its server's not counted); tmux
//     returns all of them in 14.3 / 129 ms. On the same number of lines tmux
//     takes 5.1 / 6.3 ms: kel is 0.4-0.5 of tmux (goal "faster" not met):
//     the read is one daemon resolve and one host connection whose fixed
//     cost (~10 ms here) outweighs the 85-97 KB moved.
//   --screen --json 80x24: kel 10.0 ms, tmux capture-pane 5.9 ms (goal
//     <= 5 ms not met: the same fixed cost, 2.6 ms for the daemon and 2.4 ms
//     for the host reply as traced, plus process start).
//   --screen --json --styles 400x200: kel 15.6 ms, tmux -e 7.0 ms (goal
//     < 100 ms met).
//   send 256 KiB: kel send 33 ms, tmux send-keys -l in 8 KiB commands (it
//     refuses a 20 KB one as "command too long") 225 ms; ratio 0.15.
#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "app/native_channel.h"
#include "app/native_protocol.h"
#include "bench_pty.h"
#include "bench_support.h"
#include "session_host/ipc.h"
#include "vt_streams.h"

namespace {

using namespace kel;
using namespace kel::bench;
using std::chrono::milliseconds;

std::string g_kel;
std::string g_kel_before;  // --kel-before: a second kel binary, measured beside the first
std::string g_self;        // this harness, run again as the floor relay
std::string g_dir;
std::size_t g_mb = 200;
int g_rounds = 2;
int g_idle_shells = 50;  // the attach section's second figure
std::string g_stream;  // one stream only, when named
std::vector<std::string> g_roads;  // --road NAME (repeatable): throughput roads to run, all when none
bool g_persist_log = false;  // echo-persist: both roads log at debug level

const std::vector<std::string> kBash{"/bin/bash", "--norc", "--noprofile"};
const std::vector<std::string> kTermEnv{"TERM=xterm-256color", "PS1=$ "};

// Writes a stream file of `bytes` once; its path.
std::string streamFile(StreamKind k, std::size_t bytes) {
  const std::string path = g_dir + "/" + std::string(streamName(k)) + "-" + std::to_string(bytes);
  if (std::filesystem::exists(path)) return path;
  // One generated megabyte, repeated: the file is the same for every road.
  const std::string block = generateStream(k, std::min<std::size_t>(bytes, 1 << 20));
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
  return path;
}

// ------------------------------------------------------------- floor relay
//
// The shape of the kel road with no terminal engine in it: a "host" process
// runs bash under a pseudo-terminal of its own and reads the master in a
// poll loop, at most 4,096 bytes a read, sending each chunk as it is over a
// Unix socket pair; a "client" process, the one under the harness's
// terminal, puts that terminal in raw mode (as `kel attach` does) and writes
// what arrives to its standard output. Keys go the other way. Two
// pseudo-terminals in series and a socket hop, one thread each: what that
// shape can move at best, beside the bare pty's one terminal. Run as
// `kel_bench_pty_harness --floor-relay`; ends when the shell does.

// Writes all of `bytes` to a blocking descriptor; false when it fails.
bool writeAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

[[noreturn]] void floorHost(int sock) {
  winsize ws{24, 80, 0, 0};
  int master = -1;
  const pid_t shell = ::forkpty(&master, nullptr, nullptr, &ws);
  if (shell == 0) {
    ::close(sock);
    std::vector<std::string> argv = kBash;
    auto env = environWith(kTermEnv);
    auto args = cArgs(argv);
    auto envp = cArgs(env);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (shell < 0) ::_exit(1);
  char buf[4096];
  pollfd p[2] = {{master, POLLIN, 0}, {sock, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(sock, buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(master, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::kill(shell, SIGHUP);
  ::waitpid(shell, nullptr, 0);
  ::_exit(0);
}

int floorClient() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(sv[0]);
    floorHost(sv[1]);
  }
  if (host < 0) return 1;
  ::close(sv[1]);
  termios saved{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // The same read size as the attach client's socket reads.
  std::vector<char> buf(1 << 16);
  pollfd p[2] = {{sv[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(sv[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(STDOUT_FILENO, buf.data(), static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(sv[0], buf.data(), static_cast<std::size_t>(n))) break;
    }
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  ::close(sv[0]);
  ::waitpid(host, nullptr, 0);
  return 0;
}

// One road from the harness's terminal to a bash: how it starts, and what
// it takes to leave.
struct Road {
  std::string name;
  std::unique_ptr<PtyProgram> term;
  std::vector<pid_t> cost_pids;  // the processes whose CPU is the road's cost
  std::string goodbye;
};

bool ready(PtyProgram& p) {
  p.type("echo RE\"\"ADY\r");
  return p.drainUntil("READY", milliseconds(20000));
}

struct Peers {
  KelHome* kel = nullptr;
  KelHome* kel_before = nullptr;
  TmuxServer* tmux = nullptr;
  int tmux_sessions = 0;
};

std::optional<Road> bareRoad(std::uint16_t cols = 80, std::uint16_t rows = 24) {
  Road r{"bare pty", std::make_unique<PtyProgram>(kBash, kTermEnv, cols, rows), {}, "exit\r"};
  if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
  return r;
}

// The floor: the harness binary itself as the relay client (its own
// children are the relay host and, under it, the shell).
std::optional<Road> floorRoad() {
  Road r{"floor relay", std::make_unique<PtyProgram>(std::vector<std::string>{g_self, "--floor-relay"}, kTermEnv, 80, 24),
         {}, "exit\r"};
  if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
  pid_t host = 0;
  std::ifstream children("/proc/" + std::to_string(r.term->pid) + "/task/" + std::to_string(r.term->pid) + "/children");
  children >> host;
  r.cost_pids = {r.term->pid, host};
  return r;
}

// util-linux script: one process relaying a pty to its standard output,
// the harness's terminal in raw mode (one socket hop fewer than the floor).
std::optional<Road> scriptRoad() {
  Road r{"script", std::make_unique<PtyProgram>(
                       std::vector<std::string>{"script", "-qfec", "/bin/bash --norc --noprofile", "/dev/null"},
                       kTermEnv, 80, 24),
         {}, "exit\r"};
  if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
  r.cost_pids = {r.term->pid};
  return r;
}

std::optional<Road> kelRoad(Peers& p, std::optional<KelHome::Shell>* out_shell = nullptr,
                            const std::vector<std::string>& shell_env = {}, std::uint16_t cols = 80,
                            std::uint16_t rows = 24) {
  auto shell = p.kel->newShell(kBash, shell_env);
  if (!shell) return std::nullopt;
  Road r{"kel attach", std::make_unique<PtyProgram>(std::vector<std::string>{p.kel->kel(), "attach", shell->handle},
                                                    p.kel->env(kTermEnv), cols, rows),
         {}, "\x1c"};
  if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
  // The shell's parent is its session host.
  r.term->type("echo HOST=$PPID=HOST\r");
  std::string seen;
  const auto end = Clock::now() + milliseconds(5000);
  while (Clock::now() < end && shell->host_pid == 0) {
    if (r.term->readOnce(milliseconds(50)) <= 0) continue;
    seen.append(r.term->last);
    for (auto at = seen.find("HOST="); at != std::string::npos; at = seen.find("HOST=", at + 1)) {
      const auto stop = seen.find("=HOST", at + 5);
      const std::string digits = seen.substr(at + 5, stop == std::string::npos ? 0 : stop - at - 5);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        shell->host_pid = static_cast<pid_t>(std::stol(digits));
    }
  }
  r.cost_pids = {r.term->pid, shell->host_pid};
  if (out_shell) *out_shell = shell;
  return r;
}

// The scrollback a kel host keeps of 80-column rows (its 10 MB budget; the
// history section prints the count it returns). A tmux pane that keeps a
// million lines spends a sixth more on a flood of lines, so the throughput
// panes keep what kel keeps.
constexpr unsigned kKelScrollbackRows = 14000;

std::optional<Road> tmuxRoad(Peers& p, std::uint16_t cols = 80, std::uint16_t rows = 24,
                             unsigned history_lines = TmuxServer::kHistoryLines) {
  const std::string name = "w" + std::to_string(p.tmux_sessions++);
  if (!p.tmux->newSession(name, cols, rows, "env PS1='$ ' bash --norc --noprofile", history_lines))
    return std::nullopt;
  Road r{"tmux attach", std::make_unique<PtyProgram>(p.tmux->attach(name), kTermEnv, cols, rows), {}, "\x02" "d"};
  if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
  r.cost_pids = {r.term->pid, p.tmux->serverPid()};
  return r;
}

double cpuOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t pid : pids)
    if (pid > 0) s += cpuSeconds(pid);
  return s;
}

struct Pass {
  double seconds = 0, cpu = 0, host_cpu = 0;
  bool ok = false;
};

// `cat` of the file in the road's shell, until the line after it shows. The
// wall time runs from the first byte after the echoed command line (the
// file's first byte) to the read that brings the end line, so every road is
// timed over the same bytes and none is charged for typing or the echo.
Pass catThrough(Road& r, const std::string& file) {
  Pass p;
  r.term->drainFor(milliseconds(100));
  const double cpu0 = cpuOf(r.cost_pids);
  const std::vector<pid_t> host(r.cost_pids.begin() + std::min<std::size_t>(1, r.cost_pids.size()), r.cost_pids.end());
  const double host0 = cpuOf(host);
  auto t0 = Clock::now();
  r.term->type("cat " + file + "; echo KEL\"\"DONE\r");
  const std::size_t before = r.term->total;
  // The echo of the command line (it may wrap) ends with the newline after
  // its quoted end word; what follows is the file.
  bool echoed = false, started = false;
  const auto limit = Clock::now() + milliseconds(600000);
  std::string echo, carry;
  while (Clock::now() < limit && !p.ok) {
    const long n = r.term->readOnce(milliseconds(50));
    if (n < 0) break;
    if (n == 0) continue;
    std::string_view got = r.term->last;
    if (!echoed) {
      const std::size_t old = echo.size();
      echo.append(got);
      const auto word = echo.find("\"\"DONE");
      const auto nl = word == std::string::npos ? word : echo.find('\n', word);
      if (nl == std::string::npos) continue;
      echoed = true;
      got.remove_prefix(nl + 1 - old);
      if (got.empty()) continue;
    }
    if (!started) {
      t0 = Clock::now();
      started = true;
    }
    const std::string joined = carry + std::string(got);
    p.ok = joined.find("KELDONE") != std::string::npos;
    carry = joined.substr(joined.size() - std::min<std::size_t>(joined.size(), 6));
  }
  p.seconds = secondsSince(t0);
  p.cpu = cpuOf(r.cost_pids) - cpu0;
  p.host_cpu = cpuOf(host) - host0;
  if (!p.ok) {
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 200 && r.term->closed && !ended; ++i) {
      ended = ::waitpid(r.term->pid, &st, WNOHANG) == r.term->pid;
      if (!ended) std::this_thread::sleep_for(milliseconds(10));
    }
    if (ended) r.term->pid = 0;
    fmt::print("  {} stopped after {:.1f} s and {} bytes: {}\n", r.name, p.seconds, r.term->total - before,
               ended ? fmt::format("the client exited with status {}", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st))
               : r.term->closed ? std::string("the client closed its terminal")
                                : std::string("no end line within the limit"));
  }
  return p;
}

// The terminal modes of the road's shell as `stty -g` prints them (input,
// output, control and local flags, then the control characters, in hex),
// written to a file so no road's output path is involved; empty when it
// could not be read.
std::string shellTtyModes(Road& r) {
  const std::string path = g_dir + "/stty-" + std::to_string(r.term->pid);
  r.term->type("stty -g > " + path + "; echo STTY\"\"DONE\r");
  if (!r.term->drainUntil("STTYDONE", milliseconds(20000))) return {};
  std::ifstream f(path);
  std::string modes;
  std::getline(f, modes);
  return modes;
}

// The output flags field (the second) of a `stty -g` line.
std::string outputFlags(const std::string& modes) {
  const auto a = modes.find(':');
  if (a == std::string::npos) return {};
  return modes.substr(a + 1, modes.find(':', a + 1) - a - 1);
}

void header(const char* title) {
  fmt::print("\n== {} (load average {})\n", title, loadAverage());
}

// ---------------------------------------------------------------- throughput

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void throughput(Peers& peers) {
  header("throughput: cat of a file in an attached shell, harness draining");
  fmt::print("{:<8} {:<12} {:>9} {:>9} {:>9} {:>10} {:>10}   ({} rounds, {} MB each, medians; cpu = client + host)\n",
             "stream", "road", "wall s", "MB/s", "best MB/s", "cpu s", "host cpu s", g_rounds, g_mb);
  struct Maker {
    std::string name;
    std::function<std::optional<Road>()> make;
  };
  std::vector<Maker> makers{{"kel attach", [&] { return kelRoad(peers); }}};
  if (peers.kel_before) {
    makers.push_back({"kel before", [&]() -> std::optional<Road> {
                        Peers before = peers;
                        before.kel = peers.kel_before;
                        auto r = kelRoad(before);
                        if (r) r->name = "kel before";
                        return r;
                      }});
  }
  makers.push_back({"tmux attach", [&] { return tmuxRoad(peers, 80, 24, kKelScrollbackRows); }});
  makers.push_back({"floor relay", [&] { return floorRoad(); }});
  makers.push_back({"script", [&] { return scriptRoad(); }});
  makers.push_back({"bare pty", [&] { return bareRoad(); }});
  if (!g_roads.empty())
    std::erase_if(makers, [](const Maker& m) { return std::find(g_roads.begin(), g_roads.end(), m.name) == g_roads.end(); });
  // The program stream (ascii with a program-status report every 4 KiB) is
  // run only when named, and then beside plain ascii: kel with reports is
  // compared with kel without them as well as with tmux (which ignores
  // them).
  const bool program = g_stream == streamName(StreamKind::program);
  std::vector<StreamKind> kinds(std::begin(kStreamKinds), std::end(kStreamKinds));
  if (program) kinds = {StreamKind::ascii, StreamKind::program};
  std::map<StreamKind, std::vector<Pass>> kel_passes;
  for (StreamKind k : kinds) {
    if (!program && !g_stream.empty() && streamName(k) != g_stream) continue;
    const std::string file = streamFile(k, g_mb * 1000 * 1000);
    // Every road's passes in round order; a failed pass is kept (not ok) so
    // the rounds stay paired.
    std::map<std::string, std::vector<Pass>> passes;
    std::map<std::string, std::string> modes;
    for (int round = 0; round < g_rounds; ++round) {
      std::vector<Maker*> order;
      for (auto& m : makers) order.push_back(&m);
      // Alternate the order from round to round.
      if (round % 2) std::reverse(order.begin(), order.end());
      for (Maker* m : order) {
        auto road = m->make();
        if (!road) {
          fmt::print("  {} failed to start\n", m->name);
          passes[m->name].push_back(Pass{});
          continue;
        }
        // The shells under every road must process output alike (opost,
        // onlcr): the file passes through each shell's terminal once.
        if (!modes.contains(road->name)) modes[road->name] = shellTtyModes(*road);
        passes[m->name].push_back(catThrough(*road, file));
        road->term->stop(road->goodbye);
      }
    }
    std::set<std::string> oflags;
    for (const auto& [name, m] : modes) oflags.insert(outputFlags(m));
    if (oflags.size() != 1 || oflags.begin()->empty()) {
      fmt::print("{:<8} the shells' output modes differ:", streamName(k));
      for (const auto& [name, m] : modes) fmt::print(" {} [{}]", name, m);
      fmt::print("\n");
    } else if (k == kStreamKinds[0] || !g_stream.empty()) {
      fmt::print("{:<8} the shells' output modes agree (stty -g oflag {}):", streamName(k), *oflags.begin());
      for (const auto& [name, m] : modes) fmt::print(" {} [{}]", name, m);
      fmt::print("\n");
    }
    const double mb = static_cast<double>(g_mb);
    for (const auto& m : makers) {
      std::vector<double> secs, cpu, host;
      for (const Pass& p : passes[m.name]) {
        if (!p.ok) continue;
        secs.push_back(p.seconds);
        cpu.push_back(p.cpu);
        host.push_back(p.host_cpu);
      }
      if (secs.empty()) {
        fmt::print("{:<8} {:<12} no complete run\n", streamName(k), m.name);
        continue;
      }
      fmt::print("{:<8} {:<12} {:>9.2f} {:>9.1f} {:>9.1f} {:>10.2f} {:>10.2f}\n", streamName(k), m.name, median(secs),
                 mb / median(secs), mb / *std::min_element(secs.begin(), secs.end()), median(cpu), median(host));
    }
    // Ratios of throughput, each the median of the rounds' pairs (a pair is
    // two roads of one round, run minutes apart at most).
    auto ratio = [&](const std::string& a, const std::string& b) -> std::optional<double> {
      std::vector<double> r;
      const auto &pa = passes[a], &pb = passes[b];
      for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
        if (pa[i].ok && pb[i].ok) r.push_back(pb[i].seconds / pa[i].seconds);
      if (r.empty()) return std::nullopt;
      return median(r);
    };
    auto show = [&](const char* label, const std::string& a, const std::string& b, const char* goal) {
      if (auto r = ratio(a, b)) fmt::print(" {} {:.2f}{}", label, *r, goal);
    };
    fmt::print("{:<8} ratios (paired medians):", streamName(k));
    show("kel/tmux", "kel attach", "tmux attach", " (goal >= 2),");
    show("kel/bare", "kel attach", "bare pty", " (goal >= 0.9),");
    show("kel/floor", "kel attach", "floor relay", ",");
    show("floor/bare", "floor relay", "bare pty", ",");
    show("script/bare", "script", "bare pty", "");
    if (peers.kel_before) show(", kel/kel before", "kel attach", "kel before", "");
    fmt::print("\n");
    kel_passes[k] = passes["kel attach"];
  }
  if (program) {
    // Paired by round: the reports' cost to kel's own throughput.
    std::vector<double> r;
    const auto &with = kel_passes[StreamKind::program], &without = kel_passes[StreamKind::ascii];
    for (std::size_t i = 0; i < std::min(with.size(), without.size()); ++i)
      if (with[i].ok && without[i].ok) r.push_back(without[i].seconds / with[i].seconds);
    if (!r.empty())
      fmt::print("program  kel with reports / kel without (ascii), throughput: {:.2f} (goal >= 0.9)\n", median(r));
  }
}

// -------------------------------------------------------------------- attach

// Exec of the client to its first byte on the terminal, in milliseconds.
double firstByte(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& goodbye) {
  PtyProgram p(std::move(argv), env, 80, 24);
  double ms = -1;
  const auto end = Clock::now() + milliseconds(10000);
  while (Clock::now() < end) {
    const long n = p.readOnce(milliseconds(100));
    if (n < 0) break;
    if (n > 0) {
      ms = secondsSince(p.started) * 1000;
      break;
    }
  }
  p.drainFor(milliseconds(100));
  p.stop(goodbye);
  return ms;
}

void attachTime(Peers& peers) {
  header("attach: exec of the attach client to its first screen byte");
  std::optional<KelHome::Shell> shell;
  auto kr = kelRoad(peers, &shell);
  auto tr = tmuxRoad(peers);
  if (!kr || !tr) {
    fmt::print("  could not start the shells\n");
    return;
  }
  // The shells stay; their first clients leave.
  kr->term->stop(kr->goodbye);
  tr->term->stop(tr->goodbye);
  const std::string tmux_session = "w" + std::to_string(peers.tmux_sessions - 1);
  auto measure = [&](std::string_view with) {
    std::vector<double> kel_ms, tmux_ms;
    for (int i = 0; i < 30; ++i) {
      kel_ms.push_back(firstByte({g_kel, "attach", shell->handle}, peers.kel->env(kTermEnv), "\x1c"));
      tmux_ms.push_back(firstByte(peers.tmux->attach(tmux_session), kTermEnv, "\x02" "d"));
    }
    const double k50 = percentile(kel_ms, 0.5), t50 = percentile(tmux_ms, 0.5);
    fmt::print("{} (load average {})\n", with, loadAverage());
    fmt::print("  kel attach  p50 {:.2f} ms  p90 {:.2f} ms  (goal <= 15 ms)\n", k50, percentile(kel_ms, 0.9));
    fmt::print("  tmux attach p50 {:.2f} ms  p90 {:.2f} ms\n", t50, percentile(tmux_ms, 0.9));
    fmt::print("  ratio kel/tmux p50 {:.2f}\n", k50 / t50);
  };
  measure("one shell");
  if (g_idle_shells == 0) return;
  // The same attach while the daemon and the tmux server hold idle shells.
  for (int i = 0; i < g_idle_shells; ++i) {
    if (!peers.kel->newShell({"/bin/sh"}) || !peers.tmux->newSession("idle" + std::to_string(i), 80, 24, "/bin/sh")) {
      fmt::print("  could not start idle shell {}\n", i);
      return;
    }
  }
  measure(fmt::format("with {} idle shells more", g_idle_shells));
}

// ---------------------------------------------------------------------- echo

constexpr char kProbe = 'Q';  // never in the ascii flood

// Starts an endless flood in the road's shell: 64 KiB, a 5 ms pause, and
// again, about 10 MB/s. A flood that saturates the terminal measures only how
// much each road buffers, and tmux then drops whole screens it has not drawn,
// the echo among them.
void startFlood(PtyProgram& t, const std::string& file) {
  t.type("while :; do cat " + file + "; sleep 0.005; done\r");
  t.drainFor(milliseconds(500));
}

void endFlood(PtyProgram& t) {
  t.type("\x03");
  t.drainFor(milliseconds(300));
  (void)ready(t);
}

// Waits for the probe byte in what `read` returns; milliseconds, or -1.
template <class Read>
double awaitProbe(Clock::time_point t0, Read&& read) {
  const auto end = t0 + milliseconds(1000);
  while (Clock::now() < end) {
    std::string_view got = read();
    if (got.find(kProbe) != std::string_view::npos) return secondsSince(t0) * 1000;
  }
  return -1;
}

// Echo samples in milliseconds; an echo not seen within a second counts as
// one second (a floor on it), so a road that falls behind shows in its p99.
struct Latency {
  std::vector<double> ms;
  int lost = 0;
  void add(double v) {
    if (v < 0) ++lost;
    ms.push_back(v < 0 ? 1000.0 : v);
  }
  double p(double q) const { return percentile(ms, q); }
  std::string line() const {
    return fmt::format("p50 {:7.3f} ms  p99 {:7.3f} ms  ({} samples, {} not seen within 1 s)", p(0.5), p(0.99),
                       ms.size(), lost);
  }
};

int kSamples = 300;

std::mt19937 g_rng(7);
void pause(PtyProgram& t) { t.drainFor(milliseconds(3 + g_rng() % 10)); }

Latency keystrokeEcho(Road& r, const std::string& flood) {
  Latency l;
  startFlood(*r.term, flood);
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < kSamples && Clock::now() < give_up; ++i) {
    pause(*r.term);
    const auto t0 = Clock::now();
    r.term->type(std::string_view(&kProbe, 1));
    l.add(awaitProbe(t0, [&]() -> std::string_view {
      return r.term->readOnce(milliseconds(50)) > 0 ? r.term->last : std::string_view();
    }));
  }
  endFlood(*r.term);
  return l;
}

// A second client of the host, speaking its frames directly.
class FrameClient {
 public:
  explicit FrameClient(const std::string& socket) {
    auto p = ipc::probeSessionBy(socket, ipc::Deadline::after(20'000'000'000ull));
    if (!p) {
      fmt::print("  second client of {} refused: {}\n", socket, errorName(p.error()));
      return;
    }
    fd_ = p->fd;
    p->fd = -1;
    auto init = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
    if (!ipc::send(fd_, ipc::Tag::Init, {init.data(), init.size()})) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool input(std::string_view bytes) { return ipc::send(fd_, ipc::Tag::Input, bytes).has_value(); }
  // The Output bytes of the frames that arrived within `wait`.
  std::string_view output(milliseconds wait) {
    out_.clear();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (raw_.size() - at >= 8) {
      std::uint32_t len;
      std::memcpy(&len, raw_.data() + at + 1, 4);
      if (raw_.size() - at < 8 + len) break;
      if (raw_[at] == static_cast<char>(ipc::Tag::Output)) out_.append(raw_, at + 8, len);
      at += 8 + len;
    }
    raw_.erase(0, at);
    return out_;
  }
  void drainFor(milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) (void)output(milliseconds(1));
  }

 private:
  int fd_ = -1;
  std::string raw_, out_;
};

// Input frames on a second client while the attach client drains the flood
// on a thread of its own.
Latency frameEcho(Road& r, const KelHome::Shell& shell, const std::string& flood) {
  Latency l;
  FrameClient c(shell.socket);
  if (!c.ok()) return l;
  startFlood(*r.term, flood);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) (void)r.term->readOnce(milliseconds(20));
  });
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < kSamples && Clock::now() < give_up; ++i) {
    c.drainFor(milliseconds(3 + g_rng() % 10));
    const auto t0 = Clock::now();
    if (!c.input(std::string_view(&kProbe, 1))) {
      fmt::print("  Input frame refused\n");
      break;
    }
    l.add(awaitProbe(t0, [&] { return c.output(milliseconds(50)); }));
  }
  done = true;
  drain.join();
  endFlood(*r.term);
  return l;
}

// `tmux send-keys` of the probe until the attached client shows its echo.
Latency tmuxSendKeysEcho(Road& r, Peers& p, const std::string& session, const std::string& flood) {
  Latency l;
  startFlood(*r.term, flood);
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < kSamples / 3 && Clock::now() < give_up; ++i) {
    pause(*r.term);
    const auto t0 = Clock::now();
    PtyProgram* t = r.term.get();
    // The send-keys client runs while the harness keeps draining.
    std::vector<std::string> argv = p.tmux->cmd({"send-keys", "-t", session, "-l", std::string(1, kProbe)});
    std::thread send([argv] { (void)runCounting(argv, {}); });
    l.add(awaitProbe(t0, [&]() -> std::string_view { return t->readOnce(milliseconds(50)) > 0 ? t->last : ""; }));
    send.join();
  }
  endFlood(*r.term);
  return l;
}

void persistEcho(Peers& peers, int rounds);
std::vector<double> persistEncodeMs(const std::string& home);

void echoLatency(Peers& peers) {
  header("echo: keystroke echo under output load");
  const std::string flood = streamFile(StreamKind::ascii, 64 * 1024);
  {
    std::optional<KelHome::Shell> shell;
    auto k = kelRoad(peers, &shell);
    auto t = tmuxRoad(peers);
    auto b = bareRoad();
    if (!k || !t || !b) {
      fmt::print("  could not start the roads\n");
      return;
    }
    const std::string tmux_session = "w" + std::to_string(peers.tmux_sessions - 1);
    Latency kk = keystrokeEcho(*k, flood);
    fmt::print("keystroke through kel attach   {}\n", kk.line());
    Latency tk = keystrokeEcho(*t, flood);
    fmt::print("keystroke through tmux attach  {}\n", tk.line());
    Latency bk = keystrokeEcho(*b, flood);
    fmt::print("keystroke on a bare pty        {}\n", bk.line());
    fmt::print("ratio kel/tmux p99 {:.2f}, kel/bare p99 {:.2f}\n", kk.p(0.99) / tk.p(0.99), kk.p(0.99) / bk.p(0.99));
    Latency kf = frameEcho(*k, *shell, flood);
    Latency ts = tmuxSendKeysEcho(*t, peers, tmux_session, flood);
    fmt::print("kel Input frame -> Output      {}  (goal p99 <= 2 ms)\n", kf.line());
    fmt::print("tmux send-keys round trip      {}\n", ts.line());
    fmt::print("ratio kel/tmux p99 {:.2f}\n", kf.p(0.99) / ts.p(0.99));
    k->term->stop(k->goodbye);
    t->term->stop(t->goodbye);
    b->term->stop(b->goodbye);
  }
  persistEcho(peers, 2);
}

// Input-frame echo with the persist worker publishing every 250 ms against
// persistence off, on hosts started one after the other, the two
// alternating so the machine's load falls on both alike. Each round prints
// its pair; the summary is over all samples and, per road, the median of
// the rounds' p99.
void persistEcho(Peers& peers, int rounds) {
  const std::string flood = streamFile(StreamKind::ascii, 64 * 1024);
  Latency on, off;
  std::vector<double> on_p99, off_p99, ratios;
  for (int round = 0; round < rounds; ++round) {
    std::optional<Latency> pair[2];
    // Which road goes first alternates too.
    const char* order[2] = {"250", "0"};
    if (round % 2) std::swap(order[0], order[1]);
    for (const char* interval : order) {
      std::optional<KelHome::Shell> shell;
      std::vector<std::string> env{"KEL_PERSIST_INTERVAL_MS=" + std::string(interval)};
      // Built in place: GCC 12 at -O2 sees the move of a temporary string
      // into the vector as an out-of-bounds copy (-Warray-bounds).
      if (g_persist_log) env.emplace_back("KEL_LOG_LEVEL=debug");
      auto k = kelRoad(peers, &shell, env);
      if (!k) continue;
      Latency l = frameEcho(*k, *shell, flood);
      k->term->stop(k->goodbye);
      const bool is_off = std::string_view(interval) == "0";
      auto& into = is_off ? off : on;
      into.ms.insert(into.ms.end(), l.ms.begin(), l.ms.end());
      into.lost += l.lost;
      pair[is_off ? 1 : 0] = std::move(l);
    }
    if (!pair[0] || !pair[1] || pair[0]->ms.empty() || pair[1]->ms.empty()) {
      fmt::print("  round {}: a road did not start\n", round + 1);
      continue;
    }
    on_p99.push_back(pair[0]->p(0.99));
    off_p99.push_back(pair[1]->p(0.99));
    ratios.push_back(on_p99.back() / off_p99.back());
    fmt::print("  round {}: persisting p50/p99 {:.3f}/{:.3f} ms, off {:.3f}/{:.3f} ms, ratio p99 {:.2f} (load {})\n",
               round + 1, pair[0]->p(0.5), on_p99.back(), pair[1]->p(0.5), off_p99.back(), ratios.back(),
               loadAverage());
  }
  if (g_persist_log) {
    auto ms = persistEncodeMs(peers.kel->dir());
    if (!ms.empty())
      fmt::print("persist encode_ms (loop thread) p50 {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms over {} ticks\n",
                 percentile(ms, 0.5), percentile(ms, 0.9), *std::max_element(ms.begin(), ms.end()), ms.size());
  }
  if (on.ms.empty() || off.ms.empty()) return;
  fmt::print("Input frame, persisting 250 ms {}\n", on.line());
  fmt::print("Input frame, persistence off   {}\n", off.line());
  fmt::print("ratio persisting/off p99 {:.2f} over all samples", on.p(0.99) / off.p(0.99));
  if (!ratios.empty()) {
    fmt::print("; median of {} rounds: p99 {:.3f} vs {:.3f} ms, ratio {:.2f}", ratios.size(), percentile(on_p99, 0.5),
               percentile(off_p99, 0.5), percentile(ratios, 0.5));
  }
  fmt::print(" (goal: no measurable cost)\n");
}

// --------------------------------------------------------------------- relay

namespace np = kel::native_protocol;
namespace nc = kel::native_channel;

// The native relay of a shell on pipes, the harness as the app.
class Relay {
 public:
  Relay(const KelHome& home, const KelHome::Shell& shell) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{g_kel, "--kel-internal-native-attach-v1", "--no-create", "--local-only",
                                  "--expect-backing", shell.backing, shell.backing};
    auto env = environWith(home.env());
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      auto args = cArgs(argv);
      auto envp = cArgs(env);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Relay() {
    if (to_ >= 0) ::close(to_);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  bool type(std::string_view text) {
    std::vector<std::uint8_t> out(nc::kPacketMax);
    np::Packet p{nc::Kind::user_input,
                 np::Fragment{++write_id_, 0, text.size(),
                              np::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())}};
    auto wire = np::encodePacket(out, p);
    return wire && ::write(to_, wire->data(), wire->size()) == static_cast<ssize_t>(wire->size());
  }
  // Drains the relay's packets until an output packet's bytes hold `needle`
  // (or, with an empty needle, until the replay's fence, after which input
  // is taken).
  bool drainUntil(std::string_view needle, milliseconds limit) {
    static std::array<np::Operation, np::kMaxOperations> ops;
    const auto end = Clock::now() + limit;
    std::string carry;
    while (Clock::now() < end) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(from_, buf_.data(), buf_.size());
      if (n <= 0) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          fmt::print("  relay ended with status {}\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
          pid = -1;
        }
        return false;
      }
      std::span<const std::uint8_t> part(buf_.data(), static_cast<std::size_t>(n));
      while (!part.empty()) {
        auto step = decoder_.next(part);
        if (!step) {
          fmt::print("  relay stream refused: {}\n", errorName(step.error()));
          return false;
        }
        part = part.subspan(step->consumed);
        if (!step->record) continue;
        auto packet = np::decodePayload(*step->record, ops);
        if (!packet) continue;
        if (needle.empty() && packet->kind == nc::Kind::init_applied_fence) return true;
        if (packet->kind != nc::Kind::output) continue;
        const auto& bytes = std::get<np::Output>(packet->body).bytes;
        carry.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (carry.find(needle) != std::string::npos) return true;
        if (carry.size() > needle.size()) carry.erase(0, carry.size() - needle.size());
      }
    }
    return false;
  }
  pid_t pid = -1;

 private:
  int to_ = -1, from_ = -1;
  np::WriteId write_id_ = 0;
  nc::Decoder decoder_{nc::Direction::to_client};
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1 << 17);
};

// The encode_ms figures of the host's persist.tick lines in the home's logs.
std::vector<double> persistEncodeMs(const std::string& home) {
  std::vector<double> ms;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->file_size(ec) > (256u << 20)) continue;
    std::ifstream f(it->path());
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("persist.tick") == std::string::npos || line.find("outcome=ok") == std::string::npos) continue;
      const auto at = line.find(" encode_ms=");
      if (at != std::string::npos) ms.push_back(std::atof(line.c_str() + at + 11));
    }
  }
  return ms;
}

void relay(Peers& peers) {
  header("relay: cat of a 256 MiB file through the native relay");
  const std::string file = streamFile(StreamKind::ascii, 256u << 20);
  const double mb = 256.0 * 1024 * 1024 / 1e6;
  std::map<std::string, Pass> best;
  for (int round = 0; round < g_rounds; ++round) {
    std::vector<std::function<void()>> roads;
    roads.push_back([&] {
      std::optional<KelHome::Shell> shell;
      auto k = kelRoad(peers, &shell);
      if (!k) return;
      // The attach client leaves; the relay is the shell's only client.
      k->term->stop(k->goodbye);
      Relay r(*peers.kel, *shell);
      if (!r.drainUntil("", milliseconds(20000)) || !r.type("echo RE\"\"ADY\n") ||
          !r.drainUntil("READY", milliseconds(20000))) {
        fmt::print("  relay did not start\n");
        return;
      }
      const std::vector<pid_t> pids{r.pid, shell->host_pid};
      const double cpu0 = cpuOf(pids);
      const auto t0 = Clock::now();
      Pass p;
      r.type("cat " + file + "; echo KEL\"\"DONE\n");
      p.ok = r.drainUntil("KELDONE", milliseconds(600000));
      p.seconds = secondsSince(t0);
      p.cpu = cpuOf(pids) - cpu0;
      auto& b = best["native relay"];
      if (p.ok && (!b.ok || p.seconds < b.seconds)) b = p;
    });
    for (int which = 0; which < 2; ++which) {
      roads.push_back([&, which] {
        auto road = which == 0 ? kelRoad(peers) : tmuxRoad(peers, 80, 24, kKelScrollbackRows);
        if (!road) return;
        Pass p = catThrough(*road, file);
        auto& b = best[road->name];
        if (p.ok && (!b.ok || p.seconds < b.seconds)) b = p;
        road->term->stop(road->goodbye);
      });
    }
    if (round % 2) std::reverse(roads.begin(), roads.end());
    for (auto& run : roads) run();
  }
  for (const char* name : {"native relay", "kel attach", "tmux attach"}) {
    const Pass& p = best[name];
    if (!p.ok) {
      fmt::print("{:<13} no complete run\n", name);
      continue;
    }
    fmt::print("{:<13} {:>8.2f} s {:>8.1f} MB/s  cpu {:>6.2f} s\n", name, p.seconds, mb / p.seconds, p.cpu);
  }
  const Pass &r = best["native relay"], &a = best["kel attach"], &t = best["tmux attach"];
  if (r.ok && a.ok && t.ok)
    fmt::print("ratio relay/attach throughput {:.2f} (goal >= 0.8), relay/tmux {:.2f} (goal > 1)\n",
               a.seconds / r.seconds, t.seconds / r.seconds);

  // One persist of a shell holding 10 MiB of scrollback.
  std::optional<KelHome::Shell> shell;
  // persist.tick is an info line, written at the debug log level.
  auto k = kelRoad(peers, &shell, {"KEL_PERSIST_INTERVAL_MS=250", "KEL_LOG_LEVEL=debug"});
  if (!k) return;
  const auto before = persistEncodeMs(peers.kel->dir()).size();
  (void)catThrough(*k, streamFile(StreamKind::ascii, 10u << 20));
  // Let a few ticks pass once the output has settled.
  k->term->drainFor(milliseconds(2000));
  k->term->type("echo more\r");
  k->term->drainFor(milliseconds(1500));
  auto ms = persistEncodeMs(peers.kel->dir());
  ms.erase(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(std::min(before, ms.size())));
  if (ms.empty()) {
    fmt::print("persist: no persist.tick line found under {}\n", peers.kel->dir());
  } else {
    fmt::print("persist encode_ms with 10 MiB scrollback: p50 {:.2f} ms, max {:.2f} ms over {} ticks (goal: a few "
               "ms; tmux keeps no such state, so no peer)\n",
               percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), ms.size());
  }
  k->term->stop(k->goodbye);
}

// ------------------------------------------------------------------- history

struct Runs {
  std::vector<double> ms;
  std::size_t bytes = 0;
  long rss_kb = 0;
  bool ok = true;
};

// Peak resident memory of one run of argv, in KiB, as /usr/bin/time reads
// it: the harness's own pages would set a floor on a child it spawns itself
// (the child shares them until exec), time's are a few hundred KiB.
long peakRssKb(std::vector<std::string> argv, const std::vector<std::string>& env) {
  const std::string out = g_dir + "/rss";
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
  if (runCounting(argv, env).status != 0) return -1;
  std::ifstream f(out);
  long kb = -1;
  f >> kb;
  return kb;
}

Runs repeat(int n, const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::string_view input = {}) {
  Runs r;
  for (int i = 0; i < n; ++i) {
    auto f = runCounting(argv, env, input);
    if (f.status != 0) r.ok = false;
    r.ms.push_back(f.seconds * 1000);
    r.bytes = f.out_bytes;
    r.rss_kb = std::max(r.rss_kb, f.max_rss_kb);
  }
  return r;
}

void historyVerbs(Peers& peers) {
  header("history and send");
  // Whole history reads.
  for (int lines : {100000, 1000000}) {
    std::optional<KelHome::Shell> shell;
    auto k = kelRoad(peers, &shell);
    const std::string session = "h" + std::to_string(lines);
    const std::string seq = "seq 1 " + std::to_string(lines);
    if (!k || !peers.tmux->newSession(session, 80, 24, seq + "; exec sleep 100000")) {
      fmt::print("  could not start the shells\n");
      return;
    }
    k->term->type(seq + "; echo SEQ\"\"DONE\r");
    (void)k->term->drainUntil("SEQDONE", milliseconds(120000));
    k->term->stop(k->goodbye);
    // tmux has taken the lines once its history holds them.
    const auto end = Clock::now() + milliseconds(120000);
    while (Clock::now() < end) {
      auto h = peers.tmux->output({"display-message", "-p", "-t", session, "#{history_size}"});
      if (!h.empty() && std::stol(h) >= lines - 30) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    // kel's host keeps a bounded scrollback (10 MB of cells), so the read
    // is also set beside tmux reading the same number of newest lines.
    auto sample = runCounting({g_kel, "history", shell->handle, "--all"}, peers.kel->env(), {}, true);
    const auto kel_lines = std::count(sample.out.begin(), sample.out.end(), '\n');
    Runs kr, tr, same;
    auto into = [](Runs& to, const Runs& from) {
      to.ms.insert(to.ms.end(), from.ms.begin(), from.ms.end());
      to.bytes = from.bytes;
      to.rss_kb = std::max(to.rss_kb, from.rss_kb);
      to.ok = to.ok && from.ok;
    };
    for (int round = 0; round < 5; ++round) {
      into(kr, repeat(1, {g_kel, "history", shell->handle, "--all"}, peers.kel->env()));
      into(tr, repeat(1, peers.tmux->cmd({"capture-pane", "-p", "-S", "-", "-E", "-", "-t", session}), {}));
      into(same, repeat(1, peers.tmux->cmd({"capture-pane", "-p", "-S", "-" + std::to_string(kel_lines - 24), "-E",
                                            "-", "-t", session}),
                        {}));
    }
    if (::access("/usr/bin/time", X_OK) == 0) {
      kr.rss_kb = peakRssKb({g_kel, "history", shell->handle, "--all"}, peers.kel->env());
      tr.rss_kb = peakRssKb(peers.tmux->cmd({"capture-pane", "-p", "-S", "-", "-E", "-", "-t", session}), {});
    }
    const double km = percentile(kr.ms, 0.5), tm = percentile(tr.ms, 0.5), sm = percentile(same.ms, 0.5);
    auto mbps = [](const Runs& r, double ms) { return static_cast<double>(r.bytes) / ms / 1e3; };
    fmt::print("history --all of {} lines: kel {:.1f} ms, {} lines kept, {} B, {:.1f} MB/s, peak rss {} KiB{}\n",
               lines, km, kel_lines, kr.bytes, mbps(kr, km), kr.rss_kb, kr.ok ? "" : " (failed)");
    fmt::print("  tmux capture-pane -S - -E -: {:.1f} ms, {} B, {:.1f} MB/s, client peak rss {} KiB; ratio tmux/kel "
               "time {:.2f} (the tmux server holds the history; its memory is not counted)\n",
               tm, tr.bytes, mbps(tr, tm), tr.rss_kb, tm / km);
    fmt::print("  tmux capture-pane of the same {} lines: {:.1f} ms, {} B, {:.1f} MB/s; ratio tmux/kel time {:.2f}, "
               "kel/tmux MB/s {:.2f} (goal: kel faster)\n",
               kel_lines, sm, same.bytes, mbps(same, sm), sm / km, mbps(kr, km) / mbps(same, sm));
  }

  // Screen reads.
  struct ScreenCase {
    std::uint16_t cols, rows;
    std::vector<std::string> kel_flags, tmux_flags;
    const char* goal;
  };
  const std::string sgr = streamFile(StreamKind::sgr, 200000);
  for (const ScreenCase& c : {ScreenCase{80, 24, {"--screen", "--json"}, {"-p"}, "<= 5 ms"},
                              ScreenCase{400, 200, {"--screen", "--json", "--styles"}, {"-p", "-e"}, "< 100 ms"}}) {
    std::optional<KelHome::Shell> shell;
    // The attach client stays, so the shell keeps its size.
    auto k = kelRoad(peers, &shell, {}, c.cols, c.rows);
    auto t = tmuxRoad(peers, c.cols, c.rows);
    if (!k || !t) {
      fmt::print("  could not start the shells\n");
      return;
    }
    const std::string session = "w" + std::to_string(peers.tmux_sessions - 1);
    (void)catThrough(*k, sgr);
    (void)catThrough(*t, sgr);
    std::vector<std::string> kargv{g_kel, "history", shell->handle};
    kargv.insert(kargv.end(), c.kel_flags.begin(), c.kel_flags.end());
    auto targv = peers.tmux->cmd({"capture-pane", "-t", session});
    targv.insert(targv.end(), c.tmux_flags.begin(), c.tmux_flags.end());
    Runs kr, tr;
    for (int i = 0; i < 20; ++i) {
      k->term->drainFor(milliseconds(1));
      t->term->drainFor(milliseconds(1));
      auto a = repeat(1, kargv, peers.kel->env());
      auto b = repeat(1, targv, {});
      kr.ms.push_back(a.ms[0]);
      tr.ms.push_back(b.ms[0]);
      kr.ok = kr.ok && a.ok;
      kr.bytes = a.bytes;
      tr.bytes = b.bytes;
    }
    const double km = percentile(kr.ms, 0.5), tm = percentile(tr.ms, 0.5);
    std::string kflags;
    for (const auto& f : c.kel_flags) kflags += " " + f;
    fmt::print("history{} {}x{}: kel {:.2f} ms ({} B{}) | tmux capture-pane {:.2f} ms ({} B) | ratio kel/tmux {:.2f} "
               "(goal {})\n",
               kflags, c.cols, c.rows, km, kr.bytes, kr.ok ? "" : ", failed", tm, tr.bytes, km / tm, c.goal);
    k->term->stop(k->goodbye);
    t->term->stop(t->goodbye);
  }

  // A 256 KiB body into a shell reading it.
  std::string body;
  while (body.size() < 256 * 1024) body += std::string(63, 'a' + static_cast<char>(body.size() / 64 % 26)) + "\r";
  std::optional<KelHome::Shell> shell;
  auto k = kelRoad(peers, &shell);
  auto t = tmuxRoad(peers);
  if (!k || !t) return;
  const std::string session = "w" + std::to_string(peers.tmux_sessions - 1);
  for (auto* r : {&*k, &*t}) {
    r->term->type("stty -echo; cat >/dev/null\r");
    r->term->drainFor(milliseconds(300));
  }
  Runs kr, tr;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> done{false};
    std::thread drain([&] {
      while (!done) {
        (void)k->term->readOnce(milliseconds(10));
        (void)t->term->readOnce(milliseconds(10));
      }
    });
    auto a = repeat(1, {g_kel, "send", shell->backing}, peers.kel->env(), body);
    // tmux takes one command of at most its message size, so the body goes in
    // pieces; each piece is its own client run.
    const auto t0 = Clock::now();
    bool ok = true;
    for (std::size_t at = 0; at < body.size(); at += 8192)
      ok = ok && peers.tmux->run({"send-keys", "-t", session, "-l", body.substr(at, 8192)});
    tr.ms.push_back(secondsSince(t0) * 1000);
    tr.ok = tr.ok && ok;
    done = true;
    drain.join();
    kr.ms.push_back(a.ms[0]);
    kr.ok = kr.ok && a.ok;
  }
  const double km = percentile(kr.ms, 0.5), tm = percentile(tr.ms, 0.5);
  fmt::print("send 256 KiB: kel send {:.2f} ms{} | tmux send-keys -l (32 runs of 8 KiB) {:.2f} ms{} | ratio kel/tmux "
             "{:.2f}\n",
             km, kr.ok ? "" : " (failed)", tm, tr.ok ? "" : " (failed)", km / tm);
  k->term->stop("\x03" "\x1c");
  t->term->stop("\x03" "\x02" "d");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--floor-relay") return floorClient();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  std::set<std::string> sections;
  g_kel = (std::filesystem::path(argv[0]).parent_path().parent_path() / "kel").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kel" && i + 1 < argc) g_kel = argv[++i];
    else if (a == "--kel-before" && i + 1 < argc) g_kel_before = argv[++i];
    else if (a == "--mb" && i + 1 < argc) g_mb = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) g_rounds = std::stoi(argv[++i]);
    else if (a == "--stream" && i + 1 < argc) g_stream = argv[++i];
    else if (a == "--road" && i + 1 < argc) g_roads.push_back(argv[++i]);
    else if (a == "--samples" && i + 1 < argc) kSamples = std::stoi(argv[++i]);
    else if (a == "--idle-shells" && i + 1 < argc) g_idle_shells = std::stoi(argv[++i]);
    else if (a == "--persist-log") g_persist_log = true;
    else sections.insert(a);
  }
  if (::access(g_kel.c_str(), X_OK) != 0) {
    fmt::print(stderr, "no kel binary at {} (give one with --kel PATH)\n", g_kel);
    return 1;
  }
  Scratch scratch("kel-pty");
  if (!scratch.ok()) return 1;
  g_dir = scratch.dir;
  const std::string home_dir = g_dir + "/home";
  ::mkdir(home_dir.c_str(), 0700);
  KelHome home(g_kel, home_dir);
  if (!home.ensureDaemon()) {
    fmt::print(stderr, "kel daemon --ensure failed\n");
    return 1;
  }
  std::optional<KelHome> before_home;
  if (!g_kel_before.empty()) {
    const std::string before_dir = g_dir + "/home-before";
    ::mkdir(before_dir.c_str(), 0700);
    before_home.emplace(g_kel_before, before_dir);
    if (!before_home->ensureDaemon()) {
      fmt::print(stderr, "kel daemon --ensure failed for {}\n", g_kel_before);
      return 1;
    }
  }
  TmuxServer tmux(scratch.tmux_socket);
  Peers peers{&home, before_home ? &*before_home : nullptr, &tmux};
  auto want = [&](const char* s) { return sections.empty() || sections.contains(s); };
  fmt::print("kel {} ; tmux socket {} ; load average {}\n", g_kel, tmux.socket(), loadAverage());
  if (want("attach")) attachTime(peers);
  if (want("echo")) echoLatency(peers);
  if (sections.contains("echo-persist")) {
    header("echo-persist: Input-frame echo, persisting vs persistence off");
    persistEcho(peers, g_rounds);
  }
  if (want("history")) historyVerbs(peers);
  if (want("relay")) relay(peers);
  if (want("throughput")) throughput(peers);
  return 0;
}
