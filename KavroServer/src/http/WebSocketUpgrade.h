#pragma once

#include "netext/framing/HttpFraming.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

// Whether a WebSocket upgrade head, read as every HTTP head is (see
// readRequestHead), may go on to the handshake: HTTP_OK when it may,
// otherwise the status it is refused with (and the connection ends). An
// upgrade is refused 400 when its version is not HTTP/1.1 (a WebSocket
// needs 1.1), when it carries a body (the bytes after the head are frames,
// so a body would be read as them; Content-Length: 0 is no body), when its
// target does not read as any HTTP target must (see readHttpTarget), or when
// it holds more than one Sec-WebSocket-Key or Sec-WebSocket-Version field.
// The handshake itself checks the rest of its fields.
Poco::Net::HTTPResponse::HTTPStatus upgradeRefusal(const Poco::Net::HTTPRequest& request,
                                                   const RequestBodyFraming& framing);
