#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <memory>
#include <string>

// Line reader over a stream socket, plain or TLS: reads text lines, single
// bytes and raw blocks through one receive buffer of 65,535 bytes, so the
// data that follows a command line arrives in large receives, and discards
// buffered bytes without copying them out (flushBytes).
//
// The reader shares the socket it is made from; a copy or an assignment gets
// an empty buffer of its own. Reading the shared socket directly while the
// reader holds buffered bytes would skip those bytes.
class KavroDialogSocket : public Poco::Net::StreamSocket
{
public:
    static constexpr int RECEIVE_BUFFER_SIZE = 65535;
    // Longest line receiveMessage accepts, without its line end.
    static constexpr std::size_t MAX_MESSAGE_LENGTH = 4096;
    static constexpr int EOF_CHAR = -1;

    KavroDialogSocket();
    explicit KavroDialogSocket(const Poco::Net::SocketAddress& address);
    explicit KavroDialogSocket(const Poco::Net::Socket& socket);
    KavroDialogSocket(const KavroDialogSocket& socket);
    ~KavroDialogSocket() override;

    KavroDialogSocket& operator=(const Poco::Net::Socket& socket);
    KavroDialogSocket& operator=(const KavroDialogSocket& socket);

    // The next byte (0..255), taken; EOF_CHAR at the end of the stream.
    int get();
    // The next byte (0..255), left in place; EOF_CHAR at the end of the stream.
    int peek();

    // Appends one line to line. CR LF, a lone LF and a lone CR each end a
    // line and are not stored (after a CR, the reader may wait for the next
    // receive to see whether an LF follows). Returns false when the stream
    // ended before a line end; the characters read so far stay in line.
    // With a limit other than 0, a line longer than limit raises
    // Poco::IOException "Line too long".
    bool receiveLine(std::string& line, std::size_t lineLengthLimit = 0);
    // Clears message and receives one line of at most MAX_MESSAGE_LENGTH characters.
    bool receiveMessage(std::string& message);
    // Bytes of the line end that the last receiveLine consumed: 2 for CR LF,
    // 1 for a lone CR or LF, 0 when the stream ended first.
    int lastLineEndLength() const { return m_lastLineEndLength; }

    // Copies up to length buffered bytes into buffer, receiving once when
    // nothing is buffered. Returns the count; 0 at the end of the stream.
    int receiveRawBytes(void* buffer, int length);
    // Discards up to length buffered bytes, receiving once when nothing is
    // buffered. Returns the count discarded; 0 at the end of the stream. With
    // nothing buffered, more than a buffer's worth is discarded in the kernel.
    int flushBytes(int length);

    // Bytes received but not yet taken.
    int buffered() const { return static_cast<int>(m_end - m_next); }

private:
    // Receives once into the empty buffer; nothing when bytes are buffered.
    void refill();
    void allocBuffer();
    // One receive that drops up to length bytes in the kernel.
    int discardFromSocket(int length);

    std::unique_ptr<unsigned char[]> m_buffer;
    unsigned char* m_next = nullptr;
    unsigned char* m_end = nullptr;
    int m_lastLineEndLength = 0;
};
