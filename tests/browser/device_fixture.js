// Starts a tarsek-device of its own for each test, on a free loopback port, over a fresh copy
// of the demo host, and stops it afterwards.
const { test: base, expect } = require("@playwright/test");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const root = path.resolve(__dirname, "../..");
const buildDir = path.resolve(process.env.TARSEK_BUILD_DIR || path.join(root, "build"));
const deviceBin = path.join(buildDir, "bin", "tarsek-device");
const probeLibrary = path.join(buildDir, "lib", "libtarsek_host_probe.so");

class Device {
  constructor(folder, child, url, stderrSoFar) {
    this.folder = folder;
    this.host = path.join(folder, "host");
    this.child = child;
    this.url = url;
    this.stderr = stderrSoFar();
    child.stderr.on("data", (chunk) => { this.stderr += chunk; });
  }

  get origin() { return new URL(this.url).origin; }
  // The token that the printed address carries; the page takes it out of its address bar.
  get token() { return new URL(this.url).searchParams.get("token"); }

  // The lines the inserted probe library wrote, without their prefix.
  probeLines() {
    return this.stderr.split("\n").filter((line) => line.startsWith("probe: "))
      .map((line) => line.slice(7));
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      await exited;
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// Starts the device; `insert` names libraries for TARSEK_INSERT_LIBRARIES, `prepare` (may be
// absent) is called with the host folder's copy before the device starts, and `env` adds
// variables to the device's environment.
async function startDevice({ insert = [], prepare, env: extraEnv = {} } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarsek-device-"));
  const host = path.join(folder, "host");
  fs.cpSync(path.join(root, "examples", "demo-host"), host, { recursive: true });
  fs.chmodSync(path.join(host, "Keychain", "keychain.plist"), 0o600);
  if (prepare) await prepare(host);
  const env = { ...process.env, ...extraEnv, TARSEK_INSERT_LIBRARIES: insert.join(":") };
  const child = spawn(deviceBin, ["--host", host, "--listen", "127.0.0.1:0"],
    { env, stdio: ["ignore", "pipe", "pipe"] });
  // What the device writes on stderr before it prints its address (an inserted library's
  // first lines) belongs to the test too.
  let err = "";
  const collect = (chunk) => { err += chunk; };
  child.stderr.on("data", collect);
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^tarsek-device: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\n/);
      if (match) resolve(match[1]);
    });
    child.once("exit", (code) => reject(new Error(`tarsek-device exited (${code}): ${err}`)));
    child.once("error", reject);
  });
  child.stderr.off("data", collect);
  const device = new Device(folder, child, url, () => err);
  child.stdout.resume();
  return device;
}

const test = base.extend({
  // Options of the device a test wants: { insert: [...], prepare, env } (see startDevice).
  deviceOptions: [{}, { option: true }],
  device: async ({ deviceOptions }, use) => {
    const device = await startDevice(deviceOptions);
    await use(device);
    await device.stop();
  },
  // The page open on the device, with its first frame drawn.
  phone: async ({ page, device }, use) => {
    tokens.set(page, device.token);
    await page.goto(device.url);
    await expect(page.getByTestId("screen")).not.toHaveAttribute("data-seq", "0");
    await use(page.getByTestId("screen"));
  },
});

// Waits for a frame newer than the one shown now, so that what a test reads next was drawn
// after its last action reached the device.
async function nextFrame(page) {
  const seq = Number(await page.getByTestId("screen").getAttribute("data-seq"));
  await expect.poll(async () =>
    Number(await page.getByTestId("screen").getAttribute("data-seq"))).toBeGreaterThan(seq);
}

// The device's token of each page the `phone` fixture opened.
const tokens = new WeakMap();

// The device's snapshot, as the page's own calls read it.
async function snapshot(page) {
  if (!tokens.has(page)) throw new Error("snapshot: the page was not opened by the phone fixture");
  return page.evaluate(async (token) => {
    const response = await fetch("api/snapshot", { headers: { "X-Tarsek-Token": token } });
    return response.json();
  }, tokens.get(page));
}

// Waits until nothing on the screen moves but what moves for ever (a spinner): a tap aimed
// after it lands where the user sees its target, not where a sliding view was a moment ago.
async function settled(page) {
  const moving = (node) => (node.animations || []).some((a) => a.repeat !== "forever") ||
    (node.children || []).some(moving);
  // Looked at every 50 ms: an animation of the toolkit lasts a few tenths of a second, and
  // the poll's own backing off would add as much again to each wait.
  await expect.poll(async () => (await snapshot(page)).windows.some(moving),
    { intervals: [50] }).toBe(false);
}

module.exports = { test, expect, probeLibrary, buildDir, nextFrame, startDevice, snapshot, settled };
