// The simulated device driven through its page as a person would: what the host shows, taps,
// typing, several fingers, the device's controls.
const fs = require("node:fs");
const path = require("node:path");
const { test, expect, probeLibrary, buildDir, settled } = require("./device_fixture");

const lifecycle = [
  "UIApplicationWillResignActiveNotification",
  "UIApplicationDidEnterBackgroundNotification",
  "UIApplicationWillEnterForegroundNotification",
  "UIApplicationDidBecomeActiveNotification",
];

test("the host's own screen is drawn and a tap on its button reaches it", async ({ page, device, phone }) => {
  const bar = phone.getByTestId("notes.navigationBar");
  await expect(bar.getByText("Ghi chú", { exact: true })).toBeVisible();
  await expect(phone.getByTestId("notes.document.0")).toHaveText("Ghi chú.txt");
  await expect(phone.getByTestId("notes.document.1")).toHaveText("Projects");
  await expect(phone.getByTestId("notes.document.2")).toHaveText("Recipes");
  await expect(phone.getByTestId("notes.noteField")).toHaveText("Note");
  // Drawn where the snapshot puts it: below the status bar's safe area, full width.
  const screenBox = await phone.boundingBox();
  const barBox = await bar.boundingBox();
  expect(barBox.y - screenBox.y).toBeCloseTo(47, 0);
  expect(barBox.width).toBeCloseTo(390, 0);

  // The "+" button asks for a name in an alert whose field takes the keyboard; "Create" makes
  // the note, and the list shows it.
  await phone.getByRole("button", { name: "+" }).click();
  const alert = phone.getByRole("dialog", { name: "New Note" });
  await expect(alert).toBeVisible();
  await expect(alert.getByText("Name the note.")).toBeVisible();
  const name = phone.getByTestId("notes.newNoteName");
  await expect(name).toHaveClass(/editing/);
  await page.keyboard.type("Chợ sáng 🥬x");
  await page.keyboard.press("Backspace");
  await expect(name).toHaveText(/^Chợ sáng 🥬\|?$/);
  await alert.getByRole("button", { name: "Create" }).click();
  await expect(alert).toHaveCount(0);
  await expect(phone.locator('[data-testid^="notes.document."]')).toHaveCount(4);
  await expect(phone.getByText("Chợ sáng 🥬.txt", { exact: true })).toBeVisible();
  expect(fs.readdirSync(path.join(device.host, "Data", "Documents"))).toContain("Chợ sáng 🥬.txt");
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

test("the page opened with another token gets nothing from the device", async ({ page, device }) => {
  const url = new URL(device.url);
  url.searchParams.set("token", "0".repeat(32));
  await page.goto(url.toString());
  await expect(page.getByTestId("connection")).toHaveText(/^Refused/);
  await expect(page.getByTestId("screen")).toHaveAttribute("data-seq", "0");
  await expect(page.locator("body")).not.toContainText("Ghi chú");
});

test("the page takes its token out of its address and keeps it out of cookies", async ({ page, device }) => {
  const requests = [];
  page.on("request", (request) => requests.push(request));
  await page.goto(device.url);
  await expect(page.getByTestId("screen")).not.toHaveAttribute("data-seq", "0");
  await expect(page.getByTestId("connection")).toHaveText("Connected");
  expect(page.url()).toBe(device.origin + "/");
  expect(await page.context().cookies()).toEqual([]);
  // A call goes through with the token the page kept.
  await page.getByTestId("control.rotate").click();
  await expect(page.getByTestId("device.screen")).toHaveText("844 × 390 points, landscapeLeft");

  // Only the address the page was opened by holds the token; the stream of frames and the
  // calls carry it in their header, the page's files need none.
  const seen = requests.map((r) => new URL(r.url()).pathname);
  expect(seen).toEqual(expect.arrayContaining(["/", "/device.js", "/device.css", "/events", "/api/action"]));
  for (const request of requests) {
    const url = new URL(request.url());
    const headers = await request.allHeaders();
    expect(headers).not.toHaveProperty("cookie");
    if (url.pathname === "/") continue;
    expect(url.search, url.pathname).not.toContain("token");
    if (url.pathname === "/events" || url.pathname.startsWith("/api/")) {
      expect(headers["x-tarsek-token"], url.pathname).toBe(device.token);
    }
  }

  // A reload keeps the device: the tab kept the token, and the address still has none.
  await page.reload();
  await expect(page.getByTestId("connection")).toHaveText("Connected");
  await page.getByTestId("control.rotate").click();
  await expect(page.getByTestId("device.screen")).toHaveText("390 × 844 points, portrait");
  expect(page.url()).toBe(device.origin + "/");
});

test.describe("the demo host as make device starts it", () => {
  test.use({ deviceOptions: { insert: [path.join(buildDir, "lib", "libtarsek.so")] } });

  test("a screenshot for people to look at", async ({ page, phone }) => {
    // The library shows its screen at the host's first launch; a person closes it first.
    const backupScreen = phone.getByRole("navigation", { name: "Tarsek Backup" });
    await expect(backupScreen).toBeVisible();
    await settled(page);
    await phone.getByRole("button", { name: "X", exact: true }).click();
    await expect(backupScreen).toHaveCount(0);
    await phone.getByTestId("notes.document.1").click();
    await phone.getByTestId("notes.noteField").click();
    await page.keyboard.type("Mua sữa 🥛");
    await expect(phone.getByTestId("notes.noteField")).toHaveText(/^Mua sữa 🥛\|?$/);
    fs.mkdirSync(path.join(buildDir, "screenshots"), { recursive: true });
    // The phone and the controls beside it, without the empty page around them.
    const boxes = [await page.getByTestId("device").boundingBox(),
      await page.getByRole("complementary", { name: "Device controls" }).boundingBox()];
    const right = Math.max(...boxes.map((b) => b.x + b.width)) + 20;
    const bottom = Math.max(...boxes.map((b) => b.y + b.height)) + 20;
    await page.screenshot({ path: path.join(buildDir, "screenshots", "demo-host.png"),
      clip: { x: 0, y: 0, width: right, height: bottom } });
  });
});

test.describe("the system sheets answered through the page", () => {
  const sheetsProbe = path.join(buildDir, "lib", "libtarsek_sheets_probe.so");
  test.use({ deviceOptions: { insert: [sheetsProbe] } });

  const sheetLines = (device) => device.stderr.split("\n")
    .filter((line) => line.startsWith("sheets: ") && line !== "sheets: loaded")
    .map((line) => line.slice(8));
  const post = async (page, name) => {
    await page.getByTestId("control.notificationName").fill(name);
    await page.getByTestId("control.post").click();
  };

  test("a file uploaded through the page appears in the document picker", async ({ page, device, phone }) => {
    await post(page, "TarsekSheetsProbeOpenDocumentPicker");
    const picker = page.getByTestId("panel.documentPicker");
    await expect(picker).toBeVisible();
    await expect(picker).toContainText("No files it takes");
    await page.getByTestId("files.upload").setInputFiles({
      name: "Sổ tay.txt", mimeType: "text/plain", buffer: Buffer.from("ghi chép 📒"),
    });
    await expect(page.getByTestId("picker.file.Sổ tay.txt")).toBeVisible();
    await expect(page.getByTestId("panel.files")).toContainText("Sổ tay.txt");
    expect(fs.readFileSync(path.join(device.folder, "Files", "Sổ tay.txt"), "utf8")).toBe("ghi chép 📒");
    // The same name again is kept beside the first.
    await page.getByTestId("files.upload").setInputFiles({
      name: "Sổ tay.txt", mimeType: "text/plain", buffer: Buffer.from("second"),
    });
    await expect(page.getByTestId("picker.file.Sổ tay 2.txt")).toBeVisible();

    await page.getByTestId("picker.file.Sổ tay.txt").click();
    await expect(picker).toBeHidden();
    await expect.poll(() => sheetLines(device)).toEqual(["picked Sổ tay.txt ghi chép 📒"]);
  });

  test("uploaded names are single plain names inside the Files folder", async ({ page, device, phone }) => {
    const statuses = await page.evaluate(async ({ names, token }) => {
      const results = [];
      for (const name of names) {
        const response = await fetch("api/upload?name=" + encodeURIComponent(name), {
          method: "POST", headers: { "X-Tarsek-Token": token }, body: "planted",
        });
        results.push(response.status);
      }
      return results;
    }, { names: ["../planted.txt", "a/b.txt", "..", ".hidden", "", "plain.txt"], token: device.token });
    expect(statuses).toEqual([400, 400, 400, 400, 400, 200]);
    expect(fs.readdirSync(path.join(device.folder, "Files"))).toEqual(["plain.txt"]);
    expect(fs.existsSync(path.join(device.folder, "planted.txt"))).toBe(false);
  });

  test("the share sheet saves to Files and copies to the pasteboard", async ({ page, device, phone }) => {
    await post(page, "TarsekSheetsProbeShare");
    const share = page.getByTestId("panel.share");
    await expect(share).toContainText("Text: Lời nhắn");
    await expect(share).toContainText("File: shared.txt");
    await page.getByTestId("share.Save to Files").click();
    await expect(share).toBeHidden();
    await expect(page.getByTestId("panel.files")).toContainText("shared.txt");
    expect(fs.readFileSync(path.join(device.folder, "Files", "shared.txt"), "utf8"))
      .toBe("shared by the application");

    await post(page, "TarsekSheetsProbeShare");
    await page.getByTestId("share.Copy").click();
    await expect(page.getByTestId("pasteboard.text")).toHaveText("Lời nhắn");
    await expect.poll(() => sheetLines(device)).toEqual([
      "shared com.apple.DocumentManagerUICore.SaveToFiles completed",
      "shared com.apple.UIKit.activity.CopyToPasteboard completed",
    ]);

    await page.getByTestId("pasteboard.input").fill("từ máy tính");
    await page.getByTestId("pasteboard.set").click();
    await expect(page.getByTestId("pasteboard.text")).toHaveText("từ máy tính");
  });
});

test.describe("addresses the application opens", () => {
  test.use({ deviceOptions: { insert: [path.join(buildDir, "lib", "libtarsek_sheets_probe.so")] } });

  test("openURL shows the address as a link that opens in a new tab", async ({ page, device, phone }) => {
    await page.getByTestId("control.notificationName").fill("TarsekSheetsProbeOpenURL");
    await page.getByTestId("control.post").click();
    const address = "http://127.0.0.1:9/opened-by-the-application?from=probe";
    const link = page.getByTestId("panel.openedURLs").getByRole("link", { name: address });
    await expect(link).toHaveAttribute("target", "_blank");
    await expect.poll(() => device.stderr).toContain("sheets: opened yes");
    const [tab, request] = await Promise.all([
      page.context().waitForEvent("page"),
      page.context().waitForEvent("request", (r) => r.url() === address),
      link.click(),
    ]);
    expect(tab).not.toBe(page);
    // The device's page stays where it was, its address (with the token) not handed on.
    expect(await request.allHeaders()).not.toHaveProperty("referer");
    expect(page.url()).toBe(device.origin + "/");
  });
});
