// How far a run is, as one status line at the bottom of a terminal: the phase, how much of it is
// done of how much, the rate and the time left, redrawn a few times a second on a thread of its
// own through the logger, which erases it before each entry and writes it again after. Without a
// terminal on standard error, or when not started, nothing is drawn and the calls cost a load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::progress {

// Starts drawing when `wanted` and standard error is a terminal.
void Start(bool wanted);
// A new phase ("reading", "deciding", "writing") of `total` items (documents); below 0: unknown.
void Phase(std::string_view name, int64_t total);
// n more items of the phase done.
void Advance(int64_t n);
// Stops drawing and erases the line.
void Stop();

// The status line for a phase that has done `done` of `total` in `seconds`.
std::string Line(std::string_view phase, int64_t done, int64_t total, double seconds);

}  // namespace platform::progress
