// The canvas shows what the export writes: in Debian's chromium against the
// real engine, a canvas of two edited matplotlib figures (one laid out by
// its script's tight_layout, one saved with a tight box), a figure as it is
// on disk, panel letters, rich text and LaTeX text with formulas is
// screenshotted and exported as PNG at the screenshot's own resolution, and
// the two pictures are compared region by region with Pillow
// (tests/web/regions.py). The disk file in place of an edited figure fails
// the same comparison. Then a panel's file is deleted: preflight and the
// export dialog name the panel and the file. A canvas of vertical texts
// (upright ideographs, sideways Latin, signs of the body face, scripts,
// a formula, alignment) is compared the same way, its formula's answer
// arriving just as its text shows. Pictures are kept under
// build/web-test-artifacts/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { ARTIFACTS, engineEnv, launchBrowser, pageApi, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

const GRID = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

rng = np.random.default_rng(3)
fig, axes = plt.subplots(2, 2, figsize=(6, 4.5))
for k, ax in enumerate(axes.flat):
    ax.hist(rng.normal(size=400) * 10 ** k, bins=20, color="#4c72b0")
    ax.set_title("histogram %d" % k)
    ax.set_xlabel("value")
fig.tight_layout()
fig.savefig("grid.pdf", metadata={"CreationDate": None, "ModDate": None})
`;

const LINES = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2, 3, 4], [0, 1, 4, 9, 16], color="#4c72b0", linewidth=2)
ax.plot([0, 1, 2, 3, 4], [16, 9, 4, 1, 0], color="#55a868", linewidth=2)
ax.set_title("Lines")
ax.set_xlabel("time (s)")
fig.savefig("lines.pdf", bbox_inches="tight", metadata={"CreationDate": None, "ModDate": None})
`;

const GONE = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.bar(["a", "b", "c"], [3, 1, 2], color="#c44e52")
ax.set_title("Bars")
fig.savefig("gone.pdf", metadata={"CreationDate": None, "ModDate": None})
`;

// The edits kept in the browser for two of the figures: colours, and a
// title (which lays the grid out again as its script would).
const EDITS = {
  'grid.pdf': [
    { gid: 'axes_0', prop: 'facecolor', value: '#ffc8c8' },
    { gid: 'axes_3', prop: 'facecolor', value: '#c8dcff' },
    { gid: 'axes_1.title', prop: 'text', value: 'an edited title' },
  ],
  'lines.pdf': [
    { gid: 'axes_0', prop: 'facecolor', value: '#fff0a8' },
    { gid: 'axes_0.lines_0', prop: 'color', value: '#d62728' },
    { gid: 'axes_0.title', prop: 'text', value: 'Edited lines' },
  ],
};

const PAGE = { w: 160, h: 120 };
// 800 CSS pixels for 160 mm at a device scale of 2: 10 pixels a millimetre.
const PPI = 254;

let root;
let figs;
let engine;
let context;
let page;
let pj;
let regions;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-canvas-export-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs);
  fs.mkdirSync(path.join(root, 'home'));
  const env = engineEnv(root, { QUORVEL_NO_JOURNAL_SYNC: '1' });
  for (const [name, source] of [['grid.py', GRID], ['lines.py', LINES], ['gone.py', GONE]]) {
    fs.writeFileSync(path.join(figs, name), source);
    execFileSync(PYTHON, [name], { cwd: figs, env, stdio: 'inherit' });
  }
  engine = await startEngine(env, undefined, ['--figures', figs]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'), { deviceScaleFactor: 2, viewport: { width: 1600, height: 1000 } });
  // Every page of the suite (the second ones of the control pictures too)
  // waits as long as the first.
  context.setDefaultTimeout(WAIT);
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  await page.goto(engine.url);
  // The project's id once the page has opened it (the attribute is empty
  // before).
  await page.locator('.app[data-project-id]:not([data-project-id=""])').waitFor();
  pj = await page.locator('.app').getAttribute('data-project-id');
});

after(async () => {
  if (page && !page.isClosed()) await page.screenshot({ path: path.join(ARTIFACTS, 'canvas-export-last.png') }).catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const api = (...args) => pageApi(page)(...args);

function compare(a, b, extra = []) {
  const spec = path.join(root, 'regions.json');
  fs.writeFileSync(spec, JSON.stringify({ page_mm: [PAGE.w, PAGE.h], regions }));
  return JSON.parse(execFileSync(PYTHON, [path.join(HERE, 'regions.py'), a, b, spec, ...extra]).toString());
}

// Exports the canvas as PNG from the dialog; the job as it ended.
async function exportPng(name) {
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');
  const dialog = page.locator('[data-role="export-dialog"]');
  await dialog.waitFor();
  await dialog.locator('[data-export="scope-canvas"]').check();
  await dialog.locator('[data-export-format="pdf"]').uncheck();
  await dialog.locator('[data-export-format="png"]').check();
  await dialog.locator('[data-export="ppi"]').fill(String(PPI));
  await dialog.locator('[data-export="filename"]').fill(name);
  await dialog.locator('[data-export="overwrite"]').selectOption('replace');
  await dialog.locator('[data-action="export-start"]:not([disabled])').waitFor();
  await dialog.locator('[data-action="export-start"]').click();
  await dialog.locator('[data-role="export-job"][data-status="done"], [data-role="export-job"][data-status="failed"]').waitFor();
  return dialog;
}

test('the canvas and the exported PNG agree region by region', async () => {
  // The figures' native sizes, as the engine lists them.
  const listed = await api('GET', `/api/panels?pj=${encodeURIComponent(pj)}`);
  const native = Object.fromEntries(listed.body.panels.map((p) => [p.id, [p.native_w_mm, p.native_h_mm]]));
  const linesH = Math.round((72 * native['lines.pdf'][1]) / native['lines.pdf'][0] * 100) / 100;
  regions = {
    grid: [4, 4, 76, 57],
    lines: [84, 4, 72, linesH],
    gone: [4, 66, 40, 30],
    rich: [50, 66, 106, 14],
    math: [50, 84, 106, 24],
  };
  const box = (r) => ({ x_mm: r[0], y_mm: r[1], w_mm: r[2], h_mm: r[3] });
  const letter = (n, text, panel, r) => ({ type: 'text', id: `letter_${n}`, text, ...box([r[0], r[1], 4, 4.18]), size_pt: 9, bold: true, role: 'panel_letter', panel });
  const canvas = {
    id: 'canvas_1',
    page_w_mm: PAGE.w,
    page_h_mm: PAGE.h,
    objects: [
      { type: 'panel', id: 'grid.pdf', ...box(regions.grid) },
      { type: 'panel', id: 'lines.pdf', ...box(regions.lines) },
      { type: 'panel', id: 'gone.pdf', ...box(regions.gone) },
      letter(1, 'a', 'grid.pdf', regions.grid),
      letter(2, 'b', 'lines.pdf', regions.lines),
      letter(3, 'c', 'gone.pdf', regions.gone),
      { type: 'text', id: 'rich', text: 'CO_{2} at 5 m² and 20 ℃, H₂O', ...box(regions.rich), size_pt: 12 },
      {
        type: 'text', id: 'math', ...box(regions.math), size_pt: 12, text_format: 'latex', align: 'center',
        text: '\\textbf{Energy:} $E = mc^2$ and \\textit{the sum} $\\sum_{i=1}^{n} x_i^2$ of the squares',
      },
    ],
  };
  const saved = await api('POST', `/api/layouts/compare?base_revision=absent&pj=${encodeURIComponent(pj)}`, { schema: 3, canvases: [canvas] });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // The figures' edits, as the chart editor keeps them in this browser.
  await page.evaluate(([p, edits]) => {
    for (const [file, patches] of Object.entries(edits)) localStorage.setItem(`quorvel.edits.${p}\n${file}`, JSON.stringify({ patches, saved_at: Date.now() }));
  }, [pj, EDITS]);
  await page.reload();
  await page.locator('[data-action="show-canvas"]').click();
  const opened = page.locator('[data-action="open-layout"]');
  await opened.locator('option[value="compare"]').waitFor({ state: 'attached' });
  await opened.selectOption('compare');
  await page.locator('.cobj[data-object-id="gone.pdf"]').waitFor();

  // Each edited figure shows as its worker draws it with the edits; the
  // other one as its file; both formulas typeset by the engine.
  await page.locator('.cobj[data-object-id="grid.pdf"] img[data-preview="edited"]').waitFor();
  await page.locator('.cobj[data-object-id="lines.pdf"] img[data-preview="edited"]').waitFor();
  assert.equal(await page.locator('.cobj[data-object-id="gone.pdf"] img').getAttribute('data-preview'), 'disk');
  const formulas = page.locator('.cobj[data-object-id="math"] path[data-formula]');
  await page.waitForFunction(() => document.querySelectorAll('[data-object-id="math"] path[data-formula]').length === 2);
  assert.deepEqual(await formulas.evaluateAll((els) => els.map((e) => e.dataset.formula)), ['E = mc^2', '\\sum_{i=1}^{n} x_i^2']);
  assert.equal(await page.locator('.cobj[data-object-id="math"] [data-math-failed]').count(), 0);
  assert.ok(!(await page.locator('.cobj[data-object-id="math"] text').allTextContents()).join('').includes('$'));
  // The tight box the lines figure was saved with frames its picture,
  // taking in the label below the figure's edge.
  const viewBox = await page.locator('.cobj[data-object-id="lines.pdf"] img').evaluate(async (img) =>
    /viewBox="([^"]*)"/.exec(await (await fetch(img.src)).text())[1]);
  assert.ok(!viewBox.startsWith('0 0 '), viewBox);

  const dialog = await exportPng('compare');
  assert.equal(await dialog.locator('[data-role="export-job"]').getAttribute('data-status'), 'done');
  const href = await dialog.locator('[data-download="png"]').getAttribute('href');
  const exported = path.join(ARTIFACTS, 'canvas-export.png');
  const got = await page.request.get(new URL(href, engine.url).toString());
  assert.equal(got.status(), 200);
  fs.writeFileSync(exported, await got.body());
  await dialog.locator('[data-action="export-close"]').click();

  // The canvas as the user sees it: nothing selected, every picture and face loaded.
  await page.mouse.click(5, 990);
  await page.locator('.cobj.selected').waitFor({ state: 'detached' }).catch(() => {});
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all([...document.querySelectorAll('[data-role="page"] img')].map((i) => i.decode().catch(() => {})));
  });
  const shot = path.join(ARTIFACTS, 'canvas-screenshot.png');
  await page.locator('[data-role="page"]').screenshot({ path: shot, animations: 'disabled' });

  const result = compare(shot, exported);
  for (const [name, r] of Object.entries(result)) {
    assert.ok(r.off <= 0.02, `${name}: ${(r.off * 100).toFixed(2)} % of the pixels differ: ${JSON.stringify(result)}`);
    assert.ok(r.ink !== null && r.ink <= 0.3, `${name}: the ink moved ${r.ink} mm: ${JSON.stringify(result)}`);
    assert.ok(r.ink_b > 0.001, `${name}: nothing drawn in the export: ${JSON.stringify(result)}`);
  }
  // The figure's file in place of its edited picture (what the canvas
  // showed before) does not pass.
  const disk = path.join(root, 'grid-disk');
  execFileSync('pdftoppm', ['-png', '-r', '200', '-singlefile', path.join(figs, 'grid.pdf'), disk]);
  const control = compare(shot, exported, [`grid=${disk}.png`]);
  assert.ok(control.grid.off > 0.1, JSON.stringify(control.grid));
  // Formulas drawn as their source (no typeset results) do not pass either.
  const bare = await context.newPage();
  try {
    await bare.route('**/api/mathtext**', (r) => r.abort());
    await bare.goto(engine.url);
    await bare.locator('[data-action="show-canvas"]').click();
    await bare.locator('[data-action="open-layout"] option[value="compare"]').waitFor({ state: 'attached' });
    await bare.locator('[data-action="open-layout"]').selectOption('compare');
    await bare.locator('.cobj[data-object-id="math"] text').first().waitFor();
    await bare.evaluate(() => document.fonts.ready);
    assert.equal(await bare.locator('.cobj[data-object-id="math"] path[data-formula]').count(), 0);
    const source = path.join(ARTIFACTS, 'canvas-screenshot-formulas-as-source.png');
    await bare.locator('[data-role="page"]').screenshot({ path: source, animations: 'disabled' });
    const plain = compare(source, exported);
    assert.ok(plain.math.off > 0.05, JSON.stringify(plain.math));
  } finally {
    await bare.close();
  }
});

test('a panel whose file is gone is named with its file in preflight and in the export dialog', async () => {
  fs.unlinkSync(path.join(figs, 'gone.pdf'));
  // Preflight by the first profile there is.
  const select = page.locator('[data-action="pick-rules"]');
  const first = select.locator('optgroup option').first();
  await first.waitFor({ state: 'attached' });
  await select.selectOption(await first.getAttribute('value'));
  // The page learns of the deletion from the events stream.
  await page.locator('[data-add-panel="gone.pdf"]').waitFor({ state: 'detached' });
  await page.locator('[data-action="run-preflight"]').click();
  const subject = page.locator('[data-role="issues"] [data-role="issue-subject"][data-figure="gone.pdf"]');
  await subject.first().waitFor();
  assert.equal((await subject.first().textContent()).trim(), 'Panel c: gone.pdf');

  const dialog = await exportPng('compare-gone');
  assert.equal(await dialog.locator('[data-role="export-job"]').getAttribute('data-status'), 'failed');
  const failure = dialog.locator('[data-role="export-job-error"]');
  assert.equal(await failure.getAttribute('data-figure'), 'gone.pdf');
  assert.equal((await failure.locator('.error-text').textContent()).trim(), 'The file of panel c is gone: gone.pdf');
  // Said once, and the dialog's own check did not refuse it before.
  assert.equal(await dialog.locator('[data-figure="gone.pdf"]').count(), 1);
  await page.screenshot({ path: path.join(ARTIFACTS, 'canvas-export-gone.png') });
  await dialog.locator('[data-action="export-close"]').click();
});

test('vertical text shows its columns as the export sets them', async () => {
  regions = {
    cjk: [130, 6, 24, 60],
    mixed: [96, 6, 30, 60],
    centred: [60, 6, 32, 60],
    latex: [20, 6, 36, 100],
  };
  const box = (r) => ({ x_mm: r[0], y_mm: r[1], w_mm: r[2], h_mm: r[3] });
  const vertical = (id, extra) => ({ type: 'text', id, ...box(regions[id]), size_pt: 14, writing_mode: 'vertical', ...extra });
  const canvas = {
    id: 'canvas_1',
    page_w_mm: PAGE.w,
    page_h_mm: PAGE.h,
    objects: [
      // Upright ideographs with their vertical punctuation, a Latin word
      // and digits lying sideways, columns broken by the box's height.
      vertical('cjk', { text: '竖排的文字，从上到下、从右到左。第二列继续排下去。', font_family: 'serif' }),
      vertical('mixed', { text: '温度 Temperature 2024 年\n× ± §\nCO^{2} 浓度', font_family: 'sans-serif', padding_mm: 1.5 }),
      vertical('centred', { text: '居中的竖排\n第二列\n\n第四列', align: 'center', size_pt: 12, bold: true }),
      vertical('latex', { text: '能量 $E = mc^2$ 与 \\textit{italic} 和 \\textbf{粗体}', text_format: 'latex', underline: true, size_pt: 13 }),
    ],
  };
  const saved = await api('POST', `/api/layouts/vertical?base_revision=absent&pj=${encodeURIComponent(pj)}`, { schema: 3, canvases: [canvas] });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // The first formula request after the reload (the canvas the session
  // reopens, whose formulas hold the vertical text's own) is answered only
  // the moment the vertical texts show, before the page has painted them:
  // the vertical text, whose formula is asked for already, still shows it.
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('test.hold-formulas')) return;
    sessionStorage.removeItem('test.hold-formulas');
    const fetchNow = window.fetch;
    window.fetch = async (input, init) => {
      if (!String(typeof input === 'string' ? input : input.url).includes('/api/mathtext')) return fetchNow(input, init);
      window.fetch = fetchNow;
      const answer = await fetchNow(input, init);
      const body = await answer.text();
      window.__formulasHeld = true;
      await new Promise((resolve) => {
        const shown = () => document.querySelector('[data-object-id="latex"]');
        if (shown()) return resolve();
        const watch = new MutationObserver(() => {
          if (!shown()) return;
          watch.disconnect();
          resolve();
        });
        watch.observe(document.documentElement, { childList: true, subtree: true });
      });
      return new Response(body, { status: answer.status, headers: answer.headers });
    };
  });
  await page.evaluate(() => sessionStorage.setItem('test.hold-formulas', '1'));
  await page.reload();
  await page.locator('[data-action="show-canvas"]').click();
  const opened = page.locator('[data-action="open-layout"]');
  await opened.locator('option[value="vertical"]').waitFor({ state: 'attached' });
  await page.waitForFunction(() => window.__formulasHeld === true);
  await opened.selectOption('vertical');
  await page.locator('.cobj[data-object-id="cjk"] [data-column]').first().waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-object-id="latex"] path[data-formula]').length === 1);
  // Columns from right to left; ideographs upright, the Latin word sideways.
  const cjkColumns = await page.locator('.cobj[data-object-id="cjk"] [data-column]').count();
  assert.ok(cjkColumns >= 2, `${cjkColumns} columns`);
  const sideways = await page.locator('.cobj[data-object-id="mixed"] text[data-orientation="sideways"]').allTextContents();
  assert.ok(sideways.some((t) => t.includes('Temperature')), JSON.stringify(sideways));
  assert.deepEqual(await page.locator('.cobj[data-object-id="mixed"] text[data-script="sup"]').allTextContents(), ['2']);

  const dialog = await exportPng('vertical');
  assert.equal(await dialog.locator('[data-role="export-job"]').getAttribute('data-status'), 'done');
  const href = await dialog.locator('[data-download="png"]').getAttribute('href');
  const exported = path.join(ARTIFACTS, 'canvas-export-vertical.png');
  const got = await page.request.get(new URL(href, engine.url).toString());
  assert.equal(got.status(), 200);
  fs.writeFileSync(exported, await got.body());
  await dialog.locator('[data-action="export-close"]').click();

  await page.mouse.click(5, 990);
  await page.locator('.cobj.selected').waitFor({ state: 'detached' }).catch(() => {});
  await page.evaluate(() => document.fonts.ready);
  const shot = path.join(ARTIFACTS, 'canvas-screenshot-vertical.png');
  await page.locator('[data-role="page"]').screenshot({ path: shot, animations: 'disabled' });
  const result = compare(shot, exported);
  for (const [name, r] of Object.entries(result)) {
    assert.ok(r.off <= 0.02, `${name}: ${(r.off * 100).toFixed(2)} % of the pixels differ: ${JSON.stringify(result)}`);
    assert.ok(r.ink !== null && r.ink <= 0.3, `${name}: the ink moved ${r.ink} mm: ${JSON.stringify(result)}`);
    assert.ok(r.ink_b > 0.001, `${name}: nothing drawn in the export: ${JSON.stringify(result)}`);
  }
  // The columns of one text a millimetre to the left do not pass.
  const moved = await context.newPage();
  try {
    await moved.goto(engine.url);
    await moved.locator('[data-action="show-canvas"]').click();
    await moved.locator('[data-action="open-layout"] option[value="vertical"]').waitFor({ state: 'attached' });
    await moved.locator('[data-action="open-layout"]').selectOption('vertical');
    await moved.locator('.cobj[data-object-id="cjk"] [data-column]').first().waitFor();
    await moved.evaluate(async () => {
      await document.fonts.ready;
      for (const g of document.querySelectorAll('[data-object-id="cjk"] [data-column]')) g.setAttribute('transform', 'translate(-2.835 0)');
    });
    const shifted = path.join(ARTIFACTS, 'canvas-screenshot-vertical-moved.png');
    await moved.locator('[data-role="page"]').screenshot({ path: shifted, animations: 'disabled' });
    const control = compare(shifted, exported);
    assert.ok(control.cjk.off > 0.05, JSON.stringify(control.cjk));
  } finally {
    await moved.close();
  }
});

test('a layout’s stored panel overrides show on the canvas as they are exported', async () => {
  // No edits kept in this browser: only the document holds the overrides.
  await page.evaluate(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith('quorvel.edits.')) localStorage.removeItem(key);
  });
  const stored = [{ gid: 'axes_0', prop: 'facecolor', value: '#fff0a8' }];
  const canvas = {
    id: 'canvas_1',
    page_w_mm: PAGE.w,
    page_h_mm: PAGE.h,
    objects: [
      { type: 'panel', id: 'lines.pdf', x_mm: 84, y_mm: 4, w_mm: 72, h_mm: 54, overrides: stored },
      { type: 'panel', id: 'grid.pdf', x_mm: 4, y_mm: 4, w_mm: 76, h_mm: 57 },
    ],
  };
  const saved = await api('POST', `/api/layouts/stored?base_revision=absent&pj=${encodeURIComponent(pj)}`, { schema: 3, canvases: [canvas] });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  await page.reload();
  await page.locator('[data-action="show-canvas"]').click();
  const opened = page.locator('[data-action="open-layout"]');
  await opened.locator('option[value="stored"]').waitFor({ state: 'attached' });
  await opened.selectOption('stored');
  await page.locator('.cobj[data-object-id="grid.pdf"] img').waitFor();
  // The panel with stored overrides is drawn by its worker with them; the
  // other shows its file.
  await page.locator('.cobj[data-object-id="lines.pdf"] img[data-preview="edited"]').waitFor();
  assert.equal(await page.locator('.cobj[data-object-id="grid.pdf"] img').getAttribute('data-preview'), 'disk');
});

// The project's scripts looked at again (the page's "Find the scripts'
// figures"): a script written now is known as its figures' own.
async function scanScripts() {
  const scanned = await api('POST', `/api/registry/scan?pj=${encodeURIComponent(pj)}`, {});
  assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
}

// A layout of `objects` on the page, saved and opened in the canvas.
async function openLayout(name, objects) {
  const canvas = { id: 'canvas_1', page_w_mm: PAGE.w, page_h_mm: PAGE.h, objects };
  const saved = await api('POST', `/api/layouts/${name}?base_revision=absent&pj=${encodeURIComponent(pj)}`, { schema: 3, canvases: [canvas] });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  await page.reload();
  await page.locator('[data-action="show-canvas"]').click();
  const opened = page.locator('[data-action="open-layout"]');
  await opened.locator(`option[value="${name}"]`).waitFor({ state: 'attached' });
  await opened.selectOption(name);
}

// An object's box on the canvas as the page holds it.
async function boxOf(id) {
  const el = page.locator(`.cobj[data-object-id="${id}"]`);
  const [x, y, w, h] = await Promise.all(['data-x', 'data-y', 'data-w', 'data-h'].map((a) => el.getAttribute(a)));
  return { x: Number(x), y: Number(y), w: Number(w), h: Number(h) };
}

test('panels added take free places, and their letters follow them when dragged and go with them', async () => {
  await openLayout('placing', []);
  await page.locator('[data-add-panel="lines.pdf"]').click();
  await page.locator('[data-add-panel="grid.pdf"]').click();
  await page.locator('.cobj[data-object-id="grid.pdf"]').waitFor();
  const a = await boxOf('lines.pdf');
  const b = await boxOf('grid.pdf');
  const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
  assert.ok(apart, `${JSON.stringify(a)} and ${JSON.stringify(b)} overlap`);
  for (const r of [a, b]) assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.w <= PAGE.w && r.y + r.h <= PAGE.h, JSON.stringify(r));

  await page.locator('[data-action="add-letters"]').click();
  await page.locator('.cobj[data-object-id="letter_2"]').waitFor();
  const letterOf = async (panelBox) => {
    for (const id of ['letter_1', 'letter_2']) {
      const l = await boxOf(id);
      if (l.x === panelBox.x && l.y === panelBox.y) return id;
    }
    return null;
  };
  const gridLetter = await letterOf(b);
  const linesLetter = await letterOf(a);
  assert.ok(gridLetter && linesLetter && gridLetter !== linesLetter, `${gridLetter} ${linesLetter}`);

  // Drag the grid panel by its middle, 20 mm down (the page shows 5 px a
  // millimetre at the fitted zoom or more: measured from the page itself).
  const pageBox = await page.locator('[data-role="page"]').boundingBox();
  const pxPerMm = pageBox.width / PAGE.w;
  const el = await page.locator('.cobj[data-object-id="grid.pdf"]').boundingBox();
  const from = { x: el.x + el.width / 2, y: el.y + el.height / 2 };
  const by = { x: -Math.min(b.x, 6), y: Math.min(PAGE.h - b.y - b.h, 12) };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + (by.x * pxPerMm) / 2, from.y + (by.y * pxPerMm) / 2, { steps: 4 });
  await page.mouse.move(from.x + by.x * pxPerMm, from.y + by.y * pxPerMm, { steps: 4 });
  await page.mouse.up();
  const b2 = await boxOf('grid.pdf');
  assert.ok(Math.abs(b2.x - b.x) > 1 || Math.abs(b2.y - b.y) > 1, `the panel did not move: ${JSON.stringify(b2)}`);
  const l2 = await boxOf(gridLetter);
  assert.deepEqual([l2.x, l2.y], [b2.x, b2.y]);
  // The other letter stayed with its own panel.
  const l1 = await boxOf(linesLetter);
  assert.deepEqual([l1.x, l1.y], [a.x, a.y]);

  // Deleted, the panel takes its letter with it.
  await page.locator('.cobj[data-object-id="grid.pdf"]').click();
  await page.locator('[data-action="delete"]').click();
  await page.locator('.cobj[data-object-id="grid.pdf"]').waitFor({ state: 'detached' });
  assert.equal(await page.locator(`.cobj[data-object-id="${gridLetter}"]`).count(), 0);
  assert.equal(await page.locator(`.cobj[data-object-id="${linesLetter}"]`).count(), 1);
});

test('a canvas export with an SVG panel says before it starts which panel cannot be made, and leaves only the files it reports', async () => {
  fs.writeFileSync(path.join(figs, 'vec.py'), `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([3, 1, 2])
fig.savefig("vec.svg")
`);
  execFileSync(PYTHON, ['vec.py'], { cwd: figs, stdio: 'inherit' });
  await scanScripts();
  const exportDir = path.join(figs, 'quorvelfile', 'export');
  const before = new Set(fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : []);
  await openLayout('withsvg', [
    { type: 'panel', id: 'vec.svg', x_mm: 4, y_mm: 4, w_mm: 72, h_mm: 54 },
    { type: 'panel', id: 'lines.pdf', x_mm: 84, y_mm: 4, w_mm: 72, h_mm: 54 },
    { type: 'text', id: 'letter_1', text: 'a', x_mm: 4, y_mm: 4, w_mm: 4, h_mm: 4.18, size_pt: 9, bold: true, role: 'panel_letter', panel: 'vec.svg' },
    { type: 'text', id: 'letter_2', text: 'b', x_mm: 84, y_mm: 4, w_mm: 4, h_mm: 4.18, size_pt: 9, bold: true, role: 'panel_letter', panel: 'lines.pdf' },
  ]);
  await page.locator('.cobj[data-object-id="vec.svg"]').waitFor();
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+e');
  const dialog = page.locator('[data-role="export-dialog"]');
  await dialog.waitFor();
  await dialog.locator('[data-export="scope-canvas"]').check();
  await dialog.locator('[data-export-format="pdf"]').check();
  await dialog.locator('[data-export-format="svg"]').check();
  await dialog.locator('[data-export-format="png"]').uncheck();
  await dialog.locator('[data-export="filename"]').fill('withsvg');
  const cannot = dialog.locator('[data-role="export-cannot"]');
  await cannot.first().waitFor();
  // Why, in words, and what can be done: the panel's own SVG by itself (its
  // script writes nothing else, so nothing tells of a PDF or a PNG).
  assert.deepEqual(await cannot.locator('.notice-text').allInnerTexts(), [
    'Panel a (vec.svg) cannot be made as PDF, SVG: it is an SVG file, and an exported canvas neither converts an SVG file nor places one on its page. Its script vec.py writes it only as SVG.',
  ]);
  assert.deepEqual(await cannot.locator('[data-remedy]').allInnerTexts(), ['Export vec.svg by itself as SVG']);
  await dialog.locator('[data-action="export-start"]:not([disabled])').waitFor();
  await dialog.locator('[data-action="export-start"]').click();
  const job = dialog.locator('[data-role="export-job"][data-status="done"], [data-role="export-job"][data-status="partial"], [data-role="export-job"][data-status="failed"]');
  await job.waitFor();
  const status = await job.getAttribute('data-status');
  assert.notEqual(status, 'done');
  // The failure names the panel in words.
  const said = await dialog.locator('[data-role="export-job-error"] .error-text, .export-file-failed .error-text').allInnerTexts();
  assert.ok(said.length > 0 && said.every((t) => t.startsWith('Panel a (vec.svg): ')), JSON.stringify(said));
  // What the folder holds now is what the dialog lists as written.
  const listed = await dialog.locator('[data-download]').allInnerTexts();
  const now = (fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : []).filter((n) => !before.has(n));
  assert.deepEqual(now.sort(), listed.map((t) => t.trim()).sort());
  await page.screenshot({ path: path.join(ARTIFACTS, 'canvas-export-svg-panel.png') });

  // The same in Chinese, and the way it offers: the panel's SVG by itself.
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await dialog.locator('[data-role="export-cannot"] .notice-text').first().waitFor();
  assert.deepEqual(await dialog.locator('[data-role="export-cannot"] .notice-text').allInnerTexts(), [
    '面板 a（vec.svg）不能导出为 PDF、SVG：它是 SVG 文件：导出整版画布时，SVG 文件既不会被转换，也不会被放进画布。它的脚本 vec.py 只写出 SVG。',
  ]);
  await dialog.locator('[data-remedy="figure_alone"]').click();
  assert.equal(await dialog.locator('[data-export="scope-figure"]').isChecked(), true);
  assert.equal(await dialog.locator('[data-export="figure"]').inputValue(), 'vec.svg');
  await dialog.locator('[data-role="export-cannot"]').first().waitFor({ state: 'detached' });
  await dialog.locator('[data-export="filename"]').fill('vec-alone');
  await dialog.locator('[data-action="export-start"]:not([disabled])').click();
  await dialog.locator('[data-role="export-job"][data-status="done"]').waitFor();
  const alone = path.join(exportDir, 'vec-alone.svg');
  // The file's own bytes, less matplotlib's inert document type.
  const own = fs.readFileSync(path.join(figs, 'vec.svg'), 'utf8').replace(/<!DOCTYPE[^>]*>/, '');
  assert.equal(fs.readFileSync(alone, 'utf8'), own);
  execFileSync('rsvg-convert', ['-o', path.join(root, 'vec-alone.png'), alone]);
  await page.locator('[data-action="language"]').selectOption('en-US');
  await dialog.locator('[data-action="export-close"]').click();
});

// The SVG of a PDF panel is made from its figure as its script drew it: a
// file written back with edits, and files never drawn since they were
// written, are named before the export starts, with the reason and the
// ways forward, in both languages; what the job says names each panel in
// the page's own list.
test('an SVG export of PDF panels says before it starts which have no drawing kept, why, and what can be done', async () => {
  const script = (out, k) => `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2], [0, ${k}, 4])
ax.set_title("${out}")
fig.savefig("${out}.pdf")
`;
  await page.locator('[data-action="language"]').selectOption('en-US');
  for (const [name, k] of [['never_a', 2], ['never_b', 3], ['backed', 5]]) {
    fs.writeFileSync(path.join(figs, `${name}.py`), script(name, k));
    execFileSync(PYTHON, [`${name}.py`], { cwd: figs, stdio: 'inherit' });
  }
  await scanScripts();
  // One written back with an edit, as its chart editor does.
  const listed = await api('GET', `/api/panels?pj=${encodeURIComponent(pj)}`);
  const backed = listed.body.panels.find((p) => p.id === 'backed.pdf');
  assert.ok(backed, JSON.stringify(listed.body.panels.map((p) => p.id)));
  const edit = [{ gid: 'axes_0', prop: 'facecolor', value: '#fff0a8' }];
  const wrote = await api('POST', `/api/engine/update_source?pj=${encodeURIComponent(pj)}`,
    { id: 'backed.pdf', patches: edit, expected_mtime: backed.mtime });
  assert.equal(wrote.status, 200, JSON.stringify(wrote.body));
  const letter = (n, text, panel, x) => ({ type: 'text', id: `letter_${n}`, text, x_mm: x, y_mm: 4, w_mm: 4, h_mm: 4.18, size_pt: 9, bold: true, role: 'panel_letter', panel });
  await openLayout('pdfs-svg', [
    { type: 'panel', id: 'never_a.pdf', x_mm: 4, y_mm: 4, w_mm: 48, h_mm: 36 },
    { type: 'panel', id: 'never_b.pdf', x_mm: 56, y_mm: 4, w_mm: 48, h_mm: 36 },
    { type: 'panel', id: 'backed.pdf', x_mm: 108, y_mm: 4, w_mm: 48, h_mm: 36 },
    letter(1, 'a', 'never_a.pdf', 4), letter(2, 'b', 'never_b.pdf', 56), letter(3, 'c', 'backed.pdf', 108),
  ]);
  await page.locator('.cobj[data-object-id="backed.pdf"]').waitFor();
  const openDialog = async () => {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+e');
    const d = page.locator('[data-role="export-dialog"]');
    await d.waitFor();
    return d;
  };
  let dialog = await openDialog();
  await dialog.locator('[data-export="scope-canvas"]').check();
  await dialog.locator('[data-export-format="pdf"]').check();
  await dialog.locator('[data-export-format="svg"]').check();
  await dialog.locator('[data-export-format="png"]').uncheck();
  await dialog.locator('[data-export="filename"]').fill('pdfs-svg');
  await dialog.locator('[data-export="overwrite"]').selectOption('replace');
  const notice = (file) => dialog.locator(`[data-role="export-cannot"][data-figure="${file}"]`);
  await notice('backed.pdf').waitFor();
  const words = async (file) => (await notice(file).locator('.notice-text').innerText()).trim();
  const ways = async (file) => notice(file).locator('[data-remedy]').allInnerTexts();
  assert.equal(await words('never_a.pdf'), 'Panel a (never_a.pdf) cannot be made as SVG: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing of this file is kept. Its script never_a.py has not drawn it since this file was written; opened once in the chart editor, the drawing is kept for SVG.');
  assert.deepEqual(await ways('never_a.pdf'), ['Open never_a.pdf in the chart editor', 'Export without SVG']);
  assert.equal(await words('backed.pdf'), 'Panel c (backed.pdf) cannot be made as SVG: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing of this file is kept. Edits were written back into this file: only its script, drawing it again with those edits, can give its SVG.');
  assert.deepEqual(await ways('backed.pdf'), ['Draw backed.pdf again from its script with the written-back edits', 'Export without SVG']);
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await dialog.locator('[data-remedy="redraw"]').filter({ hasText: '让脚本带着写回的修改重画 backed.pdf' }).waitFor();
  assert.equal(await words('backed.pdf'), '面板 c（backed.pdf）不能导出为 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这份文件还没有这样的图。这份文件里写回了修改，只有它的脚本带着这些修改重画，才能得到 SVG。');
  assert.equal(await words('never_b.pdf'), '面板 b（never_b.pdf）不能导出为 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这份文件还没有这样的图。它的脚本 never_b.py 在这份文件写出之后还没有画过它；在图表编辑器里打开一次，画出的图就会留给 SVG。');
  await page.locator('[data-action="language"]').selectOption('en-US');
  // The written-back figure drawn again by its script with its edits: its
  // notice goes.
  await dialog.locator('[data-remedy="redraw"]').click();
  await notice('backed.pdf').waitFor({ state: 'detached' });
  await notice('never_a.pdf').waitFor();
  await dialog.locator('[data-action="export-start"]:not([disabled])').click();
  await dialog.locator('[data-role="export-job"][data-status="partial"]').waitFor();
  // The job names both panels that have none, in this page's own list.
  const svgFailed = dialog.locator('.export-file-failed[data-format="svg"] .error-text');
  assert.equal((await svgFailed.innerText()).trim(), 'Panel a (never_a.pdf), Panel b (never_b.pdf): no SVG of them can be made: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing is kept.');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await dialog.locator('.export-file-failed[data-format="svg"] .error-text').filter({ hasText: '面板 a（never_a.pdf）、面板 b（never_b.pdf）' }).waitFor();
  assert.equal((await svgFailed.innerText()).trim(), '面板 a（never_a.pdf）、面板 b（never_b.pdf）：没有它们的图可以转成 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这里没有保存这样的图。');
  await page.locator('[data-action="language"]').selectOption('en-US');
  // Opened again, the dialog starts clean.
  await dialog.locator('[data-action="export-close"]').click();
  const validations = [];
  const onResponse = async (r) => {
    if (r.url().includes('/api/export/validate') && r.request().method() === 'POST') validations.push(await r.json().catch(() => ({})));
  };
  page.on('response', onResponse);
  dialog = await openDialog();
  await notice('never_a.pdf').waitFor();
  assert.equal(await dialog.locator('[data-role="export-job"]').count(), 0);
  // The choice to draw it again is not kept either: its notice is back,
  // unless the engine kept the drawing the export made (it keeps it while
  // the export runs on, so which one depends on timing), and then it is
  // the engine's answer that says so.
  for (let i = 0; i < 600 && !validations.length; i++) await new Promise((resolve) => setTimeout(resolve, 50));
  page.off('response', onResponse);
  const kept = validations[validations.length - 1]?.svg_snapshots?.['backed.pdf'];
  if (kept === 'ready' || kept === 'capturing') assert.equal(await notice('backed.pdf').count(), 0);
  else await notice('backed.pdf').waitFor();
  // Opened in the chart editor, its script draws it; back on the canvas the
  // export finds its drawing.
  await notice('never_a.pdf').locator('[data-remedy="open"]').click();
  // Its figure as its script drew it (the elements listed come from that run).
  await page.locator('[data-gid="axes_0"]').first().waitFor();
  await page.locator('[data-action="back"]').click();
  dialog = await openDialog();
  await dialog.locator('[data-export-format="svg"]').check();
  await notice('never_b.pdf').waitFor();
  await page.waitForFunction(() => !document.querySelector('[data-role="export-cannot"][data-figure="never_a.pdf"]'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'canvas-export-pdfs-svg.png') });
  await dialog.locator('[data-action="export-close"]').click();
});

// The layout's "Save Layout As" by its keys, as a person types: the name
// bar takes the keys at once, the second one starts empty and asks before
// it replaces a layout, and nobody is said to have changed anything.
test('Save Layout As by its keys takes the name typed, and a second one asks before it replaces', async () => {
  const layoutFile = async (name) => page.evaluate(async ([n, p]) => {
    const r = await fetch(`/api/layouts/${encodeURIComponent(n)}?pj=${encodeURIComponent(p)}`);
    return r.ok ? { revision: r.headers.get('X-Quorvel-Revision'), doc: await r.json() } : null;
  }, [name, pj]);
  const otherWriter = /Another window or program|另一个窗口或程序/;
  for (const [lang, saved, asked] of [
    ['en-US', 'Saved layout', 'A layout named “{name}” exists already. Replace it with this canvas?'],
    ['zh-CN', '已保存排版', '已经有一份叫“{name}”的排版。要用这个画布替换它吗？'],
  ]) {
    await page.locator('[data-action="language"]').selectOption(lang);
    await openLayout(`two-${lang}`, [
      { type: 'panel', id: 'lines.pdf', x_mm: 84, y_mm: 4, w_mm: 72, h_mm: 54 },
      { type: 'panel', id: 'grid.pdf', x_mm: 4, y_mm: 4, w_mm: 76, h_mm: 57 },
    ]);
    await page.locator('.cobj[data-object-id="grid.pdf"]').waitFor();
    const name = `w4-${lang}`;
    // A panel clicked: the keyboard is the page's.
    await page.locator('.cobj[data-object-id="lines.pdf"]').click();
    await page.keyboard.press('Control+Shift+S');
    const bar = page.locator('[data-role="save-as"]');
    await bar.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'save-as-name');
    await page.keyboard.type(name);
    assert.equal(await bar.locator('[data-role="save-as-name"]').inputValue(), name);
    await page.keyboard.press('Enter');
    await page.locator('[data-role="canvas-status"]').filter({ hasText: `${saved} ${name}` }).waitFor();
    const first = await layoutFile(name);
    assert.ok(first, 'the layout was written');
    // A panel moved, and the keys again.
    await page.locator('.cobj[data-object-id="lines.pdf"]').click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Control+Shift+S');
    await bar.waitFor();
    assert.equal(await bar.locator('[data-role="save-as-name"]').inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'save-as-name');
    await page.keyboard.type(name);
    await page.keyboard.press('Enter');
    const replace = page.locator('[data-role="save-as-replace"]');
    await replace.waitFor();
    assert.equal((await replace.innerText()).split('\n')[0].trim().startsWith(asked.replace('{name}', name)), true, await replace.innerText());
    assert.equal(await page.locator('[data-role="layout-conflict"]').count(), 0);
    assert.doesNotMatch(await page.locator('.canvas-main').innerText(), otherWriter);
    assert.equal((await layoutFile(name)).revision, first.revision, 'nothing was replaced before the answer');
    // Another name instead: the bar again, with the name typed to change.
    await replace.locator('[data-action="save-as-rename"]').click();
    await bar.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'save-as-name');
    await page.keyboard.type(`${name}-b`);
    await page.keyboard.press('Enter');
    await page.locator('[data-role="canvas-status"]').filter({ hasText: `${saved} ${name}-b` }).waitFor();
    assert.equal((await layoutFile(name)).revision, first.revision);
    // And once more onto the first name, replaced when the user says so.
    await page.locator('.cobj[data-object-id="lines.pdf"]').click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Control+Shift+S');
    await bar.waitFor();
    await page.keyboard.type(name);
    await page.keyboard.press('Enter');
    await replace.waitFor();
    await page.keyboard.press('Enter');
    await page.locator('[data-role="canvas-status"]').filter({ hasText: `${saved} ${name}` }).waitFor();
    const now = await layoutFile(name);
    assert.notEqual(now.revision, first.revision);
    const x = (doc) => doc.canvases[0].objects.find((o) => o.id === 'lines.pdf').x_mm;
    assert.equal(x(now.doc), x(first.doc) + 2);
    assert.doesNotMatch(await page.locator('.canvas-main').innerText(), otherWriter);
  }
  await page.locator('[data-action="language"]').selectOption('en-US');
});

// Switching the language in the chart editor stays there, and every text
// of the canvas behind it speaks the new language too.
test('the language switched in the chart editor keeps the editor and words the canvas anew', async () => {
  await page.reload();
  await page.locator('[data-action="show-canvas"]').click();
  const status = page.locator('[data-role="canvas-status"]');
  await status.filter({ hasText: 'Reopened where you left off' }).waitFor();
  await page.locator('.cobj[data-object-id="lines.pdf"]').first().dblclick();
  const back = page.locator('[data-action="back"]');
  await back.waitFor();
  const chooser = page.locator('[data-action="language"]');
  await chooser.focus();
  await chooser.selectOption('zh-CN');
  // Closing the list leaves the editor where it is.
  await page.keyboard.press('Escape');
  await back.filter({ hasText: '← 返回' }).waitFor();
  assert.equal(await page.locator('[data-role="canvas-editor"]').isVisible(), false);
  await back.click();
  await status.filter({ hasText: '已恢复上次的画布' }).waitFor();
  assert.doesNotMatch(await page.locator('[data-role="canvas-editor"]').innerText(), /Reopened where you left off/);
  await page.locator('.cobj[data-object-id="lines.pdf"]').first().dblclick();
  await back.waitFor();
  await chooser.selectOption('en-US');
  await back.filter({ hasText: '← Back' }).waitFor();
  await back.click();
  await status.filter({ hasText: 'Reopened where you left off' }).waitFor();
});
