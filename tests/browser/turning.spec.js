// The main screen and the cleanup screen while the device turns, on the phone and the tablet:
// the bars stay below the status bar with their buttons inside the safe area, "X" closes a
// main screen opened sideways and turned upright, and the cleanup screen's rows and buttons
// keep clear of the sensor housing.
const fs = require("node:fs");
const path = require("node:path");
const { test, expect, settled, snapshot } = require("./device_fixture");
const {
  library, mainScreen, documentsFolder, threeFingerTouch, screenshot,
} = require("./main_screen");

// Two leftovers whose names are longer than any row is wide.
const stem = "ban-sao-luu-cu-".repeat(10);
const ticked = `${stem}a.tmp`;
const unticked = `${stem}b.tmp`;

// Turns the device to `orientation` ("portrait" or "landscape") and waits for the new frame.
async function turn(page, orientation) {
  const shown = page.getByTestId("device.screen");
  const now = await shown.textContent();
  if (now.includes(orientation === "portrait" ? "portrait" : "landscape")) return;
  await page.getByTestId("control.rotate").click();
  await expect(shown).toContainText(orientation === "portrait" ? "portrait" : "landscape");
  await settled(page);
}

// A view's box in screen points.
async function boxOnScreen(phone, locator) {
  const screen = await phone.boundingBox();
  const box = await locator.boundingBox();
  return { x: box.x - screen.x, y: box.y - screen.y, width: box.width, height: box.height };
}

// The screen's size and safe-area insets as the device reports them.
async function safeArea(page) {
  const { screen } = await snapshot(page);
  const [top, left, bottom, right] = screen.safeArea;
  return { width: screen.width, height: screen.height, top, left, bottom, right };
}

// The bar titled `title`: at the top safe-area inset, across the screen; each of its buttons
// inside the safe area; its title centred between them.
async function expectBarInsideSafeArea(page, phone, title) {
  const safe = await safeArea(page);
  const bar = phone.getByRole("navigation", { name: title });
  await expect(bar).toBeVisible();
  const barBox = await boxOnScreen(phone, bar);
  expect(barBox.y).toBeCloseTo(safe.top, 0);
  expect(barBox.x).toBeCloseTo(0, 0);
  expect(barBox.width).toBeCloseTo(safe.width, 0);
  let leftEnd = safe.left;
  let rightStart = safe.width - safe.right;
  const buttons = bar.getByRole("button");
  const count = await buttons.count();
  expect(count).toBeGreaterThan(0);
  for (let i = 0; i < count; i++) {
    const box = await boxOnScreen(phone, buttons.nth(i));
    expect(box.x).toBeGreaterThanOrEqual(safe.left);
    expect(box.x + box.width).toBeLessThanOrEqual(safe.width - safe.right + 0.5);
    if (box.x + box.width / 2 < safe.width / 2) leftEnd = Math.max(leftEnd, box.x + box.width);
    else rightStart = Math.min(rightStart, box.x);
  }
  const titleBox = await boxOnScreen(phone, bar.getByText(title, { exact: true }));
  expect(titleBox.x).toBeGreaterThanOrEqual(leftEnd - 0.5);
  expect(titleBox.x + titleBox.width).toBeLessThanOrEqual(rightStart + 0.5);
  expect(titleBox.x + titleBox.width / 2).toBeCloseTo((safe.left + safe.width - safe.right) / 2, 0);
}

// The cleanup screen's buttons at the safe area's edges, and its rows inside the safe area
// with their long names cut short, whether ticked or not.
async function expectCleanupInsideSafeArea(page, phone) {
  const safe = await safeArea(page);
  const scan = await boxOnScreen(phone, phone.getByRole("button", { name: "🔍 Quét lại" }));
  expect(scan.x).toBeCloseTo(safe.left + 20, 0);
  const clean = await boxOnScreen(phone, phone.getByRole("button", { name: /^🗑️ Xóa/ }));
  expect(clean.x + clean.width).toBeCloseTo(safe.width - safe.right - 20, 0);
  const rows = phone.getByRole("listitem").filter({ hasText: "💡" });
  await expect(rows).toHaveCount(2);
  for (let i = 0; i < 2; i++) {
    const row = await boxOnScreen(phone, rows.nth(i));
    expect(row.x).toBeGreaterThanOrEqual(safe.left - 0.5);
    expect(row.x + row.width).toBeLessThanOrEqual(safe.width - safe.right + 0.5);
  }
  const names = rows.locator(".UILabel").filter({ hasText: new RegExp(`^🗑 ${stem}`) });
  await expect(names).toHaveCount(2);
  for (let i = 0; i < 2; i++) {
    const name = names.nth(i);
    const box = await boxOnScreen(phone, name);
    expect(box.x + box.width).toBeLessThanOrEqual(safe.width - safe.right - 30 + 0.5);
    // The line is cut with an ellipsis: its text is wider than the box it is drawn in.
    const line = name.locator(".line");
    await expect(line).toHaveCSS("text-overflow", "ellipsis");
    expect(await line.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(true);
  }
}

test.describe("a host with leftovers, turned", () => {
  test.use({
    deviceOptions: {
      insert: [library],
      prepare: (host) => {
        const documents = path.join(host, "Data", "Documents");
        fs.writeFileSync(path.join(documents, ticked), "z".repeat(300));
        fs.writeFileSync(path.join(documents, unticked), "z".repeat(200));
      },
    },
  });

  for (const idiom of ["phone", "pad"]) {
    test(`${idiom}: the bars follow each turn and the screens keep inside the safe area`, async ({ page, device, phone }) => {
      expect(fs.existsSync(path.join(documentsFolder(device), ticked))).toBe(true);
      await expect(mainScreen(phone)).toBeVisible();
      await settled(page);
      if (idiom === "pad") {
        await page.getByTestId("control.idiom").selectOption("pad");
        await expect(page.getByTestId("device.screen")).toHaveText("820 × 1180 points, portrait");
        await settled(page);
      }
      // Closed upright, opened sideways.
      await phone.getByRole("button", { name: "X", exact: true }).click();
      await expect(mainScreen(phone)).toHaveCount(0);
      await turn(page, "landscape");
      await threeFingerTouch(page, phone);
      await expect(mainScreen(phone)).toBeVisible();
      await settled(page);
      await expectBarInsideSafeArea(page, phone, "Tarsek Backup");
      await screenshot(phone, `turning-${idiom}-main-landscape`);

      // Turned upright: the bar below the status bar, "X" on the screen and closing it.
      await turn(page, "portrait");
      await expectBarInsideSafeArea(page, phone, "Tarsek Backup");
      await screenshot(phone, `turning-${idiom}-main-portrait`);
      await phone.getByRole("button", { name: "X", exact: true }).click();
      await expect(mainScreen(phone)).toHaveCount(0);

      // The cleanup screen, upright and then sideways.
      await threeFingerTouch(page, phone);
      await expect(mainScreen(phone)).toBeVisible();
      await settled(page);
      await phone.getByRole("button", { name: "🧹 Dọn dẹp", exact: true }).click();
      const title = "🧹 Dọn dẹp file rác";
      await expect(phone.getByRole("navigation", { name: title })).toBeVisible();
      await expect(phone.getByText(/^Tìm thấy 2 file\/thư mục rác/)).toBeVisible();
      await settled(page);
      // One long name ticked, the other not.
      await phone.getByRole("listitem").filter({ hasText: "💡" }).filter({ hasText: ticked }).click();
      await expect(phone.getByRole("button", { name: "🗑️ Xóa (1)" })).toBeVisible();
      await settled(page);
      await expectBarInsideSafeArea(page, phone, title);
      await expectCleanupInsideSafeArea(page, phone);
      await screenshot(phone, `turning-${idiom}-cleanup-portrait`);
      await turn(page, "landscape");
      await expect(phone.getByRole("button", { name: "🗑️ Xóa (1)" })).toBeVisible();
      await expectBarInsideSafeArea(page, phone, title);
      await expectCleanupInsideSafeArea(page, phone);
      await screenshot(phone, `turning-${idiom}-cleanup-landscape`);
      await phone.getByRole("button", { name: "Đóng", exact: true }).click();
      await expect(phone.getByRole("navigation", { name: title })).toHaveCount(0);
      await settled(page);
      await expectBarInsideSafeArea(page, phone, "Tarsek Backup");
    });
  }
});
