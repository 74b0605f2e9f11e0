// Tarsek Backup's main screen inside the demo host, as the browser tests reach it: the
// library to insert, the host's backup folder, three fingers that open the screen, and the
// steps a user takes on it.
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { expect, buildDir, settled } = require("./device_fixture");

const library = path.join(buildDir, "lib", "libtarsek.so");
const screenshots = path.join(buildDir, "screenshots");
const bundleID = "com.example.notes";

// Runs the command line on a host folder (to prepare it before its device starts, or to read
// it beside a running one) and returns what it printed on stdout; a failure throws.
// An exit status other than those in `statuses` throws.
function tarsek(host, args, { input = "", env = {}, statuses = [0] } = {}) {
  const run = spawnSync(path.join(buildDir, "bin", "tarsek"), ["--host", host, ...args],
    { input, env: { ...process.env, ...env }, encoding: "utf8" });
  if (!statuses.includes(run.status)) {
    throw new Error(`tarsek ${args.join(" ")} exited with ${run.status}: ${run.stderr}`);
  }
  return run.stdout;
}

// The main screen, known by the title of its navigation bar.
const mainScreen = (phone) => phone.getByRole("navigation", { name: "Tarsek Backup" });
// The list's rows: the cells of the table under "📦 Danh sách sao lưu".
const backupRows = (phone) => phone.getByRole("listitem");
// The row of the backup named `name`, known by its name label's accessible name: a long name
// is drawn shortened, so its text on screen may not hold the whole name.
const backupRow = (phone, name) =>
  backupRows(phone).filter({ has: phone.page().locator(`[aria-label=${JSON.stringify(name)}]`) });
// An alert or sheet on the phone, by its title.
const dialog = (phone, title) => phone.getByRole("dialog", { name: title });

function documentsFolder(device) {
  return path.join(device.host, "Data", "Documents");
}

function backupFiles(device) {
  return fs.readdirSync(documentsFolder(device)).filter((name) => name.endsWith(".tarsekbackup"));
}

// The list's size text for a number of bytes.
function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(2)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(2)} MB`;
  return `${(bytes / 1073741824).toFixed(2)} GB`;
}

// Three fingers of a touch screen landing at once and lifting.
async function threeFingerTouch(page, phone) {
  const box = await phone.boundingBox();
  const points = [[150, 300], [200, 280], [250, 300]].map(([x, y], id) =>
    ({ x: box.x + x, y: box.y + y, id }));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: points });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}

// The main screen that a fresh host shows at its first launch, closed with "X" and opened
// again with three fingers, as a user comes back to it.
async function openMainScreen(page, phone) {
  await expect(mainScreen(phone)).toBeVisible();
  await settled(page);
  await phone.getByRole("button", { name: "X", exact: true }).click();
  await expect(mainScreen(phone)).toHaveCount(0);
  await threeFingerTouch(page, phone);
  await expect(mainScreen(phone)).toBeVisible();
  await settled(page);
}

// "Tạo Mới", then "Tạo" with the name the alert offers; answers the success message and returns
// the name.
async function createBackup(page, phone) {
  await phone.getByRole("button", { name: "Tạo Mới" }).click();
  const alert = dialog(phone, "Tạo Sao lưu");
  await expect(alert).toBeVisible();
  await settled(page);
  await expect(alert.getByText("Nhập tên cho bản sao lưu")).toBeVisible();
  const field = alert.getByRole("textbox");
  await expect(field).toHaveText(/^com\.example\.notes \d{4}-\d\d-\d\d \d\d:\d\d\|?$/);
  const name = (await field.textContent()).replace(/\|$/, "");
  const keyboard = page.getByRole("group", { name: "Keyboard" });
  await expect(keyboard).toBeVisible();
  await alert.getByRole("button", { name: "Tạo", exact: true }).click();
  // The keyboard of the alert's field goes down with the alert.
  await expect(alert).toHaveCount(0);
  await expect(keyboard).toBeHidden();
  const done = dialog(phone, "Thành công");
  await expect(done).toBeVisible({ timeout: 15000 });
  await expect(done.getByText("Sao lưu thành công! ✓")).toBeVisible();
  await settled(page);
  await done.getByRole("button", { name: "OK" }).click();
  await expect(done).toHaveCount(0);
  return name;
}

// Chooses `button` of an alert or sheet once it stands still, then waits until it has gone
// and nothing moves: a tap aimed during its slide would land on its backdrop.
async function answer(page, alert, button) {
  await expect(alert).toBeVisible();
  await settled(page);
  await alert.getByRole("button", { name: button, exact: true }).click();
  await expect(alert).toHaveCount(0);
  await settled(page);
}

// A picture of the phone's screen as it is now, in build/screenshots/<name>.png.
async function screenshot(phone, name) {
  fs.mkdirSync(screenshots, { recursive: true });
  await phone.screenshot({ path: path.join(screenshots, `${name}.png`) });
}

// The colours [r, g, b] drawn at `points` ([x, y] in the phone's points, from its top left
// corner) in a picture of the phone's screen taken now: what a person sees there, whatever
// the page's elements are.
async function pixels(phone, points) {
  const png = await phone.screenshot();
  return phone.page().evaluate(async ([data, at]) => {
    const image = new Image();
    image.src = "data:image/png;base64," + data;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    return at.map(([x, y]) =>
      Array.from(context.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)));
  }, [png.toString("base64"), points]);
}

// The box of `locator` in the phone's points, from the phone's top left corner.
async function boxOnPhone(phone, locator) {
  const [outer, inner] = await Promise.all([phone.boundingBox(), locator.boundingBox()]);
  return { x: inner.x - outer.x, y: inner.y - outer.y, width: inner.width, height: inner.height };
}

module.exports = {
  pixels, boxOnPhone,
  library, screenshots, bundleID, mainScreen, backupRows, backupRow, dialog, documentsFolder,
  backupFiles, sizeText, threeFingerTouch, openMainScreen, createBackup, answer, screenshot, tarsek,
};
