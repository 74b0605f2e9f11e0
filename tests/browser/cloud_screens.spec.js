// The cloud configuration screen and the cloud restore browser inside the demo host, driven
// through the device's page against tarsek-fake-cloud on loopback: the authorisation page
// opened in a tab of the browser, its code brought back into the screen, the tokens fetched and
// saved, a backup uploaded, deleted here and brought back from the cloud.
const fs = require("node:fs");
const path = require("node:path");
const { test, expect, settled, startDevice } = require("./device_fixture");
const { startFakeCloud, cloudEnvironment } = require("./cloud_fixture");
const {
  library, bundleID, mainScreen, backupRows, backupRow, dialog, documentsFolder, backupFiles,
  sizeText,
  openMainScreen, answer, screenshot, tarsek, pixels, boxOnPhone,
} = require("./main_screen");

const root = path.resolve(__dirname, "../..");
const redirectPage = path.join(root, "cloud", "web", "google_oauth_redirect.html");

// The configuration screen, known by the title of its navigation bar.
const configScreen = (phone) => phone.getByRole("navigation", { name: "Cấu hình Cloud" });

// Turns the wheel over the phone until `target` lies wholly on the screen, above the keyboard
// when it is up: the configuration screen's column is longer than the screen.
async function reveal(page, phone, target) {
  const screenBox = await phone.boundingBox();
  const keyboard = page.getByRole("group", { name: "Keyboard" });
  await expect.poll(async () => {
    const box = await target.boundingBox();
    const bottom = await keyboard.isVisible() ? (await keyboard.boundingBox()).y
      : screenBox.y + screenBox.height - 34;
    const top = screenBox.y + 47 + 44;
    // None while the page draws a frame anew: look again.
    if (!box) return false;
    if (box.y >= top && box.y + box.height <= bottom) return true;
    const delta = box.y < top ? box.y - top - 20 : box.y + box.height - bottom + 20;
    // Over the column, on a turned phone too.
    await page.mouse.move(screenBox.x + screenBox.width / 2,
      screenBox.y + Math.min(400, screenBox.height / 2));
    await page.mouse.wheel(0, delta);
    await settled(page);
    return false;
  }).toBe(true);
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A tap on a field of the screen, then the text entered into it as the computer's input
// method enters it; a secret field shows a dot for each character.
async function typeInto(page, phone, testID, text, { secret = false } = {}) {
  const field = phone.getByTestId(testID);
  await reveal(page, phone, field);
  await field.click();
  await expect(field).toHaveClass(/editing/);
  await page.keyboard.insertText(text);
  const shown = secret ? "•".repeat([...text].length) : escaped(text);
  await expect(field).toHaveText(new RegExp(`^${shown}\\|?$`));
}

// A button of the screen, brought onto the screen and tapped.
async function press(page, phone, name) {
  const button = phone.getByRole("button", { name, exact: true });
  await reveal(page, phone, button);
  await settled(page);
  await button.click();
}

// The address the device opened last, followed in a new tab of the browser as a person
// follows the link of the page's "Opened addresses" panel.
async function followOpenedAddress(page, expectedPrefix) {
  const links = page.getByTestId("panel.openedURLs").getByRole("link");
  await expect(links.last()).toHaveText(new RegExp(`^${escaped(expectedPrefix)}`));
  const [tab] = await Promise.all([page.context().waitForEvent("page"), links.last().click()]);
  await tab.waitForLoadState();
  return tab;
}

// The code the page of the authorisation tab shows, copied there and pasted into the field of
// the device's screen with the computer's keyboard.
async function pasteCode(page, phone, tab, testID) {
  const shown = tab.locator("#code");
  await expect(shown).toBeVisible();
  const code = (await shown.textContent()).trim();
  expect(code.length).toBeGreaterThan(10);
  await shown.selectText();
  await tab.keyboard.press("Control+C");
  await tab.close();
  const field = phone.getByTestId(testID);
  await reveal(page, phone, field);
  await field.click();
  await expect(field).toHaveClass(/editing/);
  await page.keyboard.press("Control+V");
  await expect(field).toHaveText(new RegExp(`^${escaped(code)}\\|?$`));
  return code;
}

// The main screen's "⚙️ Cấu hình" opens the configuration screen, settled.
async function openConfiguration(page, phone) {
  await phone.getByRole("button", { name: "⚙️ Cấu hình", exact: true }).click();
  await expect(configScreen(phone)).toBeVisible();
  await settled(page);
}

// A selected segment of the service switch.
async function chooseService(page, phone, name) {
  const segment = phone.getByTestId("storageTypeSegment").getByRole("radio", { name });
  await segment.click();
  await expect(segment).toHaveAttribute("aria-checked", "true");
  await settled(page);
}

// The configuration as the screen saves it, read back from the host: the settings file (which
// holds no secret) and what the engine makes of it against the fake.
function savedConfiguration(device, fakeCloud) {
  const settings = fs.readFileSync(
    path.join(device.host, "Data", "Library", "Preferences", `${bundleID}.plist`), "utf8");
  const check = JSON.parse(tarsek(device.host, ["--json", "cloud", "check"],
    { env: cloudEnvironment(fakeCloud.base), statuses: [0, 1] }));
  return { settings, check };
}

const cloudTest = test.extend({
  // What the fake knows before the device starts (its "/_fake/seed" body).
  cloudSeed: [{}, { option: true }],
  fakeCloud: async ({ cloudSeed }, use) => {
    const cloud = await startFakeCloud();
    await cloud.control("seed", cloudSeed);
    await use(cloud);
    await cloud.stop();
  },
  // Called with the host folder's copy and the fake before the device starts; none by default.
  prepareHost: [async ({}, use) => use(undefined), { option: true }],
  device: async ({ fakeCloud, prepareHost }, use) => {
    const device = await startDevice({
      insert: [library],
      prepare: prepareHost && ((host) => prepareHost(host, fakeCloud)),
      env: cloudEnvironment(fakeCloud.base),
    });
    await use(device);
    await device.stop();
  },
  // Nothing of the browser leaves the machine: a request of a page to anywhere but loopback
  // fails (the links the tests follow lead to loopback).
  context: async ({ context }, use) => {
    await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
    await use(context);
  },
});

const app = { client_id: "tarsek-e2e-app-key", client_secret: "tarsek-e2e-app-secret" };
const client = { client_id: "tarsek-e2e.apps.example", client_secret: "tarsek-e2e-client-secret" };
cloudTest.use({ cloudSeed: { dropbox: { clients: [app] }, google: { clients: [client] } } });

cloudTest("Dropbox configured on the screen through its authorisation page in a tab", async ({ page, device, phone, fakeCloud }) => {
  await openMainScreen(page, phone);
  await openConfiguration(page, phone);
  await chooseService(page, phone, "Dropbox");
  await expect(phone.getByTestId("dropboxAccessTokenLabel"))
    .toHaveText("Access Token: ⚠️ Chưa được cấu hình");
  await typeInto(page, phone, "dropboxAppKeyField", app.client_id);
  await typeInto(page, phone, "dropboxAppSecretField", app.client_secret, { secret: true });
  await press(page, phone, "1. Generate OAuth URL");
  const copied = dialog(phone, "✅ Đã sao chép URL!");
  await expect(copied.getByText(/^Dán vào trình duyệt để authorize\./)).toBeVisible();
  await answer(page, copied, "OK");

  // The address is on the pasteboard and opened; its page is the service's, in a tab.
  const tab = await followOpenedAddress(page, `${fakeCloud.base}/dropbox-web/oauth2/authorize?`);
  const asked = new URL(tab.url()).searchParams;
  expect(asked.get("client_id")).toBe(app.client_id);
  expect(asked.get("response_type")).toBe("code");
  expect(asked.get("token_access_type")).toBe("offline");
  // The code goes only with the verifier of this challenge; the page shows the code and brings
  // no state back.
  expect(asked.get("code_challenge")).toMatch(/^[A-Za-z0-9_-]{43}$/);
  expect(asked.get("code_challenge_method")).toBe("S256");
  expect(asked.has("state")).toBe(false);
  await expect(page.getByTestId("pasteboard.text")).toHaveText(tab.url());
  await pasteCode(page, phone, tab, "dropboxAuthCodeField");

  await press(page, phone, "2. Get Refresh Token");
  const status = phone.getByTestId("statusLabel");
  await expect(status).toHaveText("✅ Tạo refresh token thành công!");
  await expect(phone.getByTestId("dropboxAccessTokenLabel")).toHaveText("Access Token: ✅ Hợp lệ");
  // The emptied field shows its placeholder, light on the dark field.
  const code = phone.getByTestId("dropboxAuthCodeField");
  await expect(code).toHaveText("Authorization Code (từ OAuth URL)");
  await expect(code.locator(".placeholder")).toHaveCSS("color", "rgb(170, 170, 170)");
  const issued = (await fakeCloud.state()).dropbox.credentials.refresh_tokens;
  expect(issued).toHaveLength(1);
  // The new token's dots, longer than the field, stop inside its margin.
  const tokenField = phone.getByTestId("dropboxRefreshTokenField");
  await expect(tokenField).toHaveText(new RegExp(`^•{${[...issued[0]].length}}$`));
  await expect.poll(async () => {
    const field = await tokenField.boundingBox();
    const dots = await tokenField.locator(".text").boundingBox();
    // None while the page draws a frame anew.
    return field && dots ? field.x + field.width - (dots.x + dots.width) : NaN;
  }).toBeCloseTo(8, 0);
  // Shown, not saved yet.
  expect(savedConfiguration(device, fakeCloud).check.result).toBe("invalid");

  await press(page, phone, "Kiểm tra kết nối");
  await expect(status).toHaveText("✓ Đã kết nối: Fake User\n(fake.user@example.com)");
  await reveal(page, phone, phone.getByTestId("storageTypeSegment"));
  await settled(page);
  await screenshot(phone, "cloud-config-dropbox");

  await phone.getByRole("button", { name: "Lưu", exact: true }).click();
  const saved = dialog(phone, "✅ Thành công");
  await expect(saved.getByText(/^Cấu hình đã được lưu thành công!/)).toBeVisible();
  await expect(status).toHaveText("✅ Đã lưu cấu hình!");
  await answer(page, saved, "OK");
  // The engine reaches the service with what was saved; the secrets are in the keychain.
  const { settings, check } = savedConfiguration(device, fakeCloud);
  expect(check.result).toBe("valid");
  expect(settings).toMatch(/<key>CloudStorageType<\/key>\s*<integer>1<\/integer>/);
  expect(settings).toContain(app.client_id);
  expect(settings).not.toContain(app.client_secret);
  expect(settings).not.toContain(issued[0]);
  await phone.getByRole("button", { name: "Đóng", exact: true }).click();
  await expect(configScreen(phone)).toHaveCount(0);
  await expect(mainScreen(phone)).toBeVisible();
});

cloudTest("Google Drive configured on the screen through its sign-in page in a tab", async ({ page, device, phone, fakeCloud, context }) => {
  await openMainScreen(page, phone);
  await openConfiguration(page, phone);
  await expect(phone.getByTestId("storageTypeSegment").getByRole("radio", { name: "Google Drive" }))
    .toHaveAttribute("aria-checked", "true");
  await expect(phone.getByTestId("googleDriveAccessTokenLabel"))
    .toHaveText("Access Token: ⚠️ Chưa được cấu hình");
  await typeInto(page, phone, "googleDriveClientIDField", client.client_id);
  await typeInto(page, phone, "googleDriveClientSecretField", client.client_secret, { secret: true });
  await press(page, phone, "1. Đăng nhập với Google để lấy mã");
  const guide = dialog(phone, "Hướng dẫn");
  await expect(guide.getByText(/^1\. Đăng nhập vào Google/)).toBeVisible();
  await answer(page, guide, "OK");

  // Google sends the browser on to the redirect page with the code: the page of this
  // repository, served in place of its public address.
  const links = page.getByTestId("panel.openedURLs").getByRole("link");
  await expect(links.last()).toHaveText(new RegExp(`^${escaped(fakeCloud.base)}/google-accounts/o/oauth2/v2/auth\\?`));
  const asked = new URL(await links.last().getAttribute("href")).searchParams;
  expect(asked.get("client_id")).toBe(client.client_id);
  expect(asked.get("scope")).toBe("https://www.googleapis.com/auth/drive");
  expect(asked.get("access_type")).toBe("offline");
  expect(asked.get("state")).toMatch(/^[0-9a-f]{32}$/);
  expect(asked.get("code_challenge")).toMatch(/^[A-Za-z0-9_-]{43}$/);
  expect(asked.get("code_challenge_method")).toBe("S256");
  const redirect = new URL(asked.get("redirect_uri"));
  await context.route((url) => url.origin === redirect.origin && url.pathname === redirect.pathname,
    (route) => route.fulfill({ contentType: "text/html; charset=utf-8", body: fs.readFileSync(redirectPage) }));
  // The browser follows a server's redirect past the test's routes, to the public address:
  // the sign-in page's redirect, with the code the fake issued, becomes one the page makes
  // itself, which the route above answers.
  await context.route((url) => url.href.startsWith(`${fakeCloud.base}/google-accounts/`), async (route) => {
    const signIn = await route.fetch({ maxRedirects: 0 });
    const location = signIn.headers().location;
    expect(signIn.status()).toBe(302);
    expect(location.startsWith(redirect.href)).toBe(true);
    await route.fulfill({ contentType: "text/html; charset=utf-8",
      body: `<!doctype html><script>location.replace(${JSON.stringify(location)})</script>` });
  });
  // A new tab of the browser's own making rather than the link's: a tab a link opens makes
  // its first request before the test's routes reach it.
  const tab = await context.newPage();
  await tab.goto(await links.last().getAttribute("href"));
  await expect(tab).toHaveTitle(/Authorization Code/);
  // The page keeps the code out of its address once shown.
  expect(tab.url()).toBe(redirect.href);
  // The redirect page shows the code together with the state the screen opened the page with.
  const pasted = new URLSearchParams(await pasteCode(page, phone, tab, "googleDriveAuthCodeField"));
  expect(pasted.get("code")).toMatch(/^4\/fake-code-/);
  expect(pasted.get("state")).toBe(asked.get("state"));

  // The exchange fills the refresh token and saves at once.
  await press(page, phone, "2. Tạo Refresh Token từ mã");
  const saved = dialog(phone, "✅ Thành công");
  await expect(saved.getByText(/^Cấu hình đã được lưu thành công!/)).toBeVisible();
  await answer(page, saved, "OK");
  await expect(phone.getByTestId("googleDriveAccessTokenLabel")).toHaveText("Access Token: ✅ Có hiệu lực");
  await expect(phone.getByTestId("googleDriveAuthCodeField"))
    .toHaveText("Authorization Code (nhập mã từ Google)");
  const issued = (await fakeCloud.state()).google.credentials.refresh_tokens;
  expect(issued).toEqual([expect.stringMatching(/^1\/\//)]);
  const { settings, check } = savedConfiguration(device, fakeCloud);
  expect(check.result).toBe("valid");
  expect(settings).toMatch(/<key>CloudStorageType<\/key>\s*<integer>0<\/integer>/);
  expect(settings).not.toContain(client.client_secret);
  expect(settings).not.toContain(issued[0]);

  await press(page, phone, "Kiểm tra kết nối");
  const status = phone.getByTestId("statusLabel");
  await expect(status).toHaveText("✓ Đã kết nối: Fake User\n(fake.user@example.com)");
  await expect(phone.getByTestId("googleDriveAccessTokenLabel")).toHaveText("Access Token: ✅ Hợp lệ");
  await reveal(page, phone, phone.getByTestId("storageTypeSegment"));
  await settled(page);
  await screenshot(phone, "cloud-config-google");
});

// The guides' labels on the page: each one's drawn text within its own frame, and every frame
// below the one before it, so that no title runs into the text around it.
// The screen on each device it is looked at: the phone upright and turned, the tablet.
const configDevices = [
  ["phone", "phone", null],
  ["phone-landscape", "phone", "844 × 390 points, landscapeLeft"],
  ["tablet", "pad", "820 × 1180 points, portrait"],
];
for (const [deviceName, idiom, screenText] of configDevices) {
  cloudTest(`the configuration screen's fields take the dark keyboard and the count a number pad on the ${deviceName}`, async ({ page, phone }) => {
    if (idiom === "pad") await page.getByTestId("control.idiom").selectOption("pad");
    if (deviceName.endsWith("landscape")) await page.getByTestId("control.rotate").click();
    if (screenText) await expect(page.getByTestId("device.screen")).toHaveText(screenText);
    await openMainScreen(page, phone);
    await openConfiguration(page, phone);
    // White text on the selected segment's blue.
    const selected = phone.getByTestId("storageTypeSegment").getByRole("radio", { checked: true });
    await expect(selected).toHaveCSS("color", "rgb(255, 255, 255)");
    await expect(selected).toHaveCSS("background-color", "rgb(0, 122, 255)");
    // A field's placeholder is light on its dark grey.
    const folder = phone.getByTestId("googleDriveClientIDField");
    await expect(folder.locator(".placeholder")).toHaveCSS("color", "rgb(170, 170, 170)");

    const keyboard = page.getByRole("group", { name: "Keyboard" });
    const keyboardColour = async () => {
      const box = await boxOnPhone(phone, keyboard);
      // Between the first keys of the top row, on the keyboard's own background.
      const [colour] = await pixels(phone, [[box.x + 1.5, box.y + 2]]);
      return colour;
    };
    await reveal(page, phone, folder);
    await folder.click();
    await expect(folder).toHaveClass(/editing/);
    await expect(keyboard).toBeVisible();
    await settled(page);
    // The letters, drawn dark.
    await expect(keyboard.getByTestId("key.q")).toBeVisible();
    await expect(keyboard.getByTestId("key.return")).toBeVisible();
    expect(await keyboardColour()).toEqual([43, 43, 45]);
    await keyboard.getByTestId("key.return").click();
    await expect(keyboard).toBeHidden();
    await settled(page);

    const count = phone.getByTestId("maxBackupsField");
    await reveal(page, phone, count);
    await count.click();
    await expect(count).toHaveClass(/editing/);
    // Digits only, with the delete key and no return key, dark as well.
    for (const digit of "0123456789") await expect(keyboard.getByTestId(`key.${digit}`)).toBeVisible();
    await expect(keyboard.getByTestId("key.q")).toHaveCount(0);
    await expect(keyboard.getByTestId("key.return")).toHaveCount(0);
    await settled(page);
    expect(await keyboardColour()).toEqual([43, 43, 45]);
    await screenshot(phone, `cloud-config-number-pad-${deviceName}`);
    await keyboard.getByTestId("key.delete").click();
    await keyboard.getByTestId("key.1").click();
    await expect(count).toHaveText(/^1\|?$/);
    // The computer's letters do not get through the pad; its digits do.
    await page.keyboard.type("x2y");
    await expect(count).toHaveText(/^12\|?$/);
    await page.keyboard.insertText("a3");
    await expect(count).toHaveText(/^123\|?$/);
  });
}

cloudTest("the guides' titles and texts take the height their lines need", async ({ page, phone }) => {
  await openMainScreen(page, phone);
  await openConfiguration(page, phone);
  const ids = ["separator", "guideTitle", "guideContent", "guideTitle2", "guideContent2",
    "openConsoleButton"];
  const check = async () => {
    let bottom = -Infinity;
    for (const id of ids) {
      const view = phone.getByTestId(id);
      const frame = await view.boundingBox();
      if (!frame) return `${id}: not drawn`;
      if (frame.y < bottom - 0.5) return `${id}: starts at ${frame.y}, above ${bottom}`;
      bottom = frame.y + frame.height;
      const text = view.locator(".text");
      if (await text.count() === 0) continue;
      const drawn = await text.evaluate((node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        const box = range.getBoundingClientRect();
        return { top: box.top, bottom: box.bottom, right: box.right };
      });
      if (drawn.top < frame.y - 0.5 || drawn.bottom > bottom + 0.5 ||
          drawn.right > frame.x + frame.width + 0.5) {
        return `${id}: text from ${drawn.top} to ${drawn.bottom}, frame from ${frame.y} to ${bottom}`;
      }
    }
    return "fits";
  };
  for (const [service, name] of [["Dropbox", "cloud-config-dropbox-guide"],
    ["Google Drive", "cloud-config-google-guide"]]) {
    await reveal(page, phone, phone.getByTestId("storageTypeSegment"));
    await chooseService(page, phone, service);
    await reveal(page, phone, phone.getByTestId("guideTitle2"));
    await settled(page);
    await expect.poll(check).toBe("fits");
    await screenshot(phone, name);
  }
});

// A host with a backup whose user configured Dropbox earlier, as the screen saves it.
function configureDropbox(host, refreshToken) {
  const made = JSON.parse(tarsek(host, ["--json", "--quiet", "backup"]));
  tarsek(host, ["cloud", "setup", "dropbox", "--app-key", app.client_id],
    { input: `${app.client_secret}\n${refreshToken}\n` });
  return made;
}

const refreshToken = "tarsek-e2e-dropbox-refresh-token";
// The token the test itself reads the fake's files with.
const readerToken = "tarsek-e2e-reader-token";

cloudTest.describe("a host configured for Dropbox with a backup", () => {
  let made;
  cloudTest.use({
    cloudSeed: { dropbox: { clients: [app], refresh_tokens: [refreshToken], access_tokens: [readerToken] } },
    prepareHost: async ({}, use) => use((host) => { made = configureDropbox(host, refreshToken); }),
  });

  cloudTest("a backup uploaded from the row menu lands in the cloud whole; deleted here it leaves the list", async ({ page, device, phone, fakeCloud }) => {
    const [file] = backupFiles(device);
    const bytes = fs.readFileSync(path.join(documentsFolder(device), file));
    const name = made.backupName;
    await openMainScreen(page, phone);

    await backupRow(phone, name).click();
    const menu = dialog(phone, name);
    await answer(page, menu, "☁️ Upload lên Cloud");
    const uploaded = dialog(phone, "Thành công");
    await expect(uploaded.getByText("Upload thành công!")).toBeVisible({ timeout: 15000 });
    // One file in this host's folder, with the backup file's very bytes.
    const stored = (await fakeCloud.state()).dropbox.entries.filter((entry) =>
      entry[".tag"] === "file" && entry.path_display.startsWith(`/TarsekBackups/${bundleID}/`));
    expect(stored).toEqual([expect.objectContaining({ size: bytes.length })]);
    const download = await fetch(`${fakeCloud.base}/dropbox-content/2/files/download`, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${readerToken}`,
        "Dropbox-API-Arg": JSON.stringify({ path: stored[0].path_lower }),
      },
    });
    expect(download.status).toBe(200);
    expect(Buffer.from(await download.arrayBuffer())).toEqual(bytes);
    await answer(page, uploaded, "OK");

    // Deleted here: the cloud keeps its copy.
    await backupRow(phone, name).click();
    await answer(page, menu, "Xóa");
    await answer(page, dialog(phone, "Xác nhận xóa"), "Xóa");
    const deleted = dialog(phone, "Thành công");
    await expect(deleted.getByText("Xóa thành công!")).toBeVisible();
    await answer(page, deleted, "OK");
    await expect(phone.getByText(/^Chưa có sao lưu/)).toBeVisible();
    expect(backupFiles(device)).toEqual([]);
    expect((await fakeCloud.state()).dropbox.entries.filter((entry) => entry[".tag"] === "file"))
      .toHaveLength(1);
  });
});

cloudTest.describe("a host whose backup is only in the cloud", () => {
  const longName = "com.example.notes_2027-01-04_13_42_l_n_m_y";
  let uploaded;
  cloudTest.use({
    cloudSeed: {
      dropbox: { clients: [app], refresh_tokens: [refreshToken] },
      // Another application's folder beside this host's.
      // and a backup of this host's whose name is too long for its button.
      dropbox_entries: [{ path: "/TarsekBackups/com.example.other/Other.tarsekbackup", content: "x" },
        { path: `/TarsekBackups/${bundleID}/${longName}.tarsekbackup`, content: "abcdefghij" }],
    },
    // Made, sent up and deleted here by the command line before the device starts.
    prepareHost: async ({}, use) => use((host, fakeCloud) => {
      const made = configureDropbox(host, refreshToken);
      const [file] = fs.readdirSync(path.join(host, "Data", "Documents"))
        .filter((entry) => entry.endsWith(".tarsekbackup"));
      uploaded = { name: made.backupName,
        bytes: fs.readFileSync(path.join(host, "Data", "Documents", file)) };
      tarsek(host, ["--quiet", "upload", made.backupID], { env: cloudEnvironment(fakeCloud.base) });
      tarsek(host, ["delete", made.backupID]);
    }),
  });

  cloudTest("the cloud restore browser brings it back into the list", async ({ page, device, phone, fakeCloud }) => {
    await openMainScreen(page, phone);
    await expect(phone.getByText(/^Chưa có sao lưu/)).toBeVisible();
    const { name, bytes } = uploaded;

    // The folders, this host's marked in green, then its backup.
    await phone.getByRole("button", { name: "Nhập", exact: true }).click();
    await answer(page, dialog(phone, "Nhập sao lưu"), "☁️ Từ Cloud");
    const folders = dialog(phone, "Chọn Bundle ID");
    await expect(folders.getByText("Xem các bản sao lưu theo Bundle ID")).toBeVisible();
    const own = folders.getByRole("button", { name: `${bundleID} ✓`, exact: true });
    const other = folders.getByRole("button", { name: "com.example.other", exact: true });
    await expect(own.locator(".text")).toHaveCSS("color", "rgb(0, 255, 77)");
    await expect(other.locator(".text")).not.toHaveCSS("color", "rgb(0, 255, 77)");
    await settled(page);
    await screenshot(phone, "cloud-restore-folders");
    await own.click();
    const backups = dialog(phone, `📦 ${bundleID}`);
    await expect(backups.getByText("Chọn bản sao lưu để nhập")).toBeVisible();
    await expect(backups.getByRole("button", { name: "⬅️ Quay lại" })).toBeVisible();
    // The cloud's file is named after the backup's name, whose minute may be earlier than the
    // local file's: the name is taken before packing starts.
    const stamp = name.match(/(\d{4}-\d\d-\d\d) (\d\d):(\d\d)$/).slice(1).join("_");
    const offered = backups.getByRole("button",
      { name: `${stamp} (${sizeText(bytes.length)})`, exact: true });
    await expect(offered).toBeVisible();
    await settled(page);
    // A title too long for its button loses its middle: its beginning and its size show.
    const long = backups.getByRole("button", { name: `${longName} (10 B)`, exact: true });
    const drawn = await long.locator(".text").evaluate((el) =>
      ({ text: el.textContent, fits: el.scrollWidth <= el.clientWidth + 0.5 }));
    expect(drawn.text).toMatch(/^com\.example.*….* \(10 B\)$/);
    expect(drawn.fits).toBe(true);
    await screenshot(phone, "cloud-restore-backups");
    // The download waits at the fake while the progress panel is looked at.
    const { id } = await fakeCloud.control("faults",
      { method: "POST", path: "/2/files/download", hold: true });
    await offered.click();
    await fakeCloud.held(1);
    await expect(phone.getByText("Đang tải từ Cloud", { exact: true })).toBeVisible();
    await expect(phone.getByRole("progressbar").filter({ visible: true }).first()).toBeVisible();
    await settled(page);
    await screenshot(phone, "cloud-restore-download");
    await fakeCloud.control("release", { fault: id });
    const done = dialog(phone, "Nhập thành công");
    await expect(done.getByText("Đã nhập bản sao lưu từ Cloud thành công")).toBeVisible({ timeout: 15000 });
    await answer(page, done, "OK");
    const row = backupRow(phone, name);
    await expect(row).toHaveCount(1);
    await expect(row.getByText(sizeText(bytes.length), { exact: true })).toBeVisible();
    const back = backupFiles(device);
    expect(back).toHaveLength(1);
    expect(fs.readFileSync(path.join(documentsFolder(device), back[0]))).toEqual(bytes);
    // The downloaded copy is gone from the temporary folder.
    expect(fs.readdirSync(path.join(device.host, "Data", "tmp"))
      .filter((entry) => entry.endsWith(".tarsekbackup"))).toEqual([]);
  });
});
