#pragma once

#include "http/HttpRoute.h"
#include "netext/httpserver/CannedAnswer.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What a keep-alive loop thread reads of a quick request head (see
// isQuickHttpRequest) without the head parser (parseRequestHead). The views
// point into the head's bytes.
struct QuickHead
{
    std::string_view method;
    // The endpoint the handler takes for the target (see readHttpTargetRoute).
    HttpRoute route = HttpRoute::Default;
    // Set when every part of the head that an answer depends on reads the
    // same to the head parser: the version is "HTTP/1.0" or "HTTP/1.1" and
    // ends the request line, every field name is a plain token the parser
    // takes whole, and no line lacks its colon. Values read alike anyway:
    // both take them as sent (see fieldValueOf).
    bool plain = false;
    std::string_view version;
    // The first User-Agent field and the Connection field (a head with more
    // than one is not plain), each value without the blanks around it.
    std::optional<std::string_view> userAgent;
    std::optional<std::string_view> connection;
    // An Origin field or a CORS preflight field: the answer then carries
    // CORS fields of its own.
    bool asksCors = false;
};

// The head when text holds exactly one complete HTTP request head, without
// a body, for an endpoint whose answer is short and computed at once (ping,
// hello, server id, capabilities, client address, uptime, latency file,
// index page). Such a request can be answered on a keep-alive loop thread
// without ever waiting; every other request, a head that has not fully
// arrived, or a second request behind the first go to a worker thread, and
// so does a head with a line that does not end with CR LF or begins with a
// blank (see HeadLines) or with any field that could announce a body: a
// request answered here never has one. The request line must split into
// method, target and version as the head parser splits it, and the
// endpoint is the one the handler reads from the same target (see
// readHttpTargetRoute); a target the handler refuses is left to it.
std::optional<QuickHead> readQuickHead(std::string_view text);

// readQuickHead() found a quick head.
bool isQuickHttpRequest(const char* data, std::size_t length);

// The fixed texts of the latency answers (each goes out with a newline
// after it) and the type they are sent as.
extern const std::string_view LATENCY_ANSWER_TEXT;    // ping
extern const std::string_view V2_LATENCY_ANSWER_TEXT; // latency file
extern const std::string_view TEXT_PLAIN_TYPE;

// Whether the handler lets a client with this user agent in.
using AgentCheck = std::function<bool(const std::string& agent)>;

// The answer to a plain GET or HEAD of a latency endpoint that asks for no
// CORS fields, from a user agent that agentAllowed lets in, when the
// exchange is not logged (logged: the access log is on): the only quick
// heads whose whole answer is the handler's and known from the head alone.
// Every other head is left to the handler.
std::optional<CannedAnswer> cannedAnswerFor(const QuickHead& head, const AgentCheck& agentAllowed, bool logged);
