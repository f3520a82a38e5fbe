#pragma once

// POCO's libraries are not built with ThreadSanitizer, so it cannot see the
// atomic reference counts inside them. The framework's acceptor thread holds
// a reference to every socket it accepts until the connection has been handed
// over, so it may drop the last reference after the connection's own thread
// has finished with the socket: the socket is then closed and deleted on the
// acceptor thread, which looks unsynchronised with the connection's last use.
// In the same way a connection that hands its socket to a lingering close
// may drop its reference on one loop thread while the close, on another,
// was the socket's last user.
// These calls state the order the reference count guarantees (the end of a
// connection happens before its socket's deletion). They compile to nothing
// in any other build.

#if defined(__SANITIZE_THREAD__)
#define KAVRO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_THREAD_SANITIZER 1
#endif
#endif

#ifdef KAVRO_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

// Called by a connection when it no longer uses its socket implementation.
inline void socketUseEnded(const void* socketImpl)
{
#ifdef KAVRO_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(socketImpl));
#else
    (void)socketImpl;
#endif
}

// Called by a socket implementation when it is deleted.
inline void socketDeletionFollowsUse(const void* socketImpl)
{
#ifdef KAVRO_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(socketImpl));
#else
    (void)socketImpl;
#endif
}
