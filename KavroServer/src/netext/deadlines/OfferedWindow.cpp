#include "netext/deadlines/OfferedWindow.h"

// The kernel's own record, with the fields the C library's copy in
// <netinet/tcp.h> lacks; that header must not be in this file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace
{
// How much of the record holds a field: an older kernel fills less of it
// (tcpi_bytes_acked since Linux 4.1, tcpi_snd_wnd since 5.4).
constexpr socklen_t BYTES_ACKED_END = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked);
constexpr socklen_t SEND_WINDOW_END = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(tcp_info::tcpi_snd_wnd);
} // namespace

std::optional<OfferedWindow> offeredWindow(int descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < BYTES_ACKED_END)
        return std::nullopt;
    OfferedWindow window;
    window.acked = info.tcpi_bytes_acked;
    window.segment = info.tcpi_snd_mss;
    if (length >= SEND_WINDOW_END)
        window.room = info.tcpi_snd_wnd;
    return window;
}

std::optional<bool> tellsOfferedWindow(int descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (descriptor < 0 || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    return length >= SEND_WINDOW_END;
}
