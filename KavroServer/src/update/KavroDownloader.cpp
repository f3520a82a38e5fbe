/*
 * Downloads one URI over HTTP or HTTPS into a file or a string, on a thread of its own or on the
 * caller's. download() chooses the sink from which constructor ran: a non-empty m_path means a
 * truncated binary file, otherwise a string stream copied into *m_output. fetch() then follows
 * redirects and copies the body in 8192-byte blocks, testing the deadline, cancellation and byte
 * cap after every read. On failure download() rewrites the message to name the real cause and
 * removes a partial file, then always fires the finished event. m_state moves from IDLE to RUNNING
 * in the start methods, to FINISHED or FAILED in download(), and back to IDLE only in
 * stopAsynDownload().
 */
#include "update/KavroDownloader.h"

#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <sstream>
#include <vector>

namespace
{
const std::size_t kCopyBufferSize = 8192;

// Only 301, 302, 303, 307 and 308 are followed; any other non-200 status, such as 304, ends the
// fetch at the HTTP_OK check in fetch().
bool isRedirect(Poco::Net::HTTPResponse::HTTPStatus status)
{
    using R = Poco::Net::HTTPResponse;
    return status == R::HTTP_MOVED_PERMANENTLY || status == R::HTTP_FOUND || status == R::HTTP_SEE_OTHER ||
           status == R::HTTP_TEMPORARY_REDIRECT || status == R::HTTP_PERMANENT_REDIRECT;
}

void requireSupportedScheme(const Poco::URI& uri)
{
    // Checked for the start URI and for every redirect target, so another scheme, for example
    // "ftp", ends the fetch before any connection is made.
    if (uri.getScheme() != "http" && uri.getScheme() != "https")
        throw Poco::Net::UnsupportedRedirectException("Downloader: unsupported scheme", uri.getScheme());
}
} // namespace

KavroDownloader::KavroDownloader(KavroServer* server, const Poco::URI& uri, const Poco::Path& path, uint64_t maxBytes)
    : m_server(server), m_runnable(*this, &KavroDownloader::download), m_uri(uri), m_path(path), m_maxBytes(maxBytes)
{
    if (!m_server)
        throw Poco::Exception("Downloader: specify the KavroServer pointer");
    if (m_uri.empty())
        throw Poco::Exception("Downloader: specify the uri");
    if (m_path.toString().empty())
        throw Poco::Exception("Downloader: specify the path for file saving");
}

// m_path stays empty here, which is how download() picks the string sink; a null output still
// fetches the body but throws it away.
KavroDownloader::KavroDownloader(KavroServer* server, const Poco::URI& uri, std::string* output, uint64_t maxBytes)
    : m_server(server), m_runnable(*this, &KavroDownloader::download), m_uri(uri), m_output(output), m_maxBytes(maxBytes)
{
    if (!m_server)
        throw Poco::Exception("Downloader: specify the KavroServer pointer");
    if (m_uri.empty())
        throw Poco::Exception("Downloader: specify the uri");
}

KavroDownloader::~KavroDownloader()
{
    // m_thread is set only by startAsynDownload and cleared by stopAsynDownload; cancelling first
    // makes the join end quickly instead of waiting for the whole body.
    if (m_thread)
    {
        cancel();
        m_thread->join();
    }
}

bool KavroDownloader::startAsynDownload()
{
    if (m_state != IDLE)
        return false;
    m_thread = new Poco::Thread("KavroDownloader");
    m_state = RUNNING;
    m_thread->start(m_runnable);
    return true;
}

bool KavroDownloader::synDownload()
{
    if (m_state != IDLE)
        return false;
    m_state = RUNNING;
    download();
    // True only when download() reached FINISHED; a failure has already been reported through
    // notifyError and the finished event.
    return m_state == FINISHED;
}

bool KavroDownloader::stopAsynDownload()
{
    // Does not cancel: it waits for the fetch to end by itself, then allows another start.
    if (m_state != RUNNING || !m_thread)
        return false;
    m_thread->join();
    m_state = IDLE;
    m_thread.reset();
    return true;
}

bool KavroDownloader::redirectAllowed(const Poco::URI& from, const Poco::URI& to)
{
    // https to https, http to https and http to http are allowed; https to http is refused, and so
    // is any other target scheme.
    if (to.getScheme() == "https")
        return true;
    return to.getScheme() == "http" && from.getScheme() != "https";
}

Poco::URI KavroDownloader::withStatistics(const Poco::URI& uri, const std::map<std::string, int>& statistics)
{
    // For a path "/api/x" and the map {a:1, b:2}, the query "a=1&b=2" is appended after any
    // existing query parameters.
    Poco::URI result(uri);
    for (const auto& entry : statistics)
        result.addQueryParameter(entry.first, std::to_string(entry.second));
    return result;
}

void KavroDownloader::download()
{
    Poco::URI uri(m_uri);
    const bool toFile = !m_path.toString().empty();
    try
    {
        // A substring test, so "/v2/api/" matches too; statistics go only on the first request,
        // because a redirect target replaces the query.
        if (uri.getPath().find("/api/") != std::string::npos)
            uri = withStatistics(uri, m_server->retrieveShortStatsMap());
        poco_debug_f1(logger(), "Downloader: start, uri: %s", uriForLog(uri));
        if (toFile)
        {
            Poco::FileOutputStream file;
            try
            {
                // Truncation means a stale file from an earlier download never remains mixed into
                // the new one.
                file.open(m_path.toString(), std::ios::out | std::ios::trunc | std::ios::binary);
            }
            catch (const Poco::Exception&)
            {
                throw Poco::Exception(Poco::format("Downloader: Cannot open file (%s) for write", m_path.toString()));
            }
            fetch(uri, file);
            file.close();
        }
        else
        {
            std::ostringstream text;
            fetch(uri, text);
            if (m_output)
                *m_output = text.str();
        }
        m_state = FINISHED;
    }
    catch (const Poco::Exception& e)
    {
        // A cancelled or timed-out read surfaces as whatever the socket
        // reported; the cause is what the log should say.
        std::string text = e.displayText();
        // The deadline is tested before cancellation, so a read that hits both is reported as a
        // time-out.
        if (pastDeadline())
            text = Poco::TimeoutException("Downloader: the download took too long").displayText();
        else if (m_canceller.cancelled() || KavroHTTPClientSession::allCancelled())
            text = Poco::Exception("Downloader: cancelled").displayText();
        notifyError(Poco::format("Downloader: Cannot download data, error: %s", text));
        m_state = FAILED;
    }
    catch (...)
    {
        notifyError("Downloader: Cannot download data, unknown error");
        m_state = FAILED;
    }
    // A failed removal is ignored, for example when the file was never created because it could
    // not be opened.
    if (m_state != FINISHED && toFile)
    {
        // A partly fetched file is of no use to anyone; it must not be
        // mistaken for a whole one.
        try
        {
            Poco::File(m_path).remove();
        }
        catch (const Poco::Exception&)
        {
        }
    }
    poco_debug_f2(logger(), "%s, uri: %s",
                  std::string(m_state == FINISHED ? "Downloader: completed successfully" : "Downloader: failed finish"),
                  uriForLog(uri));
    // Fires on the thread that ran download(), after both success and failure.
    notifyFinishEvent();
}

void KavroDownloader::fetch(const Poco::URI& start, std::ostream& sink)
{
    Poco::URI uri(start);
    // redirects counts the responses already followed; with MAX_REDIRECTS 5, five redirects are
    // followed and a sixth redirect response throws, so there are at most six requests.
    for (int redirects = 0;; ++redirects)
    {
        if (m_canceller.cancelled())
            throw Poco::Exception("Downloader: cancelled");
        requireSupportedScheme(uri);
        // A cancel of this downloader or of all outbound requests ends the
        // connect, the handshake or a read at once; the deadline ends them
        // however the service paces its bytes, each wait lasting at most the
        // session's time-out.
        KavroHTTPClientSession session(uri, &m_canceller);
        session.setDeadline(m_deadline);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);

        if (isRedirect(response.getStatus()))
        {
            if (redirects >= MAX_REDIRECTS)
                throw Poco::Net::HTTPException("Downloader: too many redirects");
            // A relative Location is resolved against the URI that was just requested.
            Poco::URI next(uri, response.get("Location", ""));
            if (!redirectAllowed(uri, next))
                throw Poco::Net::UnsupportedRedirectException(
                    Poco::format("Downloader: redirect from %s to %s refused", uri.getScheme(), next.getScheme()));
            uri = next;
            continue;
        }
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            throw Poco::Net::HTTPException(Poco::format("%d %s", static_cast<int>(response.getStatus()), response.getReason()),
                                           uriForLog(uri));
        // A declared length that is too large is rejected before any byte is read; a body without
        // a declared length is capped while it is copied.
        if (response.hasContentLength() && static_cast<uint64_t>(response.getContentLength64()) > m_maxBytes)
            throw Poco::DataException(Poco::format("Downloader: the body of %?d bytes exceeds the limit of %?u bytes",
                                                   response.getContentLength64(), m_maxBytes));

        std::vector<char> buffer(kCopyBufferSize);
        uint64_t received = 0;
        while (body)
        {
            body.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = body.gcount();
            // These tests run after every read, including the last one that returns 0 bytes, so a
            // read stopped by the deadline or a cancel is never taken for a normal end of the
            // body.
            if (pastDeadline())
                throw Poco::TimeoutException("Downloader: the download took too long");
            if (m_canceller.cancelled() || KavroHTTPClientSession::allCancelled())
                throw Poco::Exception("Downloader: cancelled");
            if (got <= 0)
                break;
            received += static_cast<uint64_t>(got);
            // With a cap of 10000, the first 8192-byte block is written, and the second raises the
            // total to 16384, which throws before that block is stored.
            if (received > m_maxBytes)
                throw Poco::DataException(Poco::format("Downloader: the body exceeds the limit of %?u bytes", m_maxBytes));
            sink.write(buffer.data(), got);
            if (!sink)
                throw Poco::WriteFileException("Downloader: cannot store the body");
        }
        // A normal end of the body sets only eofbit and failbit, so only badbit means a real read
        // error.
        if (body.bad())
            throw Poco::IOException("Downloader: the body could not be read");
        // A body that is cut short, for example 12000 of a declared 20000 bytes, fails here rather
        // than being stored as complete.
        if (response.hasContentLength() && received != static_cast<uint64_t>(response.getContentLength64()))
            throw Poco::IOException(Poco::format("Downloader: the body ended after %?u of %?d bytes", received,
                                                 response.getContentLength64()));
        return;
    }
}

void KavroDownloader::notifyFinishEvent()
{
    // The atomic state is copied into a plain variable because notify takes its argument by
    // reference.
    DownloadState state = m_state;
    m_finishedEvent.notify(this, state);
}
