"use strict";
// What the browser tests drive and look with: headless Chromium, the real
// program started with `setup`, the cloud simulator and loopback targets.
// Everything runs on 127.0.0.1 in folders made at run time; every process a
// test starts is ended by its pid when the test ends, also when it fails.
const { chromium } = require("playwright-core");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const BUILD = path.resolve(__dirname, "../../build");
const GATEWAY = process.env.CV_GATEWAY || path.join(BUILD, "corvellan-gateway");
const CLOUDSIM = process.env.CV_CLOUDSIM || path.join(BUILD, "tools/cloudsim/corvellan-cloudsim");
const SCREENSHOTS = process.env.CV_SCREENSHOTS || path.join(BUILD, "browser-screenshots");
const CHROMIUM = process.env.CV_CHROMIUM || "/usr/bin/chromium";
const SETPRIV = "/usr/bin/setpriv";
const NOBODY = 65534;
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
}

// The resources of one test, released in reverse order by `close`, which
// the test context calls after the test.
class Scope {
  constructor() { this.cleanups = []; }
  defer(fn) { this.cleanups.push(fn); }
  async close() {
    for (const fn of this.cleanups.reverse()) {
      try { await fn(); } catch (e) { console.error("cleanup:", e); }
    }
    this.cleanups = [];
  }

  // A fresh browser context (its own storage), at a laptop's width.
  async context(browser) {
    const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
    this.defer(() => context.close());
    return context;
  }

  // A folder that the unprivileged user the program runs as can read.
  tempDir() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "cv-browser-"));
    fs.chmodSync(dir, 0o755);
    this.defer(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
  }

  server(srv) {
    const sockets = new Set();
    srv.on("connection", (s) => { sockets.add(s); s.on("close", () => sockets.delete(s)); });
    this.defer(() => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      srv.close(() => resolve());
    }));
    return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve(srv.address().port)));
  }

  // Starts `program` through setpriv, so that it dies with this process
  // however that ends; `asNobody` runs it as the unprivileged user nobody.
  start(program, args, { asNobody = false, ...options } = {}) {
    const user = asNobody ? [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups"] : [];
    const child = spawn(SETPRIV, ["--pdeathsig", "KILL", ...user, "--", program, ...args],
      { stdio: ["ignore", "pipe", "pipe"], ...options });
    const proc = { child, pid: child.pid, out: "", err: "", ended: false };
    if (!child.pid) throw new Error("cannot start " + program);
    child.stdout.on("data", (d) => { proc.out += d; });
    child.stderr.on("data", (d) => { proc.err += d; });
    proc.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
      proc.ended = true;
      resolve({ code, signal });
    }));
    proc.stop = async () => {
      if (proc.ended) return proc.exited;
      process.kill(child.pid, "SIGTERM");
      const timer = setTimeout(() => { if (!proc.ended) process.kill(child.pid, "SIGKILL"); }, 5000);
      const status = await proc.exited;
      clearTimeout(timer);
      return status;
    };
    this.defer(proc.stop);
    return proc;
  }

  async cloudSim() {
    const dir = this.tempDir();
    const portFile = path.join(dir, "port");
    const proc = this.start(CLOUDSIM, ["-listen", "127.0.0.1:0", "-port-file", portFile, "-ping-seconds", "0"]);
    const port = Number(await until("the cloud simulator's port", () => fs.existsSync(portFile) &&
      fs.readFileSync(portFile, "utf8").trim()));
    return { proc, port, url: `ws://127.0.0.1:${port}/ws/tunnels`, apiKey: "demo-key" };
  }

  async echoServer() {
    const port = await this.server(net.createServer((s) => s.pipe(s)));
    return `127.0.0.1:${port}`;
  }

  // A loopback port that nothing listens on.
  async closedPort() {
    const srv = net.createServer();
    const port = await new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve(srv.address().port)));
    await new Promise((resolve) => srv.close(resolve));
    return `127.0.0.1:${port}`;
  }

  // A plain web server that is no gateway server: every path is 404.
  notAGatewayServer() {
    return this.server(http.createServer((req, res) => { res.writeHead(404); res.end("no such page\n"); }));
  }

  // Holds every connection to `port` until `open()`, then passes them on.
  async gate(port) {
    const held = [];
    let isOpen = false;
    const pass = (s) => {
      const up = net.connect(port, "127.0.0.1");
      s.pipe(up).pipe(s);
      s.on("error", () => up.destroy());
      up.on("error", () => s.destroy());
    };
    const gatePort = await this.server(net.createServer((s) => (isOpen ? pass(s) : held.push(s))));
    return {
      port: gatePort,
      open() {
        isOpen = true;
        held.splice(0).forEach(pass);
      },
    };
  }

  // One fixed address for several runs of the program, as a tab left open
  // from an earlier run sees it: a proxy that names each run as its own
  // Host and Origin. Without a run behind it, connections are cut.
  async fixedAddress() {
    let upstream = 0;
    const port = await this.server(http.createServer((req, res) => {
      if (!upstream) return req.socket.destroy();
      const headers = { ...req.headers, host: `127.0.0.1:${upstream}` };
      if (headers.origin) headers.origin = `http://127.0.0.1:${upstream}`;
      const up = http.request(
        { host: "127.0.0.1", port: upstream, method: req.method, path: req.url, headers, agent: false },
        (answer) => { res.writeHead(answer.statusCode, answer.headers); answer.pipe(res); });
      up.on("error", () => req.socket.destroy());
      req.pipe(up);
    }));
    return { port, to(p) { upstream = p; } };
  }

  // The program with `setup`, run by an unprivileged user (as a person runs
  // it) with stand-ins for xdg-open and pkexec first on its PATH.
  async setup({ config = null } = {}) {
    const dir = this.tempDir();
    const bin = path.join(dir, "bin");
    const home = path.join(dir, "home");
    fs.mkdirSync(bin, { mode: 0o755 });
    fs.mkdirSync(home, { mode: 0o700 });
    const asRoot = process.getuid() === 0;
    // A copy that nobody may run wherever the build folder is.
    const program = path.join(bin, "corvellan-gateway");
    fs.copyFileSync(GATEWAY, program);
    fs.chmodSync(program, 0o755);
    // The browser opens what xdg-open was given: a private page that
    // forwards to the launch address.
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${home}/opened\n`, { mode: 0o755 });
    // The password prompt: the test answers through files ("answer":
    // approve or decline; "finish": the installation's log). Taking the
    // token file is what moves the page from approval to installing.
    fs.writeFileSync(path.join(bin, "pkexec"), `#!/bin/sh
d=${dir}
wait_for() { while [ ! -e "$d/$1" ]; do [ -d "$d" ] && kill -0 $PPID 2>/dev/null || exit 1; sleep 0.05; done; }
wait_for answer
[ "$(cat "$d/answer")" = decline ] && exit 126
rm -f "$4"
wait_for finish
cat "$d/finish" >> "$4.log"
exit 0
`, { mode: 0o755 });
    const configPath = path.join(home, "config.yaml");
    const own = (file) => { if (asRoot) fs.chownSync(file, NOBODY, NOBODY); };
    if (config !== null) {
      fs.writeFileSync(configPath, config, { mode: 0o600 });
      own(configPath);
    }
    own(home);
    const proc = this.start(program, ["setup", "-config", configPath], {
      asNobody: asRoot,
      cwd: home,
      env: { PATH: `${bin}:/usr/bin:/bin`, HOME: home, TMPDIR: home },
    });
    const control = (name, text) => {
      fs.writeFileSync(path.join(dir, name + ".tmp"), text);
      fs.renameSync(path.join(dir, name + ".tmp"), path.join(dir, name));
    };
    // What the program gave xdg-open.
    const opened = () => until("the program to open the page", () => fs.existsSync(path.join(home, "opened")) &&
      fs.readFileSync(path.join(home, "opened"), "utf8").split("\n")[0])
      .catch((e) => { throw new Error(e.message + "\n" + proc.err); });
    return {
      proc,
      program,
      configPath,
      opened,
      // The launch address inside the forwarding page xdg-open was given.
      launchAddress: async () => fs.readFileSync((await opened()).replace(/^file:\/\//, ""), "utf8")
        .match(/url=(http:[^"]+)"/)[1],
      approve: () => control("answer", "approve"),
      decline: () => control("answer", "decline"),
      finish: (line) => control("finish", "2026/01/02 03:04:05 " + line + "\n"),
    };
  }
}

function scope(t) {
  const s = new Scope();
  t.after(() => s.close());
  return s;
}

// An install code as the cloud service shows it.
function installCode({ serverUrl, tunnelId, apiKey = "demo-key", targets = {}, scriptRunner = false }) {
  const json = JSON.stringify({ v: 1, serverUrl, tunnelId, apiKey, targets, enableScriptRunner: scriptRunner });
  return "cvi1." + Buffer.from(json).toString("base64url");
}

function configYaml({ tunnelId, serverUrl, apiKey = "demo-key", targets = {} }) {
  const q = (s) => JSON.stringify(s);
  let text = `tunnel_id: ${q(tunnelId)}\nserver_url: ${q(serverUrl)}\napi_key: ${q(apiKey)}\ntargets:\n`;
  for (const [name, address] of Object.entries(targets)) text += `  ${q(name)}: ${q(address)}\n`;
  return text;
}

// Opens the page as the browser does after xdg-open: the forwarding page,
// then the setup page with the launch token. Resolves once the first state
// is drawn.
async function openPage(context, run) {
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(await run.opened(), { waitUntil: "commit" });
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { waitUntil: "commit" });
  await page.waitForFunction(() => ["viewForm", "viewWorking", "viewDone", "viewService", "viewFailed"]
    .some((id) => !document.getElementById(id).hidden));
  return page;
}

async function visible(page, id) { return page.locator("#" + id).isVisible(); }

// Waits until the element's text matches, and fails with the text it had.
async function expectText(page, selector, expected, timeout = 20000) {
  const loc = page.locator(selector);
  const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
  let text = "";
  try {
    await until(selector + " to read " + expected,
      async () => matches(text = (await loc.textContent()) || ""), timeout);
  } catch {
    assert.fail(`${selector} reads ${JSON.stringify(text)}, expected ${expected}`);
  }
  return text;
}

async function waitVisible(page, id) {
  await page.locator("#" + id).waitFor({ state: "visible" });
}

// Serious and critical findings of axe: every rule, or only `rules`.
async function axeViolations(page, rules) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate((only) => window.axe.run(document, {
    resultTypes: ["violations"], ...(only ? { runOnly: only } : {}) }), rules);
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Checks the view with axe (in dark only the colours change, so only the
// contrast is checked again), and saves screenshots of it in light, in
// dark and at a phone's width.
async function look(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const size = page.viewportSize();
  const shot = (suffix) => page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${suffix}.png`), fullPage: true,
    animations: "disabled", caret: "initial" });
  for (const [scheme, rules] of [["light", null], ["dark", ["color-contrast"]]]) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await axeViolations(page, rules), [], `accessibility of the ${name} view in ${scheme}`);
    await shot(scheme);
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 375, height: 740 });
  await shot("narrow");
  await page.setViewportSize(size);
}

// Text that came from the server was put in as text: no element was made
// from it and no handler in it ran.
async function assertNoInjectedMarkup(page) {
  assert.equal(await page.locator("img").count(), 0, "an <img> element was made from server text");
  assert.equal(await page.evaluate(() => window.__xss), undefined, "a handler from server text ran");
}

module.exports = {
  launchBrowser, scope, installCode, configYaml, openPage, visible, expectText, waitVisible, look,
  assertNoInjectedMarkup, until, sleep,
};
