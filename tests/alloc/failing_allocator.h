// A replacement of the C library's allocator and of operator new that fails one chosen
// allocation, or every one from it on: the Nth one made after Arm(N), on any thread, inside libcurl, OpenSSL and
// yaml-cpp as much as in the library. It also counts live blocks, so that a run can tell
// whether everything allocated was freed again.
#pragma once

namespace alloc_torture {

// Starts counting allocations; the one with this 1-based number fails (0: none fails),
// and with from_then_on every one after it too, as when memory has run out for good.
void Arm(long fail_at, bool from_then_on = false);
// Stops counting; returns how many allocations were made since Arm.
long Disarm();
// Whether the chosen allocation was reached and failed.
bool Failed();
// Runs as the chosen allocation fails; a breakpoint on it shows who asked for it.
void FailingNow();
// Blocks allocated and not yet freed, by anyone in the process.
long LiveBlocks();

}  // namespace alloc_torture
