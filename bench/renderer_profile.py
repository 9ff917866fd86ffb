#!/usr/bin/python3
"""Where a tab's CPU goes when it turns PNG frames into VP9 or AV1, stage by
stage, measured with a DevTools client that shares no code with the encoder
(Debian's python3-websockets).

  bench/renderer_profile.py [BROWSER] < frames.png

Starts a headless browser of its own, opens a tab on a secure page it serves
itself (Fetch interception), and puts every PNG of standard input into the
page as a Blob before any clock starts. Then it runs each stage over all the
frames, one after another, and prints the CPU time each process kind used
during it (SystemInfo.getProcessInfo), with the stage's wall time:
  decode       createImageBitmap of each PNG, three at a time
  frame        the same, and a VideoFrame made of each bitmap
  imagedecoder ImageDecoder on each PNG's bytes (an ArrayBuffer), three at a
               time: a VideoFrame, no Blob and no bitmap
  page-E       the same, each frame encoded as the encoder's page does, by E
               encoders side by side, each taking a run of the frames, a key
               frame every 30; chunks copied out
  page-imagedecoder-E  the same, decoded with ImageDecoder
  i420-E       the encoders alone: the frames decoded and converted to I420
               before the clock, then encoded the same way
  inflate      the PNGs' IDAT data inflated by DecompressionStream alone,
               three at a time: a decoder of the page's own would start here
  fetch        each PNG fetched by the page from this script, which answers
               Fetch.requestPaused with Fetch.fulfillRequest (the body in
               base64), as the encoder's frame server does; AHEAD (4) in
               flight
  call         each PNG given to the page by Runtime.callFunctionOn as a base64
               string, turned into bytes by Uint8Array.fromBase64; AHEAD in
               flight: the other way in over the DevTools connection
STAGES ("inflate fetch call", say) runs only those.
E is 1 and 3, for CODECS ("vp09.00.10.08 av01.0.08M.08") at BITRATE (4e6),
VP9 with contentHint HINT ("detail", as the encoder's page; "" for none).
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import time

import websockets

from browser_roundtrip import split_pngs  # this script's directory

ORIGIN = "https://profile.invalid/"
CODECS = os.environ.get("CODECS", "vp09.00.10.08 av01.0.08M.08").split()
BITRATE = int(float(os.environ.get("BITRATE", "4e6")))
# The encoder's contentHint for VP9, as the encoder's page sets it; "" sets
# none.
HINT = os.environ.get("HINT", "detail")
AHEAD = int(os.environ.get("AHEAD", "4"))

PAGE_JS = r"""
window.pngs = [];
window.buffers = [];
window.addPNG = (b64) => {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  pngs.push(new Blob([bytes], {type: 'image/png'}));
  buffers.push(bytes.buffer);
  return pngs.length;
};
// ImageDecoder on the PNG's bytes, as a VideoFrame: no Blob on the way.
async function imageDecoded(buffer) {
  const d = new ImageDecoder({data: buffer, type: 'image/png'});
  try {
    return (await d.decode()).image;
  } finally {
    d.close();
  }
}
// Frame i decoded as a bitmap, or by ImageDecoder.
const decodeOne = (i, how) =>
    how === 'imagedecoder' ? imageDecoded(buffers[i]) : createImageBitmap(pngs[i]);
async function eachDecoded(fn, how) {
  const ahead = [];
  let next = 0;
  const more = () => {
    while (ahead.length < 3 && next < pngs.length) ahead.push(decodeOne(next++, how));
  };
  for (let i = 0; i < pngs.length; i++) {
    more();
    const bitmap = await ahead.shift();
    await fn(bitmap, i);
  }
}
// The IDAT chunks of a PNG, inflated into its filtered rows.
async function inflated(buffer) {
  const b = new Uint8Array(buffer), dv = new DataView(buffer);
  const ds = new DecompressionStream('deflate'), w = ds.writable.getWriter();
  for (let at = 8; at + 8 <= b.length;) {
    const len = dv.getUint32(at);
    if (dv.getUint32(at + 4) === 0x49444154) w.write(b.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  w.close();
  return new Response(ds.readable).arrayBuffer();
}
// Runs fn(i) for every frame, `ahead` at a time, in order.
async function eachAhead(n, ahead, fn) {
  const inflight = [];
  for (let next = 0; next < n || inflight.length;) {
    while (inflight.length < ahead && next < n) inflight.push(fn(next++));
    await inflight.shift();
  }
}
window.taken = 0;
window.take = (s) => { window.taken += Uint8Array.fromBase64(s).length; return 0; };
window.stage = async (name, codec, encoders) => {
  const start = performance.now();
  if (name === 'inflate') {
    await eachAhead(buffers.length, 3, (i) => inflated(buffers[i]));
  } else if (name === 'fetch') {
    await eachAhead(buffers.length, AHEAD, async (i) => {
      window.taken += (await (await fetch('/f/' + i)).arrayBuffer()).byteLength;
    });
  } else if (name === 'decode') {
    await eachDecoded(async (b) => b.close());
  } else if (name === 'imagedecoder') {
    await eachDecoded(async (f) => f.close(), 'imagedecoder');
  } else if (name === 'frame') {
    await eachDecoded(async (b, i) => { const f = new VideoFrame(b, {timestamp: i * 33333}); b.close(); f.close(); });
  } else {
    const n = pngs.length, per = Math.ceil(n / encoders);
    const runs = [];
    for (let e = 0; e < encoders; e++) runs.push([e * per, Math.min(n, (e + 1) * per)]);
    let bytes = 0;
    const encode = async ([from, to], frameOf) => {
      let wake = null;
      const enc = new VideoEncoder({
        output: (chunk) => { const b = new Uint8Array(chunk.byteLength); chunk.copyTo(b); bytes += b.length; },
        error: (e) => { throw e; }});
      enc.ondequeue = () => { if (wake) wake(); };
      const cfg = {codec, width: W, height: H, framerate: 30, bitrate: BITRATE};
      if (HINT && codec.startsWith('vp09')) cfg.contentHint = HINT;
      enc.configure(cfg);
      for (let i = from; i < to; i++) {
        const f = await frameOf(i);
        while (enc.encodeQueueSize >= 8) await new Promise((r) => { wake = r; });
        enc.encode(f, {keyFrame: (i - from) % 30 === 0});
        f.close();
      }
      await enc.flush();
      enc.close();
    };
    if (name.startsWith('page')) {
      // Each encoder decodes its own run, as the page's slots do.
      const how = name === 'page-imagedecoder' ? 'imagedecoder' : 'bitmap';
      await Promise.all(runs.map((r) => {
        const ahead = [];
        let next = r[0];
        return encode(r, async (i) => {
          while (ahead.length < 3 && next < r[1]) ahead.push(decodeOne(next++, how));
          const image = await ahead.shift();
          const f = new VideoFrame(image, {timestamp: i * 33333});
          image.close();
          return f;
        });
      }));
    } else {
      await Promise.all(runs.map((r) => encode(r, async (i) => new VideoFrame(i420[i], {
        format: 'I420', codedWidth: W, codedHeight: H, timestamp: i * 33333}))));
    }
    window.lastBytes = bytes;
  }
  return performance.now() - start;
};
window.prepareI420 = async () => {
  // VideoFrame.copyTo converts only to RGB formats here: the I420 planes are
  // made in script, before any clock starts.
  window.i420 = [];
  await eachDecoded(async (b) => {
    const f = new VideoFrame(b, {timestamp: 0});
    b.close();
    const rgb = new Uint8Array(f.allocationSize());
    await f.copyTo(rgb);
    const bgr = f.format.startsWith('BGR');
    f.close();
    const buf = new Uint8Array(W * H * 3 / 2);
    const cw = W / 2, uAt = W * H, vAt = uAt + cw * H / 2;
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const p = (y * W + x) * 4;
        const r = rgb[p + (bgr ? 2 : 0)], g = rgb[p + 1], bl = rgb[p + (bgr ? 0 : 2)];
        buf[y * W + x] = ((66 * r + 129 * g + 25 * bl + 128) >> 8) + 16;
        if ((x & 1) === 0 && (y & 1) === 0) {
          const c = (y / 2) * cw + x / 2;
          buf[uAt + c] = ((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128;
          buf[vAt + c] = ((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128;
        }
      }
    }
    i420.push(buf);
  });
  return i420.length;
};
"""



class Conn:
    def __init__(self, ws):
        self.ws, self.next_id, self.waiting, self.events = ws, 0, {}, asyncio.Queue()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        async for text in self.ws:
            msg = json.loads(text)
            if "id" in msg:
                self.waiting.pop(msg["id"]).set_result(msg)
            else:
                await self.events.put(msg)

    async def send(self, method, params=None, session=None):
        """Sends one command; returns the future of its reply."""
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = fut
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        return fut

    async def call(self, method, params=None, session=None):
        reply = await (await self.send(method, params, session))
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})


async def cpu_by_kind(conn):
    info = await conn.call("SystemInfo.getProcessInfo")
    out = {}
    for p in info["processInfo"]:
        out[p["type"]] = out.get(p["type"], 0.0) + p["cpuTime"]
    return out


async def main():
    browser = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/chromium"
    images = split_pngs(sys.stdin.buffer.read())
    if not images:
        sys.exit("renderer_profile.py: no PNG images on standard input")
    w, h = struct.unpack(">II", images[0][16:24])
    profile = tempfile.mkdtemp(prefix="oxl-profile.")
    args = [browser, "--headless=new", "--remote-debugging-port=0", "--no-first-run",
            "--user-data-dir=" + profile, "--disable-background-timer-throttling",
            "--ozone-platform=headless", "--disable-gpu-compositing", "about:blank"]
    if os.getuid() == 0:
        args.append("--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(200):
            if os.path.exists(port_file) and len(open(port_file).read().split()) == 2:
                break
            await asyncio.sleep(0.05)
        port, path = open(port_file).read().split()
        async with websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None,
                                      compression=None, ping_interval=None) as ws:
            conn = Conn(ws)
            encoded = [base64.b64encode(image).decode() for image in images]
            target = (await conn.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
            sess = (await conn.call("Target.attachToTarget",
                                    {"targetId": target, "flatten": True}))["sessionId"]
            await conn.call("Fetch.enable", {"patterns": [{"urlPattern": ORIGIN + "*"}]}, sess)
            await conn.call("Page.enable", {}, sess)

            async def serve():
                while True:
                    ev = await conn.events.get()
                    if ev.get("method") == "Fetch.requestPaused":
                        path = ev["params"]["request"]["url"][len(ORIGIN):]
                        if path.startswith("f/"):
                            body, kind = encoded[int(path[2:])], "image/png"
                        else:
                            body = base64.b64encode(b"<!doctype html><title>profile</title>").decode()
                            kind = "text/html"
                        # Not awaited: the replies to requests in flight overlap.
                        await conn.send("Fetch.fulfillRequest", {
                            "requestId": ev["params"]["requestId"], "responseCode": 200,
                            "responseHeaders": [{"name": "Content-Type", "value": kind}],
                            "body": body}, sess)
                    elif ev.get("method") == "Page.loadEventFired":
                        loaded.set()
            loaded = asyncio.Event()
            server = asyncio.ensure_future(serve())
            await conn.call("Page.navigate", {"url": ORIGIN}, sess)
            await loaded.wait()

            async def evaluate(expr):
                r = await conn.call("Runtime.evaluate", {
                    "expression": expr, "awaitPromise": True, "returnByValue": True}, sess)
                if "exceptionDetails" in r:
                    raise RuntimeError(json.dumps(r["exceptionDetails"])[:500])
                return r["result"].get("value")

            await evaluate(PAGE_JS + f"; window.W = {w}; window.H = {h}; window.BITRATE = {BITRATE};"
                           f" window.HINT = {json.dumps(HINT)}; window.AHEAD = {AHEAD}; 1")
            for text in encoded:
                await evaluate("addPNG('" + text + "')")
            page = (await conn.call("Runtime.evaluate", {"expression": "globalThis"}, sess))["result"]["objectId"]

            async def call_stage():
                start, replies = time.monotonic(), []
                for text in encoded:
                    if len(replies) == AHEAD:
                        await replies.pop(0)
                    replies.append(await conn.send("Runtime.callFunctionOn", {
                        "objectId": page, "functionDeclaration": "function(s) { return take(s); }",
                        "arguments": [{"value": text}], "returnByValue": True}, sess))
                for reply in replies:
                    await reply
                return (time.monotonic() - start) * 1000

            stages = [("decode", "", 0), ("frame", "", 0), ("imagedecoder", "", 0),
                      ("inflate", "", 0), ("fetch", "", 0), ("call", "", 0)]
            for codec in CODECS:
                for e in (1, 3):
                    stages.append(("page", codec, e))
                    stages.append(("page-imagedecoder", codec, e))
            prepared = False
            for codec in CODECS:
                for e in (1, 3):
                    stages.append(("i420", codec, e))
            print(f"{len(images)} frames of {w}x{h}, {sum(map(len, images)) / len(images) / 1024:.0f} KB of PNG each;"
                  f" CPU seconds by process kind during each stage:")
            print()
            print("| stage | codec | encoders | wall (s) | renderer (s) | browser (s) | gpu (s) | other (s) |")
            print("|---|---|---|---|---|---|---|---|")
            only = os.environ.get("STAGES", "").split()
            for name, codec, e in stages:
                if only and name not in only:
                    continue
                if name == "i420" and not prepared:
                    await evaluate("prepareI420()")
                    prepared = True
                await asyncio.sleep(0.3)
                before = await cpu_by_kind(conn)
                if name == "call":
                    wall = await call_stage() / 1000
                else:
                    wall = await evaluate(f"stage('{name}', '{codec}', {e})") / 1000
                after = await cpu_by_kind(conn)
                d = {k: after.get(k, 0) - before.get(k, 0) for k in after}
                other = sum(v for k, v in d.items() if k not in ("renderer", "browser", "gpu"))
                print(f"| {name} | {codec.split('.')[0] if codec else '-'} | {e or '-'} | {wall:.2f} | "
                      f"{d.get('renderer', 0):.2f} | {d.get('browser', 0):.2f} | {d.get('gpu', 0):.2f} | {other:.2f} |",
                      flush=True)
            server.cancel()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
