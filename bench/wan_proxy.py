#!/usr/bin/env python3
"""A TCP proxy that makes a loopback server look like one across a wide-area
link, for the benchmarks: it passes bytes as they are (TLS and HTTP/2 go
through untouched) and adds, per direction,

  delay      half the round trip on every piece of data, order kept; a new
             connection's first bytes also wait one round trip, the TCP
             handshake that the client made with the proxy in no time
  bandwidth  a token bucket shared by all connections (Mbit/s)
  resets     the first N connections that carry more than BYTES from the
             server to the client are cut there with a TCP RST (SO_LINGER 0,
             then close), as a dropping link or middlebox does

The proxy's buffer per connection and direction is bounded (--window), which
stands in for TCP's window: with a long delay the client sees at most that
many bytes in flight per connection. TCP's slow start and losses are not
modelled.

    bench/wan_proxy.py --listen PORT --upstream PORT [--rtt-ms MS] [--mbit N]
                       [--reset-after BYTES --resets N] [--stats FILE] [--trace]

--stats FILE is written (replaced whole) once the proxy listens and after
every connection ends, and when it is stopped (SIGTERM, SIGINT):
{"connections", "up_bytes", "down_bytes", "resets", "cpu_s"}, bytes as
delivered, cpu_s the proxy's own CPU time (user and system) so far.
With --trace, the stats also hold "started", the proxy's time.monotonic() at
its start, and "trace": per connection, in seconds since then, when it was
accepted, when its first and last bytes reached the client, how many bytes
went each way, and every piece handed to the client as [time, bytes], for
looking at where a start's time goes.
Listens on 127.0.0.1 only and connects only to 127.0.0.1. Standard library
only.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import struct
import sys
import time

# Pieces read at once: on a limited link about 5 ms of its rate (at least
# 64 KiB), small enough to pace it smoothly and large enough that the
# proxy's own time per piece does not limit a fast one; 256 KiB without a
# limit.
READ_SIZE = 64 * 1024
READ_SIZE_UNLIMITED = 256 * 1024
# A piece due sooner than this is sent at once rather than slept for: a
# sleep per piece costs more than the time it keeps.
MIN_SLEEP = 0.001
# What a stream buffers before it stops reading: above the largest piece.
STREAM_LIMIT = 1 << 20


class TokenBucket:
    """Paces the bytes of every connection in one direction to `rate` bytes
    a second; callers are served in the order they ask (asyncio.Lock is
    fair), so connections share the rate."""

    def __init__(self, rate):
        self.rate = rate
        self.read_size = min(READ_SIZE_UNLIMITED, max(READ_SIZE, int(rate * 0.005)))
        self.burst = max(self.read_size, rate * 0.02)  # room for the scheduler's lateness
        self.tokens = self.burst
        self.last = time.monotonic()
        self.lock = asyncio.Lock()

    async def take(self, n):
        """Returns once n bytes may be sent."""
        async with self.lock:
            now = time.monotonic()
            self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
            self.last = now
            self.tokens -= n
            if self.tokens < -self.rate * MIN_SLEEP:
                await asyncio.sleep(-self.tokens / self.rate)


class Proxy:
    def __init__(self, args):
        self.args = args
        self.one_way = args.rtt_ms / 2000.0
        rate = args.mbit * 1e6 / 8 if args.mbit else 0
        self.buckets = {"up": TokenBucket(rate) if rate else None,
                        "down": TokenBucket(rate) if rate else None}
        self.stats = {"connections": 0, "up_bytes": 0, "down_bytes": 0, "resets": 0}
        self.resets_left = args.resets
        self.started = time.monotonic()
        if args.trace:
            self.stats["trace"] = []
            self.stats["started"] = self.started

    def write_stats(self):
        """Replaces the stats file in one rename."""
        if not self.args.stats:
            return
        self.stats["cpu_s"] = round(time.process_time(), 3)
        tmp = self.args.stats + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.stats, f)
            f.write("\n")
        os.replace(tmp, self.args.stats)

    async def handle(self, client_reader, client_writer):
        try:
            await self.relay(client_reader, client_writer)
        except asyncio.CancelledError:
            client_writer.transport.abort()  # the proxy stops

    async def relay(self, client_reader, client_writer):
        accepted = time.monotonic()
        self.stats["connections"] += 1
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", self.args.upstream, limit=STREAM_LIMIT)
        except OSError:
            client_writer.transport.abort()
            return
        link = Link(self, accepted, client_writer, server_writer)
        if self.args.trace:
            self.stats["trace"].append(link.trace)
        await asyncio.gather(
            link.pump("up", client_reader, server_writer),
            link.pump("down", server_reader, client_writer))
        for w in (client_writer, server_writer):
            if link.cut:
                w.transport.abort()
            else:
                w.close()
        self.write_stats()


class Link:
    """One proxied connection: two pumps, each a reader stamping the data
    with its time of delivery and a writer handing it on at that time."""

    def __init__(self, proxy, accepted, client_writer, server_writer):
        self.proxy = proxy
        # The client's handshake took no time here; a real one takes a
        # round trip, so nothing it sends can arrive before then.
        self.ready = accepted + 2 * proxy.one_way
        self.client_writer = client_writer
        self.server_writer = server_writer
        self.down_carried = 0
        self.cut = False
        self.trace = {"accepted": round(accepted - proxy.started, 4), "up": 0, "down": 0,
                      "first_down": None, "last_down": None, "deliveries": []}

    async def pump(self, direction, reader, writer):
        proxy = self.proxy
        queue = asyncio.Queue()
        bucket = proxy.buckets[direction]
        read_size = bucket.read_size if bucket else READ_SIZE_UNLIMITED
        in_flight = 0
        room = asyncio.Event()  # set whenever the window may have room

        async def deliver():
            nonlocal in_flight
            try:
                while True:
                    when, data = await queue.get()
                    delay = when - time.monotonic()
                    if delay > MIN_SLEEP:
                        await asyncio.sleep(delay)
                    if self.cut:
                        return
                    if data is None:
                        if writer.can_write_eof():
                            writer.write_eof()
                        return
                    size = len(data)
                    if direction == "down":
                        data = self.limit_down(data)
                    writer.write(data)
                    await writer.drain()
                    proxy.stats[direction + "_bytes"] += len(data)
                    self.trace[direction] += len(data)
                    if direction == "down":
                        now = round(time.monotonic() - proxy.started, 4)
                        self.trace["last_down"] = now
                        self.trace["deliveries"].append((now, len(data)))
                        if self.trace["first_down"] is None:
                            self.trace["first_down"] = now
                    if self.cut:  # the reset point was reached
                        self.reset()
                        return
                    in_flight -= size
                    room.set()
            except (ConnectionError, OSError):
                self.cut = True
            finally:
                room.set()

        sender = asyncio.ensure_future(deliver())
        try:
            while not self.cut and not sender.done():
                if in_flight >= proxy.args.window:
                    room.clear()
                    await room.wait()
                    continue
                try:
                    data = await reader.read(read_size)
                except (ConnectionError, OSError):
                    data = b""
                if not data:
                    break
                if bucket:
                    await bucket.take(len(data))
                in_flight += len(data)
                queue.put_nowait((max(time.monotonic(), self.ready) + proxy.one_way, data))
            queue.put_nowait((max(time.monotonic(), self.ready) + proxy.one_way, None))
            await sender
        finally:
            if not sender.done():
                sender.cancel()
        if self.cut:
            # The other direction's reader may wait on a peer that will not
            # speak again: end both sides now.
            self.client_writer.transport.abort()
            self.server_writer.transport.abort()

    def limit_down(self, data):
        """Cuts the data where this connection passes the reset point, if it
        is one of the first --resets connections to pass it; marks it cut."""
        proxy = self.proxy
        limit = proxy.args.reset_after
        self.down_carried += len(data)
        if limit is None or self.down_carried <= limit or proxy.resets_left <= 0:
            return data
        proxy.resets_left -= 1
        proxy.stats["resets"] += 1
        self.cut = True
        return data[:len(data) - (self.down_carried - limit)]

    def reset(self):
        """Ends the client's connection with a RST: linger on, for 0 s."""
        sock = self.client_writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.client_writer.transport.abort()
        self.server_writer.transport.abort()


async def serve(args):
    proxy = Proxy(args)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", args.listen,
                                        reuse_address=True, backlog=1024, limit=STREAM_LIMIT)
    proxy.write_stats()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    proxy.write_stats()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True, help="port on 127.0.0.1")
    ap.add_argument("--upstream", type=int, required=True, help="server's port on 127.0.0.1")
    ap.add_argument("--rtt-ms", type=float, default=0.0, help="round trip to add (ms)")
    ap.add_argument("--mbit", type=float, default=0.0,
                    help="bandwidth per direction, shared by all connections (Mbit/s; "
                    "0: no limit)")
    ap.add_argument("--window", type=int, default=16 << 20,
                    help="bytes in flight per connection and direction (default 16 MiB)")
    ap.add_argument("--reset-after", type=int, metavar="BYTES",
                    help="cut connections with a RST once they carried BYTES to the client")
    ap.add_argument("--resets", type=int, default=1, metavar="N",
                    help="how many connections --reset-after cuts (default 1)")
    ap.add_argument("--stats", metavar="FILE", help="where to write the byte counts")
    ap.add_argument("--trace", action="store_true",
                    help="add each connection's times and bytes to the stats")
    args = ap.parse_args(argv)
    if args.rtt_ms < 0 or args.mbit < 0 or args.window <= 0:
        ap.error("--rtt-ms, --mbit and --window must not be negative")
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
