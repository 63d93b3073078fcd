"""A TCP forwarder: listens on 127.0.0.1 (its port printed on the first line) and relays every
connection to 127.0.0.1:<port>. SIGSTOP on it is a cut link: nothing passes and nothing is reset."""

import selectors
import socket
import sys

target = int(sys.argv[1])
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
selector = selectors.DefaultSelector()
selector.register(listener, selectors.EVENT_READ)
peers = {}


def close(sock):
    other = peers.pop(sock, None)
    for s in (sock, other):
        if s is not None:
            try:
                selector.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()
            peers.pop(s, None)


while True:
    for key, _ in selector.select():
        sock = key.fileobj
        if sock is listener:
            inner, _ = listener.accept()
            try:
                outer = socket.create_connection(("127.0.0.1", target))
            except OSError:
                inner.close()
                continue
            peers[inner], peers[outer] = outer, inner
            for s in (inner, outer):
                s.setblocking(True)
                selector.register(s, selectors.EVENT_READ)
            continue
        try:
            data = sock.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            close(sock)
            continue
        try:
            peers[sock].sendall(data)
        except (OSError, KeyError):
            close(sock)
