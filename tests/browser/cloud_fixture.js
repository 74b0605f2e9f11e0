// The fake cloud services for browser tests: `tarsek-fake-cloud` on a free loopback port with
// its control routes, the environment that points a device's engine at it, and a writer of
// the host's settings file for a host that was configured earlier.
const { spawn } = require("node:child_process");
const path = require("node:path");
const { expect, buildDir } = require("./device_fixture");

// Starts the fake services; `control(name, body)` posts to `/_fake/<name>` and expects 200,
// `state()` reads `/_fake/state`, `held(count)` waits on `/_fake/held`, `stop()` ends the
// process.
async function startFakeCloud() {
  const child = spawn(path.join(buildDir, "bin", "tarsek-fake-cloud"), ["--port", "0"],
    { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^listening 127\.0\.0\.1:(\d+)\n/);
      if (match) resolve(Number(match[1]));
    });
    child.once("exit", (code) => reject(new Error(`tarsek-fake-cloud exited (${code})`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (name, body) => {
    const response = await fetch(`${base}/_fake/${name}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    expect(response.status).toBe(200);
    return response.json();
  };
  const state = async () => {
    const response = await fetch(`${base}/_fake/state`);
    expect(response.status).toBe(200);
    return response.json();
  };
  // Waits until `count` requests are held by a fault with "hold" (at most the fake's ten
  // seconds), so that a test acts while they wait.
  const held = async (count = 1) => {
    const response = await fetch(`${base}/_fake/held?count=${count}`);
    expect(response.status).toBe(200);
    return (await response.json()).held;
  };
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  };
  return { base, control, state, held, stop };
}

// The device's environment that sends every service of the engine, the authorisation pages
// included, to the fake at `base`.
function cloudEnvironment(base) {
  return {
    TARSEK_GOOGLE_OAUTH_URL: `${base}/google-oauth`,
    TARSEK_GOOGLE_API_URL: `${base}/google-api`,
    TARSEK_DROPBOX_API_URL: `${base}/dropbox-api`,
    TARSEK_DROPBOX_CONTENT_URL: `${base}/dropbox-content`,
    TARSEK_GOOGLE_ACCOUNTS_URL: `${base}/google-accounts`,
    TARSEK_DROPBOX_WEB_URL: `${base}/dropbox-web`,
  };
}

// A settings file of plain keys, as the host's settings store keeps it.
function plist(values) {
  const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const entries = Object.entries(values).map(([key, value]) => {
    const shown = value === true ? "<true/>" : value === false ? "<false/>"
      : Number.isInteger(value) ? `<integer>${value}</integer>` : `<string>${escape(value)}</string>`;
    return `\t<key>${escape(key)}</key>\n\t${shown}`;
  });
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    `<plist version="1.0">\n<dict>\n${entries.join("\n")}\n</dict>\n</plist>\n`;
}

module.exports = { startFakeCloud, cloudEnvironment, plist };
