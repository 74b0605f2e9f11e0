// The cleanup screen and the log screen inside the demo host, driven through the device's page:
// leftovers planted in the host before the device starts are listed, one is ticked and deleted;
// the operation log of the run is listed and opened.
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { test, expect, settled } = require("./device_fixture");
const {
  library, mainScreen, dialog, documentsFolder, openMainScreen, createBackup, answer, screenshot,
} = require("./main_screen");

// The height a view is drawn with; the page draws each frame anew, so a box read while an
// element is replaced is none, and the caller polls.
async function height(locator) {
  const box = await locator.boundingBox();
  return box ? box.height : NaN;
}

// What an interrupted backup left in the backup folder: its staging folder with two property
// lists in it, and a temporary file.
const staging = "tarsekbackup_Ghi chú cũ_20261220-101500";
const temporary = "upload-part.tmp";

test.describe("a host with leftovers of interrupted work", () => {
  test.use({
    deviceOptions: {
      insert: [library],
      prepare: (host) => {
        const folder = path.join(host, "Data", "Documents", staging);
        fs.mkdirSync(folder);
        fs.writeFileSync(path.join(folder, "Info.plist"), "x".repeat(3072));
        fs.writeFileSync(path.join(folder, "Manifest.plist"), "y".repeat(2048));
        fs.writeFileSync(path.join(host, "Data", "Documents", temporary), "z".repeat(100));
      },
    },
  });

  test("the cleanup screen lists them and deletes the one ticked", async ({ page, device, phone }) => {
    await openMainScreen(page, phone);
    await phone.getByRole("button", { name: "🧹 Dọn dẹp", exact: true }).click();
    const screen = phone.getByRole("navigation", { name: "🧹 Dọn dẹp file rác" });
    await expect(screen).toBeVisible();
    await expect(phone.getByText("Tìm và xóa các file/thư mục backup chưa hoàn thiện")).toBeVisible();
    // The folder counts what lies in it.
    const status = phone.getByText(/^Tìm thấy \d+ file\/thư mục rác • Tổng: /);
    await expect(status).toHaveText("Tìm thấy 2 file/thư mục rác • Tổng: 5.1 KB");
    await expect(status).toHaveCSS("color", "rgb(255, 128, 0)");
    const rows = phone.getByRole("listitem").filter({ hasText: "💡" });
    await expect(rows).toHaveCount(2);
    // The list is in the order of the entries' own sizes, which for a folder depends on the
    // file system: each row is known by its name.
    const folderRow = rows.filter({ hasText: staging });
    await expect(folderRow.getByText(`📁 ${staging}`, { exact: true })).toBeVisible();
    await expect(folderRow.getByText("📦 5.0 KB", { exact: true })).toBeVisible();
    await expect(folderRow.getByText("💡 Thư mục tạm từ quá trình backup/restore", { exact: true }))
      .toBeVisible();
    const fileRow = rows.filter({ hasText: temporary });
    await expect(fileRow.getByText(`🗑 ${temporary}`, { exact: true })).toBeVisible();
    await expect(fileRow.getByText("💡 File tạm thời", { exact: true })).toBeVisible();
    // 85 points for a row with a reason.
    await expect.poll(() => height(folderRow)).toBeCloseTo(85, 0);
    const clean = phone.getByRole("button", { name: /^🗑️ Xóa/ });
    await expect(clean).toHaveText("🗑️ Xóa đã chọn");
    await expect(clean).toHaveAttribute("aria-disabled", "true");

    await settled(page);
    await folderRow.click();
    await expect(folderRow.getByRole("img", { name: "checkmark" })).toBeVisible();
    await expect(fileRow.getByRole("img", { name: "checkmark" })).toHaveCount(0);
    await expect(clean).toHaveText("🗑️ Xóa (1)");
    await expect(clean).not.toHaveAttribute("aria-disabled");
    await expect(clean).toHaveCSS("background-color", "rgb(255, 0, 0)");
    await settled(page);
    // A faint hairline between the two rows, none under the last, inset from the left.
    const lines = rows.locator(".separator");
    await expect(lines).toHaveCount(1);
    await expect(lines).toHaveCSS("background-color", "rgba(255, 255, 255, 0.12)");
    await expect(lines).toHaveCSS("left", "16px");
    await screenshot(phone, "cleanup-screen");

    await clean.click();
    const confirm = dialog(phone, "Xác nhận xóa");
    await expect(confirm.getByText("Bạn có chắc chắn muốn xóa 1 file/thư mục đã chọn?")).toBeVisible();
    // The alert in the dark look the screen asks for: a dark grey box, light texts, the dark
    // style's red for the destructive action.
    await expect(confirm.getByTestId("alert")).toHaveCSS("background-color", "rgb(44, 44, 46)");
    await expect(confirm.getByText("Xác nhận xóa", { exact: true })).toHaveCSS("color", "rgb(255, 255, 255)");
    await expect(confirm.getByRole("button", { name: "Xóa", exact: true }).locator(".text"))
      .toHaveCSS("color", "rgb(255, 69, 58)");
    await settled(page);
    await screenshot(phone, "cleanup-confirm-alert");
    await answer(page, confirm, "Xóa");
    await expect(phone.getByText("✅ Đã xóa 1 file/thư mục", { exact: true })).toBeVisible();
    expect(fs.existsSync(path.join(documentsFolder(device), staging))).toBe(false);
    expect(fs.existsSync(path.join(documentsFolder(device), temporary))).toBe(true);
    // The scan that follows lists what is left.
    await expect(status).toHaveText("Tìm thấy 1 file/thư mục rác • Tổng: 100 B");
    await expect(rows).toHaveCount(1);
    await expect(rows.first().getByText(`🗑 ${temporary}`, { exact: true })).toBeVisible();
    await expect(clean).toHaveText("🗑️ Xóa đã chọn");

    await phone.getByRole("button", { name: "Đóng", exact: true }).click();
    await expect(screen).toHaveCount(0);
    await expect(mainScreen(phone)).toBeVisible();
  });
});

// A backup that another process of the host is running: it holds the operation lock in the
// host's temporary folder and has recorded its staging folder as a working item.
const running = "tarsekbackup_Ghi chú_20270104-164500";

function holdOperation(host, items) {
  const temporaryFolder = path.join(host, "Data", "tmp");
  fs.mkdirSync(temporaryFolder, { recursive: true });
  const strings = items.map((item) => `<string>${item}</string>`).join("");
  fs.writeFileSync(path.join(temporaryFolder, ".tarsek_operation.plist"),
    '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
    `<key>workingItems</key><array>${strings}</array></dict></plist>\n`);
  // A lock on the whole file, held until the holder's input closes.
  const holder = spawn("python3", ["-c", [
    "import fcntl, sys",
    "f = open(sys.argv[1], 'a')",
    "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
    "print('held', flush=True)",
    "sys.stdin.read()",
  ].join("\n"), path.join(temporaryFolder, ".tarsek_operation.lock")],
  { stdio: ["pipe", "pipe", "inherit"] });
  const held = new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`the lock holder exited with ${code}`)));
  });
  const released = new Promise((resolve) => holder.once("exit", resolve));
  return { held, release: () => { holder.stdin.end(); return released; } };
}

test.describe("a host with a backup running in another process", () => {
  test.use({
    deviceOptions: {
      insert: [library],
      prepare: (host) => {
        const folder = path.join(host, "Data", "Documents", running);
        fs.mkdirSync(path.join(folder, "Documents"), { recursive: true });
        fs.writeFileSync(path.join(folder, "Documents", "big.bin"), "b".repeat(8192));
        fs.writeFileSync(path.join(host, "Data", "Documents", temporary), "z".repeat(100));
      },
    },
  });

  test("the cleanup screen does not offer what the backup works on", async ({ page, device, phone }) => {
    const folder = path.join(documentsFolder(device), running);
    const operation = holdOperation(device.host, [folder, `${folder}.zip`]);
    await operation.held;
    try {
      await openMainScreen(page, phone);
      await phone.getByRole("button", { name: "🧹 Dọn dẹp", exact: true }).click();
      await expect(phone.getByRole("navigation", { name: "🧹 Dọn dẹp file rác" })).toBeVisible();
      const status = phone.getByText(/^Tìm thấy \d+ file\/thư mục rác • Tổng: /);
      await expect(status).toHaveText("Tìm thấy 1 file/thư mục rác • Tổng: 100 B");
      const rows = phone.getByRole("listitem").filter({ hasText: "💡" });
      await expect(rows).toHaveCount(1);
      await expect(rows.first().getByText(`🗑 ${temporary}`, { exact: true })).toBeVisible();
      await expect(phone.getByText(`📁 ${running}`, { exact: true })).toHaveCount(0);
      await settled(page);
      await screenshot(phone, "cleanup-in-use-portrait");
      await page.getByTestId("control.rotate").click();
      await expect(page.getByTestId("device.screen")).toHaveText("844 × 390 points, landscapeLeft");
      await expect(rows).toHaveCount(1);
      await settled(page);
      await screenshot(phone, "cleanup-in-use-landscape");
      // A ticked row shows its check mark over its content and over the grey of its
      // selection, which fades after the tap.
      await rows.first().click();
      const mark = rows.first().getByRole("img", { name: "checkmark" });
      await expect(mark).toBeVisible();
      const drawnLast = await rows.first().evaluate((row) => {
        const tick = row.querySelector(":scope > svg.accessory");
        const after = [];
        for (let next = tick.nextElementSibling; next; next = next.nextElementSibling) after.push(next);
        return after.every((el) => !el.classList.contains("view"));
      });
      expect(drawnLast).toBe(true);
      await settled(page);
      await screenshot(phone, "cleanup-ticked-landscape");
      await page.getByTestId("control.idiom").selectOption("pad");
      await expect(page.getByTestId("device.screen")).toHaveText(/^820 × 1180 points|^1180 × 820 points/);
      await expect(rows).toHaveCount(1);
      await settled(page);
      await screenshot(phone, "cleanup-in-use-tablet");
    } finally {
      await operation.release();
    }
    expect(fs.existsSync(folder)).toBe(true);

    // Once the backup is over, what it left is offered again.
    await phone.getByRole("button", { name: "🔍 Quét lại", exact: true }).click();
    const status = phone.getByText(/^Tìm thấy \d+ file\/thư mục rác • Tổng: /);
    await expect(status).toHaveText(/^Tìm thấy 2 file\/thư mục rác • Tổng: /);
    await expect(phone.getByText(`📁 ${running}`, { exact: true })).toBeVisible();
  });
});

test.describe("a host with the library", () => {
  test.use({ deviceOptions: { insert: [library] } });

  test("the log screen lists the run's operation log and opens it", async ({ page, device, phone }) => {
    await openMainScreen(page, phone);
    const name = await createBackup(page, phone);
    const logs = path.join(documentsFolder(device), "BackupLogs");
    const [operationLog] = fs.readdirSync(logs).filter((file) => /^backup_.*\.log$/.test(file));
    const [, year, month, day, hour, minute, second] =
      operationLog.match(/^backup_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)\.log$/);
    const files = fs.readdirSync(logs).filter((file) => file.endsWith(".log"));
    const kilobytes = () => fs.statSync(path.join(logs, operationLog)).size / 1024;
    const before = kilobytes();

    await phone.getByRole("button", { name: "📋 Logs", exact: true }).click();
    const screen = phone.getByRole("navigation", { name: "Logs" });
    await expect(screen).toBeVisible();
    await expect(screen.getByRole("button", { name: "Xóa tất cả" })).toBeVisible();
    await expect(phone.getByText(`${files.length} bản ghi`, { exact: true })).toBeVisible();
    const row = phone.getByRole("listitem")
      .filter({ hasText: `${day}/${month}/${year} ${hour}:${minute}:${second}` });
    await expect(row).toHaveCount(1);
    await settled(page);
    // Its size when the list was read, which lies between the sizes before and after.
    const shown = Number((await row.getByText(/^\d+\.\d KB$/).textContent()).slice(0, -3));
    expect(shown).toBeGreaterThanOrEqual(Number(before.toFixed(1)));
    expect(shown).toBeLessThanOrEqual(Number(kilobytes().toFixed(1)));
    await expect(row.getByText("›", { exact: true })).toBeVisible();
    await expect.poll(() => height(row)).toBeCloseTo(60, 0);
    const lifecycle = phone.getByRole("listitem").filter({ hasText: /^tarsek_lifecycle_/ });
    await expect(lifecycle).toHaveCount(1);
    // The rows of the logs, a hairline between each two.
    const logRows = phone.getByRole("listitem").filter({ hasText: /\d\.\d KB/ });
    await expect(logRows).toHaveCount(files.length);
    await expect(logRows.locator(".separator")).toHaveCount(files.length - 1);
    await settled(page);
    await screenshot(phone, "log-list");

    await row.click();
    const detail = phone.getByRole("navigation", { name: "Chi tiết log" });
    await expect(detail).toBeVisible();
    await expect(detail.getByRole("button", { name: "← Quay lại" })).toBeVisible();
    await expect(detail.getByRole("button", { name: "Share" })).toBeVisible();
    const text = phone.getByRole("textbox").filter({ hasText: name });
    await expect(text).toHaveCount(1);
    // "Menlo", drawn with the machine's monospaced face.
    await expect(text.locator(".text")).toHaveCSS("font-family", /monospace/);
    // The file as it is on disk now, the backup's lines among it.
    await expect(text).toContainText(fs.readFileSync(path.join(logs, operationLog), "utf8")
      .split("\n").find((line) => line.includes(name)));
    await settled(page);
    await screenshot(phone, "log-detail");

    await detail.getByRole("button", { name: "← Quay lại" }).click();
    await expect(detail).toHaveCount(0);
    await expect(screen).toBeVisible();
  });
});
