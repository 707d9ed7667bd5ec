// What a file's recorded times can be trusted to tell. Used by the memos that
// keep a file's contents while its status stays the same (the relay store's
// sweeps in the session host, the shell listing's sidecar reads in the
// daemon). Any process, any thread; no state.
#pragma once

#include <time.h>

#include <cstdint>

namespace kel::file_times {

// Whether a file whose status says it last changed at `ctime` has been still
// long enough that any later change shows as a new time, judged at the wall
// clock `now_ms`. File times come from the kernel's coarse clock (a tick
// behind, at most 10 ms) cut to the file system's granularity: nanoseconds or
// a few milliseconds where change times have a fraction, whole seconds (or
// two) where they never do; so 100 ms, or 3 s for a time with no fraction. A
// memo may keep only settled files: one changed more recently may change
// again without its times moving.
bool changeSettled(const struct timespec& ctime, std::int64_t now_ms);

}  // namespace kel::file_times
