"""treemon-exporter's HTTP side: the prometheus_client library's WSGI application over a registry holding only
treemon's collector, served by the library's threading server, one thread per scrape. The library writes the
exposition, in the text format or in OpenMetrics as the scrape's Accept header asks, gzipped when it may."""

from __future__ import annotations

import socket
import threading
from wsgiref.simple_server import WSGIRequestHandler, make_server

from prometheus_client.exposition import ThreadingWSGIServer, make_wsgi_app
from prometheus_client.registry import CollectorRegistry

from treemon_exporter_metrics import Published, TreemonCollector


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 - the base class's name
        """A scrape every few seconds is not news; nothing is logged."""


def serve(host: str, port: int, published: Published) -> tuple[str, int]:
    """Starts serving the published figures on host:port from a daemon thread; returns the address bound (port 0
    takes a free one). Raises OSError when the address cannot be had."""
    registry = CollectorRegistry(auto_describe=False)
    registry.register(TreemonCollector(published))
    family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]

    class Server(ThreadingWSGIServer):
        address_family = family

    server = make_server(host, port, make_wsgi_app(registry), Server, handler_class=_QuietHandler)
    threading.Thread(target=server.serve_forever, name="metrics-server", daemon=True).start()
    address = server.socket.getsockname()
    return str(address[0]), int(address[1])
