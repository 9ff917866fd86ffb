#!/usr/bin/python3
"""The browser's own round trip for one frame, measured with a DevTools client
that shares no code with the encoder (Debian's python3-websockets).

Opens a tab on the browser at OXL_BROWSER_WS_URL, evaluates a trivial page
object there and times Runtime.callFunctionOn calls on it, one after another
and each waiting for its reply, with every PNG of standard input as a data URL
argument: what the browser's transport and protocol cost per frame, with no
painting or recording. Prints the median and mean time per call.

  OXL_BROWSER_WS_URL=ws://127.0.0.1:PORT/devtools/browser/ID \\
      bench/browser_roundtrip.py < frames.png
"""
import asyncio
import base64
import json
import os
import socket
import statistics
import struct
import sys
import time
import urllib.parse

import websockets

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def split_pngs(stream):
    """The images of a PNG stream, cut after each IEND chunk."""
    images, pos = [], 0
    while stream.startswith(SIGNATURE, pos):
        at = pos + len(SIGNATURE)
        while at + 8 <= len(stream):
            length, kind = struct.unpack(">I4s", stream[at:at + 8])
            at += 12 + length
            if kind == b"IEND":
                break
        images.append(stream[pos:at])
        pos = at
    return images


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    async def call(self, method, params=None, text=None):
        """Sends one command (or the prepared text of one) and waits for its
        reply, skipping events."""
        self.next_id += 1
        if text is None:
            text = json.dumps({"id": self.next_id, "method": method,
                               "params": params or {}})
        else:
            text = text.replace("@ID@", str(self.next_id), 1)
        await self.ws.send(text)
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})


async def main():
    url = os.environ.get("OXL_BROWSER_WS_URL")
    if not url:
        sys.exit("browser_roundtrip.py: set OXL_BROWSER_WS_URL")
    images = split_pngs(sys.stdin.buffer.read())
    if not images:
        sys.exit("browser_roundtrip.py: no PNG images on standard input")
    parts = urllib.parse.urlsplit(url)
    limits = dict(max_size=None, compression=None, ping_interval=None)
    async with websockets.connect(url, **limits) as bws:
        browser = Connection(bws)
        target = (await browser.call("Target.createTarget",
                                     {"url": "about:blank"}))["targetId"]
        page_url = f"ws://{parts.netloc}/devtools/page/{target}"
        try:
            async with websockets.connect(page_url, **limits) as pws:
                page = Connection(pws)
                await page.call("Runtime.enable")
                obj = (await page.call("Runtime.evaluate", {
                    "expression": "({addFrame(dataURL) { return dataURL.length; }})",
                }))["result"]["objectId"]
                # The messages are built before the clock starts.
                texts = []
                for image in images:
                    data_url = "data:image/png;base64," + base64.b64encode(image).decode()
                    texts.append(json.dumps({
                        "id": "@ID@", "method": "Runtime.callFunctionOn",
                        "params": {
                            "functionDeclaration": "function(dataURL) { return this.addFrame(dataURL); }",
                            "objectId": obj,
                            "arguments": [{"value": data_url}],
                            "awaitPromise": True,
                        }}).replace('"@ID@"', "@ID@"))
                times = []
                for text in texts:
                    start = time.perf_counter()
                    await page.call("Runtime.callFunctionOn", text=text)
                    times.append((time.perf_counter() - start) * 1000)
        finally:
            await browser.call("Target.closeTarget", {"targetId": target})
    kb = sum(len(i) for i in images) / len(images) / 1024
    print(f"independent client: {len(images)} calls, {kb:.0f} KB of PNG each on average")
    print(f"| independent client round trip (trivial page object) | "
          f"{statistics.median(times):.2f} | {statistics.fmean(times):.2f} |")


if __name__ == "__main__":
    asyncio.run(main())
