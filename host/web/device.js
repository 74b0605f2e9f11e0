// The simulated device's page: draws the frames of the screen that the device streams and
// turns the mouse, touch and keyboard into the device's input.
"use strict";

// The device's token comes in the address that tarsek-device printed; the page keeps it here
// and sends it in a header with every call and with the stream of frames, never in an address
// or a cookie. It leaves the address bar at once, so that the history does not keep it, and
// stays in this tab's session storage, which no other port or tab reads, so that a reload of
// the page still has it.
const token = (() => {
  const given = new URLSearchParams(location.search).get("token");
  try {
    if (given) sessionStorage.setItem("tarsek-device-token", given);
    return given || sessionStorage.getItem("tarsek-device-token") || "";
  } catch (storageRefused) {
    return given || "";
  }
})();
{
  const address = new URL(location.href);
  address.searchParams.delete("token");
  history.replaceState(history.state, "", address.pathname + address.search + address.hash);
}
const screenEl = document.getElementById("screen");
let windowsRef = document.getElementById("windows"); // replaced whole by each frame
const deviceEl = document.getElementById("device");
let frame = null; // the latest frame drawn
let pendingFrame = null; // the latest frame received and not drawn yet
let pendingSeq = 0;

// ---- calls to the device, one after the other so that touches keep their order ----

let chain = Promise.resolve();
function call(name, body) {
  const run = () => fetch("api/" + name, {
    method: "POST",
    headers: {"Content-Type": "application/json", "X-Tarsek-Token": token},
    body: JSON.stringify(body),
  }).then(async (response) => {
    const reply = await response.json().catch(() => ({}));
    say(response.ok ? "" : (reply.error || ("HTTP " + response.status)));
    return reply;
  }).catch((error) => say(String(error)));
  chain = chain.then(run, run);
  return chain;
}
function say(text) {
  document.getElementById("message").textContent = text;
}

// ---- drawing ----

function css(color) {
  if (!color) return "";
  const [r, g, b, a] = color;
  return `rgba(${Math.round(r * 255)},${Math.round(g * 255)},${Math.round(b * 255)},${a})`;
}
function luminance(color) {
  return color ? 0.299 * color[0] + 0.587 * color[1] + 0.114 * color[2] : 0;
}
// The page's own font stack: the shorthand takes no "inherit" for the family, and a value
// with one is dropped whole, size and weight with it.
const pageFontFamily = getComputedStyle(document.documentElement).fontFamily;
function fontCss(font, fallbackSize) {
  const size = font ? font.size : fallbackSize;
  const name = font ? font.name : "";
  const mono = /menlo|courier|mono/i.test(name);
  const weight = /semibold/i.test(name) ? "600" : /heavy|black/i.test(name) ? "800"
    : /bold/i.test(name) ? "700" : /medium/i.test(name) ? "500" : "400";
  return `${weight} ${size}px ${mono ? "'DejaVu Sans Mono', monospace" : pageFontFamily}`;
}

// Linear maps [a, b, c, d] as the snapshot gives them (x' = a x + c y, y' = b x + d y).
const identity = [1, 0, 0, 1];
function multiply(m, n) {
  return [m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1],
          m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3]];
}
function invert(m) {
  const det = m[0] * m[3] - m[1] * m[2];
  if (Math.abs(det) < 1e-9) return identity;
  return [m[3] / det, -m[1] / det, -m[2] / det, m[0] / det];
}
// The size before the map `m` of a box whose mapped bounding box is w × h.
function unmappedSize(m, w, h) {
  const [a, b, c, d] = m.map(Math.abs);
  const det = a * d - c * b;
  if (Math.abs(det) > 1e-6) {
    return [Math.max(0, (d * w - c * h) / det), Math.max(0, (a * h - b * w) / det)];
  }
  return [w / Math.max(a + c, 1e-6), h / Math.max(b + d, 1e-6)];
}

const roles = {
  UIButton: "button", UISwitch: "switch", UITextField: "textbox", UITextView: "textbox",
  UIProgressView: "progressbar", UIActivityIndicatorView: "progressbar",
  UISegmentedControl: "radiogroup", UITableView: "list", UITableViewCell: "listitem",
  UIScrollView: "region", UINavigationBar: "navigation", UIImageView: "img",
};

function svgEl(name, attributes) {
  const el = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, value);
  return el;
}

function addText(el, text, className) {
  const span = document.createElement("span");
  span.className = "text" + (className ? " " + className : "");
  span.textContent = text;
  el.appendChild(span);
  return span;
}

// Draws one entry of the tree into `parentEl`, whose box (untransformed) has its centre at
// `parentCentre` in window points, under the cumulative map `parentMap`.
function drawView(node, parentEl, parentCentre, parentBox, parentMap) {
  const el = document.createElement("div");
  el.className = "view " + node.kind;
  el.dataset.testid = node.id;
  el.dataset.kind = node.kind;
  const [x, y, w, h] = node.frame;
  const own = node.transform ? node.transform.slice(0, 4) : identity;
  const map = multiply(parentMap, own);
  // A hairline (a view thinner than one of the page's pixels, as the platform's one-pixel
  // lines are at its scale) is drawn one pixel thick about the same centre, so that it shows.
  const [width, height] = unmappedSize(map, w, h).map(hairline);
  const centre = [x + w / 2, y + h / 2];
  const inverse = invert(parentMap);
  const dx = centre[0] - parentCentre[0], dy = centre[1] - parentCentre[1];
  const local = [inverse[0] * dx + inverse[2] * dy, inverse[1] * dx + inverse[3] * dy];
  const s = el.style;
  s.left = (parentBox[0] / 2 + local[0] - width / 2) + "px";
  s.top = (parentBox[1] / 2 + local[1] - height / 2) + "px";
  s.width = width + "px";
  s.height = height + "px";
  if (node.transform) {
    const [a, b, c, d] = own;
    s.transform = `matrix(${a},${b},${c},${d},0,0)`;
  }
  if (node.alpha !== undefined) s.opacity = node.alpha;
  if (node.hidden) s.display = "none";
  if (node.background) s.background = css(node.background);
  if (node.cornerRadius) s.borderRadius = node.cornerRadius + "px";
  if (node.clips) s.overflow = "hidden";
  if (node.border) s.boxShadow = `inset 0 0 0 ${node.border.width}px ${css(node.border.color)}`;
  if (node.shadow) {
    const sh = node.shadow;
    const shadow = `${sh.offset[0]}px ${sh.offset[1]}px ${sh.radius}px ` +
      css([sh.color[0], sh.color[1], sh.color[2], sh.color[3] * sh.opacity]);
    s.boxShadow = s.boxShadow ? s.boxShadow + ", " + shadow : shadow;
  }
  // A cell of a class of the application's own is a row too: only cells carry a reuse
  // identifier.
  const role = roles[node.kind] || (node.reuseIdentifier !== undefined ? "listitem" : null) ||
    (node.alertStyle ? "dialog" : null);
  if (role) el.setAttribute("role", role);
  const name = node.label || node.title || node.alertTitle || node.text || node.placeholder;
  if (name) el.setAttribute("aria-label", name);
  if (node.enabled === false) el.setAttribute("aria-disabled", "true");
  if (node.interfaceStyle === "dark") el.classList.add("dark");
  if (/navigationBar$/i.test(node.id)) el.classList.add("navigationBar");
  if (node.selected === true) el.setAttribute("aria-selected", "true");
  drawContent(node, el, width, height);
  parentEl.appendChild(el);
  for (const child of node.children || []) {
    drawView(child, el, centre, [width, height], map);
  }
  // A row's accessory lies over its content and its selection, as the platform's does: a
  // ticked row that is also selected still shows its check mark.
  if (node.accessory) drawAccessory(node.accessory, el, height);
  if (node.separator) drawSeparator(node.separator, el);
}

function hairline(length) {
  const pixel = 1 / (window.devicePixelRatio || 1);
  return length > 0 && length < pixel ? pixel : length;
}

// The hairline along a table row's bottom edge, over the row's content, one device pixel
// thick, in from the row's edges by the insets the snapshot gives.
function drawSeparator(separator, el) {
  const line = document.createElement("div");
  line.className = "separator";
  const [left, right] = separator.inset || [0, 0];
  Object.assign(line.style, {left: left + "px", right: right + "px",
    height: 1 / (window.devicePixelRatio || 1) + "px", background: css(separator.color)});
  el.appendChild(line);
}

// A table cell's standard accessory, drawn as the platform draws it at the cell's right edge
// (16 points in, centred in its height): the check mark and the detail button in the tint
// colour, the disclosure chevron in grey.
const accessoryGlyphs = {
  checkmark: {size: [14, 12], parts: [["path", {d: "M1 6.5 L5 10.5 L13 1.5", stroke: "#007aff"}]]},
  disclosureIndicator: {size: [8, 13], parts: [["path", {d: "M1.5 1 L6.5 6.5 L1.5 12", stroke: "#c4c4c7"}]]},
  detailButton: {size: [22, 22], parts: [
    ["circle", {cx: 11, cy: 11, r: 10, stroke: "#007aff"}],
    ["path", {d: "M11 9.5 V16 M11 6 V6.5", stroke: "#007aff"}]]},
};
accessoryGlyphs.detailDisclosureButton = accessoryGlyphs.detailButton;
function drawAccessory(type, el, height) {
  const glyph = accessoryGlyphs[type];
  if (!glyph) return;
  const [w, h] = glyph.size;
  const svg = svgEl("svg", {class: "accessory", width: w, height: h, viewBox: `0 0 ${w} ${h}`,
    role: "img", "aria-label": type});
  svg.style.right = "16px";
  svg.style.top = (height - h) / 2 + "px";
  for (const [name, attributes] of glyph.parts) {
    svg.appendChild(svgEl(name, {fill: "none", "stroke-width": 2, "stroke-linecap": "round",
      "stroke-linejoin": "round", ...attributes}));
  }
  el.appendChild(svg);
}

// A one-line text that may shrink to fit (the snapshot gives the factor it may shrink by) is
// fitted to its box once the frame is on the page: the page's font is wider than the
// toolkit's measure, which can find room where the page has none.
function markShrinking(span, node) {
  if (!node.minimumScaleFactor || (node.numberOfLines !== undefined && node.numberOfLines !== 1)) return;
  span.dataset.fontSize = node.font ? node.font.size : 17;
  span.dataset.minimumScale = node.minimumScaleFactor;
}

// Measures text in a given font on one line, whatever box it is drawn in.
let textProbe = null;
function textWidth(text, font) {
  if (!textProbe) {
    textProbe = document.createElement("span");
    textProbe.setAttribute("aria-hidden", "true");
    Object.assign(textProbe.style, {position: "absolute", left: "-10000px", top: "0",
      visibility: "hidden", whiteSpace: "pre"});
    document.body.appendChild(textProbe);
  }
  textProbe.style.font = font;
  textProbe.textContent = text;
  return textProbe.getBoundingClientRect().width;
}

// Shrinks each marked text under `root` as the platform does: from the size set, as far as
// the text needs to fit its box, down to the factor's share of that size and no further (a
// text still too long is then cut short).
function fitShrinkingTexts(root) {
  for (const span of root.querySelectorAll(".text[data-minimum-scale]")) {
    const style = getComputedStyle(span);
    const room = span.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (room <= 0) continue;
    const full = parseFloat(span.dataset.fontSize);
    const least = full * parseFloat(span.dataset.minimumScale);
    const text = span.textContent;
    const fontAt = (size) => `${style.fontStyle} ${style.fontWeight} ${size}px ${style.fontFamily}`;
    let size = full;
    const width = textWidth(text, fontAt(size));
    if (width > room) {
      size = Math.max(least, Math.floor(full * room / width * 10) / 10);
      // Glyph widths do not scale quite in proportion: step down until it fits.
      while (size > least && textWidth(text, fontAt(size)) > room) size = Math.max(least, size - 0.5);
    }
    span.style.fontSize = size + "px";
  }
}

// A line the toolkit shortens in its middle is drawn as the toolkit shortened it; where the
// page's glyphs are wider than the toolkit's measure and it still overflows its box, the full
// text is shortened further in the same way, keeping its beginning and its end.
function markMiddle(span, node, full, shown) {
  if (node.lineBreak !== "middle") return;
  span.dataset.middle = full;
  span.dataset.shown = shown;
}

function middleShortened(full, keep) {
  const pieces = typeof Intl.Segmenter === "function"
    ? Array.from(new Intl.Segmenter(undefined, {granularity: "grapheme"}).segment(full), (s) => s.segment)
    : Array.from(full);
  if (keep >= pieces.length) return full;
  const head = Math.ceil(keep / 2);
  return pieces.slice(0, head).join("") + "…" + pieces.slice(pieces.length - (keep - head)).join("");
}

function fitMiddleTexts(root) {
  for (const span of root.querySelectorAll(".text[data-middle]")) {
    const line = span.querySelector(".line") || span;
    const style = getComputedStyle(span);
    const room = span.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (room <= 0) continue;
    const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    if (textWidth(span.dataset.shown, font) <= room) continue;
    const full = span.dataset.middle;
    // The most characters kept that fit, found by halving.
    let low = 0, high = Array.from(full).length;
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      if (textWidth(middleShortened(full, mid), font) <= room) low = mid;
      else high = mid - 1;
    }
    line.textContent = middleShortened(full, low);
  }
}

// Narrows each text drawn in the toolkit's lines under `root` just enough that its widest
// line fits its box in the page's face.
function fitToolkitLines(root) {
  for (const span of root.querySelectorAll(".text[data-fit-lines]")) {
    const style = getComputedStyle(span);
    const room = span.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (room <= 0) continue;
    const full = parseFloat(span.dataset.fitLines);
    const fontAt = (size) => `${style.fontStyle} ${style.fontWeight} ${size}px ${style.fontFamily}`;
    const widest = (size) => Math.max(...span.textContent.split("\n").map((line) => textWidth(line, fontAt(size))));
    const width = widest(full);
    if (width <= room) continue;
    let size = Math.floor(full * room / width * 10) / 10;
    while (size > 1 && widest(size) > room) size -= 0.5;
    span.style.fontSize = size + "px";
  }
}

function drawContent(node, el, width, height) {
  const kind = node.kind;
  if (node.path !== undefined) {
    const svg = svgEl("svg", {class: "shape", width, height, viewBox: `0 0 ${width} ${height}`});
    const path = svgEl("path", {d: node.path || "", fill: node.fill ? css(node.fill) : "none"});
    if (node.stroke) {
      path.setAttribute("stroke", css(node.stroke));
      path.setAttribute("stroke-width", node.lineWidth || 1);
      if (node.lineCap) path.setAttribute("stroke-linecap", node.lineCap);
      const start = node.strokeStart || 0, end = node.strokeEnd === undefined ? 1 : node.strokeEnd;
      if (start !== 0 || end !== 1) {
        path.setAttribute("pathLength", "1");
        path.setAttribute("stroke-dasharray", `0 ${start} ${Math.max(0, end - start)} 1`);
      }
    }
    svg.appendChild(path);
    el.appendChild(svg);
    return;
  }
  if (kind === "UILabel" || (node.text !== undefined && kind !== "UITextField" && kind !== "UITextView")) {
    const span = addText(el, node.shownText || node.text || "");
    markMiddle(span, node, node.text || "", span.textContent);
    span.style.font = fontCss(node.font, 17);
    if (node.textColor) span.style.color = css(node.textColor);
    const align = {center: "center", right: "flex-end", natural: "flex-start", left: "flex-start"};
    if (node.alignment) {
      span.style.justifyContent = align[node.alignment] || "flex-start";
      // Each line of several, not only the block of them.
      span.style.textAlign = {center: "center", right: "right"}[node.alignment] || "left";
    }
    const lines = node.numberOfLines;
    if (lines === 1 || lines === undefined) {
      // One line cut short with an ellipsis: a flex box of text alone shows none.
      const text = span.textContent;
      span.textContent = "";
      const line = document.createElement("span");
      line.className = "line";
      line.textContent = text;
      span.appendChild(line);
    } else {
      el.classList.add("multiline");
      // A label's lines stand in the middle of its height, as the platform draws them.
      if (kind === "UILabel") span.style.alignItems = "center";
      if (lines > 1) {
        // At most that many lines, the last one cut short, as the platform truncates.
        const text = span.textContent;
        span.textContent = "";
        const clamp = document.createElement("span");
        clamp.className = "lines";
        clamp.style.webkitLineClamp = String(lines);
        clamp.textContent = text;
        span.appendChild(clamp);
      } else if (kind === "UILabel") {
        // As many lines as the text needs: the toolkit's own, since it gave the label the
        // height of those; the page's wider face would break them elsewhere and run over.
        span.textContent = node.lines ? node.lines.join("\n") : (node.text || "");
        span.classList.add("toolkitLines");
        span.dataset.fitLines = node.shownFontSize || (node.font ? node.font.size : 17);
      }
    }
    if (node.shownFontSize) span.style.fontSize = node.shownFontSize + "px";
    markShrinking(span, node);
    return;
  }
  if (kind === "UIButton") {
    const span = addText(el, node.shownTitle || node.title || "");
    markMiddle(span, node, node.title || "", span.textContent);
    span.style.font = fontCss(node.font, 17);
    if (node.shownFontSize) span.style.fontSize = node.shownFontSize + "px";
    if (node.contentInsets) {
      const [top, left, bottom, right] = node.contentInsets;
      span.style.inset = `${top}px ${right}px ${bottom}px ${left}px`;
    }
    if (node.titleColor) span.style.color = css(node.titleColor);
    if (node.highlighted) span.style.opacity = 0.4;
    markShrinking(span, node);
    return;
  }
  if (kind === "UITextField" || kind === "UITextView") {
    const shown = node.text || node.placeholder || "";
    const span = addText(el, shown, node.text ? "" : "placeholder");
    span.style.font = fontCss(node.font, 17);
    // The text rect lies inside the field's margins and clips there, as the platform's does:
    // a long text (a row of dots of a secret) stops short of the rounded edge.
    span.style.inset = kind === "UITextField" ? "0 8px" : "8px 5px";
    if (node.text && node.textColor) span.style.color = css(node.textColor);
    if (!node.text && node.placeholderColor) span.style.color = css(node.placeholderColor);
    if (kind === "UITextView") el.classList.add("multiline");
    if (node.borderStyle === "roundedRect") {
      if (!node.background) el.style.background = "#fff";
      el.style.borderRadius = "5px";
      if (!node.border) el.style.boxShadow = "inset 0 0 0 0.5px rgba(0,0,0,.25)";
    }
    if (node.editing) {
      el.classList.add("editing");
      const caret = document.createElement("b");
      caret.className = "caret";
      caret.textContent = "|";
      // Typing goes after the text, or in place of the placeholder.
      if (node.text) span.appendChild(caret);
      else span.prepend(caret);
    }
    return;
  }
  if (kind === "UISwitch") {
    el.setAttribute("aria-checked", node.on ? "true" : "false");
    if (node.on) el.classList.add("on");
    const track = document.createElement("div");
    track.className = "switchTrack";
    if (node.on) track.style.background = css(node.onTint);
    const knob = document.createElement("div");
    knob.className = "switchKnob";
    el.append(track, knob);
    return;
  }
  if (kind === "UISegmentedControl") {
    const row = document.createElement("div");
    row.className = "segments";
    (node.segments || []).forEach((segment, index) => {
      const item = document.createElement("div");
      item.className = "segment" + (index === node.selected ? " selected" : "") +
        (segment.enabled === false ? " disabled" : "");
      item.setAttribute("role", "radio");
      item.setAttribute("aria-checked", index === node.selected ? "true" : "false");
      item.textContent = segment.title;
      if (index === node.selected && node.selectedTint) item.style.background = css(node.selectedTint);
      const titleColor = index === node.selected ? node.selectedTitleColor : node.titleColor;
      if (titleColor) item.style.color = css(titleColor);
      row.appendChild(item);
    });
    el.appendChild(row);
    return;
  }
  if (kind === "UIProgressView") {
    el.setAttribute("aria-valuenow", String(Math.round(node.progress * 100)));
    const track = document.createElement("div");
    track.className = "track";
    track.style.background = css(node.trackTint);
    const fill = document.createElement("div");
    fill.className = "fill";
    fill.style.background = css(node.progressTint);
    fill.style.width = (node.progress * 100) + "%";
    el.append(track, fill);
    return;
  }
  if (kind === "UIActivityIndicatorView") {
    const size = Math.min(width, height);
    const svg = svgEl("svg", {class: "spinner" + (node.animating ? " animating" : ""),
      viewBox: "-10 -10 20 20", width: size, height: size});
    for (let i = 0; i < 8; ++i) {
      svg.appendChild(svgEl("line", {x1: 0, y1: -4.5, x2: 0, y2: -8, stroke: css(node.color),
        "stroke-width": 1.8, "stroke-linecap": "round", opacity: (0.25 + i * 0.75 / 7).toFixed(2),
        transform: `rotate(${i * 45})`}));
    }
    svg.style.left = (width - size) / 2 + "px";
    svg.style.top = (height - size) / 2 + "px";
    el.appendChild(svg);
    return;
  }
  if (node.image) {
    const [ix, iy, iw, ih] = node.image.imageRect;
    const [sw, sh] = node.image.size;
    const svg = svgEl("svg", {class: "image", width: iw, height: ih, viewBox: `0 0 ${sw} ${sh}`,
      preserveAspectRatio: "none"});
    svg.style.left = ix + "px";
    svg.style.top = iy + "px";
    for (const op of node.image.drawing) {
      svg.appendChild(svgEl("path", op.mode === "fill"
        ? {d: op.path, fill: css(op.color)}
        : {d: op.path, fill: "none", stroke: css(op.color), "stroke-width": op.lineWidth || 1}));
    }
    el.appendChild(svg);
    return;
  }
  if (node.alertStyle) {
    el.classList.add("alertBackdrop");
    return;
  }
  if (node.label && !(node.children && node.children.length)) {
    // A view that has no text of its own but an accessible name (a row, a bar): its name is
    // what a person reads there.
    el.classList.add("labelOnly");
    const span = addText(el, node.label);
    if (luminance(node.background) < 0.5 && node.background) span.style.color = "#fff";
  }
}

function draw(next, seq) {
  frame = next;
  const {screen} = next;
  const pad = screen.idiom === "pad";
  deviceEl.classList.toggle("pad", pad);
  screenEl.style.width = screen.width + "px";
  screenEl.style.height = screen.height + "px";
  screenEl.classList.toggle("landscape", screen.width > screen.height && !pad);
  const state = next.device ? next.device.state : "active";
  screenEl.classList.toggle("background", state === "background");
  const fresh = document.createElement("div");
  fresh.id = "windows";
  for (const win of next.windows) {
    if (win.hidden) continue;
    const el = document.createElement("div");
    const [x, y, w, h] = win.frame;
    el.className = "window view";
    el.dataset.testid = win.id;
    el.dataset.kind = win.kind;
    Object.assign(el.style, {left: x + "px", top: y + "px", width: w + "px", height: h + "px"});
    if (win.background) el.style.background = css(win.background);
    if (win.alpha !== undefined) el.style.opacity = win.alpha;
    for (const child of win.children || []) drawView(child, el, [w / 2, h / 2], [w, h], identity);
    fresh.appendChild(el);
  }
  windowsRef.replaceWith(fresh);
  windowsRef = fresh;
  fitShrinkingTexts(fresh);
  fitMiddleTexts(fresh);
  fitToolkitLines(fresh);
  // The status bar reads against what lies under it: the topmost view that can be seen at
  // its place, in the frontmost window that shows one there (a clear window over the host,
  // as an overlay's, shows the host's).
  const under = colourUnderStatusBar(next.windows, screen.width / 2, 10) || [0, 0, 0, 1];
  const light = luminance(under) < 0.5;
  const bar = document.getElementById("statusBar");
  bar.className = light ? "light" : "dark";
  screenEl.classList.toggle("lightChrome", light);
  screenEl.classList.toggle("darkChrome", !light);
  if (next.device) {
    document.getElementById("statusClock").textContent = next.device.clock;
    document.getElementById("appState").textContent = next.device.state;
    document.getElementById("deviceTime").textContent = next.device.date;
    drawFiles(next.device.files || []);
  }
  const system = next.system || {};
  drawURLs(system.openedURLs || []);
  drawKeyboard(system.keyboard);
  drawShare(system.share);
  drawPicker(system.documentPicker);
  const board = document.getElementById("pasteboard");
  board.textContent = system.pasteboard !== undefined ? system.pasteboard : "Empty";
  board.className = system.pasteboard !== undefined ? "" : "none";
  document.getElementById("screenSize").textContent =
    `${screen.width} × ${screen.height} points, ${screen.orientation}`;
  document.getElementById("idiom").value = screen.idiom;
  screenEl.dataset.seq = String(seq);
}

// The background of the topmost visible, opaque view at (x, y) of the screen, front window
// first; nothing when every window is clear there. Frames are in window points.
function colourUnderStatusBar(windows, x, y) {
  const seen = (node) => !node.hidden && (node.alpha === undefined || node.alpha > 0.01);
  const topmost = (node, px, py) => {
    if (!seen(node)) return null;
    const [fx, fy, fw, fh] = node.frame;
    if (px < fx || py < fy || px >= fx + fw || py >= fy + fh) return null;
    const children = node.children || [];
    for (let i = children.length - 1; i >= 0; i--) {
      const found = topmost(children[i], px, py);
      if (found) return found;
    }
    return node.background && node.background[3] > 0 ? node.background : null;
  };
  for (let i = windows.length - 1; i >= 0; i--) {
    const win = windows[i];
    if (!seen(win)) continue;
    const [wx, wy] = win.frame;
    for (let c = (win.children || []).length - 1; c >= 0; c--) {
      const found = topmost(win.children[c], x - wx, y - wy);
      if (found) return found;
    }
    if (win.background && win.background[3] > 0) return win.background;
  }
  return null;
}

function drawURLs(urls) {
  if (!changed("urls", urls)) return;
  const list = document.getElementById("urls");
  list.replaceChildren();
  if (!urls.length) {
    list.innerHTML = '<li class="none">None yet</li>';
    return;
  }
  for (const url of urls) {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.textContent = url;
    item.appendChild(link);
    list.appendChild(item);
  }
}

// Lists drawn again only when what they show changed, so that a button under the pointer
// stays the same element between frames.
const shownLists = new Map();
function changed(key, value) {
  const text = JSON.stringify(value === undefined ? null : value);
  if (shownLists.get(key) === text) return false;
  shownLists.set(key, text);
  return true;
}
function button(text, testid, onclick) {
  const el = document.createElement("button");
  el.type = "button";
  el.textContent = text;
  el.dataset.testid = testid;
  el.onclick = onclick;
  return el;
}

function drawFiles(files) {
  if (!changed("files", files)) return;
  const list = document.getElementById("files");
  list.replaceChildren();
  if (!files.length) list.innerHTML = '<li class="none">No files</li>';
  for (const name of files) {
    const item = document.createElement("li");
    item.textContent = name;
    list.appendChild(item);
  }
}

function drawShare(share) {
  if (!changed("share", share)) return;
  const panel = document.getElementById("sharePanel");
  panel.hidden = !share;
  if (!share) return;
  const items = document.getElementById("shareItems");
  items.replaceChildren();
  for (const item of share.items) {
    const li = document.createElement("li");
    li.textContent = (item.kind === "file" ? "File: " : "Text: ") + item.name;
    items.appendChild(li);
  }
  const row = document.getElementById("shareActivities");
  row.replaceChildren();
  for (const activity of share.activities) {
    row.appendChild(button(activity, "share." + activity, () => call("share", {activity})));
  }
  row.appendChild(button("Cancel", "share.cancel", () => call("share", {activity: ""})));
}

function drawPicker(picker) {
  if (!changed("picker", picker)) return;
  const panel = document.getElementById("pickerPanel");
  panel.hidden = !picker;
  if (!picker) return;
  const list = document.getElementById("pickerFiles");
  list.replaceChildren();
  if (!picker.files.length) list.innerHTML = '<li class="none">No files it takes</li>';
  for (const name of picker.files) {
    const li = document.createElement("li");
    li.appendChild(button(name, "picker.file." + name, () => call("pick", {name})));
    list.appendChild(li);
  }
}

// The keys of each layout the device draws: the letters, or a pad of three columns whose
// last row holds the pad's own key (none, the decimal point, the plus) beside the 0 and the
// delete key. The other layouts are drawn with the letters.
const keyRows = ["qwertyuiop", "asdfghjkl", "zxcvbnm"];
const padDigits = ["123", "456", "789"];
const padLastRow = {numberPad: "", asciiCapableNumberPad: "", decimalPad: ".", phonePad: "+"};
function drawKeyboard(keyboard) {
  const el = document.getElementById("systemKeyboard");
  el.hidden = !keyboard;
  if (!keyboard) return;
  const [x, y, w, h] = keyboard.frame;
  Object.assign(el.style, {left: x + "px", top: y + "px", width: w + "px", height: h + "px"});
  el.classList.toggle("dark", keyboard.appearance === "dark");
  const layout = keyboard.layout in padLastRow ? keyboard.layout : "default";
  if (el.dataset.layout === layout) return;
  el.dataset.layout = layout;
  el.classList.toggle("pad", layout !== "default");
  el.replaceChildren();
  const key = (text) => button(text, "key." + text, () => call("type", {text}));
  const erase = () => {
    const back = button("⌫", "key.delete", () => call("key", {key: "delete"}));
    back.className = "wide";
    return back;
  };
  const row = (...keys) => {
    const line = document.createElement("div");
    line.className = "keys";
    line.append(...keys);
    return line;
  };
  if (layout !== "default") {
    // A pad has no return key, as the platform's has none.
    for (const digits of padDigits) el.appendChild(row(...Array.from(digits, key)));
    const own = padLastRow[layout];
    const first = own ? key(own) : document.createElement("span");
    if (!own) first.className = "blank";
    el.appendChild(row(first, key("0"), erase()));
    return;
  }
  // The keys type as the computer's keyboard does.
  keyRows.forEach((letters, index) => {
    const keys = Array.from(letters, key);
    if (index === 2) keys.push(erase());
    el.appendChild(row(...keys));
  });
  const space = button("space", "key.space", () => call("type", {text: " "}));
  space.className = "space";
  const enter = button("return", "key.return", () => call("key", {key: "return"}));
  enter.className = "wide";
  el.appendChild(row(space, enter));
}
// Clicks on the drawn keyboard are the keyboard's, not touches of the screen.
document.getElementById("systemKeyboard").addEventListener("pointerdown", (event) => {
  event.stopPropagation();
  event.preventDefault();
  keyboard.focus({preventScroll: true});
});

// ---- the stream of frames: the latest wins, drawn at most once a display frame ----

// The frames come as server-sent events read from a fetch, which can carry the token's header
// as EventSource cannot. A stream that ends or breaks is opened again after a pause; a refused
// token is not tried again.
const retryDelay = 1000;
function showFrame(data, id) {
  const first = pendingFrame === null && frame === null;
  pendingFrame = JSON.parse(data);
  pendingSeq = Number(id) || pendingSeq + 1;
  if (first) {
    draw(pendingFrame, pendingSeq);
    pendingFrame = null;
    return;
  }
  requestAnimationFrame(() => {
    if (pendingFrame !== null) {
      draw(pendingFrame, pendingSeq);
      pendingFrame = null;
    }
  });
}

// Hands each complete event of `text` (its "data" lines joined, and its "id") to `onEvent`
// and returns what is left of an event not yet complete. Comment lines are skipped.
function takeEvents(text, onEvent) {
  const blocks = text.split("\n\n");
  const rest = blocks.pop();
  for (const block of blocks) {
    let id = "";
    const data = [];
    for (const line of block.split("\n")) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "data") data.push(value);
      else if (field === "id") id = value;
    }
    if (data.length) onEvent(data.join("\n"), id);
  }
  return rest;
}

async function connect() {
  const status = document.getElementById("connection");
  for (;;) {
    try {
      const response = await fetch("events", {
        headers: {"Accept": "text/event-stream", "X-Tarsek-Token": token}, cache: "no-store",
      });
      if (response.status === 403) {
        const reply = await response.json().catch(() => ({}));
        status.textContent = "Refused: " + (reply.error || "HTTP 403");
        status.className = "";
        return;
      }
      if (!response.ok || !response.body) throw new Error("HTTP " + response.status);
      status.textContent = "Connected";
      status.className = "live";
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buffer = takeEvents(buffer + value, showFrame);
      }
    } catch (error) {
      // Dropped or never made: tried again below.
    }
    status.textContent = "Disconnected; retrying…";
    status.className = "";
    await new Promise((resolve) => setTimeout(resolve, retryDelay));
  }
}

// ---- input ----

// Screen points of a pointer event.
function pointOf(event) {
  const box = screenEl.getBoundingClientRect();
  const scale = frame ? box.width / frame.screen.width : 1;
  return {x: (event.clientX - box.left) / scale, y: (event.clientY - box.top) / scale};
}

const down = new Map(); // pointerId -> touch id
let nextTouch = 1;
let pendingMoves = null; // moves not sent yet, coalesced: touch id -> point
let pendingBegins = null; // fingers down in this display frame, not sent yet

function flushBegins() {
  if (!pendingBegins) return;
  const touches = pendingBegins;
  pendingBegins = null;
  call("touch", {phase: "began", touches});
}

function flushMoves() {
  flushBegins();
  if (!pendingMoves) return;
  const touches = [...pendingMoves.entries()].map(([id, p]) => ({id, x: p.x, y: p.y}));
  pendingMoves = null;
  call("touch", {phase: "moved", touches});
}

function threeFingers(x, y) {
  const base = nextTouch;
  nextTouch += 3;
  const touches = [-24, 0, 24].map((offset, i) => ({id: base + i, x: x + offset, y: y + (i === 1 ? -16 : 0)}));
  call("touch", {phase: "began", touches});
  call("touch", {phase: "ended", touches});
}

screenEl.addEventListener("pointerdown", (event) => {
  event.preventDefault();
  keyboard.focus({preventScroll: true});
  const p = pointOf(event);
  if (event.altKey) {
    threeFingers(p.x, p.y);
    return;
  }
  if (down.has(event.pointerId)) return;
  screenEl.setPointerCapture(event.pointerId);
  const id = nextTouch++;
  down.set(event.pointerId, id);
  // Fingers that land in the same display frame land together, in one event, as several
  // fingers touching at once do on the device.
  const first = pendingBegins === null;
  pendingBegins = pendingBegins || [];
  pendingBegins.push({id, x: p.x, y: p.y});
  if (first) requestAnimationFrame(flushBegins);
});
screenEl.addEventListener("pointermove", (event) => {
  const id = down.get(event.pointerId);
  if (id === undefined) return;
  const p = pointOf(event);
  const first = pendingMoves === null;
  pendingMoves = pendingMoves || new Map();
  pendingMoves.set(id, p);
  // Moves go out at most once a display frame, the latest place of each finger.
  if (first) requestAnimationFrame(flushMoves);
});
function lift(event, phase) {
  const id = down.get(event.pointerId);
  if (id === undefined) return;
  down.delete(event.pointerId);
  flushMoves();
  flushBegins();
  const p = pointOf(event);
  call("touch", {phase, touches: [{id, x: p.x, y: p.y}]});
}
screenEl.addEventListener("pointerup", (event) => lift(event, "ended"));
screenEl.addEventListener("pointercancel", (event) => lift(event, "cancelled"));
screenEl.addEventListener("contextmenu", (event) => event.preventDefault());

screenEl.addEventListener("wheel", (event) => {
  event.preventDefault();
  const p = pointOf(event);
  const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? 400 : 1;
  call("scroll", {x: p.x, y: p.y, dx: event.deltaX * unit, dy: event.deltaY * unit});
}, {passive: false});

// The computer's keyboard reaches the device through a text area of its own that holds the
// focus while the screen is in use: characters (input methods and pastes included) come as
// its input, the return and delete keys as key presses.
const keyboard = document.getElementById("keyboard");
keyboard.addEventListener("keydown", (event) => {
  if (event.isComposing || event.ctrlKey || event.metaKey) return;
  if (event.key === "Enter") {
    call("key", {key: "return"});
  } else if (event.key === "Backspace") {
    call("key", {key: "delete"});
  } else {
    return;
  }
  event.preventDefault();
});
keyboard.addEventListener("input", (event) => {
  if (event.isComposing) return;
  sendTyped();
});
keyboard.addEventListener("compositionend", sendTyped);
function sendTyped() {
  const text = keyboard.value;
  keyboard.value = "";
  if (text) call("type", {text});
}

// ---- device controls ----

document.getElementById("home").onclick = () => call("action", {line: "background"});
document.getElementById("open").onclick = () => call("action", {line: "foreground"});
document.getElementById("rotate").onclick = () => {
  const landscape = frame && frame.screen.width > frame.screen.height;
  call("action", {line: landscape ? "rotate portrait" : "rotate landscape"});
};
document.getElementById("threeFingers").onclick = () => {
  if (frame) threeFingers(frame.screen.width / 2, frame.screen.height / 2);
};
document.getElementById("idiom").onchange = (event) => call("device", {idiom: event.target.value});
document.getElementById("postForm").onsubmit = (event) => {
  event.preventDefault();
  const name = document.getElementById("notificationName").value.trim();
  if (name) call("action", {line: "post " + name});
};
document.getElementById("typeForm").onsubmit = (event) => {
  event.preventDefault();
  const input = document.getElementById("typeText");
  if (input.value) call("type", {text: input.value});
  input.value = "";
};
document.getElementById("returnKey").onclick = () => call("key", {key: "return"});
document.getElementById("pickerCancel").onclick = () => call("pick", {name: null});
document.getElementById("pasteboardForm").onsubmit = (event) => {
  event.preventDefault();
  call("pasteboard", {text: document.getElementById("pasteboardText").value});
};
document.getElementById("upload").onchange = async (event) => {
  for (const file of event.target.files) {
    const body = await file.arrayBuffer();
    const run = () => fetch("api/upload?name=" + encodeURIComponent(file.name), {
      method: "POST",
      headers: {"Content-Type": "application/octet-stream", "X-Tarsek-Token": token},
      body,
    }).then(async (response) => {
      const reply = await response.json().catch(() => ({}));
      say(response.ok ? "Uploaded " + reply.name : (reply.error || ("HTTP " + response.status)));
    }).catch((error) => say(String(error)));
    chain = chain.then(run, run);
  }
  event.target.value = "";
};

connect();
