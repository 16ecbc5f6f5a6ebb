#!/usr/bin/env python3
"""A TCP relay that makes loopback behave like a wide-area link.

linkemu listens on 127.0.0.1:LISTEN and relays every connection it accepts to
127.0.0.1:UPSTREAM (the benchmark's nginx), adding on the way what a real
link to a far server has and loopback lacks:

  delay      every byte takes half the round-trip time in each direction. It
             is a delay line, not stop-and-wait: data is stamped when it is
             read and released when it is due, however much is under way, so
             the delay costs latency but no throughput.
  handshake  a new connection costs one round trip before its first bytes
             travel, as TCP's handshake does: a request sent at once reaches
             the server after 1.5 round trips, its answer is back after 2.
  conn rate  the bytes each connection carries from server to client are
             paced by a token bucket of its own.
  link rate  the server-to-client bytes of all connections together are paced
             by one more token bucket.

Both buckets start empty and hold at most 10 ms worth of bytes (16 KiB at
least), so nothing gets through faster than the rate, not even at the start.
Client-to-server bytes (requests) are delayed but not paced.

Rates are bytes per second, with an optional suffix k, m or g for KiB, MiB
or GiB per second ("2m" is 2 MiB/s); 0 means no cap. With --listen 0 a free
port is chosen. The first line on standard output names the port listened
on; on SIGTERM or SIGINT a line of statistics (connections, bytes relayed,
CPU time used) goes to standard error.

    linkemu.py --listen 8081 --upstream 8080 --rtt-ms 150 --conn-rate 1m --link-rate 40m
"""

import argparse
import asyncio
import collections
import signal
import sys
import time

HOST = "127.0.0.1"
MAX_READ = 256 * 1024           # largest read from either side
MAX_QUEUED = 8 * 1024 * 1024    # bytes under way per direction before reading stops
BUCKET_SECONDS = 0.010          # a bucket holds this much time's worth of bytes...
MIN_BUCKET = 16 * 1024          # ...but at least this many

EOF = None  # in a queue: the sender has finished


def parse_rate(text):
    """'2m' -> 2097152; '512k', '1.5m', '1g' and plain byte counts likewise."""
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    text = text.strip().lower()
    factor = units.get(text[-1:], 1)
    number = text[:-1] if factor != 1 else text
    try:
        value = float(number) * factor
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a rate: {text!r} (e.g. 2097152, 512k, 2m)")
    if value < 0:
        raise argparse.ArgumentTypeError(f"a rate cannot be negative: {text!r}")
    return int(value)


class Pacer:
    """A token bucket that starts empty, kept as the moment it will be empty
    again (the bucket is full `tolerance` seconds before that moment)."""

    def __init__(self, rate, now):
        self.rate = rate
        self.depth = max(MIN_BUCKET, int(rate * BUCKET_SECONDS))
        self.tolerance = self.depth / rate
        self.empty_at = now + self.tolerance

    def take(self, nbytes, now):
        """Takes `nbytes` tokens; returns when they may leave (at or after `now`)."""
        self.empty_at = max(self.empty_at, now) + nbytes / self.rate
        return max(now, self.empty_at - self.tolerance)


class Stats:
    def __init__(self):
        self.connections = 0
        self.to_clients = 0
        self.to_server = 0

    def add_to_clients(self, nbytes):
        self.to_clients += nbytes

    def add_to_server(self, nbytes):
        self.to_server += nbytes


class Side(asyncio.BufferedProtocol):
    """One socket of a relayed connection, and the delay line that carries
    what it reads to the other socket (its peer).

    Every chunk read goes through the pacers one after the other (each is
    charged when the chunk comes to it, so a connection held back by its own
    bucket takes no share of the link's meanwhile), is stamped with the time
    it is due at the far end, and waits in the queue until then. Reading
    stops while a chunk is being paced, while too much is under way, and
    while the peer's socket cannot take more."""

    def __init__(self, relay, pacers, count):
        self.relay = relay
        self.loop = relay.loop
        self.pacers = pacers
        self.count = count            # called with the size of every chunk passed on
        self.peer = None
        self.transport = None
        size = min([MAX_READ] + [p.depth for p in pacers])
        self.buffer = bytearray(size)
        self.view = memoryview(self.buffer)
        self.queue = collections.deque()  # (due, bytes); EOF marks the end
        self.queued = 0
        self.flush_timer = None
        self.pacing = False
        self.peer_full = False
        self.reading = True
        self.ended = False            # our EOF has been passed to the peer

    # -- reading ----------------------------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        if self.relay.closed:  # the client left while we were connecting upstream
            transport.abort()
            return
        self.update_reading()
        self.relay.side_ready(self)

    def get_buffer(self, sizehint):
        return self.view

    def buffer_updated(self, nbytes):
        self.pass_through(bytes(self.view[:nbytes]), 0)

    def eof_received(self):
        self.enqueue(EOF)
        return True  # keep the socket open for what still goes the other way

    def pass_through(self, data, stage):
        now = self.loop.time()
        while stage < len(self.pacers):
            leave = self.pacers[stage].take(len(data), now)
            stage += 1
            if leave > now:
                self.pacing = True
                self.update_reading()
                self.loop.call_at(leave, self.paced, data, stage)
                return
        self.enqueue(data)

    def paced(self, data, stage):
        self.pacing = False
        self.pass_through(data, stage)
        self.update_reading()

    def enqueue(self, data):
        if self.relay.closed:
            return
        due = max(self.loop.time(), self.relay.open_at) + self.relay.half_rtt
        self.queue.append((due, data))
        self.queued += len(data) if data is not EOF else 0
        self.update_reading()
        if self.flush_timer is None:
            self.schedule_flush()

    def schedule_flush(self):
        if self.flush_timer is not None:
            self.flush_timer.cancel()
        self.flush_timer = self.loop.call_at(self.queue[0][0], self.flush) if self.queue else None

    def update_reading(self):
        if self.transport is None or self.relay.closed:
            return
        want = not (self.pacing or self.peer_full or self.queued >= MAX_QUEUED)
        if want != self.reading:
            self.reading = want
            if want:
                self.transport.resume_reading()
            else:
                self.transport.pause_reading()

    # -- passing on -------------------------------------------------------

    def flush(self):
        self.flush_timer = None
        if self.relay.closed:
            return
        if self.peer is None or self.peer.transport is None:
            return  # the upstream connection is not up yet: relay.side_ready() flushes
        now = self.loop.time()
        chunks = []
        while self.queue and self.queue[0][0] <= now:
            data = self.queue.popleft()[1]
            if data is EOF:
                self.ended = True
                break
            chunks.append(data)
        size = sum(map(len, chunks))
        if chunks:
            self.peer.transport.writelines(chunks)
            self.count(size)
        self.queued -= size
        if self.ended:
            self.queue.clear()
            self.relay.ended(self)
            return
        self.update_reading()
        self.schedule_flush()

    # Our socket's send buffer is full or has room again: the peer, which
    # writes into it, stops or goes on reading.
    def pause_writing(self):
        if self.peer is not None:
            self.peer.peer_full = True
            self.peer.update_reading()

    def resume_writing(self):
        if self.peer is not None:
            self.peer.peer_full = False
            self.peer.update_reading()

    def connection_lost(self, exc):
        self.relay.close(abort=exc is not None)


class Relay:
    """One accepted connection and its upstream connection."""

    def __init__(self, emulator):
        self.emulator = emulator
        self.loop = emulator.loop
        self.half_rtt = emulator.rtt / 2
        accepted = self.loop.time()
        self.open_at = accepted + emulator.rtt  # nothing travels before the handshake is over
        self.closed = False
        pacers = []
        if emulator.conn_rate:
            pacers.append(Pacer(emulator.conn_rate, accepted))
        if emulator.link:
            pacers.append(emulator.link)
        stats = emulator.stats
        stats.connections += 1
        self.client = Side(self, [], stats.add_to_server)
        self.upstream = Side(self, pacers, stats.add_to_clients)
        self.client.peer, self.upstream.peer = self.upstream, self.client

    def side_ready(self, side):
        if side is self.client:
            self.loop.create_task(self.connect())
        else:
            self.client.schedule_flush()  # what the client sent while it was connecting

    async def connect(self):
        try:
            await self.loop.create_connection(lambda: self.upstream, HOST, self.emulator.upstream)
        except OSError as error:
            print(f"linkemu: cannot reach {HOST}:{self.emulator.upstream}: {error}", file=sys.stderr)
            self.close(abort=True)

    def ended(self, side):
        peer = side.peer.transport
        if peer is not None and not peer.is_closing() and peer.can_write_eof():
            try:
                peer.write_eof()
            except OSError:  # the other end is gone already
                self.close(abort=True)
                return
        if self.client.ended and self.upstream.ended:
            self.close(abort=False)

    def close(self, abort):
        if self.closed:
            return
        self.closed = True
        for side in (self.client, self.upstream):
            if side.flush_timer is not None:
                side.flush_timer.cancel()
            if side.transport is not None:
                if abort:
                    side.transport.abort()
                else:
                    side.transport.close()


class LinkEmulator:
    def __init__(self, upstream, rtt, conn_rate, link_rate):
        self.upstream = upstream
        self.rtt = rtt
        self.conn_rate = conn_rate
        self.link_rate = link_rate
        self.loop = None
        self.link = None
        self.stats = Stats()

    async def serve(self, port):
        self.loop = asyncio.get_running_loop()
        if self.link_rate:
            self.link = Pacer(self.link_rate, self.loop.time())
        server = await self.loop.create_server(lambda: Relay(self).client, HOST, port, backlog=256)
        listening = server.sockets[0].getsockname()[1]
        print(f"linkemu: listening on {HOST}:{listening}, relaying to {HOST}:{self.upstream}, "
              f"rtt {self.rtt * 1000:g} ms, conn rate {describe(self.conn_rate)}, "
              f"link rate {describe(self.link_rate)}", flush=True)
        stop = self.loop.create_future()
        for signum in (signal.SIGTERM, signal.SIGINT):
            self.loop.add_signal_handler(signum, lambda: stop.done() or stop.set_result(None))
        async with server:
            await stop
        cpu = time.process_time()
        print(f"linkemu: {self.stats.connections} connections, "
              f"{self.stats.to_clients / 1048576:.1f} MiB to clients, "
              f"{self.stats.to_server / 1024:.1f} KiB to the server, cpu {cpu:.2f} s",
              file=sys.stderr, flush=True)


def describe(rate):
    return f"{rate / 1048576:g} MiB/s" if rate else "no cap"


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="TCP relay on 127.0.0.1 that adds a wide-area link's delay and rate caps.",
        epilog="Rates take a suffix k, m or g (KiB/s, MiB/s, GiB/s); 0 means no cap.")
    parser.add_argument("--listen", type=int, required=True, metavar="PORT",
                        help="port to listen on (0: a free one, printed on standard output)")
    parser.add_argument("--upstream", type=int, required=True, metavar="PORT",
                        help="port of the server to relay to, on 127.0.0.1")
    parser.add_argument("--rtt-ms", type=float, default=0, metavar="N",
                        help="round-trip time in milliseconds (default 0)")
    parser.add_argument("--conn-rate", type=parse_rate, default=0, metavar="RATE",
                        help="cap of each connection, server to client (default 0: none)")
    parser.add_argument("--link-rate", type=parse_rate, default=0, metavar="RATE",
                        help="cap of all connections together, server to client (default 0: none)")
    args = parser.parse_args(argv)
    if args.rtt_ms < 0:
        parser.error("--rtt-ms cannot be negative")
    emulator = LinkEmulator(args.upstream, args.rtt_ms / 1000, args.conn_rate, args.link_rate)
    asyncio.run(emulator.serve(args.listen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
