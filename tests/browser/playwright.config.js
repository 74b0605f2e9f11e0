// Browser tests of the simulated device: Playwright's runner with the Chromium that the
// system's packages installed (nothing is downloaded). Each test starts its own device.
const path = require("node:path");
const { defineConfig } = require("@playwright/test");

const buildDir = path.resolve(process.env.TARSEK_BUILD_DIR || path.join(__dirname, "../../build"));
// Chromium's sandbox needs a user namespace that root (CI) does not get.
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: "*.spec.js",
  outputDir: path.join(buildDir, "browser-results"),
  fullyParallel: true,
  workers: process.env.TARSEK_BROWSER_WORKERS ? Number(process.env.TARSEK_BROWSER_WORKERS) : 4,
  forbidOnly: true,
  retries: 0,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    hasTouch: true,
    viewport: { width: 1280, height: 940 },
    launchOptions: { executablePath: process.env.TARSEK_CHROMIUM || "/usr/bin/chromium", args },
    trace: "off",
  },
});
