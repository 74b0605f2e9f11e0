// The simulated device driven through its page as a person would: what the host shows, taps,
// typing, several fingers, the device's controls.
const fs = require("node:fs");
const path = require("node:path");
const { test, expect, probeLibrary, buildDir } = require("./device_fixture");

const lifecycle = [
  "UIApplicationWillResignActiveNotification",
  "UIApplicationDidEnterBackgroundNotification",
  "UIApplicationWillEnterForegroundNotification",
  "UIApplicationDidBecomeActiveNotification",
];

test("the host's own screen is drawn and a tap and typing reach it", async ({ page, phone }) => {
  const bar = phone.getByTestId("notes.navigationBar");
  await expect(bar).toHaveText("Ghi chú");
  const rows = phone.locator('[data-testid^="notes.document."]');
  await expect(rows).toHaveText(["Ghi chú.txt", "Projects", "Recipes"]);
  // Drawn where the snapshot puts it: below the status bar's safe area, full width.
  const screenBox = await phone.boundingBox();
  const barBox = await bar.boundingBox();
  expect(barBox.y - screenBox.y).toBeCloseTo(47, 0);
  expect(barBox.width).toBeCloseTo(390, 0);

  // A tap selects the row: the application changed its colour, and the page draws it.
  const row = phone.getByTestId("notes.document.1");
  const before = await row.evaluate((el) => getComputedStyle(el).backgroundColor);
  await row.click();
  await expect.poll(() => row.evaluate((el) => getComputedStyle(el).backgroundColor))
    .not.toBe(before);

  // A tap on the note field gives it the keyboard; typed keys go to it.
  const field = phone.getByTestId("notes.noteField");
  await field.click();
  await page.keyboard.type("Mua sữa 🥛");
  await expect(field).toHaveText(/^Mua sữa 🥛\|?$/);

  fs.mkdirSync(path.join(buildDir, "screenshots"), { recursive: true });
  await page.screenshot({ path: path.join(buildDir, "screenshots", "demo-host.png") });
});

test.describe("with a library inserted", () => {
  test.use({ deviceOptions: { insert: [probeLibrary] } });

  const gestures = [
    ["Alt+click", async (page, phone) => {
      await phone.click({ modifiers: ["Alt"], position: { x: 200, y: 400 } });
    }],
    ["the page's control", async (page) => {
      await page.getByTestId("control.threeFingers").click();
    }],
    ["three fingers of a touch screen", async (page, phone) => {
      const box = await phone.boundingBox();
      const points = [[150, 400], [200, 380], [250, 400]].map(([x, y], id) =>
        ({ x: box.x + x, y: box.y + y, id }));
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: points });
      await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    }],
  ];
  for (const [name, gesture] of gestures) {
    test(`three fingers at once reach the library's hook: ${name}`, async ({ page, device, phone }) => {
      await expect.poll(() => device.probeLines()).toContain("loaded main-thread=yes main-queue=yes windows=0");
      await gesture(page, phone);
      await expect.poll(() => device.probeLines().filter((l) => l.startsWith("touches began")))
        .toEqual([expect.stringMatching(/^touches began 3 \d+,\d+ \d+,\d+ \d+,\d+$/)]);
    });
  }

  test("home then open again posts the life-cycle notifications in order", async ({ page, device, phone }) => {
    await page.getByTestId("control.home").click();
    await expect(page.getByTestId("device.state")).toHaveText("background");
    await expect(phone).toHaveClass(/background/);
    await page.getByTestId("control.open").click();
    await expect(page.getByTestId("device.state")).toHaveText("active");
    const notifications = () => device.probeLines()
      .filter((line) => line.startsWith("notification UIApplication") && !line.includes("Launching"))
      .map((line) => line.slice("notification ".length));
    // Launch made it active once; then the four steps of going away and coming back.
    await expect.poll(notifications).toEqual([lifecycle[3], ...lifecycle]);
    const hooked = device.probeLines().filter((line) => line.startsWith("-[UIApplication"));
    expect(hooked.slice(-4)).toEqual([
      "-[UIApplication applicationWillResignActive:]",
      "-[UIApplication applicationDidEnterBackground:]",
      "-[UIApplication applicationWillEnterForeground:]",
      "-[UIApplication applicationDidBecomeActive:]",
    ]);
  });

  test("a notification posted by name from the page reaches the library", async ({ page, device, phone }) => {
    await page.getByTestId("control.notificationName").fill("TarsekHostProbeNotification");
    await page.getByTestId("control.post").click();
    await expect.poll(() => device.probeLines()).toContain("notification TarsekHostProbeNotification");
  });
});

test("rotation changes the screen's bounds and the window follows", async ({ page, phone }) => {
  const window = phone.getByTestId("notes.window");
  await expect(window).toHaveCSS("width", "390px");
  await page.getByTestId("control.rotate").click();
  await expect(page.getByTestId("device.screen")).toHaveText("844 × 390 points, landscapeLeft");
  await expect(phone).toHaveCSS("width", "844px");
  await expect(phone).toHaveCSS("height", "390px");
  await expect(window).toHaveCSS("width", "844px");
  await page.getByTestId("control.rotate").click();
  await expect(page.getByTestId("device.screen")).toHaveText("390 × 844 points, portrait");
  await expect(window).toHaveCSS("height", "844px");
});

test("the tablet option gives the tablet's screen", async ({ page, phone }) => {
  await page.getByTestId("control.idiom").selectOption("pad");
  await expect(page.getByTestId("device.screen")).toHaveText("820 × 1180 points, portrait");
  await expect(phone.getByTestId("notes.window")).toHaveCSS("width", "820px");
});

test("the page refuses a device address without its token", async ({ page, device }) => {
  const url = new URL(device.url);
  url.searchParams.set("token", "0".repeat(32));
  const response = await page.goto(url.toString());
  expect(response.status()).toBe(403);
  await expect(page.locator("body")).not.toContainText("Ghi chú");
});
