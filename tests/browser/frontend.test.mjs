// The demo front end in headless Chromium against the real server: the page is served through
// orvantserver's port and drives the "/conn" endpoint, and the same page served straight by the
// front-end server is refused there by the origin rule.
//
// Needs ORVANT_BINARY (the built server), python3 for the front-end server on 127.0.0.1:8081, and
// Chromium (env CHROMIUM, else "chromium" on PATH). Talks to loopback only; every wait is bounded.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "..", "..");
const frontendDir = path.join(repoRoot, "examples", "frontend");
const artifactsDir = path.join(repoRoot, "tests", "artifacts");

const kFrontendPort = 8081;
const kStartTimeoutMs = 10_000;
const kStepTimeoutMs = 15_000;
const kStopTimeoutMs = 3_000;
const kPollMs = 20;

// Chromium for a closed network; playwright-core adds its own automation flags and, unless the
// sandbox is asked for, --no-sandbox, so the sandbox is asked for whenever we are not root.
const kChromiumFlags = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-proxy-server",
];

const ansi = /\x1b\[[0-9;]*m/g;
// One pretty log record with its colours stripped: number, time, prefix, message, elapsed, site.
const recordLine =
  /^\[ *\d+:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\S+)\]: (.*) \+\d+\.\d\d\/m?s \S+:\d+$/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether `promise` settled within `ms`; the timer is cleared so that it keeps nothing alive.
async function settlesWithin(promise, ms) {
  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), ms);
  });
  try {
    return await Promise.race([promise.then(() => true), expired]);
  } finally {
    clearTimeout(timer);
  }
}

async function until(what, timeoutMs, probe, describe = () => "") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await probe();
    if (found !== undefined && found !== false) return found;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${describe()}`);
    await sleep(kPollMs);
  }
}

// A child process whose output is kept; stopped by its own PID.
class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.output = "";
    this.exited = false;
    this.proc = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.exit = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => {
        this.exited = true;
        resolve({ code, signal });
      });
      this.proc.on("error", (error) => {
        this.exited = true;
        this.output += `\n${name}: ${error.message}\n`;
        resolve({ code: null, signal: null });
      });
    });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        this.output += chunk;
      });
    }
  }

  async stop() {
    if (this.exited || this.proc.pid === undefined) return;
    this.proc.kill("SIGTERM");
    if (!(await settlesWithin(this.exit, kStopTimeoutMs))) {
      this.proc.kill("SIGKILL");
      await settlesWithin(this.exit, kStopTimeoutMs);
    }
  }
}

// The server's standard error as records; lines that are not records keep prefix null.
class ServerLog {
  constructor(child) {
    this.child = child;
  }

  text() {
    return this.child.output.replace(ansi, "");
  }

  records() {
    return this.text()
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => {
        const m = recordLine.exec(line);
        return m ? { prefix: m[1], message: m[2], line } : { prefix: null, message: line, line };
      });
  }

  tail() {
    return `\n--- server log (last 40 lines) ---\n${this.text().split("\n").slice(-41).join("\n")}`;
  }

  // Index of the first record at or after `from` that `match` accepts.
  async wait(what, from, match) {
    return until(
      what,
      kStepTimeoutMs,
      () => {
        const index = this.records().findIndex((record, i) => i >= from && match(record));
        return index >= 0 ? index : undefined;
      },
      () => this.tail(),
    );
  }

  waitMessage(message, from) {
    return this.wait(`the record "${message}"`, from, (r) => r.prefix !== null && r.message === message);
  }

  waitAccess(message, from) {
    return this.wait(`the access record "${message}"`, from, (r) => r.prefix === "req" && r.message === message);
  }
}

function findChromium() {
  const configured = process.env.CHROMIUM;
  if (configured) return configured;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error("Chromium not found: install Debian's chromium or set CHROMIUM to its executable");
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(1_000, () => done(false));
    socket.on("connect", () => done(true));
    socket.on("error", () => done(false));
  });
}

// What the browser saw of the page's WebSockets: the status code of each handshake (a refused
// one shows up only as a frame error naming the code) and the payload of each frame received.
// Read the codes with handshakeStatuses, which waits for the first one to arrive.
async function watchSockets(page) {
  const seen = { statuses: [], received: [] };
  const cdp = await page.context().newCDPSession(page);
  cdp.on("Network.webSocketHandshakeResponseReceived", (event) => seen.statuses.push(event.response.status));
  cdp.on("Network.webSocketFrameError", (event) => {
    const refused = /Unexpected response code: (\d+)/.exec(event.errorMessage);
    seen.statuses.push(refused ? Number(refused[1]) : event.errorMessage);
  });
  cdp.on("Network.webSocketFrameReceived", (event) => seen.received.push(event.response.payloadData));
  await cdp.send("Network.enable");
  return seen;
}

async function handshakeStatuses(seen) {
  await until("the WebSocket handshake response", kStepTimeoutMs, () => seen.statuses.length > 0);
  return seen.statuses;
}

async function settledState(page) {
  await page.waitForFunction(() => document.getElementById("status").dataset.state !== "connecting", null, {
    timeout: kStepTimeoutMs,
  });
  return page.evaluate(() => {
    const status = document.getElementById("status");
    return { state: status.dataset.state, text: status.textContent };
  });
}

let frontend;
let server;
let serverLog;
let serverPort;
let context;
let profileDir;

before(async () => {
  const binary = process.env.ORVANT_BINARY;
  assert.ok(binary, "ORVANT_BINARY must name the built orvantserver");
  fs.mkdirSync(artifactsDir, { recursive: true });

  frontend = new Child("front end", "python3", [
    "-m", "http.server", "--bind", "127.0.0.1", "--directory", frontendDir, String(kFrontendPort),
  ]);
  await until(`the front end on 127.0.0.1:${kFrontendPort}`, kStartTimeoutMs, async () => {
    assert.ok(!frontend.exited, `the front-end server exited:\n${frontend.output}`);
    return canConnect(kFrontendPort);
  });

  server = new Child("orvantserver", binary, []);
  serverLog = new ServerLog(server);
  const listening = await until(
    '"Listening at:"',
    kStartTimeoutMs,
    () => {
      assert.ok(!server.exited, `orvantserver exited:${serverLog.tail()}`);
      return /Listening at: :(\d+)/.exec(serverLog.text()) ?? undefined;
    },
    () => serverLog.tail(),
  );
  serverPort = Number(listening[1]);

  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "orvant-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: kChromiumFlags,
    viewport: { width: 800, height: 600 },
    timeout: kStartTimeoutMs * 3,
  });
  context.setDefaultTimeout(kStepTimeoutMs);
});

after(async () => {
  if (context) await settlesWithin(context.close(), kStopTimeoutMs * 3);
  if (server) await server.stop();
  if (frontend) await frontend.stop();
  if (server) fs.writeFileSync(path.join(artifactsDir, "browser-server.log"), server.output);
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

test("a page served through the server opens /conn and drives a session", { timeout: 60_000 }, async () => {
  const page = await context.newPage();
  const sockets = await watchSockets(page);
  const from = serverLog.records().length;

  await page.goto(`http://127.0.0.1:${serverPort}/`, { waitUntil: "load" });
  const opened = await settledState(page);
  assert.equal(opened.state, "open", `the page shows "${opened.text}"${serverLog.tail()}`);
  assert.deepEqual(await handshakeStatuses(sockets), [101]);
  await serverLog.waitAccess("(127.0.0.1) GET / - [200 OK]", from);
  await serverLog.waitAccess("(127.0.0.1) GET /app.js - [200 OK]", from);
  const received = await serverLog.waitMessage("Receiving ws connection", from);

  await page.click("#new-session");
  const newSession = await serverLog.waitMessage("We want a new session so", received);

  await page.click("#malformed");
  await page.waitForFunction(() => document.getElementById("reply").textContent === "bye", null, {
    timeout: kStepTimeoutMs,
  });
  await serverLog.wait('"Err parsing message:"', newSession, (r) => r.message.startsWith("Err parsing message: "));
  // The one reply of the session: the JSON string "bye" and a newline, nothing for newSession.
  await until("the reply frame", kStepTimeoutMs, () => sockets.received.length > 0);
  assert.deepEqual(sockets.received, ['"bye"\n']);
  await page.screenshot({ path: path.join(artifactsDir, "browser-same-origin.png") });

  await page.click("#close");
  await page.waitForFunction(() => document.getElementById("status").dataset.state !== "open", null, {
    timeout: kStepTimeoutMs,
  });
  const closed = await page.textContent("#status");
  assert.equal(closed, "closed (code 1000)");
  const closeErr = await serverLog.waitMessage("Err: websocket: close 1000 (normal)", newSession);
  const disconnecting = await serverLog.waitMessage("ws Is disconnecting", closeErr);
  await serverLog.waitAccess("(127.0.0.1) GET /conn - [200 OK]", disconnecting + 1);
  await page.close();
});

test("the same page loaded straight from the front end is refused on /conn", { timeout: 60_000 }, async () => {
  const page = await context.newPage();
  const sockets = await watchSockets(page);
  const from = serverLog.records().length;

  await page.goto(`http://127.0.0.1:${kFrontendPort}/?port=${serverPort}`, { waitUntil: "load" });
  const shown = await settledState(page);
  assert.equal(shown.state, "failed", `the page shows "${shown.text}"${serverLog.tail()}`);
  assert.match(shown.text, /refused/);
  assert.deepEqual(await handshakeStatuses(sockets), [403]);

  const refused = await serverLog.waitMessage("upgrade: websocket: 'Origin' header value not allowed", from);
  await serverLog.waitAccess("(127.0.0.1) GET /conn - [403 Forbidden]", refused + 1);
  await page.screenshot({ path: path.join(artifactsDir, "browser-refused.png") });
  await page.close();
});
