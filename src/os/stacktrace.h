// The calling thread's return addresses and their texts, for the stack traces
// of the last-resort handlers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cv {

// Loads what capturing a stack needs (on Linux the unwinder), so that a crash
// handler does not have to.
void prepareStackCapture();

// Fills `frames` with up to `max` return addresses of the calling thread,
// starting with the caller's own; the count. Async-signal-safe once
// prepareStackCapture has run.
int captureFrames(void** frames, int max);

// One text per frame: on Linux "module(function+0x1f) [0x...]" as the
// system writes it (the function's name mangled), on Windows
// "module+0x1f [0x...]".
std::vector<std::string> frameSymbols(void* const* frames, int n);

// Async-signal-safe: the same texts, each ending in a line feed (on Linux
// without the blank before "[0x", as the system writes them there), written
// into `buf`; the length written (cut at `size`).
size_t frameSymbolsInto(void* const* frames, int n, char* buf, size_t size);

}  // namespace cv
