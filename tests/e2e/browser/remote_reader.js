// The remote reader as a browser runs it: one peer connection to the computer, its "vemo-read"
// channel, the hello, and replies put back together from their frames. Every method is called
// by the driver (drive.mjs) through window.vemo and answers with plain JSON values.
"use strict";

const GATHER_LIMIT_MS = 10000;

function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no outcome after ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Candidates stay on this machine: no STUN or TURN server is named.
function newPeer() {
  return new RTCPeerConnection({ iceServers: [] });
}

async function gatheredOffer(pc) {
  const candidates = [];
  const complete = new Promise((resolve) => {
    pc.addEventListener("icecandidate", (event) => {
      if (event.candidate) candidates.push(event.candidate.toJSON());
      else resolve();
    });
  });
  await pc.setLocalDescription(await pc.createOffer());
  await withTimeout(complete, GATHER_LIMIT_MS, "gathering");
  return { sdp: pc.localDescription.sdp, candidates };
}

class Reader {
  constructor() {
    this.pc = newPeer();
    this.channel = this.pc.createDataChannel("vemo-read");
    this.nextId = 1;
    this.pending = new Map(); // request id -> {pieces, resolve, reject}
    this.helloWaiters = [];
    this.strays = []; // frames that match nothing asked
    this.opened = new Promise((resolve) => this.channel.addEventListener("open", resolve));
    this.closed = new Promise((resolve) => this.channel.addEventListener("close", resolve));
    this.channel.addEventListener("message", (event) => this.receive(event.data));
  }

  async offer(id) {
    const offer = await gatheredOffer(this.pc);
    return id === undefined ? offer : { ...offer, id };
  }

  async accept(answer) {
    await this.pc.setRemoteDescription({ type: "answer", sdp: answer.sdp });
    // The description carries the computer's candidates too; these are added the way a page
    // that trickles them would, and one that the browser cannot use changes nothing.
    let refused = 0;
    for (const c of answer.candidates || []) {
      const init = { candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex };
      if (c.sdpMid) init.sdpMid = c.sdpMid;
      try {
        await this.pc.addIceCandidate(init);
      } catch {
        refused++;
      }
    }
    return { refused };
  }

  async waitOpen(ms) {
    await withTimeout(this.opened, ms, "channel open");
    return this.channel.readyState;
  }

  async waitClosed(ms) {
    try {
      await withTimeout(this.closed, ms, "channel close");
      return true;
    } catch {
      return false;
    }
  }

  receive(data) {
    if (typeof data !== "string") {
      this.strays.push({ binary: true });
      return;
    }
    const frame = JSON.parse(data);
    if (!("id" in frame)) {
      const waiter = this.helloWaiters.shift();
      if (waiter) waiter(frame);
      else this.strays.push(frame);
      return;
    }
    const request = this.pending.get(frame.id);
    if (!request) {
      this.strays.push(frame);
      return;
    }
    if (frame.error !== undefined) {
      this.pending.delete(frame.id);
      request.resolve({ failed: frame.error, piecesBeforeFailure: request.parts });
    } else if (frame.body !== undefined) {
      this.pending.delete(frame.id);
      request.resolve({ ...frame.body, pieces: 0 });
    } else if (frame.part !== request.parts + 1 || frame.part > frame.of) {
      this.pending.delete(frame.id);
      request.reject(new Error(`piece ${frame.part} of ${frame.of} after ${request.parts}`));
    } else {
      request.parts++;
      request.length += frame.data.length;
      if (!request.countOnly) request.pieces.push(frame.data);
      if (frame.part === frame.of) {
        this.pending.delete(frame.id);
        if (request.countOnly) request.resolve({ length: request.length, pieces: frame.of });
        else request.resolve({ ...JSON.parse(request.pieces.join("")), pieces: frame.of });
      }
    }
  }

  async hello(token, ms) {
    const reply = new Promise((resolve) => this.helloWaiters.push(resolve));
    this.channel.send(JSON.stringify(token === undefined ? { hello: true } : { hello: true, token }));
    return withTimeout(reply, ms, "hello reply");
  }

  // One request; the reply as {status, body, pieces}, or {failed, piecesBeforeFailure}. With
  // countOnly, a pieced reply's text is not kept: {length, pieces} of it.
  request(path, ms, countOnly = false) {
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) =>
      this.pending.set(id, { pieces: [], parts: 0, length: 0, countOnly, resolve, reject }));
    this.channel.send(JSON.stringify({ id, path }));
    return withTimeout(reply, ms, `reply to ${path}`);
  }

  // A binary answer arrives as {"body_b64", "content_type"}; the bytes are summed up here so
  // that megabytes need not cross back to the driver.
  async requestBytes(path, ms) {
    const reply = await this.request(path, ms);
    if (reply.failed !== undefined || reply.status !== 200) return reply;
    const carried = JSON.parse(reply.body);
    const bytes = base64Bytes(carried.body_b64);
    return {
      status: reply.status,
      pieces: reply.pieces,
      content_type: carried.content_type,
      length: bytes.length,
      sha256: await sha256Hex(bytes),
    };
  }

  state() {
    return { channel: this.channel.readyState, connection: this.pc.connectionState, strays: this.strays };
  }

  // What a page does when it goes away: its channel first, then the connection.
  close() {
    this.channel.close();
    this.pc.close();
  }
}

// Chromium to Chromium on the same page: the yardstick for the computer's replies.
async function browserToBrowser(totalBytes, chunkBytes) {
  const a = newPeer();
  const b = newPeer();
  a.addEventListener("icecandidate", (e) => e.candidate && b.addIceCandidate(e.candidate));
  b.addEventListener("icecandidate", (e) => e.candidate && a.addIceCandidate(e.candidate));
  const sender = a.createDataChannel("yardstick");
  const receiverReady = new Promise((resolve) => b.addEventListener("datachannel", (e) => resolve(e.channel)));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const receiver = await withTimeout(receiverReady, 10000, "yardstick channel");
  await withTimeout(new Promise((r) => (sender.readyState === "open" ? r() : (sender.onopen = r))), 10000, "yardstick open");

  const payload = new Uint8Array(chunkBytes);
  for (let i = 0; i < chunkBytes; i++) payload[i] = (i * 131) & 0xff;
  let received = 0;
  const done = new Promise((resolve) => {
    receiver.onmessage = (e) => {
      received += e.data.byteLength ?? e.data.length;
      if (received >= totalBytes) resolve(performance.now());
    };
  });
  receiver.binaryType = "arraybuffer";
  sender.bufferedAmountLowThreshold = 1 << 20;
  const started = performance.now();
  for (let sent = 0; sent < totalBytes; sent += chunkBytes) {
    if (sender.bufferedAmount > 4 << 20) {
      await new Promise((r) => (sender.onbufferedamountlow = r));
    }
    sender.send(payload.subarray(0, Math.min(chunkBytes, totalBytes - sent)));
  }
  const ended = await withTimeout(done, 120000, "yardstick transfer");
  a.close();
  b.close();
  return { bytes: received, ms: ended - started };
}

const readers = [];
// A page that goes away says so to the computer rather than leaving it to notice the silence.
window.addEventListener("pagehide", () => readers.forEach((reader) => reader.close()));
window.vemo = {
  newReader() {
    readers.push(new Reader());
    return readers.length - 1;
  },
  offer: (r, id) => readers[r].offer(id),
  accept: (r, answer) => readers[r].accept(answer),
  waitOpen: (r, ms) => readers[r].waitOpen(ms),
  waitClosed: (r, ms) => readers[r].waitClosed(ms),
  hello: (r, token, ms) => readers[r].hello(token, ms),
  request: (r, path, ms) => readers[r].request(path, ms),
  requestBytes: (r, path, ms) => readers[r].requestBytes(path, ms),
  state: (r) => readers[r].state(),
  close: (r) => readers[r].close(),
  closePeer: (r) => readers[r].pc.close(),
  closeChannel: (r) => readers[r].channel.close(),
  // Each channel closed and its closing seen (or `ms` passed) before its connection goes: the
  // closing then reaches the computer even on a busy machine.
  closeAll: (ms) => Promise.all(readers.map(async (reader) => {
    reader.channel.close();
    await reader.waitClosed(ms);
    reader.pc.close();
  })),

  // Timings of `count` reads one after another: over the channel, and fetched directly.
  async channelLatencies(r, path, count) {
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const reply = await readers[r].request(path, 10000);
      if (reply.status !== 200) throw new Error(`status ${reply.status}`);
      times.push(performance.now() - start);
    }
    return times;
  },
  async fetchLatencies(url, count) {
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const answer = await fetch(url, { cache: "no-store" });
      await answer.text();
      if (answer.status !== 200) throw new Error(`status ${answer.status}`);
      times.push(performance.now() - start);
    }
    return times;
  },
  async timedBytes(r, path) {
    const start = performance.now();
    const reply = await readers[r].request(path, 120000);
    const bytes = base64Bytes(JSON.parse(reply.body).body_b64);
    return { status: reply.status, length: bytes.length, ms: performance.now() - start };
  },
  // `count` reads of `path` sent at once on reader r, as a page asks for its covers: how long
  // until the last reply was in, and how many came with another status than 200.
  async readsAtOnce(r, path, count) {
    const start = performance.now();
    const replies = await Promise.all(Array.from({ length: count }, () => readers[r].request(path, 120000)));
    return { ms: performance.now() - start, failed: replies.filter((reply) => reply.status !== 200).length };
  },
  // Keeps `count` reads of `path` going on reader r, each started again as it ends, until
  // stopPulling: the load that another reader's reads meet. Replies are only counted.
  startPulling(r, path, count) {
    const pull = { stop: false, done: 0, failed: null };
    const loop = async () => {
      while (!pull.stop && pull.failed === null) {
        try {
          const reply = await readers[r].request(path, 300000, true);
          if (reply.failed !== undefined) pull.failed = reply.failed;
          else pull.done++;
        } catch (error) {
          pull.failed = String(error);
        }
      }
    };
    pull.running = Promise.all(Array.from({ length: count }, loop));
    readers[r].pulling = pull;
    return true;
  },
  async stopPulling(r) {
    const pull = readers[r].pulling;
    pull.stop = true;
    await pull.running;
    return { done: pull.done, failed: pull.failed };
  },
  // The same path read by several readers at once, the replies only counted: for reads too
  // large to be worth putting together.
  async countedReadsAtOnce(rs, path, ms) {
    const start = performance.now();
    const replies = await Promise.all(rs.map((r) => readers[r].request(path, ms, true)));
    return { replies, ms: performance.now() - start };
  },
  browserToBrowser,
};
