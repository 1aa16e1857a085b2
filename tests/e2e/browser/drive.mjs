// Drives headless Chromium (Debian's, not a downloaded one) as a remote reader. Serves the page
// with remote_reader.js from loopback, opens it, then reads one JSON command per line on stdin:
//   {"id": N, "call": NAME, "args": [...]}   runs window.vemo[NAME](...args) in the page
//   {"id": N, "quit": true}                   closes the browser and ends
// and answers each with one line {"id": N, "result": VALUE} or {"id": N, "error": TEXT}. The
// first line out is {"ready": true, "origin": URL}.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = await readFile(path.join(here, "remote_reader.js"));
const page = Buffer.from('<!doctype html><meta charset="utf-8"><title>remote reader</title>' +
  '<script src="/remote_reader.js"></script>');

const server = http.createServer((request, response) => {
  const body = request.url === "/remote_reader.js" ? script : request.url === "/" ? page : null;
  if (!body) {
    response.writeHead(404).end();
    return;
  }
  const type = request.url === "/" ? "text/html; charset=utf-8" : "text/javascript";
  response.writeHead(200, { "Content-Type": type, "Content-Length": body.length }).end(body);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.VEMO_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Peer connections between two loopback addresses, with the real addresses in candidates.
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
  ],
});
const tab = await browser.newPage();
const problems = [];
tab.on("pageerror", (error) => problems.push(String(error)));
await tab.goto(`${origin}/`);
await tab.waitForFunction(() => window.vemo !== undefined);

const write = (value) => process.stdout.write(JSON.stringify(value) + "\n");
write({ ready: true, origin });

// The page closes its connections, then the tab closes, as when a user closes it, then the
// browser.
async function quit() {
  await tab.evaluate(() => window.vemo.closeAll(3000)).catch(() => {});
  await tab.close().catch(() => {});
  await browser.close().catch(() => {});
  server.close();
  process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  const command = JSON.parse(line);
  if (command.quit) {
    write({ id: command.id, result: true });
    await quit();
    return;
  }
  try {
    const result = await tab.evaluate(({ name, args }) => window.vemo[name](...args),
      { name: command.call, args: command.args || [] });
    write({ id: command.id, result: result === undefined ? null : result });
  } catch (error) {
    write({ id: command.id, error: `${error.message}${problems.length ? `; page: ${problems.join("; ")}` : ""}` });
  }
});
lines.on("close", quit);
