"""A TLS 1.3 client whose encrypted records the test sends itself, made with
the system's OpenSSL library through ctypes: beside requests it makes key
updates (records that carry no request bytes), which Python's ssl module
cannot. Its record() and key_updates() return the encrypted bytes, so a
test decides how they go out: whole, split into segments sent apart, or
back to back."""

import ctypes
import ctypes.util
import socket

_SSL = ctypes.CDLL(ctypes.util.find_library("ssl") or "libssl.so.3")
_CRYPTO = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")

_P = ctypes.c_void_p
for _lib, _name, _res, _args in [
        (_SSL, "TLS_client_method", _P, []),
        (_SSL, "SSL_CTX_new", _P, [_P]),
        (_SSL, "SSL_CTX_free", None, [_P]),
        (_SSL, "SSL_new", _P, [_P]),
        (_SSL, "SSL_free", None, [_P]),
        (_SSL, "SSL_set_bio", None, [_P, _P, _P]),
        (_SSL, "SSL_set_connect_state", None, [_P]),
        (_SSL, "SSL_do_handshake", ctypes.c_int, [_P]),
        (_SSL, "SSL_get_error", ctypes.c_int, [_P, ctypes.c_int]),
        (_SSL, "SSL_write", ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_int]),
        (_SSL, "SSL_read", ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_int]),
        (_SSL, "SSL_key_update", ctypes.c_int, [_P, ctypes.c_int]),
        (_CRYPTO, "BIO_s_mem", _P, []),
        (_CRYPTO, "BIO_new", _P, [_P]),
        (_CRYPTO, "BIO_write", ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_int]),
        (_CRYPTO, "BIO_read", ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_int]),
        (_CRYPTO, "BIO_ctrl", ctypes.c_long, [_P, ctypes.c_int, ctypes.c_long, _P])]:
    _fn = getattr(_lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args

_BIO_CTRL_PENDING = 10
_SSL_ERROR_WANT_READ = 2
KEY_UPDATE_NOT_REQUESTED = 0
KEY_UPDATE_REQUESTED = 1


class TlsRecordClient:
    """Connected and through its handshake on construction (the server's
    certificate is not checked)."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._ctx = _SSL.SSL_CTX_new(_SSL.TLS_client_method())
        self._ssl = _SSL.SSL_new(self._ctx)
        self._in = _CRYPTO.BIO_new(_CRYPTO.BIO_s_mem())
        self._out = _CRYPTO.BIO_new(_CRYPTO.BIO_s_mem())
        _SSL.SSL_set_bio(self._ssl, self._in, self._out)  # the TLS state owns both
        _SSL.SSL_set_connect_state(self._ssl)
        while True:
            rc = _SSL.SSL_do_handshake(self._ssl)
            self.sock.sendall(self._written())
            if rc == 1:
                break
            if _SSL.SSL_get_error(self._ssl, rc) != _SSL_ERROR_WANT_READ:
                raise ConnectionError("TLS handshake failed")
            self._take(self.sock.recv(65536))

    def _written(self):
        pending = _CRYPTO.BIO_ctrl(self._out, _BIO_CTRL_PENDING, 0, None)
        if pending <= 0:
            return b""
        buffer = ctypes.create_string_buffer(pending)
        n = _CRYPTO.BIO_read(self._out, buffer, pending)
        return buffer.raw[:max(n, 0)]

    def _take(self, data):
        if not data:
            raise ConnectionError("the server closed")
        _CRYPTO.BIO_write(self._in, data, len(data))

    def record(self, text):
        """The encrypted record(s) that carry text."""
        _SSL.SSL_write(self._ssl, text, len(text))
        return self._written()

    def key_updates(self, count=1, kind=KEY_UPDATE_NOT_REQUESTED):
        """count key update records, one after another: [bytes of each]."""
        records = []
        for _ in range(count):
            _SSL.SSL_key_update(self._ssl, kind)
            _SSL.SSL_do_handshake(self._ssl)
            records.append(self._written())
        return records

    def decrypt(self, data):
        """The plain text of what the server sent (data, raw), as far as it
        holds whole records."""
        if data:
            _CRYPTO.BIO_write(self._in, data, len(data))
        text = b""
        buffer = ctypes.create_string_buffer(65536)
        while True:
            n = _SSL.SSL_read(self._ssl, buffer, len(buffer))
            if n <= 0:
                break
            text += buffer.raw[:n]
        self._written()  # what reading made it answer (its own key updates) is not sent
        return text

    def close(self):
        self.sock.close()
        if self._ssl:
            _SSL.SSL_free(self._ssl)
            _SSL.SSL_CTX_free(self._ctx)
            self._ssl = None
