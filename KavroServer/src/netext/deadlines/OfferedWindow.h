#pragma once

#include <cstdint>
#include <optional>

// The receive window the peer of a TCP socket offers, from the kernel's
// TCP_INFO: the bytes it acknowledged and the room it announced beyond them,
// and the largest segment the kernel sends it.
struct OfferedWindow
{
    uint64_t acked = 0;
    uint64_t room = 0; // 0 on a kernel that tells no window (before Linux 5.4)
    // The kernel cuts its segments to half the largest window the peer has
    // ever offered, so twice this is at least that window, however briefly
    // it was offered; 0 when not told.
    uint64_t segment = 0;

    // Where the window ends, in bytes from the start of the connection.
    uint64_t end() const { return acked + room; }
};

// The window the peer of the socket offers now; unset when the kernel tells
// nothing of it (not a TCP socket, or a kernel before Linux 4.1).
std::optional<OfferedWindow> offeredWindow(int descriptor);

// Whether the kernel tells the window the peer of a TCP socket offers
// (TCP_INFO's tcpi_snd_wnd, since Linux 5.4; the socket need not be
// connected); unset when it has no TCP_INFO (not a TCP socket). On a kernel
// that tells none every room is 0, so every window counts as small
// (SendDeadline).
std::optional<bool> tellsOfferedWindow(int descriptor);
