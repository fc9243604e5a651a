#!/usr/bin/python3
"""An aiortc data-channel peer over the mailbox protocol of quillon-signal.

    aiortc_peer.py -s URL -i ID -p PEER [-offer] (-echo | -bytes N)

It mirrors rtcpeer: the offering side opens the channel; with -echo every
message is written back until the peer closes the channel, with -bytes N
random bytes are sent, their echo checked byte by byte, and the channel
closed. ICE stays on loopback (127.0.0.1 only) and uses no STUN server.
Lines on stdout say what happened; the exit code is 0 on success.
"""

import argparse
import asyncio
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Loopback candidates only: aioice would otherwise gather every non-loopback
# address of the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

CANDIDATE_SETTLE = 0.5  # seconds without a new candidate list before using them
MESSAGE_SIZE = 8192


def say(line):
    print(line, flush=True)


class Mailbox:
    def __init__(self, base, my_id, peer_id):
        self.base, self.id, self.peer = base, my_id, peer_id

    def _send(self, signal):
        signal.update({"from": self.id, "to": self.peer, "v": 2})
        body = json.dumps({"from": self.id, "to": self.peer, "payload": signal}).encode()
        req = urllib.request.Request(self.base + "/send", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=15) as resp:
            if resp.status != 202:
                raise RuntimeError("send: unexpected status %d" % resp.status)

    def _receive(self):
        url = self.base + "/receive?id=" + urllib.parse.quote_plus(self.id)
        with urllib.request.urlopen(url, timeout=55) as resp:
            if resp.status == 204:
                return None
            return json.loads(resp.read())

    async def send(self, signal):
        await asyncio.get_running_loop().run_in_executor(None, self._send, signal)

    async def receive(self):
        return await asyncio.get_running_loop().run_in_executor(None, self._receive)


class Signals:
    """Receives the peer's signals: its description and its cumulative candidates."""

    def __init__(self, mailbox):
        self.mailbox = mailbox
        self.sdp = None
        self.candidates = []
        self.changed = asyncio.Event()

    async def run(self):
        while True:
            try:
                s = await self.mailbox.receive()
            except (urllib.error.URLError, OSError) as e:
                print("aiortc_peer: receive failed: %s" % e, file=sys.stderr, flush=True)
                await asyncio.sleep(1)
                continue
            if not s or s.get("from") != self.mailbox.peer:
                continue
            if s.get("type") in ("offer", "answer") and self.sdp is None:
                self.sdp = s["sdp"]
            elif s.get("type") == "candidates":
                for c in s.get("candidates") or []:
                    if c["candidate"] not in self.candidates:
                        self.candidates.append(c["candidate"])
            self.changed.set()

    async def description(self):
        """The peer's description with its trickled candidates written into it."""
        while self.sdp is None or not self.candidates:
            self.changed.clear()
            await self.changed.wait()
        while True:
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), CANDIDATE_SETTLE)
            except asyncio.TimeoutError:
                break
        lines = self.sdp["sdp"].rstrip("\r\n").split("\r\n")
        lines = [l for l in lines if l != "a=end-of-candidates"]
        lines += ["a=" + c for c in self.candidates] + ["a=end-of-candidates"]
        return RTCSessionDescription(sdp="\r\n".join(lines) + "\r\n", type=self.sdp["type"])


async def echo(channel, closed):
    echoed = 0

    @channel.on("message")
    def on_message(message):
        nonlocal echoed
        echoed += len(message)
        channel.send(message)

    await closed.wait()
    say("channel closed by peer")
    say("echoed %d bytes" % echoed)


async def send_and_check(channel, closed, size):
    data = os.urandom(size)
    back = bytearray()
    done = asyncio.Event()

    @channel.on("message")
    def on_message(message):
        back.extend(message if isinstance(message, bytes) else message.encode())
        if len(back) >= size:
            done.set()

    for off in range(0, size, MESSAGE_SIZE):
        channel.send(data[off:off + MESSAGE_SIZE])
    await asyncio.wait_for(done.wait(), 60)
    if bytes(back) != data:
        raise RuntimeError("echo differs: %d bytes back, %d sent" % (len(back), size))
    say("sent %d bytes, echo checked" % size)
    channel.close()
    try:
        await asyncio.wait_for(closed.wait(), 5)
        say("channel closed, peer confirmed")
    except asyncio.TimeoutError:
        say("channel closed, no confirmation from peer")


async def run(args):
    mailbox = Mailbox(args.s, args.i, args.p)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    signals = Signals(mailbox)
    receiver = asyncio.ensure_future(signals.run())
    got_channel = asyncio.get_running_loop().create_future()

    def watch(channel):
        closed = asyncio.Event()
        channel.on("close", closed.set)
        if not got_channel.done():
            got_channel.set_result((channel, closed))

    try:
        if args.offer:
            channel = pc.createDataChannel("aiortc")
            opened = asyncio.Event()
            channel.on("open", opened.set)
            watch(channel)
            await pc.setLocalDescription(await pc.createOffer())
            desc = pc.localDescription
            await mailbox.send({"type": "offer", "sdp": {"type": desc.type, "sdp": desc.sdp}})
            await pc.setRemoteDescription(await signals.description())
            await opened.wait()
        else:
            pc.on("datachannel", watch)
            await pc.setRemoteDescription(await signals.description())
            await pc.setLocalDescription(await pc.createAnswer())
            desc = pc.localDescription
            await mailbox.send({"type": "answer", "sdp": {"type": desc.type, "sdp": desc.sdp}})
        channel, closed = await got_channel
        say('channel "%s" open' % channel.label)
        if args.echo:
            await echo(channel, closed)
        else:
            await send_and_check(channel, closed, args.bytes)
    finally:
        receiver.cancel()
        await pc.close()


def main():
    ap = argparse.ArgumentParser(prefix_chars="-")
    ap.add_argument("-s", required=True, help="signaling server URL")
    ap.add_argument("-i", required=True, help="this peer's mailbox id")
    ap.add_argument("-p", required=True, help="the other peer's mailbox id")
    ap.add_argument("-offer", action="store_true", help="make the offer and open the channel")
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("-echo", action="store_true", help="echo every message")
    mode.add_argument("-bytes", type=int, help="send this many bytes and check their echo")
    ap.add_argument("-timeout", type=float, default=60, help="seconds before giving up")
    args = ap.parse_args()
    try:
        asyncio.run(asyncio.wait_for(run(args), args.timeout))
    except Exception as e:  # the test reads the reason from stderr
        print("aiortc_peer: %s: %s" % (type(e).__name__, e), file=sys.stderr, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
