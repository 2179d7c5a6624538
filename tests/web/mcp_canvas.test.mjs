// The MCP canvas page inside a stand-in of an AI host, in chromium: the
// host reads the page from `quorvel-cli mcp` as its canvas resource, shows
// it in a sandboxed 980×680 frame, hands it the result of the open and
// relays its tool calls to the server through the MCP SDK's client. A
// legend and a text dragged in the page's figure end as overrides applied
// to the session; entries the figure refused are shown; a failed apply
// leaves the edit count as it was; the English page speaks English, also
// where the server answered; after an export with long paths the side
// panel is still in the frame.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { ARTIFACTS, CJK, CLI, PYTHON, WAIT, WORK, launchBrowser } from './harness.mjs';

const sdk = createRequire(path.join(WORK, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const FRAME = { width: 980, height: 680 };

const SCRIPT = `import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2], [1, 3, 2], label="series")
ax.set_xlim(0, 2)
ax.set_ylim(0, 4)
ax.text(0.25, 0.2, "note", transform=ax.transAxes)
ax.set_title("Growth")
ax.legend(loc="upper right")
fig.savefig("drag.pdf")
`;

// The stand-in host: it answers the page's initialize (naming its own
// language, the browser's), relays its tool
// calls to the test (which passes them to the server) and keeps them, and
// can refuse the next one as a host would whose connection failed.
const HOST = `<!doctype html><html><body style="margin:0">
<iframe id="app" sandbox="allow-scripts" style="width:${FRAME.width}px;height:${FRAME.height}px;border:0;display:block"></iframe>
<script>
window.__calls = [];
window.__refuseNext = null;
const frame = document.getElementById('app');
window.addEventListener('message', async (ev) => {
  if (ev.source !== frame.contentWindow) return;
  const m = ev.data;
  if (!m || m.jsonrpc !== '2.0') return;
  const reply = (body) => frame.contentWindow.postMessage(Object.assign({ jsonrpc: '2.0', id: m.id }, body), '*');
  if (m.method === 'ui/initialize') {
    reply({ result: { protocolVersion: m.params.protocolVersion, hostInfo: { name: 'stand-in', version: '1' }, hostCapabilities: {},
      hostContext: { locale: navigator.language } } });
  } else if (m.method === 'ui/notifications/initialized') {
    window.__initialized = true;
  } else if (m.method === 'tools/call') {
    window.__calls.push(m.params);
    if (window.__refuseNext) {
      const message = window.__refuseNext;
      window.__refuseNext = null;
      reply({ error: { code: -32000, message } });
      return;
    }
    try {
      reply({ result: await window.__relay(m.params.name, m.params.arguments) });
    } catch (e) {
      reply({ error: { code: -32603, message: String((e && e.message) || e) } });
    }
  } else if (m.id !== undefined) {
    reply({ error: { code: -32601, message: 'unknown method' } });
  }
});
window.__show = (html) => { frame.srcdoc = html; };
window.__deliver = (result) => frame.contentWindow.postMessage({ jsonrpc: '2.0', method: 'ui/notifications/tool-result', params: result }, '*');
</script></body></html>`;

let root;
let figs;
let client;
let page;
let app;
let sessionId;
const requests = [];

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-mcp-canvas-'));
  fs.mkdirSync(path.join(root, 'home'));
  // Long folder names make long paths of the exported files.
  const long = 'figures_of_a_paper_with_a_rather_long_folder_name';
  figs = path.join(root, long, long + '-2', long + '-3', 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.writeFileSync(path.join(figs, 'drag.py'), SCRIPT);
  execFileSync(PYTHON, ['drag.py'], { cwd: figs, env: { ...process.env, MPLBACKEND: 'Agg' } });

  const env = { ...process.env, HOME: path.join(root, 'home'), QUORVEL_CONFIG_DIR: path.join(root, 'config'),
    QUORVEL_DATA_DIR: path.join(root, 'data'), QUORVEL_NO_UPDATE_CHECK: '1', QUORVEL_NO_JOURNAL_SYNC: '1',
    QUORVEL_NO_TELEMETRY: '1', QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' };
  delete env.QUORVEL_MCP_WIDGET;
  const transport = new StdioClientTransport({ command: CLI, args: ['mcp'], env, cwd: figs, stderr: 'pipe' });
  client = new Client({ name: 'quorvel-canvas-host', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);

  const opened = await client.callTool({ name: 'quorvel_open_figure', arguments: { script_path: path.join(figs, 'drag.py') } });
  assert.equal(opened.isError, undefined, opened.content[0].text);
  sessionId = opened.structuredContent.session_id;
  const uri = opened._meta['ui/resourceUri'];
  const resource = (await client.readResource({ uri })).contents[0];
  assert.equal(resource.mimeType, 'text/html;profile=mcp-app');

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  opening = { opened, page: resource.text };
  ({ page, app } = await showInHost('en-US'));
});

let opening;
const contexts = [];

// A browser in `locale` whose tab is the stand-in host showing the page,
// handed the result of the open.
async function showInHost(locale) {
  const ctx = await launchBrowser(path.join(root, `chromium-${locale}`), { locale, viewport: { width: 1000, height: 720 } });
  contexts.push(ctx);
  // The page contacts no address: every request the browser would make is
  // noted and refused.
  await ctx.route(/^https?:/, (route) => {
    requests.push(route.request().url());
    return route.abort();
  });
  const tab = ctx.pages()[0] ?? (await ctx.newPage());
  tab.setDefaultTimeout(WAIT);
  await tab.exposeFunction('__relay', (name, args) => client.callTool({ name, arguments: args }));
  await tab.setContent(HOST);
  await tab.evaluate((html) => window.__show(html), opening.page);
  await tab.waitForFunction(() => window.__initialized === true);
  await tab.evaluate((result) => window.__deliver(result), opening.opened);
  const frame = tab.frameLocator('#app');
  await frame.locator('main[data-phase="ready"]').waitFor();
  return { context: ctx, page: tab, app: frame };
}

after(async () => {
  if (page && !page.isClosed()) await page.screenshot({ path: path.join(ARTIFACTS, 'mcp-canvas-last.png') }).catch(() => {});
  for (const ctx of contexts) await ctx.close().catch(() => {});
  await client?.close().catch(() => {});
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Does what `step` does in the page and waits until the operation it
// started has ended.
async function act(step) {
  const main = app.locator('main');
  const n = Number(await main.getAttribute('data-done'));
  await step();
  await app.locator(`main[data-done="${n + 1}"][data-phase="ready"]`).waitFor();
}

async function state() {
  const r = await client.callTool({ name: 'quorvel_session_state', arguments: { session_id: sessionId } });
  assert.equal(r.isError, undefined, r.content?.[0]?.text);
  return r.structuredContent;
}

const element = (st, role) => st.manifest.elements.find((e) => e.role === role);
const valueOf = (el, prop) => el.editable.find((e) => e.prop === prop).value;
const near = (a, b, tol) => Math.abs(a - b) <= tol;

// Drags from the centre of `el`'s box by (dx, dy) in figure fractions.
async function drag(el, dx, dy) {
  const box = await app.locator('.figure img').boundingBox();
  const [x, y, w, h] = el.bbox;
  const from = { x: box.x + (x + w / 2) * box.width, y: box.y + (y + h / 2) * box.height };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + (dx * box.width) / 2, from.y + (dy * box.height) / 2, { steps: 4 });
  await page.mouse.move(from.x + dx * box.width, from.y + dy * box.height, { steps: 4 });
  await page.mouse.up();
}

const edits = () => app.locator('[data-edits]').innerText();

test('a legend dragged in the page ends as an applied override', async () => {
  const before = await state();
  assert.deepEqual(before.patches, []);
  const legend = element(before, 'legend');
  const [x0, y0] = valueOf(legend, 'loc_frac');
  await act(() => drag(legend, -0.45, 0.35));
  const after = await state();
  assert.equal(after.patches.length, 1, JSON.stringify(after.patches));
  const [patch] = after.patches;
  assert.equal(patch.gid, legend.gid);
  assert.equal(patch.prop, 'loc_frac');
  assert.ok(near(patch.value[0], x0 - 0.45, 0.01) && near(patch.value[1], y0 + 0.35, 0.01), JSON.stringify(patch));
  // The figure drew it there.
  const moved = element(after, 'legend');
  assert.ok(near(moved.bbox[0], legend.bbox[0] - 0.45, 0.02), JSON.stringify([legend.bbox, moved.bbox]));
  assert.ok(near(moved.bbox[1], legend.bbox[1] + 0.35, 0.02), JSON.stringify([legend.bbox, moved.bbox]));
  assert.equal(await edits(), '1 edit');
  // The dragged legend is the one the side panel edits now.
  assert.equal(await app.locator('aside select').inputValue(), legend.gid);
  const calls = await page.evaluate(() => window.__calls);
  const applies = calls.filter((c) => c.name === 'quorvel_apply_overrides');
  assert.equal(applies.length, 1);
  assert.deepEqual(applies[0].arguments.patches, after.patches);
  for (const c of calls) assert.equal(c.arguments.origin, 'canvas', c.name);
});

test('a text dragged in the page moves and keeps the legend where it was put', async () => {
  const before = await state();
  const note = before.manifest.elements.find((e) => e.role === 'text');
  const [x0, y0] = valueOf(note, 'pos_frac');
  await act(() => drag(note, 0.3, -0.25));
  const after = await state();
  assert.deepEqual(after.patches.map((p) => [p.gid, p.prop]), [[before.patches[0].gid, 'loc_frac'], [note.gid, 'pos_frac']]);
  assert.deepEqual(after.patches[0], before.patches[0]);
  const { value } = after.patches[1];
  assert.ok(near(value[0], x0 + 0.3, 0.01) && near(value[1], y0 - 0.25, 0.01), JSON.stringify(value));
  const moved = after.manifest.elements.find((e) => e.gid === note.gid);
  assert.ok(near(moved.bbox[0], note.bbox[0] + 0.3, 0.02) && near(moved.bbox[1], note.bbox[1] - 0.25, 0.02),
    JSON.stringify([note.bbox, moved.bbox]));
  assert.equal(await edits(), '2 edits');
});

test('the English page names every property in English', async () => {
  const st = await state();
  for (const role of ['legend', 'text', 'title']) {
    const el = element(st, role);
    await app.locator('aside select').selectOption(el.gid);
    const labels = await app.locator('aside label.row').allInnerTexts();
    assert.ok(labels.length > 3, role);
    for (const l of labels) assert.doesNotMatch(l.trim(), /^[a-z]+(_[a-z]+)*$/, `${role}: ${l}`);
    const text = await app.locator('aside').innerText();
    assert.doesNotMatch(text, CJK, `${role}: ${text}`);
    if (role === 'legend') {
      for (const name of ['Anchor box', 'Frame line width']) assert.ok(labels.some((l) => l.startsWith(name)), name);
    }
    if (role === 'text') {
      for (const name of ['Horizontal alignment', 'Vertical alignment']) assert.ok(labels.some((l) => l.startsWith(name)), name);
    }
  }
});

test('entries the figure refuses are shown and not counted', async () => {
  const legend = element(await state(), 'legend');
  await app.locator('aside select').selectOption(legend.gid);
  const fill = app.locator('aside label.row', { hasText: 'Fill colour' }).locator('input');
  await act(async () => {
    await fill.fill('no such colour');
    await fill.press('Enter');
  });
  const refused = app.locator('[data-rejected]');
  await refused.waitFor();
  const text = await refused.innerText();
  assert.match(text, /Legend/);
  assert.match(text, /Fill colour/);
  assert.match(text, /not a valid colour/);
  assert.doesNotMatch(text, CJK);
  assert.equal(await edits(), '2 edits');
  assert.equal((await state()).patches.length, 2);
});

test('a failed apply leaves the count at what the session holds', async () => {
  const legend = element(await state(), 'legend');
  await app.locator('aside select').selectOption(legend.gid);
  await page.evaluate(() => { window.__refuseNext = 'the host lost its connection'; });
  const size = app.locator('aside label.row', { hasText: /^Font size/ }).locator('input');
  await act(async () => {
    await size.fill('14');
    await size.press('Enter');
  });
  assert.equal(await edits(), '2 edits');
  const status = await app.locator('[data-status]').innerText();
  assert.match(status, /not applied/i);
  assert.match(status, /the host lost its connection/);
  assert.equal((await state()).patches.length, 2);
  // The field shows the figure's value again, not the one that was not sent.
  assert.equal(Number(await size.inputValue()), valueOf(legend, 'fontsize'));
});

test('preflight and export speak English, and the side panel stays in the frame', async () => {
  await act(() => app.getByRole('button', { name: 'Preflight' }).click());
  const pre = await app.locator('[data-report]').innerText();
  assert.doesNotMatch(pre, CJK, pre);
  assert.match(pre, /General journal figure/);

  await act(() => app.getByRole('button', { name: 'Export vector PDF' }).click());
  const report = await app.locator('[data-report]').innerText();
  assert.doesNotMatch(report, CJK, report);
  const exportDir = path.join(figs, 'quorvelfile', 'export');
  const pdf = fs.readdirSync(exportDir).find((n) => n.endsWith('.pdf'));
  assert.ok(pdf, fs.readdirSync(exportDir).join());
  assert.ok(report.replace(/\s/g, '').includes(path.join(exportDir, pdf)), report);
  await page.screenshot({ path: path.join(ARTIFACTS, 'mcp-canvas-export.png') });

  // Nothing leaves the frame sideways, and the panel with its buttons is
  // inside it.
  const frame = await page.locator('#app').boundingBox();
  const overflow = await app.locator('body').evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0);
  for (const target of [app.locator('aside'), app.getByRole('button', { name: 'Export vector PDF' }), app.locator('[data-report]')]) {
    const b = await target.boundingBox();
    assert.ok(b.x >= frame.x && b.x + b.width <= frame.x + FRAME.width + 0.5, JSON.stringify(b));
    assert.ok(b.y >= frame.y && b.y < frame.y + FRAME.height, JSON.stringify(b));
  }
  const aside = await app.locator('aside').boundingBox();
  assert.ok(aside.y + aside.height <= frame.y + FRAME.height + 0.5, JSON.stringify(aside));
});

test('the Chinese page names properties and answers in Chinese', async () => {
  const zh = await showInHost('zh-CN');
  const st = await state();
  await zh.app.locator('aside select').selectOption(element(st, 'text').gid);
  const labels = await zh.app.locator('aside label.row').allInnerTexts();
  for (const name of ['水平对齐', '垂直对齐', '字号']) assert.ok(labels.some((l) => l.startsWith(name)), labels.join('|'));
  assert.match(await zh.app.locator('[data-edits]').innerText(), /^2 条修改$/);
  await zh.app.getByRole('button', { name: '出版规范预检' }).click();
  await zh.app.locator('[data-report]').waitFor();
  assert.match(await zh.app.locator('[data-report]').innerText(), /^通用期刊图 v/);
  await zh.context.close();
});

test('a closed session is said in English, and the page contacted no address', async () => {
  const closed = await client.callTool({ name: 'quorvel_close_session', arguments: { session_id: sessionId } });
  assert.equal(closed.structuredContent.closed, true);
  await act(() => app.getByRole('button', { name: 'Preflight' }).click());
  const report = await app.locator('[data-report]').innerText();
  assert.doesNotMatch(report, CJK, report);
  assert.match(report, /session/i);
  assert.deepEqual(requests, []);
});
