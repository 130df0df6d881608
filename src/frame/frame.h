// Library frame: what the other subsystems may read of attach state (set by the
// library's start, library/lifecycle.cpp; nothing here starts anything).
#ifndef QJ_FRAME_FRAME_H
#define QJ_FRAME_FRAME_H

#include "platform/hints.h"
#include "platform/platform.h"
#include "platform/thread_state.h"

#include <atomic>

namespace velt::zur::memory::detail {

// Id of the thread that attached the library; only it uses the chunk pools.
extern QJ_HIDDEN platform::ThreadId main_thread_id;

// True from the end of the detach handler on: every entry point then touches nothing
// that detach released.
extern QJ_HIDDEN std::atomic<bool> detached;

// Id of the calling thread (platform/thread_state.h).
using platform::callingThreadId;

} // namespace velt::zur::memory::detail

#endif // QJ_FRAME_FRAME_H
