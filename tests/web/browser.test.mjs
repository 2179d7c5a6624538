// The web interface in a real browser: Debian's chromium, driven by
// playwright-core, against the real engine on loopback with a real
// matplotlib project. A screenshot of the editor is kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, BUILD, engineEnv as envFor, launchBrowser, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const SCRIPT = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2, 3], [0, 1, 4, 9], color="#1f77b4", label="growth")
ax.set_xlabel("x")
ax.set_title("Original title")
fig.savefig("panel.pdf", metadata={"CreationDate": None, "ModDate": None})
`;

const BROKEN = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots()
ax.plot([1, 2])
raise RuntimeError("the data file is corrupt")
fig.savefig("broken.pdf")
`;

// A script that takes half a minute before it draws: long enough to be
// cancelled. (An export cancelled while it renders ends once the render
// has: its test waits for the whole sleep.)
const SLOW = `import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

time.sleep(30)
fig, ax = plt.subplots()
ax.plot([1, 2])
fig.savefig("a_slow.pdf")
`;

// A script that asks which style to draw before it saves.
const ASKS = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

print("1) line  2) bars")
style = input("Style? ")
fig, ax = plt.subplots()
ax.plot([1, 2])
ax.set_title("Style " + style)
fig.savefig("asks.pdf")
`;

let root;
let figs;
let engine;
let engineEnv;
let context;
let page;
let routes = {};
const skipped = [];

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs);
  fs.mkdirSync(path.join(root, 'home'));
  fs.writeFileSync(path.join(figs, 'plot.py'), SCRIPT);
  const env = envFor(root);
  execFileSync(PYTHON, ['plot.py'], { cwd: figs, env, stdio: 'inherit' });
  // A second figure whose script now fails before it saves.
  fs.copyFileSync(path.join(figs, 'panel.pdf'), path.join(figs, 'broken.pdf'));
  fs.writeFileSync(path.join(figs, 'broken.py'), BROKEN);
  fs.copyFileSync(path.join(figs, 'panel.pdf'), path.join(figs, 'a_slow.pdf'));
  fs.writeFileSync(path.join(figs, 'a_slow.py'), SLOW);
  fs.copyFileSync(path.join(figs, 'panel.pdf'), path.join(figs, 'asks.pdf'));
  fs.writeFileSync(path.join(figs, 'asks.py'), ASKS);
  engineEnv = env;
  engine = await startEngine(env);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
});

after(async () => {
  if (page && !page.isClosed()) await page.screenshot({ path: path.join(ARTIFACTS, 'last.png') }).catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
  if (skipped.length) console.log('skipped steps:\n  ' + skipped.join('\n  '));
});

// A route the tree does not have yet answers 404 to every method; one that
// exists answers 405 to a method it does not take.
async function probeRoutes() {
  return page.evaluate(async () => {
    const exists = async (method, path) => (await fetch(path, { method })).status !== 404;
    return {
      panels: await exists('POST', '/api/panels'),
      render: await exists('GET', '/api/engine/render'),
    };
  });
}

function skipUnless(t, route, what) {
  if (routes[route]) return false;
  const reason = `${what}: the engine has no ${route === 'panels' ? 'GET /api/panels' : 'POST /api/engine/render'} route yet`;
  skipped.push(reason);
  t.skip(reason);
  return true;
}

// The next render the interface asks for in the foreground (of figure
// `id` when given: the canvas draws its edited panels in the foreground too).
const waitRender = (id) =>
  page.waitForResponse(
    (r) => r.url().includes('/api/engine/render') && r.request().method() === 'POST' &&
      r.request().postDataJSON()?.purpose === 'foreground' && (!id || r.request().postDataJSON()?.id === id),
    { timeout: WAIT },
  );

// Reloads the page, leaving it even when edits are kept in this browser.
async function reloadPage() {
  const accept = (d) => d.accept();
  page.on('dialog', accept);
  try {
    await page.reload();
  } finally {
    page.off('dialog', accept);
  }
  await page.locator('.app[data-phase="ready"]').waitFor();
}

// The processes that run a script of the project (a worker names its
// script on its command line).
function runsOf(script) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const at = argv.indexOf('--script');
    if (at >= 0 && argv[at + 1] === script && alive(Number(name))) out.push(Number(name));
  }
  return out;
}

// Whether a process runs (a zombie left for its parent to reap does not).
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function settled() {
  await page.locator('.editor[data-busy="false"]').waitFor();
}

function element(manifest, pred) {
  const el = manifest.elements.find(pred);
  assert.ok(el, 'element missing from the manifest');
  return el;
}

const propValue = (el, prop) => el.editable.find((e) => e.prop === prop)?.value;

test('signs in from the #dnonce= fragment and keeps the nonce out of the address', async () => {
  const nonce = engine.url.split('#dnonce=')[1];
  assert.ok(nonce, engine.url);
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  assert.ok(!page.url().includes('dnonce'), page.url());
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(nonce));
  const ping = await page.evaluate(async () => (await fetch('/api/session/ping')).status);
  assert.equal(ping, 200);
  routes = await probeRoutes();
});

test('opens the tutorial project when nothing was opened before, and resets it with expected_layouts', async (t) => {
  await page.locator('.tab').first().waitFor();
  await page.locator('[data-action="reset-tutorial"]').waitFor();
  const tutorialId = await page.locator('.app').getAttribute('data-project-id');
  assert.match(tutorialId, /^[0-9a-f]{12}$/);
  page.once('dialog', (d) => d.accept());
  const [req, resp] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/tutorial/reset')),
    page.waitForResponse((r) => r.url().includes('/api/tutorial/reset')),
    page.locator('[data-action="reset-tutorial"]').click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { expected_layouts: [] });
  assert.equal(resp.status(), 200, await resp.text());
  if (skipUnless(t, 'panels', 'tutorial panels in the grid')) return;
  await page.locator('[data-panel-id="wave.pdf"]').waitFor();
});

test('opens a figures folder through the folder browser', async () => {
  // The first listing (the home folder) is held back until the typed path has
  // been listed, so it answers last: the browser must keep the typed folder.
  const isFirst = (url) => !new URL(url).searchParams.get('path');
  let release;
  const held = new Promise((r) => (release = r));
  const browse = '**/api/projects/browse**';
  await page.route(browse, async (route) => {
    if (isFirst(route.request().url())) await held;
    await route.continue();
  });
  const firstAnswer = page.waitForResponse((r) => r.url().includes('/api/projects/browse') && isFirst(r.url()));
  await page.locator('[data-action="projects"]').click();
  await page.locator('[data-action="browse"]').click();
  const input = page.locator('[data-role="browse-path"]');
  await input.fill(figs);
  await input.press('Enter');
  const shown = (p) => document.querySelector('[data-role="browse-path"]').value === p;
  await page.waitForFunction(shown, fs.realpathSync(figs));
  release();
  await firstAnswer;
  await page.unroute(browse);
  // Give the late answer time to reach the page before looking again.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await input.inputValue(), fs.realpathSync(figs));
  await page.locator('[data-action="open-folder"]').click();
  await page.locator('.tab.active', { hasText: 'figs' }).waitFor();
  assert.equal(await page.locator('.tab').count(), 2);
});

test('shows the panels with their readiness', async (t) => {
  if (skipUnless(t, 'panels', 'panel grid')) return;
  const tile = page.locator('[data-panel-id="panel.pdf"]');
  await tile.waitFor();
  assert.equal(await tile.getAttribute('data-kind'), 'pdf');
  await tile.locator('[data-readiness="editable"]').waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'grid.png') });
});

test('edits a script panel: pick the title, change its text and a line colour, undo', async (t) => {
  if (skipUnless(t, 'panels', 'figure editor')) return;
  if (skipUnless(t, 'render', 'figure editor')) return;
  // Once the panel shows, its neighbour in the grid is rendered ahead.
  const neighbour = page.waitForRequest(
    (r) => r.url().includes('/api/engine/render') && r.postDataJSON()?.purpose === 'neighbour',
  );
  const [first] = await Promise.all([waitRender(), page.locator('[data-panel-id="panel.pdf"]').click()]);
  assert.equal(first.status(), 200, await first.text());
  assert.equal(first.request().postDataJSON().id, 'panel.pdf');
  assert.equal((await neighbour).postDataJSON().id, 'broken.pdf');
  const m0 = (await first.json()).manifest;
  const title0 = element(m0, (e) => e.role === 'title' && propValue(e, 'text') === 'Original title');
  const line0 = element(m0, (e) => e.role === 'line');
  const color0 = propValue(line0, 'color');
  await page.locator(`.elements [data-gid="${title0.gid}"]`).waitFor();
  await settled();
  const preview = page.locator('[data-role="preview"]');
  const src0 = await preview.getAttribute('src');

  // A click on the figure picks the element under the pointer.
  const box = await page.locator('[data-role="figure"]').boundingBox();
  const [x, y, w, h] = title0.bbox;
  await page.mouse.click(box.x + (x + w / 2) * box.width, box.y + (y + h / 2) * box.height);
  await page.locator(`.properties[data-selected="${title0.gid}"]`).waitFor();

  const text = page.locator(`[data-gid="${title0.gid}"][data-prop="text"]`);
  await text.fill('Edited title');
  const [second] = await Promise.all([waitRender(), text.press('Enter')]);
  assert.equal(second.status(), 200, await second.text());
  assert.deepEqual(second.request().postDataJSON().patches, [{ gid: title0.gid, prop: 'text', value: 'Edited title' }]);
  const m1 = (await second.json()).manifest;
  assert.equal(propValue(element(m1, (e) => e.gid === title0.gid), 'text'), 'Edited title');
  await settled();
  const src1 = await preview.getAttribute('src');
  assert.notEqual(src1, src0, 'the preview did not change');

  await page.locator(`.elements [data-gid="${line0.gid}"]`).click();
  const color = page.locator(`[data-gid="${line0.gid}"][data-prop="color"]`);
  const [third] = await Promise.all([waitRender(), color.fill('#ff0000')]);
  assert.equal(third.status(), 200, await third.text());
  assert.deepEqual(third.request().postDataJSON().patches, [
    { gid: title0.gid, prop: 'text', value: 'Edited title' },
    { gid: line0.gid, prop: 'color', value: '#ff0000' },
  ]);
  const m2 = (await third.json()).manifest;
  assert.match(String(propValue(element(m2, (e) => e.gid === line0.gid), 'color')), /^#ff0000/);
  await settled();
  assert.notEqual(await preview.getAttribute('src'), src1);
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor.png') });

  await page.evaluate(() => document.activeElement?.blur());
  const [fourth] = await Promise.all([waitRender(), page.keyboard.press('Control+z')]);
  assert.equal(fourth.status(), 200, await fourth.text());
  assert.deepEqual(fourth.request().postDataJSON().patches, [{ gid: title0.gid, prop: 'text', value: 'Edited title' }]);
  const m3 = (await fourth.json()).manifest;
  assert.equal(propValue(element(m3, (e) => e.gid === line0.gid), 'color'), color0);
  await settled();

  // Elements read by role and what they show, the gid beside; the
  // library's private labels never show.
  assert.equal(
    (await page.locator(`.elements [data-gid="${title0.gid}"] .element-name`).textContent()).trim(),
    'Title: Edited title',
  );
  assert.equal(await page.locator(`.elements [data-gid="${title0.gid}"] .element-gid`).textContent(), title0.gid);
  const names = await page.locator('.elements .element-name').allTextContents();
  assert.ok(!names.some((n) => /\b_(child|container|nolegend)/.test(n)), names.join(' | '));
  assert.ok(await page.locator('.elements h4', { hasText: 'Line' }).count());

  // A value the figure refuses is shown at its field, in words, and is no
  // edit: the edit count and the undo history stay as they were.
  await page.locator(`.elements [data-gid="${title0.gid}"]`).click();
  const edits = page.locator('[data-role="edit-count"]');
  const count0 = await edits.textContent();
  const renders = [];
  const onRequest = (r) => {
    if (r.url().includes('/api/engine/render') && r.postDataJSON()?.purpose === 'foreground') renders.push(r);
  };
  page.on('request', onRequest);
  const colorText = page.locator(`[data-gid="${title0.gid}"][data-prop-text="color"]`);
  // Refused before it is sent: no render at all.
  await colorText.fill('notacolor');
  await colorText.press('Enter');
  const localError = page.locator(`.prop-error[data-prop-error="color"][data-refused-reason="value_not_a_color"]`);
  assert.equal((await localError.textContent()).trim(), 'This is not a valid colour; the original value was kept.');
  assert.equal(renders.length, 0, 'a refused colour was sent');
  assert.equal(await edits.textContent(), count0);
  // A negative font size is refused on its field the same way.
  const fontsize = page.locator(`[data-gid="${title0.gid}"][data-prop="fontsize"]`);
  if (await fontsize.count()) {
    await fontsize.fill('-3');
    await fontsize.press('Enter');
    await page.locator(`.prop-error[data-prop-error="fontsize"][data-refused-reason="value_negative"]`).waitFor();
    assert.equal(renders.length, 0, 'a negative font size was sent');
    assert.equal(await edits.textContent(), count0);
  }
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-refused.png') });
  page.off('request', onRequest);
  // Refused by the figure itself: the step that set it is taken back.
  await colorText.fill('xkcd:not a colour at all');
  const [refused] = await Promise.all([waitRender(), colorText.press('Enter')]);
  assert.equal(refused.status(), 200, await refused.text());
  const unrestored = (await refused.json()).unrestored ?? [];
  assert.ok(JSON.stringify(unrestored).includes('value_not_a_color'), JSON.stringify(unrestored));
  await settled();
  const fieldError = page.locator(`.prop-error[data-prop-error="color"][data-unrestored-reason="value_not_a_color"]`);
  assert.equal((await fieldError.textContent()).trim(), 'This is not a valid colour; the original value was kept.');
  assert.equal(await edits.textContent(), count0);
  assert.equal(await page.locator(`.prop:has([data-prop-text="color"]) button.reset`).isDisabled(), true);
  // Undo still goes back to what it did before the refused value.
  await page.evaluate(() => document.activeElement?.blur());
  const [undone] = await Promise.all([waitRender(), page.keyboard.press('Control+z')]);
  assert.deepEqual(undone.request().postDataJSON().patches, []);
  await settled();
  const [redone] = await Promise.all([waitRender(), page.keyboard.press('Control+Shift+z')]);
  assert.deepEqual(redone.request().postDataJSON().patches, [{ gid: title0.gid, prop: 'text', value: 'Edited title' }]);
  await settled();
  await page.locator('[data-action="back"]').click();
});

test('edits are kept in this browser across a reload, and leaving with edits asks first', async (t) => {
  if (skipUnless(t, 'panels', 'kept edits')) return;
  if (skipUnless(t, 'render', 'kept edits')) return;
  const stored = await page.evaluate(() =>
    Object.keys(localStorage).filter((k) => k.startsWith('quorvel.edits.') && k.endsWith('\npanel.pdf')),
  );
  assert.equal(stored.length, 1, 'the edited panel has no stored list');
  let asked = null;
  page.once('dialog', async (d) => {
    asked = d.type();
    await d.accept();
  });
  await page.reload();
  assert.equal(asked, 'beforeunload');
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('.tab.active', { hasText: 'figs' }).waitFor();
  const [first] = await Promise.all([waitRender(), page.locator('[data-panel-id="panel.pdf"]').click()]);
  const sent = first.request().postDataJSON().patches;
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.equal(sent[0].prop, 'text');
  assert.equal(sent[0].value, 'Edited title');
  await page.locator('[data-role="edits-local"]').waitFor();
  await settled();
  // Undo goes back to what the script draws, and nothing is kept then.
  await page.evaluate(() => document.activeElement?.blur());
  const [undone] = await Promise.all([waitRender(), page.keyboard.press('Control+z')]);
  assert.deepEqual(undone.request().postDataJSON().patches, []);
  await settled();
  const left = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quorvel.edits.')));
  assert.deepEqual(left, []);
  await page.locator('[data-action="back"]').click();
});

test('a long run shows its time and can be cancelled', async (t) => {
  if (skipUnless(t, 'panels', 'cancel')) return;
  if (skipUnless(t, 'render', 'cancel')) return;
  await page.locator('[data-panel-id="a_slow.pdf"]').click();
  const cancelButton = page.locator('[data-action="cancel-run"]');
  await cancelButton.waitFor();
  assert.match(await page.locator('[data-role="elapsed"]').textContent(), /^\d+ s$/);
  const script = path.join(figs, 'a_slow.py');
  let pids = runsOf(script);
  for (let i = 0; i < 600 && pids.length === 0; i++) {
    await new Promise((r) => setTimeout(r, 50));
    pids = runsOf(script);
  }
  assert.ok(pids.length > 0, 'the slow run is not running');
  const [inv] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/invalidate')),
    cancelButton.click(),
  ]);
  assert.equal(inv.status(), 200, await inv.text());
  assert.deepEqual(inv.request().postDataJSON(), { id: 'a_slow.pdf', force: true });
  // The run ends long before the script's half minute is up, and the panel
  // says it was cancelled only once its process is gone.
  await page.locator('.figure-area .error[data-error-code="run_cancelled"]').waitFor({ timeout: 15_000 });
  assert.deepEqual(pids.filter(alive), [], 'the panel says cancelled while the script still runs');
  await page.screenshot({ path: path.join(ARTIFACTS, 'editor-cancelled.png') });
  await settled();
  await page.locator('[data-action="back"]').click();
});

test('Canvas while a chart is open shows the canvas, Panels the panels', async (t) => {
  if (skipUnless(t, 'panels', 'view switch')) return;
  if (skipUnless(t, 'render', 'view switch')) return;
  await Promise.all([waitRender(), page.locator('[data-panel-id="panel.pdf"]').click()]);
  await page.locator('.editor[data-panel-id="panel.pdf"]').waitFor();
  await page.locator('[data-action="show-canvas"]').click();
  await page.locator('[data-role="canvas-editor"]').waitFor();
  assert.equal(await page.locator('.editor').count(), 0, 'the chart editor still covers the canvas');
  assert.equal(await page.locator('[data-action="show-canvas"]').getAttribute('aria-pressed'), 'true');
  await page.screenshot({ path: path.join(ARTIFACTS, 'view-switch-canvas.png') });
  await page.locator('[data-action="show-grid"]').click();
  await page.locator('[data-panel-id="panel.pdf"]').waitFor();
  assert.equal(await page.locator('.editor').count(), 0);
});

test('a failing render shows the error record in the chosen language', async (t) => {
  if (skipUnless(t, 'panels', 'render error')) return;
  if (skipUnless(t, 'render', 'render error')) return;
  const [resp] = await Promise.all([waitRender(), page.locator('[data-panel-id="broken.pdf"]').click()]);
  assert.equal(resp.status(), 500);
  const body = await resp.json();
  assert.ok(body.code && body.error, JSON.stringify(body));
  const shown = page.locator(`.figure-area .error[data-error-code="${body.code}"] .error-text`);
  const english = await shown.textContent();
  assert.ok(english.trim());
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  // zh-CN shows the engine's own message of the record.
  await page.waitForFunction(
    (msg) => document.querySelector('.figure-area .error .error-text')?.textContent === msg,
    body.error,
  );
  await page.locator('[data-action="language"]').selectOption('en-US');
  // The exception and the user's own line lead; the engine's frames are
  // folded away.
  assert.equal(
    (await page.locator('.figure-area [data-role="failure-headline"]').textContent()).trim(),
    'RuntimeError: the data file is corrupt — broken.py line 8',
  );
  const tb = await page.locator('.figure-area [data-role="traceback"]').textContent();
  assert.ok(tb.includes('broken.py'), tb);
  assert.ok(!/worker[\\/]/.test(tb), tb);
  await page.locator('[data-action="back"]').click();
  // The grid marks the tile as failing.
  await page.locator('[data-panel-id="broken.pdf"][data-failing="true"] [data-role="failing"]').waitFor();
});

test('lays out a canvas: panels, snapping, letters, a named layout with its conflict, autosave, and the chart editor', async (t) => {
  if (skipUnless(t, 'panels', 'canvas')) return;
  await page.locator('[data-action="show-canvas"]').click();
  const editor = page.locator('[data-role="canvas-editor"]');
  await editor.waitFor();
  const autosaved = page.waitForResponse(
    (r) => r.url().includes('/api/autosave/') && r.request().method() === 'PUT',
    { timeout: WAIT },
  );
  await page.locator('[data-add-panel="panel.pdf"]').click();
  await page.locator('[data-add-panel="broken.pdf"]').click();
  const objs = page.locator('.cobj-panel');
  assert.equal(await objs.count(), 2);
  const second = page.locator('[data-object-id="broken.pdf"]');
  // The second panel takes a free place beside the first, not over it.
  const first = page.locator('[data-object-id="panel.pdf"]');
  const [fx, fw] = [Number(await first.getAttribute('data-x')), Number(await first.getAttribute('data-w'))];
  const x0 = Number(await second.getAttribute('data-x'));
  assert.ok(x0 >= fx + fw, `the second panel at ${x0} mm covers the first (${fx}–${fx + fw} mm)`);
  // Drag the second panel to just past the first one's right edge (x 90 mm):
  // it snaps onto the edge.
  const pageBox = await page.locator('[data-role="page"]').boundingBox();
  const pxPerMm = pageBox.width / 210;
  const b = await second.boundingBox();
  await page.mouse.move(b.x + 20, b.y + 20);
  await page.mouse.down();
  await page.mouse.move(b.x + 20 + 20 * pxPerMm, b.y + 20, { steps: 5 });
  await page.mouse.move(b.x + 20 + (90.8 - x0) * pxPerMm, b.y + 20, { steps: 5 });
  assert.ok(await page.locator('[data-guide="x"]').count(), 'no snapping guide while dragging');
  await page.mouse.up();
  assert.equal(Number(await second.getAttribute('data-x')), 90);
  assert.equal(Number(await second.getAttribute('data-y')), 10);
  // Resizing a panel keeps its aspect.
  const w0 = Number(await second.getAttribute('data-w'));
  const h0 = Number(await second.getAttribute('data-h'));
  const se = await second.locator('[data-handle="se"]').boundingBox();
  await page.mouse.move(se.x + 4, se.y + 4);
  await page.mouse.down();
  await page.mouse.move(se.x + 4 - 20 * pxPerMm, se.y + 4, { steps: 4 });
  await page.mouse.up();
  const w1 = Number(await second.getAttribute('data-w'));
  const h1 = Number(await second.getAttribute('data-h'));
  assert.ok(Math.abs(w1 - (w0 - 20)) < 0.05, `${w0} -> ${w1}`);
  assert.ok(Math.abs(w1 / h1 - w0 / h0) < 0.01, `${w0}x${h0} -> ${w1}x${h1}`);
  // Panel letters in reading order, in the chosen style.
  await page.locator('[data-action="letter-style"]').selectOption('(a)');
  await page.locator('[data-action="add-letters"]').click();
  assert.deepEqual(await page.locator('.cobj-text .ctext').allTextContents(), ['(a)', '(b)']);
  assert.equal((await autosaved).status(), 200);

  // Save as a named layout.
  const pj = await page.locator('.app').getAttribute('data-project-id');
  await page.locator('[data-role="layout-name"]').fill('Fig 1');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    page.locator('[data-action="save-layout"]').click(),
  ]);
  assert.equal(saved.status(), 200, await saved.text());
  assert.equal(new URL(saved.url()).searchParams.get('base_revision'), 'absent');
  assert.equal((await saved.json()).name, 'Fig_1');

  // Another window changes it; saving here is told so, and keeps mine.
  const other = await page.evaluate(async (id) => {
    const r = await fetch(`/api/layouts/Fig_1?pj=${id}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ schema: 3, canvases: [{ id: 'other', page_w_mm: 100, page_h_mm: 100, objects: [] }] }),
    });
    return r.status;
  }, pj);
  assert.equal(other, 200);
  await page.locator('[data-object-id="panel.pdf"]').click();
  await page.keyboard.press('ArrowDown');
  assert.equal(Number(await page.locator('[data-object-id="panel.pdf"]').getAttribute('data-y')), 11);
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    page.keyboard.press('Control+s'),
  ]);
  assert.equal(refused.status(), 409);
  assert.equal((await refused.json()).code, 'external_change');
  await page.locator('[data-role="layout-conflict"]').waitFor();
  const [kept] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    page.locator('[data-action="conflict-keep"]').click(),
  ]);
  assert.equal(kept.status(), 200, await kept.text());
  assert.equal(await page.locator('[data-role="layout-conflict"]').count(), 0);
  await page.screenshot({ path: path.join(ARTIFACTS, 'canvas.png') });

  // The saved canvas compiles in the engine's render plan; the letters
  // come out as text.
  const stored = JSON.parse(fs.readFileSync(path.join(figs, 'quorvelfile', 'Fig_1.json'), 'utf8'));
  assert.equal(stored.canvases[0].objects.length, 4);
  const canvasFile = path.join(root, 'fig1-canvas.json');
  fs.writeFileSync(canvasFile, JSON.stringify(stored.canvases[0]));
  const out = path.join(root, 'fig1.pdf');
  execFileSync(path.join(BUILD, 'quorvel-render'), ['--canvas', canvasFile, '--figures', figs, out]);
  const text = execFileSync('pdftotext', [out, '-']).toString();
  assert.match(text, /\(a\)/);
  assert.match(text, /\(b\)/);

  // Versions: record one with a name, change the canvas, restore it.
  const [recorded] = await Promise.all([
    page.waitForResponse((r) => /\/api\/versions\/[^/]+$/.test(new URL(r.url()).pathname) && r.request().method() === 'POST'),
    (async () => {
      await page.locator('[data-role="version-name"]').fill('four objects');
      await page.locator('[data-action="record-version"]').click();
    })(),
  ]);
  assert.equal(recorded.status(), 200, await recorded.text());
  const item = page.locator('[data-role="versions"] li[data-named="true"]', { hasText: 'four objects' });
  await item.locator('[data-role="version-thumb"]').waitFor();
  await page.locator('[data-object-id="broken.pdf"]').click();
  await page.keyboard.press('Delete');
  // The panel takes its letter with it.
  assert.equal(await page.locator('.cobj').count(), 2);
  assert.deepEqual(await page.locator('.cobj-text .ctext').allTextContents(), ['(a)']);
  await item.locator('[data-action="restore-version"]').click();
  await page.waitForFunction(() => document.querySelectorAll('.cobj').length === 4);

  // A double click edits the chart; back on the canvas nothing was lost.
  if (!routes.render) return;
  await page.locator('[data-object-id="panel.pdf"]').dblclick();
  await page.locator('.editor[data-panel-id="panel.pdf"]').waitFor();
  await settled();
  await page.locator('[data-action="back"]').click();
  await editor.waitFor();
  assert.equal(await page.locator('.cobj').count(), 4);

  // A chart edit made from the canvas is one step of the canvas's undo:
  // Ctrl+Z on the canvas takes the chart's edit back, Ctrl+Shift+Z makes it
  // again.
  const keptEdits = () =>
    page.evaluate(() =>
      Object.entries(localStorage)
        .filter(([k]) => k.startsWith('quorvel.edits.') && k.endsWith('\npanel.pdf'))
        .flatMap(([, v]) => JSON.parse(v).patches.map((p) => p.value)),
    );
  assert.deepEqual(await keptEdits(), []);
  const [opened] = await Promise.all([waitRender(), page.locator('[data-object-id="panel.pdf"]').dblclick()]);
  const title = element((await opened.json()).manifest, (e) => e.role === 'title');
  await page.locator(`.elements [data-gid="${title.gid}"]`).click();
  const field = page.locator(`[data-gid="${title.gid}"][data-prop="text"]`);
  await field.fill('Canvas title');
  await Promise.all([waitRender(), field.press('Enter')]);
  await settled();
  // Ctrl+Z pressed the moment the canvas shows again, before the page has
  // painted it, takes the chart's edit back (which is still kept then).
  // Every status the canvas shows from here on, as it shows it: the one of
  // the undo is followed by the autosave's, which a check polling a
  // starved page can miss.
  await page.evaluate(() => {
    const status = document.querySelector('[data-role="canvas-status"]');
    window.__canvasStatuses = [];
    new MutationObserver(() => window.__canvasStatuses.push(status.textContent)).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  const keptOnReturn = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const canvas = document.querySelector('[data-role="canvas-editor"]');
        const shown = new MutationObserver(() => {
          if (canvas.style.display === 'none') return;
          shown.disconnect();
          const kept = Object.entries(localStorage)
            .filter(([k]) => k.startsWith('quorvel.edits.') && k.endsWith('\npanel.pdf'))
            .flatMap(([, v]) => JSON.parse(v).patches.map((p) => p.value));
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true }));
          resolve(kept);
        });
        shown.observe(canvas, { attributes: true, attributeFilter: ['style'] });
        document.querySelector('[data-action="back"]').click();
      }),
  );
  await editor.waitFor();
  assert.deepEqual(keptOnReturn, ['Canvas title']);
  await page.waitForFunction(() => window.__canvasStatuses.includes('Undid the chart edits of panel.pdf'), null, {
    timeout: WAIT,
  });
  assert.deepEqual(await keptEdits(), []);
  assert.equal(await page.locator('.cobj').count(), 4);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+Shift+z');
  assert.deepEqual(await keptEdits(), ['Canvas title']);
  await page.keyboard.press('Control+z');
  assert.deepEqual(await keptEdits(), []);
  await page.locator('[data-action="show-grid"]').click();
});

test('a script that asks for input shows the question, and the answer goes back to the script', async (t) => {
  if (skipUnless(t, 'panels', 'script input')) return;
  if (skipUnless(t, 'render', 'script input')) return;
  const rendered = waitRender('asks.pdf');
  await page.locator('[data-panel-id="asks.pdf"]').click();
  const dialog = page.locator('[data-role="script-input"]');
  await dialog.waitFor();
  assert.equal((await dialog.locator('[data-role="script-output"]').textContent()).trim(), '1) line  2) bars\nStyle?');
  assert.equal(await dialog.locator('[data-role="script-answer"]').getAttribute('type'), 'text');
  await dialog.locator('[data-role="script-answer"]').fill('line');
  await dialog.locator('[data-action="script-answer"]').click();
  const resp = await rendered;
  assert.equal(resp.status(), 200, await resp.text());
  const texts = (await resp.json()).manifest.elements.map((e) => e.editable.find((x) => x.prop === 'text')?.value);
  assert.ok(texts.includes('Style line'), JSON.stringify(texts));
  await dialog.waitFor({ state: 'detached' });
  await settled();
  const kept = JSON.parse(fs.readFileSync(path.join(figs, 'quorvelfile', '_script_inputs.json'), 'utf8'));
  assert.deepEqual(kept.scripts['asks.py'], [{ index: 1, prompt: 'Style? ', answer: 'line', kind: 'input' }]);
  await page.locator('[data-action="back"]').click();
});

test('a file added on disk arrives as assets.changed and shows in the grid', async (t) => {
  const pj = await page.locator('.app').getAttribute('data-project-id');
  // A second listener on the same stream, in the page, sees what the
  // interface is told.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__assets = [];
        const es = new EventSource('/api/events');
        es.addEventListener('assets.changed', (e) => window.__assets.push(JSON.parse(e.data)));
        es.onopen = () => resolve();
      }),
  );
  fs.copyFileSync(path.join(figs, 'panel.pdf'), path.join(figs, 'added.pdf'));
  await page.waitForFunction(
    (id) => window.__assets.some((e) => e.pj === id && (e.ids || []).includes('added.pdf')),
    pj,
    { timeout: WAIT },
  );
  if (skipUnless(t, 'panels', 'grid update')) return;
  await page.locator('[data-panel-id="added.pdf"]').waitFor();
});

test('a new script with a syntax error shows the error on its tile', async (t) => {
  if (skipUnless(t, 'panels', 'script tile')) return;
  // It draws nothing yet: the tile is the script's own, with the error as
  // the editor words a failing script's.
  fs.writeFileSync(path.join(figs, 'fresh.py'), 'import matplotlib.pyplot as plt\n\nfig, ax = plt.subplots(\nfig.savefig("fresh.pdf")\n');
  const tile = page.locator('[data-role="script-tile"][data-script="fresh.py"]');
  try {
    await tile.waitFor({ timeout: 5_000 });
  } catch {
    // The watcher's round may not have come yet: a reload lists it too.
    await reloadPage();
    await tile.waitFor();
  }
  const headline = (await tile.locator('[data-role="tile-error"]').textContent()).trim();
  assert.match(headline, /^SyntaxError: .+ — fresh\.py line \d+$/);
  assert.equal(await tile.getAttribute('data-failing'), 'true');
  await tile.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ARTIFACTS, 'grid-script-error.png') });
  // Gone from the folder, it is gone from the grid.
  fs.rmSync(path.join(figs, 'fresh.py'));
  await reloadPage();
  await page.locator('[data-panel-id="panel.pdf"]').waitFor();
  assert.equal(await tile.count(), 0);
});

test('after an engine restart the page says to run the command again for a new address', async () => {
  const port = engine.port;
  await stopEngine(engine);
  engine = await startEngine(engineEnv, port);
  // The page's stream reconnects to an engine that never saw its session.
  await page.locator('[data-role="signed-out"]').waitFor({ timeout: WAIT });
  assert.match(await page.locator('[data-role="signed-out"]').textContent(), /Run the command that starts Quorvel again/);
  assert.equal(await page.locator('.notice', { hasText: 'reconnecting' }).count(), 0);

  // Signed in again from the new address, the canvas reopens where it was
  // left, under its layout's name (a fresh load: the new address differs
  // from the page's only in its fragment).
  await page.goto('about:blank');
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('.tab.active', { hasText: 'figs' }).waitFor();
  await page.locator('[data-action="show-canvas"]').click();
  await page.waitForFunction(() => document.querySelectorAll('.cobj').length === 4);
  assert.equal(await page.locator('[data-role="layout-name"]').inputValue(), 'Fig_1');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    page.locator('[data-action="save-layout"]').click(),
  ]);
  assert.equal(saved.status(), 200, await saved.text());
});

// What the next load reopens is what the canvas last held, under the name
// it was last saved as, even when the canvas is left at once: a save with
// no change after it, and a change whose autosave is still waiting.
test('a reload reopens the canvas as it was left: the name just saved, the change just made', async () => {
  const panel = page.locator('[data-object-id="panel.pdf"]');
  const x0 = Number(await panel.getAttribute('data-x'));
  const reopen = async () => {
    await page.reload();
    await page.locator('.app[data-phase="ready"]').waitFor();
    await page.locator('[data-action="show-canvas"]').click();
    await page.locator('[data-role="canvas-status"]', { hasText: 'Reopened where you left off' }).waitFor();
    return {
      name: await page.locator('[data-role="layout-name"]').inputValue(),
      x: Number(await panel.getAttribute('data-x')),
      objects: await page.locator('.cobj').count(),
    };
  };
  const nudge = async (key) => {
    await panel.click();
    await page.keyboard.press(key);
  };
  const autosaved = () =>
    page.waitForResponse((r) => r.url().includes('/api/layout-session/last') && r.request().method() === 'PUT');

  // Saved under a new name after the last change was autosaved, then left:
  // the save points the session at the canvas under the new name.
  await Promise.all([autosaved(), nudge('ArrowRight')]);
  await page.locator('[data-role="layout-name"]').fill('Fig 3');
  const [saved, pointed] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    autosaved(),
    page.locator('[data-action="save-layout"]').click(),
  ]);
  assert.equal((await saved.json()).name, 'Fig_3');
  assert.equal((await pointed.json()).last.name, 'Fig_3');
  await page.locator('[data-action="show-grid"]').click();
  assert.deepEqual(await reopen(), { name: 'Fig_3', x: x0 + 1, objects: 4 });

  // Changed and left before its autosave was due: leaving writes it.
  await nudge('ArrowLeft');
  await Promise.all([autosaved(), page.locator('[data-action="show-grid"]').click()]);
  assert.deepEqual(await reopen(), { name: 'Fig_3', x: x0, objects: 4 });
});

// The export dialog over the engine's background export: Ctrl+E opens it;
// a name the engine refuses is shown with the engine's words in Chinese and
// worded in English; the canvas with its panel letters goes to PDF and PNG,
// followed on the events stream, and the downloaded files are read by tools
// of their own.
test('exports the canvas from the dialog: refusals, progress, downloads, a clash, one figure, a cancel', async (t) => {
  if (skipUnless(t, 'panels', 'export')) return;
  await page.locator('[data-role="canvas-editor"]').waitFor();
  assert.deepEqual(await page.locator('.cobj-text .ctext').allTextContents(), ['(a)', '(b)']);
  const pj = await page.locator('.app').getAttribute('data-project-id');
  // A second listener on the same stream sees the progress the dialog is told.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__exports = [];
        const es = new EventSource('/api/events');
        es.addEventListener('export.progress', (e) => window.__exports.push(JSON.parse(e.data)));
        es.onopen = () => resolve();
      }),
  );
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');
  const dialog = page.locator('[data-role="export-dialog"]');
  await dialog.waitFor();
  const validated = (name) =>
    page.waitForResponse(
      (r) => r.url().includes('/api/export/validate') && r.request().postDataJSON()?.filename === name,
      { timeout: WAIT },
    );

  // A refused name: the engine's refusal, in English here.
  const refusedName = validated('Fig?');
  await dialog.locator('[data-export="filename"]').fill('Fig?');
  const refusedAnswer = await (await refusedName).json();
  assert.equal(refusedAnswer.ok, false);
  assert.equal(refusedAnswer.error.code, 'bad_filename');
  const refusal = dialog.locator('[data-role="export-refusal"]');
  await refusal.waitFor();
  assert.equal(await refusal.getAttribute('data-error-code'), 'bad_filename');
  assert.match(await refusal.locator('.error-text').textContent(), /^The file name is not allowed: The name cannot contain/);
  assert.ok(await dialog.locator('[data-action="export-start"]').isDisabled());
  // In Chinese, as the engine says it. Closing the dialog keeps its state.
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');
  await refusal.waitFor();
  assert.equal(await refusal.locator('.error-text').textContent(), refusedAnswer.error.message);
  assert.equal(refusedAnswer.error.message, '文件名不合法（illegal_char）');
  await page.keyboard.press('Escape');
  await page.locator('[data-action="language"]').selectOption('en-US');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');

  // The canvas to PDF and PNG at 150 ppi.
  await dialog.locator('[data-export-format="png"]').check();
  await dialog.locator('[data-export="ppi"]').fill('150');
  const named = validated('Canvas export');
  await dialog.locator('[data-export="filename"]').fill('Canvas export');
  assert.equal((await (await named).json()).ok, true);
  await dialog.locator('[data-role="export-names"]', { hasText: 'Canvas export.pdf, Canvas export.png' }).waitFor();
  const [started] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/export/start')),
    dialog.locator('[data-action="export-start"]').click(),
  ]);
  assert.equal(started.status(), 200, await started.text());
  const job = (await started.json()).job_id;
  const request = started.request().postDataJSON();
  assert.deepEqual(request.formats, ['pdf', 'png']);
  assert.equal(request.canvas.objects.filter((o) => o.type === 'text').length, 2);
  await dialog.locator('[data-role="export-job"][data-status="done"]').waitFor({ timeout: 240_000 });
  const seen = await page.evaluate((id) => window.__exports.filter((e) => e.job_id === id), job);
  assert.ok(seen.some((e) => e.progress.phase === 'rendering'), JSON.stringify(seen.map((e) => e.status)));
  assert.equal(seen[seen.length - 1].status, 'done');
  assert.ok(seen.every((e) => e.pj === pj));
  await dialog.locator('[data-role="export-folder"]').waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'export.png') });

  const fetchFile = async (format, file) => {
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.locator(`[data-download="${format}"]`).click()]);
    await download.saveAs(file);
    return download.suggestedFilename();
  };
  const pdf = path.join(root, 'downloaded.pdf');
  assert.equal(await fetchFile('pdf', pdf), 'Canvas export.pdf');
  execFileSync('qpdf', ['--check', pdf]);
  const text = execFileSync('pdftotext', [pdf, '-']).toString();
  assert.match(text, /\(a\)/);
  assert.match(text, /\(b\)/);
  const png = path.join(root, 'downloaded.png');
  assert.equal(await fetchFile('png', png), 'Canvas export.png');
  const [w, h] = JSON.parse(
    execFileSync(PYTHON, ['-c', 'import json, sys; from PIL import Image; im = Image.open(sys.argv[1]); print(json.dumps(im.size))', png]).toString(),
  );
  const pageW = Number(await page.locator('[data-role="page-w"]').inputValue());
  const pageH = Number(await page.locator('[data-role="page-h"]').inputValue());
  assert.deepEqual([w, h], [Math.round((pageW / 25.4) * 150), Math.round((pageH / 25.4) * 150)]);

  // The same names again: the engine overwrites nothing and says so; the
  // user replaces them.
  await dialog.locator('[data-role="export-exists"]', { hasText: 'Canvas export.pdf' }).waitFor();
  await dialog.locator('[data-action="export-start"]').click();
  await dialog.locator('[data-role="export-job"][data-status="conflict"]').waitFor({ timeout: 240_000 });
  assert.match(await dialog.locator('[data-role="export-status"]').textContent(), /Canvas export\.pdf, Canvas export\.png/);
  await dialog.locator('[data-action="export-replace"]').click();
  await dialog.locator('[data-role="export-job"][data-status="done"]').waitFor({ timeout: 240_000 });
  assert.match(await dialog.locator('[data-role="export-files"]').textContent(), /\(replaced\)/);

  // EPS is not offered for a canvas: the PDF is delivered and the EPS
  // carries the engine's code, worded in the chosen language.
  await dialog.locator('[data-export-format="png"]').uncheck();
  await dialog.locator('[data-export-format="eps"]').check();
  await dialog.locator('[data-export="filename"]').fill('With eps');
  await dialog.locator('[data-role="export-names"]', { hasText: 'With eps.eps' }).waitFor();
  await dialog.locator('[data-action="export-start"]').click();
  await dialog.locator('[data-role="export-job"][data-status="partial"]').waitFor({ timeout: 240_000 });
  const eps = dialog.locator('.export-file-failed[data-format="eps"]');
  assert.equal(await eps.getAttribute('data-error-code'), 'eps_not_for_canvas');
  assert.match(await eps.textContent(), /A canvas cannot be exported as EPS\./);
  assert.equal(await dialog.locator('[data-download="pdf"]').count(), 1);

  // One figure by itself.
  await dialog.locator('[data-export="scope-figure"]').check();
  await dialog.locator('[data-export="figure"]').selectOption('panel.pdf');
  await dialog.locator('[data-export-format="eps"]').uncheck();
  await dialog.locator('[data-export="filename"]').fill('Just the panel');
  await dialog.locator('[data-role="export-names"]', { hasText: 'Just the panel.pdf' }).waitFor();
  const [one] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/export/start')),
    dialog.locator('[data-action="export-start"]').click(),
  ]);
  assert.equal(one.request().postDataJSON().original.figure_id, 'panel.pdf');
  await dialog.locator('[data-role="export-job"][data-status="done"]').waitFor({ timeout: 240_000 });
  const single = path.join(root, 'single.pdf');
  await fetchFile('pdf', single);
  assert.match(execFileSync('pdftotext', [single, '-']).toString(), /Original title/);

  // A long export can be cancelled: a figure whose script takes half a minute,
  // with an edit, is drawn again by its script; Cancel lands before any file
  // is written, and the dialog says so once the run has stopped.
  await dialog.locator('[data-action="export-close"]').click();
  await page.evaluate(({ id }) => {
    localStorage.setItem(`quorvel.edits.${id}\na_slow.pdf`,
      JSON.stringify({ patches: [{ gid: 'figure', prop: 'facecolor', value: '#ffffff' }], saved_at: Date.now() }));
  }, { id: pj });
  await page.locator('[data-add-panel="a_slow.pdf"]').click();
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');
  await dialog.locator('[data-export="scope-figure"]').check();
  await dialog.locator('[data-export="figure"]').selectOption('a_slow.pdf');
  await dialog.locator('[data-export="filename"]').fill('Slow figure');
  await dialog.locator('[data-role="export-names"]', { hasText: 'Slow figure.pdf' }).waitFor();
  const [slow] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/export/start')),
    dialog.locator('[data-action="export-start"]').click(),
  ]);
  assert.ok(slow.request().postDataJSON().original.overrides.length);
  await dialog.locator('[data-role="export-phase"]', { hasText: 'Rendering' }).waitFor();
  const [cancelled] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/export/cancel')),
    dialog.locator('[data-action="export-cancel"]').click(),
  ]);
  assert.deepEqual(await cancelled.json(), { cancelling: true });
  await dialog.locator('[data-role="export-job"][data-status="cancelled"]').waitFor({ timeout: 240_000 });
  assert.equal(await dialog.locator('[data-download]').count(), 0);
  assert.ok(!fs.existsSync(path.join(figs, 'quorvelfile', 'export', 'Slow figure.pdf')));
  await dialog.locator('[data-action="export-close"]').click();
  await page.locator('[data-object-id="a_slow.pdf"]').click();
  await page.keyboard.press('Delete');
  await page.evaluate(({ id }) => localStorage.removeItem(`quorvel.edits.${id}\na_slow.pdf`), { id: pj });
  assert.equal(await page.locator('[data-object-id="a_slow.pdf"]').count(), 0);
});

test('arrows move the selection by 1 mm, with Shift by 10 mm', async (t) => {
  if (skipUnless(t, 'panels', 'keyboard')) return;
  const panel = page.locator('[data-object-id="panel.pdf"]');
  await panel.click();
  const x = Number(await panel.getAttribute('data-x'));
  const y = Number(await panel.getAttribute('data-y'));
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(Number(await panel.getAttribute('data-x')), x + 10);
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('ArrowUp');
  assert.equal(Number(await panel.getAttribute('data-y')), y + 9);
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.deepEqual([Number(await panel.getAttribute('data-x')), Number(await panel.getAttribute('data-y'))], [x + 10, y]);
  await page.keyboard.press('Control+z');
  assert.deepEqual([Number(await panel.getAttribute('data-x')), Number(await panel.getAttribute('data-y'))], [x, y]);
});

// Where a canvas object is, from the attributes the editor keeps on it.
async function boxOf(locator) {
  const n = async (k) => Number(await locator.getAttribute(`data-${k}`));
  return { x: await n('x'), y: await n('y'), w: await n('w'), h: await n('h'), turn: await n('turn') };
}

async function dragBy(from, dxPx, dyPx, steps = 6) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dxPx, from.y + dyPx, { steps });
  await page.mouse.up();
}

const centre = async (locator) => {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

test('crops and turns panels, draws shapes and arrows, and previews rich text as the export lays it out', async (t) => {
  if (skipUnless(t, 'panels', 'canvas objects')) return;
  await page.locator('[data-role="canvas-editor"]').waitFor();
  const pageBox = await page.locator('[data-role="page"]').boundingBox();
  const pxPerMm = pageBox.width / 210;
  const panel = page.locator('[data-object-id="panel.pdf"]');
  await panel.click();

  // A quarter turn keeps the box and turns the content inside it.
  const before = await boxOf(panel);
  await page.locator('[data-action="rotate-cw"]').click();
  assert.equal((await boxOf(panel)).turn, 90);
  assert.deepEqual({ ...(await boxOf(panel)), turn: 0 }, { ...before, turn: 0 });
  assert.match(await panel.locator('.panel-frame').getAttribute('style'), /rotate\(90deg\)/);
  // Dragging the turn handle a quarter round (clockwise) makes it 180.
  const c = await centre(panel);
  const knob = await centre(panel.locator('[data-handle="rotate"]'));
  await page.mouse.move(knob.x, knob.y);
  await page.mouse.down();
  await page.mouse.move(c.x + (c.y - knob.y), c.y, { steps: 8 });
  await page.mouse.up();
  assert.equal((await boxOf(panel)).turn, 180);
  await page.locator('[data-action="rotate-ccw"]').click();
  await page.locator('[data-action="rotate-ccw"]').click();
  assert.equal((await boxOf(panel)).turn, 0);

  // Cropping the right edge in by 20 mm keeps the scale: the box shrinks too.
  await page.locator('[data-action="crop"]').click();
  const east = await centre(panel.locator('[data-crop-handle="e"]'));
  await dragBy(east, -20 * pxPerMm, 0);
  const cropped = await boxOf(panel);
  assert.ok(Math.abs(cropped.w - (before.w - 20)) < 0.1, `${before.w} -> ${cropped.w}`);
  const crop = JSON.parse(await panel.getAttribute('data-crop'));
  assert.ok(Math.abs(crop.w - cropped.w / before.w) < 0.002, JSON.stringify(crop));
  assert.equal(crop.x, 0);
  await page.locator('[data-action="crop"]').click();

  // A rectangle and an arrow; the arrow's end is dragged down and right.
  await page.locator('[data-action="add-shape"]').selectOption('rect');
  const rect = page.locator('.cobj[data-type="shape"]').last();
  const rectId = await rect.getAttribute('data-object-id');
  await page.locator('[data-obj-prop="fill-on"]').check();
  await page.locator('[data-obj-prop="stroke_pt"]').fill('2');
  await page.locator('[data-obj-prop="stroke_pt"]').blur();
  assert.equal(await page.locator(`[data-shape-of="${rectId}"] path`).first().getAttribute('stroke-width'), '2');
  await page.locator('[data-action="add-arrow"]').click();
  const arrow = page.locator('.cobj[data-type="arrow"]').last();
  const arrowId = await arrow.getAttribute('data-object-id');
  const end = await centre(arrow.locator('[data-end-handle="1"]'));
  await dragBy(end, 10 * pxPerMm, 15 * pxPerMm);
  const a = await boxOf(arrow);
  assert.ok(Math.abs(a.w - 40) < 0.2 && Math.abs(a.h - 15) < 0.2, JSON.stringify(a));
  assert.equal(await page.locator(`[data-shape-of="${arrowId}"] path`).count(), 3); // shaft, head, hit line

  // Rich text: a legacy subscript and a Unicode superscript, laid out as
  // pieces on their own baselines.
  await page.locator('[data-action="add-text"]').click();
  const text = page.locator('.cobj[data-type="text"]').last();
  const field = page.locator('[data-obj-prop="text"]');
  await field.fill('CO_{2} at 5 m² and 20 ℃');
  await field.blur();
  const pieces = text.locator('[data-role="text-preview"] text');
  await page.waitForFunction((id) => document.querySelector(`[data-object-id="${id}"] [data-script="sub"]`), await text.getAttribute('data-object-id'));
  assert.equal(await text.locator('[data-script="sub"]').textContent(), '2');
  const all = (await pieces.allTextContents()).join('');
  assert.ok(all.startsWith('CO2 at 5 m'), all);
  // A narrow box breaks the text into several lines by word.
  await text.click();
  const se = await centre(text.locator('[data-handle="se"]'));
  await dragBy(se, -20 * pxPerMm, 10 * pxPerMm);
  assert.ok(await text.locator('[data-role="text-preview"] g[data-line="1"]').count(), 'the text was not broken');

  // The layout compiles in the engine with every new object; the text
  // comes out as text.
  const pj = await page.locator('.app').getAttribute('data-project-id');
  await page.locator('[data-role="layout-name"]').fill('Fig 2');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layouts/') && r.request().method() === 'POST'),
    page.locator('[data-action="save-layout"]').click(),
  ]);
  assert.equal(saved.status(), 200, await saved.text());
  const stored = JSON.parse(fs.readFileSync(path.join(figs, 'quorvelfile', 'Fig_2.json'), 'utf8'));
  const objs = stored.canvases[0].objects;
  assert.ok(objs.some((o) => o.type === 'arrow' && o.head_end === 'triangle'));
  assert.ok(objs.some((o) => o.type === 'shape' && o.shape === 'rect' && o.fill));
  assert.ok(objs.some((o) => o.type === 'panel' && o.crop && o.rotation === 0));
  const canvasFile = path.join(root, 'fig2-canvas.json');
  fs.writeFileSync(canvasFile, JSON.stringify(stored.canvases[0]));
  const out = path.join(root, 'fig2.pdf');
  execFileSync(path.join(BUILD, 'quorvel-render'), ['--canvas', canvasFile, '--figures', figs, out]);
  const pdfText = execFileSync('pdftotext', [out, '-']).toString().replace(/\s+/g, ' ');
  assert.match(pdfText, /CO/);
  assert.ok(pj);
  await page.screenshot({ path: path.join(ARTIFACTS, 'canvas-objects.png') });
});

// The timing log (figures to read, not assertions): frame times while a
// panel is dragged on a canvas of 12 panels, measured with
// requestAnimationFrame, and how long a text edit takes to show its preview.
test('timing log: dragging on a canvas of 12 panels, and a text edit’s preview', async (t) => {
  if (skipUnless(t, 'panels', 'timing log')) return;
  await page.locator('[data-role="canvas-editor"]').waitFor();
  const panels = page.locator('.cobj-panel');
  while ((await panels.count()) < 12) await page.locator('[data-add-panel="panel.pdf"]').click();
  assert.equal(await panels.count(), 12);
  await page.evaluate(() => document.querySelectorAll('.cobj-panel img').forEach((i) => i.decode?.().catch(() => {})));

  const moving = panels.last();
  // New panels take free places down the page: the last one may lie below the view.
  await moving.scrollIntoViewIfNeeded();
  const start = await boxOf(moving);
  const from = await centre(moving);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.evaluate(() => {
    const w = window;
    w.__frames = [];
    w.__recording = true;
    const tick = (ts) => {
      w.__frames.push(ts);
      if (w.__recording) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.mouse.move(from.x + 200, from.y + 120, { steps: 120 });
  const frames = await page.evaluate(() => {
    window.__recording = false;
    return window.__frames;
  });
  await page.mouse.up();
  assert.notDeepEqual(await boxOf(moving), start, 'the panel did not move');
  const gaps = frames.slice(1).map((f, i) => f - frames[i]).sort((a, b) => a - b);
  const q = (p) => gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))];

  // A text edit: from the input event to the preview's change on screen
  // (the next frame after the preview's DOM changed).
  await page.locator('[data-action="add-text"]').click();
  const text = page.locator('.cobj[data-type="text"]').last();
  const id = await text.getAttribute('data-object-id');
  const latencies = [];
  for (let n = 0; n < 10; n++) {
    latencies.push(
      await page.evaluate(
        ({ id, value }) =>
          new Promise((resolve) => {
            const preview = document.querySelector(`[data-object-id="${id}"]`);
            const field = document.querySelector('[data-obj-prop="text"]');
            const start = performance.now();
            const seen = new MutationObserver(() => {
              seen.disconnect();
              requestAnimationFrame(() => resolve(performance.now() - start));
            });
            seen.observe(preview, { subtree: true, childList: true, characterData: true, attributes: true });
            field.value = value;
            field.dispatchEvent(new Event('input', { bubbles: true }));
          }),
        { id, value: `CO_{2} at ${n} m² and 20 ℃, run ${n}` },
      ),
    );
  }
  latencies.sort((a, b) => a - b);
  const ms = (v) => `${v.toFixed(1)} ms`;
  const lines = [
    `canvas timing (${new Date().toISOString()}, headless chromium)`,
    `  drag on 12 panels: ${gaps.length} frames, frame time median ${ms(q(0.5))}, p95 ${ms(q(0.95))}, max ${ms(gaps[gaps.length - 1])}` +
      ` (${(1000 / q(0.5)).toFixed(0)} fps at the median; goal 60 fps)`,
    `  text preview: ${latencies.length} edits, median ${ms(latencies[Math.floor(latencies.length / 2)])}, max ${ms(latencies[latencies.length - 1])} (goal 100 ms)`,
  ];
  fs.appendFileSync(path.join(ARTIFACTS, 'timing.log'), lines.join('\n') + '\n');
  console.log(lines.join('\n'));
});
