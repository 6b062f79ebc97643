// Log lines of an event loop's thread, gathered between its rounds of work
// (logger.h has the batch a caller opens itself, LineBatch): a line is kept
// and the loop asked once to flush, so the lines of every handler that runs
// before that flush leave in one write(2). Kept out of logger.h, which
// nearly every file includes.
#pragma once

namespace veilgate::log {

// From now on this thread's lines are gathered; the first line of a
// gathering calls `scheduleFlush(loop)`, which must make the thread call
// FlushLoopLines soon, after the work that is ready now and before it waits.
void GatherOnLoop(void (*scheduleFlush)(void* loop), void* loop);

// Writes what this thread has gathered, unless a LineBatch is still open
// (its end writes it).
void FlushLoopLines();

}  // namespace veilgate::log
