"""The package index over plain HTTP on this machine, for an interpreter
that has no ssl (the musl one): every request is passed on to the index
over HTTPS as it is, and the index's links to its files are rewritten to
come through here too.  What pip is served is what the index serves that
day, byte for byte but for those links; pip still checks each file against
the SHA-256 the index gives it.
"""

from __future__ import annotations

import contextlib
import http.server
import os
import ssl
import threading
import urllib.error
import urllib.request
from collections.abc import Iterator

INDEX = "https://pypi.org"
FILES = "https://files.pythonhosted.org"
# What may be asked for, and where it is passed on to.
ROUTES = {"/simple/": INDEX + "/simple/", "/files/": FILES + "/"}


def context() -> ssl.SSLContext:
    """TLS as this machine's pip has it (its CA bundle, where one is set)."""
    bundle = os.environ.get("PIP_CERT") or os.environ.get("SSL_CERT_FILE")
    return ssl.create_default_context(cafile=bundle or None)


class Handler(http.server.BaseHTTPRequestHandler):
    tls = context()

    def do_GET(self) -> None:
        prefix = next((p for p in ROUTES if self.path.startswith(p)), None)
        if prefix is None:
            self.send_error(404)
            return
        url = ROUTES[prefix] + self.path[len(prefix) :]
        headers = {"Accept": self.headers.get("Accept", "*/*")}
        request = urllib.request.Request(url, headers=headers)
        try:
            with urllib.request.urlopen(
                request, context=self.tls, timeout=120
            ) as answer:
                status = answer.status
                kind = answer.headers.get("Content-Type", "")
                body = answer.read()
        except urllib.error.HTTPError as exc:
            status, kind, body = exc.code, "text/plain", exc.read()
        if prefix == "/simple/":
            here = f"http://{self.headers['Host']}/files/"
            body = body.replace(FILES.encode() + b"/", here.encode())
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        del format, args  # pip's own output says what it fetched


@contextlib.contextmanager
def serving() -> Iterator[str]:
    """The index at http://127.0.0.1:PORT/simple while inside."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple"
    finally:
        server.shutdown()
        server.server_close()
