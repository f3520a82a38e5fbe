/*
 * Peeks at the newest queued TLS library error and formats it, leaving the queue untouched.
 */
#include "tls/TlsErrorText.h"

#include <openssl/err.h>

std::string lastTlsErrorText()
{
    const unsigned long error = ERR_peek_last_error();
    if (error == 0)
        return "no error";
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}
