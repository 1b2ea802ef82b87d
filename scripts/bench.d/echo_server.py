#!/usr/bin/env python3
"""Single-threaded TCP echo server for the connect-latency runs of scripts/bench.

It listens on 127.0.0.1 (port given, or 0 for any free port), prints "listening PORT" on stdout once the
socket is bound and echoes every byte back on every connection. One thread and a selector keep its own
cost per connection small and steady, so the figures show the relay in front of it, not the echo server.
"""
import selectors
import socket
import sys


def main() -> int:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    print(f"listening {listener.getsockname()[1]}", flush=True)
    while True:
        for key, _ in sel.select():
            if key.data is None:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(conn, selectors.EVENT_READ, b"")
                continue
            conn = key.fileobj
            try:
                data = conn.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            try:
                # Echoes are tiny, so a send bounded by a time-out is simpler than write queues; a peer
                # that stops reading only costs it its connection.
                conn.settimeout(5.0)
                conn.sendall(data)
                conn.setblocking(False)
            except OSError:
                sel.unregister(conn)
                conn.close()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
