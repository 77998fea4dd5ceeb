#!/usr/bin/env python3
"""TCP relay of the network bed: each host address of the server namespace forwards its ports
to the sandbox on that namespace's own loopback, so every service has an address of its own
(IPv4 and IPv6) while one sandbox keeps the sessions they share.

    relay.py ROUTES    ROUTES: lines "LISTEN_ADDRESS PORT TARGET_PORT"; prints "ready" when listening

A reset from either side resets the other; an end of stream is passed on as one. A file
ROUTES.cut with lines "TARGET_PORT BYTES" cuts the answers of new connections to that port after
BYTES bytes: the rest is held back and the connection stays open and silent, as when the link
fails in the middle of a transfer. Stops on SIGTERM or SIGINT."""
import asyncio
import signal
import socket
import sys

TARGET = "127.0.0.1"


async def pipe(reader, writer, other, limit=None):
    try:
        while True:
            data = await reader.read(65536)
            if limit is not None:
                data = data[:limit]
                limit -= len(data)
                if limit == 0:
                    writer.write(data)
                    await asyncio.sleep(3600)  # silent from here on
                    return
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        writer.transport.abort()
        other.transport.abort()


def cut_for(routes, target_port):
    try:
        for line in open(routes + ".cut"):
            parts = line.split()
            if len(parts) == 2 and int(parts[0]) == target_port:
                return int(parts[1])
    except OSError:
        pass
    return None


def handler(routes, target_port):
    async def serve(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(TARGET, target_port)
        except OSError:
            sock = writer.get_extra_info("socket")
            if sock is not None:  # refused upstream: refuse downstream with a reset too
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            writer.transport.abort()
            return
        limit = cut_for(routes, target_port)
        await asyncio.gather(pipe(reader, up_writer, writer),
                             pipe(up_reader, writer, up_writer, limit))
        up_writer.close()
        writer.close()
    return serve


async def main(routes):
    servers = []
    for line in open(routes):
        parts = line.split()
        if len(parts) != 3:
            continue
        address, port, target = parts[0], int(parts[1]), int(parts[2])
        servers.append(await asyncio.start_server(handler(routes, target), address, port, reuse_address=True))
    print("ready", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
