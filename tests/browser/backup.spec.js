// Tarsek Backup inside the demo host, driven through the device's page as a person would: the
// main screen opened with three fingers, a backup made and restored, the automatic backup
// after a return from the background, the banner of a refused cloud token.
const fs = require("node:fs");
const path = require("node:path");
const { test, expect, settled, startDevice } = require("./device_fixture");
const { startFakeCloud, cloudEnvironment, plist } = require("./cloud_fixture");
const {
  library, screenshots, bundleID, mainScreen, backupRows, backupRow, dialog, documentsFolder,
  backupFiles, sizeText, threeFingerTouch, openMainScreen, createBackup, answer, screenshot,
  tarsek, pixels, boxOnPhone,
} = require("./main_screen");

test.use({ deviceOptions: { insert: [library] } });

test("three fingers open the main screen over the host", async ({ page, device, phone }) => {
  await openMainScreen(page, phone);
  for (const text of ["Tự động sao lưu", "Xóa sao lưu tự động cũ", "Upload lên Cloud",
    "📦 Danh sách sao lưu", "Phiên bản: 1.0"]) {
    await expect(phone.getByText(text, { exact: true })).toBeVisible();
  }
  await expect(phone.getByText(/^Chưa có sao lưu/)).toBeVisible();
  // The three policy switches are off on a host that never set them.
  const switches = phone.getByRole("switch");
  await expect(switches).toHaveCount(3);
  for (let i = 0; i < 3; ++i) await expect(switches.nth(i)).toHaveAttribute("aria-checked", "false");
  // Drawn where the toolkit puts it: the bar below the status bar, the screen's full width.
  const screenBox = await phone.boundingBox();
  const barBox = await mainScreen(phone).boundingBox();
  expect(barBox.y - screenBox.y).toBeCloseTo(47, 0);
  expect(barBox.width).toBeCloseTo(390, 0);
  // The donate title shrinks into the room inside its border, whole: no end of it is cut off
  // or drawn over the border.
  const donate = phone.getByRole("button", { name: /^☕ Donate/ });
  const [textBox, buttonBox, fontSize] = await donate.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el.querySelector(".text"));
    const text = range.getBoundingClientRect(), box = el.getBoundingClientRect();
    return [[text.left, text.right], [box.left, box.right],
      parseFloat(getComputedStyle(el.querySelector(".text")).fontSize)];
  });
  expect(textBox[0]).toBeGreaterThanOrEqual(buttonBox[0] + 4);
  expect(textBox[1]).toBeLessThanOrEqual(buttonBox[1] - 4);
  expect(fontSize).toBeLessThan(15);
  expect(fontSize).toBeGreaterThanOrEqual(7.5);
  fs.mkdirSync(screenshots, { recursive: true });
  await phone.screenshot({ path: path.join(screenshots, "main-screen.png") });
});

test("a backup made with Tạo Mới appears in the list with its size", async ({ page, device, phone }) => {
  await openMainScreen(page, phone);
  const name = await createBackup(page, phone);
  const files = backupFiles(device);
  expect(files).toHaveLength(1);
  const bytes = fs.statSync(path.join(documentsFolder(device), files[0])).size;
  const row = backupRow(phone, name);
  await expect(row).toHaveCount(1);
  await expect(row.getByText(sizeText(bytes), { exact: true })).toBeVisible();
  await expect(row.getByText(/^\d\d\/\d\d\/\d{4} \d\d:\d\d$/)).toBeVisible();
  await expect(phone.getByText(/^Chưa có sao lưu/)).toBeHidden();
});

// The screens a backup is made on with the keyboard: the name typed into the alert's field and
// Return pressed, the alert standing whole above the keyboard meanwhile.
const keyboardScreens = [
  ["phone", "phone", "390 × 844 points, portrait", 47],
  ["phone-landscape", "phone", "844 × 390 points, landscapeLeft", 0],
  ["tablet-portrait", "pad", "820 × 1180 points, portrait", 24],
  ["tablet-landscape", "pad", "1180 × 820 points, landscapeLeft", 24],
];
for (const [screenName, idiom, screenText, safeTop] of keyboardScreens) {
  test(`a backup is named in the alert and made with Return on the ${screenName}`, async ({ page, device, phone }) => {
    await expect(mainScreen(phone)).toBeVisible();
    if (idiom === "pad") await page.getByTestId("control.idiom").selectOption("pad");
    if (screenText.includes("landscape")) await page.getByTestId("control.rotate").click();
    await expect(page.getByTestId("device.screen")).toHaveText(screenText);
    await openMainScreen(page, phone);
    // A short screen shows the button once the main screen is scrolled to it, as a user does.
    const create = phone.getByRole("button", { name: "Tạo Mới" });
    const screenBox = await phone.boundingBox();
    for (let i = 0; i < 20; ++i) {
      const button = await create.boundingBox();
      if (button.y + button.height <= screenBox.y + screenBox.height - 30) break;
      await page.mouse.move(screenBox.x + screenBox.width / 2, screenBox.y + screenBox.height / 2);
      await page.mouse.wheel(0, 80);
      await settled(page);
    }
    await create.click();
    const alert = dialog(phone, "Tạo Sao lưu");
    await expect(alert).toBeVisible();
    const keyboard = page.getByRole("group", { name: "Keyboard" });
    await expect(keyboard).toBeVisible();
    await settled(page);
    // The box, its field and its buttons lie below the safe area's top and above the keyboard.
    const keyboardTop = (await keyboard.boundingBox()).y;
    const box = await alert.getByTestId("alert").boundingBox();
    expect(box.y).toBeGreaterThanOrEqual(screenBox.y + safeTop);
    for (const part of [alert.getByTestId("alert"), alert.getByRole("textbox"),
      alert.getByRole("button", { name: "Tạo", exact: true }),
      alert.getByRole("button", { name: "Hủy", exact: true })]) {
      const frame = await part.boundingBox();
      expect(frame.y + frame.height).toBeLessThanOrEqual(keyboardTop + 0.5);
      expect(frame.y).toBeGreaterThanOrEqual(box.y - 0.5);
    }
    await expect(alert.getByText("Nhập tên cho bản sao lưu")).toBeVisible();
    // The dark alert over the screen dimmed by half, its field's keyboard dark, hairlines of
    // the dark separator colour above its two buttons and between them.
    await expect(alert).toHaveCSS("background-color", "rgba(0, 0, 0, 0.48)");
    const boxColour = [44, 44, 46];
    const keys = await boxOnPhone(phone, keyboard);
    const cancel = await boxOnPhone(phone, alert.getByRole("button", { name: "Hủy", exact: true }));
    const middle = cancel.x + cancel.width;
    const [keyboardColour, ...drawn] = await pixels(phone, [[keys.x + 1.5, keys.y + 2],
      ...[-1, 0, 1].map((dx) => [middle + dx, cancel.y + cancel.height / 2]),
      ...[-1, 0, 1].map((dy) => [cancel.x + cancel.width / 2, cancel.y + dy])]);
    expect(keyboardColour).toEqual([43, 43, 45]);
    const lightest = (colours) => Math.max(...colours.map((c) => c[0]));
    expect(drawn.flat().every((channel) => channel >= boxColour[0] - 1)).toBe(true);
    expect(lightest(drawn.slice(0, 3))).toBeGreaterThan(60);  // between the buttons
    expect(lightest(drawn.slice(3))).toBeGreaterThan(60);  // above them
    // Each one pixel of the page thick, as the platform's are one of its screen.
    const lines = alert.getByTestId("alert.separator");
    await expect(lines).toHaveCount(2);
    for (const line of await lines.all()) {
      const { width, height } = await line.boundingBox();
      expect(Math.min(width, height)).toBeCloseTo(1, 2);
    }
    await screenshot(phone, `create-alert-${screenName}`);

    const field = alert.getByRole("textbox");
    const suggested = (await field.textContent()).replace(/\|$/, "");
    for (let i = 0; i < suggested.length; ++i) await page.keyboard.press("Backspace");
    await expect(field).not.toHaveText(/notes/);
    const name = `Chuyến đi ${screenName}`;
    await page.keyboard.type(name);
    await expect(field).toHaveText(new RegExp(`^${name}\\|?$`));
    await page.keyboard.press("Enter");
    await expect(alert).toHaveCount(0);
    await expect(keyboard).toBeHidden();
    const done = dialog(phone, "Thành công");
    await expect(done).toBeVisible({ timeout: 15000 });
    await answer(page, done, "OK");
    await expect(backupRows(phone).filter({ hasText: name })).toHaveCount(1);
    expect(backupFiles(device)).toHaveLength(1);
    await screenshot(phone, `backup-made-${screenName}`);
  });
}

// What the restore's success alert is answered with, and what must follow.
const restoreAnswers = [
  ["Để sau", async ({ phone, device }) => {
    await expect(dialog(phone, "Khôi phục thành công!")).toHaveCount(0);
    await expect(mainScreen(phone)).toBeVisible();
    expect(device.child.exitCode).toBe(null);
  }],
  ["🔄 Khởi động lại", async ({ page, device }) => {
    // The host ends at once with status 0, the restored files on disk for its next start.
    await new Promise((resolve) => {
      if (device.child.exitCode !== null) resolve();
      else device.child.once("exit", resolve);
    });
    expect(device.child.exitCode).toBe(0);
    await expect(page.getByText("Disconnected; retrying…")).toBeVisible();
  }],
];
for (const [answer, after] of restoreAnswers) {
  test(`restore from the row menu brings a changed document back, answered with ${answer}`, async ({ page, device, phone }) => {
    const note = path.join(documentsFolder(device), "Ghi chú.txt");
    const original = fs.readFileSync(note);
    await openMainScreen(page, phone);
    const name = await createBackup(page, phone);
    fs.writeFileSync(note, "changed after the backup");

    await backupRow(phone, name).click();
    const menu = dialog(phone, name);
    await expect(menu.getByText("Chọn hành động")).toBeVisible();
    await settled(page);
    await menu.getByRole("button", { name: "Khôi phục" }).click();
    const confirm = dialog(phone, "Xác nhận");
    await expect(confirm.getByText("Dữ liệu hiện tại sẽ bị ghi đè. Tiếp tục?")).toBeVisible();
    await settled(page);
    await confirm.getByRole("button", { name: "Khôi phục" }).click();
    const done = dialog(phone, "Khôi phục thành công!");
    await expect(done).toBeVisible({ timeout: 15000 });
    expect(fs.readFileSync(note)).toEqual(original);
    await settled(page);
    await done.getByRole("button", { name: answer }).click();
    await after({ page, device, phone });
  });
}

test("the automatic backup runs after a return from the background and shows its indicator", async ({ page, device, phone }) => {
  await openMainScreen(page, phone);
  const automatic = phone.getByRole("switch").first();
  await automatic.click();
  await expect(automatic).toHaveAttribute("aria-checked", "true");
  await phone.getByRole("button", { name: "X", exact: true }).click();
  await expect(mainScreen(phone)).toHaveCount(0);

  // The checks that returns from the background asked for, skipped or made.
  const returnChecks = () => device.stderr.split("\n").filter((line) =>
    /(=== AUTO BACKUP CHECK: |Skipping auto backup check \(too soon\) - ).*(background|applicationDidBecomeActive)/
      .test(line));
  // The launch made a check; a return within 10 seconds of it is skipped, a later one checks.
  let rounds = 0;
  for (;;) {
    const before = returnChecks().length;
    await page.getByTestId("control.home").click();
    await expect(page.getByTestId("device.state")).toHaveText("background");
    await page.getByTestId("control.open").click();
    await expect(page.getByTestId("device.state")).toHaveText("active");
    await expect.poll(() => returnChecks().length).toBeGreaterThan(before);
    ++rounds;
    if (returnChecks().at(-1).includes("=== AUTO BACKUP CHECK")) break;
    expect(rounds).toBeLessThan(10);
  }
  expect(rounds).toBeGreaterThan(1);
  expect(returnChecks()).toHaveLength(rounds);

  const indicator = phone.locator('[data-kind="FloatingBackupIndicator"]');
  await expect(indicator).toBeVisible();
  await expect(indicator.getByText("100%", { exact: true })).toBeVisible();
  await settled(page);
  // Near the top right corner: its centre 20 points plus its width from the right edge, at 100.
  const screenBox = await phone.boundingBox();
  const box = await indicator.boundingBox();
  expect(box.width).toBeCloseTo(70, 0);
  expect(box.height).toBeCloseTo(70, 0);
  expect(box.x + box.width / 2 - screenBox.x).toBeCloseTo(390 - 70 - 20, 0);
  expect(box.y + box.height / 2 - screenBox.y).toBeCloseTo(100, 0);
  fs.mkdirSync(screenshots, { recursive: true });
  await phone.screenshot({ path: path.join(screenshots, "floating-indicator.png") });
  await expect(indicator).toBeHidden();

  const today = (await page.getByTestId("device.time").textContent()).slice(0, 10);
  expect(backupFiles(device)).toEqual([
    expect.stringMatching(new RegExp(`^Auto_${bundleID.replaceAll(".", "\\.")}_${today}`)),
  ]);
  await threeFingerTouch(page, phone);
  await expect(mainScreen(phone)).toBeVisible();
  const prefix = JSON.stringify(`Auto ${bundleID} ${today}`);
  const row = backupRows(phone).filter({ has: page.locator(`[aria-label^=${prefix}]`) });
  await expect(row).toHaveCount(1);
  const bytes = fs.statSync(path.join(documentsFolder(device), backupFiles(device)[0])).size;
  await expect(row.getByText(sizeText(bytes), { exact: true })).toBeVisible();
});

test("a backup exported to Files, deleted and imported again is listed again", async ({ page, device, phone }) => {
  await openMainScreen(page, phone);
  const name = await createBackup(page, phone);
  const [made] = backupFiles(device);
  const bytes = fs.statSync(path.join(documentsFolder(device), made)).size;

  await phone.getByRole("button", { name: "Xuất", exact: true }).click();
  const choose = dialog(phone, "Xuất sao lưu");
  await expect(choose.getByText("Chọn sao lưu để xuất")).toBeVisible();
  await settled(page);
  await choose.getByRole("button", { name }).click();
  const share = page.getByTestId("panel.share");
  await expect(share).toBeVisible();
  // The sheet over the dark screen is dark: its rows on the grouped background, light texts.
  await expect(phone.getByTestId("share.sheet")).toHaveCSS("background-color", "rgb(28, 28, 30)");
  await expect(phone.getByTestId("share.saveToFiles")).toHaveCSS("background-color", "rgb(44, 44, 46)");
  await expect(phone.getByTestId("share.header").locator(".text")).toHaveCSS("color", "rgb(255, 255, 255)");
  await settled(page);
  await screenshot(phone, "share-sheet");
  await page.getByTestId("share.Save to Files").click();
  await expect(share).toBeHidden();
  const files = fs.readdirSync(path.join(device.folder, "Files"));
  expect(files).toHaveLength(1);
  await expect(page.getByTestId("panel.files")).toContainText(files[0]);
  const exported = path.join(device.folder, "Files", files[0]);
  expect(fs.readFileSync(exported)).toEqual(fs.readFileSync(path.join(documentsFolder(device), made)));

  await settled(page);
  await backupRow(phone, name).click();
  // Each sheet is answered once it is still: a tap while it slides in misses its button.
  await answer(page, dialog(phone, name), "Xóa");
  const confirm = dialog(phone, "Xác nhận xóa");
  await expect(confirm.getByText("Bạn có chắc muốn xóa bản sao lưu này?")).toBeVisible();
  await answer(page, confirm, "Xóa");
  const deleted = dialog(phone, "Thành công");
  await expect(deleted.getByText("Xóa thành công!")).toBeVisible();
  expect(backupFiles(device)).toEqual([]);
  // Gone and still before "Nhập" is tapped: a tap during its fade lands on its backdrop.
  await answer(page, deleted, "OK");
  await expect(backupRow(phone, name)).toHaveCount(0);
  await expect(phone.getByText(/^Chưa có sao lưu/)).toBeVisible();

  // No cloud is configured: "Nhập" goes straight to the document picker.
  await phone.getByRole("button", { name: "Nhập", exact: true }).click();
  await expect(page.getByTestId("panel.documentPicker")).toBeVisible();
  await page.getByTestId(`picker.file.${files[0]}`).click();
  const imported = dialog(phone, "Thành công");
  await expect(imported.getByText("Nhập sao lưu thành công!")).toBeVisible();
  await settled(page);
  await imported.getByRole("button", { name: "OK" }).click();
  const row = backupRow(phone, name);
  await expect(row).toHaveCount(1);
  await expect(row.getByText(sizeText(bytes), { exact: true })).toBeVisible();
  expect(backupFiles(device)).toHaveLength(1);
});

test("the indicator of a test run dragged and let go in the left third snaps to the left edge", async ({ page, device, phone }) => {
  await openMainScreen(page, phone);
  const automatic = phone.getByRole("switch").first();
  await automatic.click();
  await expect(automatic).toHaveAttribute("aria-checked", "true");
  await phone.getByRole("button", { name: "🧪 Test tự động sao lưu (xem thông báo nổi)" }).click();
  await expect(dialog(phone, "Thành công")
    .getByText("Đã chạy sao lưu tự động! Xem thông báo nổi ở góc phải màn hình.")).toBeVisible();
  const indicator = phone.locator('[data-kind="FloatingBackupIndicator"]');
  await expect(indicator).toBeVisible();
  // From its first place, centred at (300, 100), to (80, 300): the left third of 390 points.
  const screenBox = await phone.boundingBox();
  const at = (x, y) => [screenBox.x + x, screenBox.y + y];
  await page.mouse.move(...at(300, 100));
  await page.mouse.down();
  for (let step = 1; step <= 10; ++step) {
    await page.mouse.move(...at(300 - 22 * step, 100 + 20 * step));
  }
  await page.mouse.up();
  const centre = async () => {
    const box = await indicator.boundingBox();
    return box && [Math.round(box.x + box.width / 2 - screenBox.x),
      Math.round(box.y + box.height / 2 - screenBox.y)];
  };
  // Half its width plus 10 points from the left edge, at the height where it was let go.
  await expect.poll(centre).toEqual([45, 300]);
});

test.describe("a cloud that refuses the stored refresh token", () => {
  const client = { client_id: "tarsek-e2e-client", client_secret: "tarsek-e2e-secret" };
  const refreshToken = "tarsek-e2e-refresh-token";
  const cloudTest = test.extend({
    fakeCloud: async ({}, use) => {
      const cloud = await startFakeCloud();
      // Known once, then revoked: the service answers the refresh with invalid_grant.
      await cloud.control("seed", { google: { clients: [client], refresh_tokens: [refreshToken] } });
      await cloud.control("revoke", { service: "google", refresh_token: refreshToken });
      await use(cloud);
      await cloud.stop();
    },
    device: async ({ fakeCloud }, use) => {
      const device = await startDevice({
        insert: [library],
        // A host whose user configured Google Drive and the upload earlier and closed the
        // screen once: the launch's check of the day goes to the cloud first.
        prepare: (host) => {
          const settings = path.join(host, "Data", "Library", "Preferences", `${bundleID}.plist`);
          fs.writeFileSync(settings, plist({
            AppBackupTweak_FirstLaunchCompleted: true,
            AppBackupTweak_AutoBackupEnabled: true,
            UploadToCloud: true,
            CloudBackupConfigured: true,
            CloudStorageType: 0,
            GoogleDriveClientID: client.client_id,
            GoogleDriveClientSecret: client.client_secret,
            GoogleDriveRefreshToken: refreshToken,
          }));
        },
        env: cloudEnvironment(fakeCloud.base),
      });
      await use(device);
      await device.stop();
    },
  });

  cloudTest("the token banner slides in over the host and its button opens the main screen", async ({ page, device, phone }) => {
    const banner = phone.getByRole("button", { name: "⚙️ Mở cấu hình Cloud" }).locator("..");
    await expect(banner).toBeVisible();
    await expect(banner.getByText("Google Drive Refresh Token đã hết hạn. Vui lòng cấu hình lại."))
      .toBeVisible();
    await expect(banner.getByText("⚠️", { exact: true })).toBeVisible();
    await expect(banner.getByRole("button", { name: "✕" })).toBeVisible();
    await settled(page);
    // Below the status bar, the window's full width, 80 points high, red.
    const screenBox = await phone.boundingBox();
    const box = await banner.boundingBox();
    expect(box.y - screenBox.y).toBeCloseTo(47, 0);
    expect(box.x - screenBox.x).toBeCloseTo(0, 0);
    expect(box.width).toBeCloseTo(390, 0);
    expect(box.height).toBeCloseTo(80, 0);
    await expect(banner).toHaveCSS("background-color", "rgb(230, 77, 77)");
    fs.mkdirSync(screenshots, { recursive: true });
    await phone.screenshot({ path: path.join(screenshots, "token-banner.png") });
    // The run stopped at the refused token: no backup was made.
    expect(device.stderr).toContain("❌ Token invalid: ");
    expect(backupFiles(device)).toEqual([]);

    await banner.getByRole("button", { name: "⚙️ Mở cấu hình Cloud" }).click();
    await expect(banner).toHaveCount(0);
    await expect(mainScreen(phone)).toBeVisible();
  });
});

test.describe("backups named after the host and the minute", () => {
  // Two backups made a minute apart with the names "Tạo" offers, before the device starts.
  const names = [`${bundleID} 2026-12-22 19:30`, `${bundleID} 2026-12-22 19:31`];
  test.use({ deviceOptions: { insert: [library], prepare: (host) => {
    for (const name of names) tarsek(host, ["backup", name]);
  } } });

  // The text drawn for the name label of the row named `name`, and whether it fits its box.
  async function drawnName(phone, name) {
    const label = backupRow(phone, name).locator(`[aria-label=${JSON.stringify(name)}]`);
    await expect(label).toHaveCount(1);
    return label.evaluate((el) => {
      // The line that holds the text clips it: what is drawn fits when nothing overflows it.
      const line = el.querySelector(".text .line");
      return { text: line.textContent, fits: line.scrollWidth <= line.clientWidth };
    });
  }

  test("rows show where default names differ, and a blank name takes the default", async ({ page, phone }) => {
    await openMainScreen(page, phone);
    const shots = [["portrait", "backup-names"]];
    for (const [turn, shot] of [...shots, ["rotate", "backup-names-landscape"],
      ["pad", "backup-names-tablet"], ["pad-rotate", "backup-names-tablet-landscape"]]) {
      if (turn === "rotate" || turn === "pad-rotate") await page.getByTestId("control.rotate").click();
      if (turn === "pad") {
        await page.getByTestId("control.rotate").click();  // back to portrait
        await page.getByTestId("control.idiom").selectOption("pad");
        await settled(page);
        await openMainScreen(page, phone);  // opened again, laid out for the tablet
      }
      await settled(page);
      if (turn === "rotate") {
        // The list lies below the fold of a landscape phone.
        await phone.hover();
        await page.mouse.wheel(0, 600);
        await settled(page);
      }
      const drawn = [];
      for (const name of names) {
        const { text, fits } = await drawnName(phone, name);
        // The minute that tells them apart is in view, and the text fits its label.
        expect(text.endsWith(name.slice(-5)), `${turn}: ${text}`).toBe(true);
        expect(text.startsWith("com.ex"), `${turn}: ${text}`).toBe(true);
        expect(fits, `${turn}: ${text}`).toBe(true);
        drawn.push(text);
      }
      expect(new Set(drawn).size).toBe(names.length);
      await screenshot(phone, shot);
    }
    await page.getByTestId("control.rotate").click();
    await page.getByTestId("control.idiom").selectOption("phone");
    await settled(page);

    // A name erased down to blanks makes the backup "Tạo" offers.
    await phone.getByRole("button", { name: "Tạo Mới" }).click();
    const alert = dialog(phone, "Tạo Sao lưu");
    await expect(alert).toBeVisible();
    await settled(page);
    const field = alert.getByRole("textbox");
    const offered = (await field.textContent()).replace(/\|$/, "");
    expect(offered).toMatch(/^com\.example\.notes \d{4}-\d\d-\d\d \d\d:\d\d$/);
    for (let i = 0; i < offered.length; i++) await page.getByTestId("key.delete").click();
    for (let i = 0; i < 3; i++) await page.getByTestId("key.space").click();
    await expect(field).toHaveText(/^ {3}\|?$/);
    await answer(page, alert, "Tạo");
    const done = dialog(phone, "Thành công");
    await expect(done).toBeVisible({ timeout: 15000 });
    await answer(page, done, "OK");
    // The new row and its menu carry the default name (its minute is the backup's).
    const made = backupRows(phone).locator(`[aria-label^=${JSON.stringify(bundleID + " ")}]`);
    await expect(made).toHaveCount(3);
    const labels = await made.evaluateAll((els) => els.map((el) => el.getAttribute("aria-label")));
    const fresh = labels.filter((label) => !names.includes(label));
    expect(fresh).toHaveLength(1);
    expect(fresh[0]).toMatch(/^com\.example\.notes \d{4}-\d\d-\d\d \d\d:\d\d$/);
    await backupRow(phone, fresh[0]).click();
    const menu = dialog(phone, fresh[0]);
    await expect(menu.getByText("Chọn hành động")).toBeVisible();
    await answer(page, menu, "Hủy");
  });
});
