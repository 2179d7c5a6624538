// The interface's workspace routes, in Debian's chromium against the real
// engine: project tabs closed, a folder taken off the recent list, a
// refresh, the scripts' figures merged into the registry; the project's
// read-only check and a trial run stopped; export defaults kept; a layout
// packaged (the zip read by Python's zipfile) and opened again; autosaved
// work recovered; a runtime figure whose script is gone removed from the
// library; canvas text set in a local font, which the exported PDF embeds
// (pdffonts); English words for what the engine names in Chinese.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, CJK, engineEnv as envFor, interfaceText, launchBrowser, pageApi, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const LONG = 240_000;

const HEAD = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
`;

const figure = (stem, title) => `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 3, 2])
ax.set_title("${title}")
fig.savefig("${stem}.pdf")
`;

// Waits in its run while the flag file is there.
const WAITS = `import os
import time
${HEAD}
flag = os.path.join(os.path.dirname(os.path.abspath(__file__)), "waits.flag")
while os.path.exists(flag):
    time.sleep(0.2)
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2])
fig.savefig("waits.pdf")
`;

let root;
let figs;
let other;
let engine;
let context;
let page;
let api;

function shot(name) {
  return page.screenshot({ path: path.join(ARTIFACTS, `workspace-${name}.png`) });
}

const pjOf = () => page.locator('.app').getAttribute('data-project-id');

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-workspace-'));
  figs = path.join(root, 'figs');
  other = path.join(root, 'other');
  for (const d of [figs, other, path.join(root, 'home')]) fs.mkdirSync(d, { recursive: true });
  const env = envFor(root);
  for (const [dir, stem] of [[figs, 'growth'], [figs, 'gone'], [other, 'elsewhere']]) {
    fs.writeFileSync(path.join(dir, `${stem}.py`), figure(stem, stem));
    execFileSync(PYTHON, [`${stem}.py`], { cwd: dir, env, stdio: 'inherit' });
  }
  // A script the registry does not name yet: static reading finds its figure.
  fs.writeFileSync(path.join(figs, 'unlisted.py'), figure('unlisted', 'unlisted'));
  fs.writeFileSync(path.join(figs, 'waits.py'), WAITS);
  execFileSync(PYTHON, ['waits.py'], { cwd: figs, env, stdio: 'inherit' });
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'), JSON.stringify({ scripts: {
    'growth.py': { entry: '__main__', cost: 'light', stems: ['growth'] },
    'gone.py': { entry: '__main__', cost: 'light', stems: ['gone'] },
    'waits.py': { entry: '__main__', cost: 'light', stems: ['waits'] },
  } }));
  engine = await startEngine(env, undefined, ['--figures', figs]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'), { acceptDownloads: true });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  api = pageApi(page);
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
});

after(async () => {
  if (page && !page.isClosed()) await shot('last').catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a project tab closes, a folder leaves the recent list, and the folder picker speaks English', async () => {
  const opened = await api('POST', '/api/projects/open', { path: other, default: false });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));
  await page.reload();
  const tab = page.locator(`[data-action="close-project"][data-project-id="${opened.body.id}"]`);
  await tab.click();
  await page.waitForFunction((id) => !document.querySelector(`.tab[data-project-id="${id}"]`), opened.body.id);
  const listed = await api('GET', '/api/projects');
  assert.ok(!listed.body.projects.some((p) => p.id === opened.body.id));
  await page.locator('[data-action="projects"]').click();
  const row = page.locator('.picker li', { has: page.locator(`[title="${other}"]`) });
  await row.locator('[data-action="recent-remove"]').click();
  await row.waitFor({ state: 'detached' });
  const recent = await api('GET', '/api/projects/recent?pj=' + (await pjOf()));
  assert.ok(!recent.body.recent.some((e) => e.path === other));
  // The engine names its shortcuts in Chinese; the interface in English.
  await page.locator('[data-action="browse"]').click();
  const home = page.locator('[data-shortcut="home"]');
  await home.waitFor();
  assert.equal(await home.textContent(), 'Home');
  assert.doesNotMatch(await page.locator('.modal.browser').innerText(), CJK);
  await page.keyboard.press('Escape');
  await page.locator('[data-action="projects"]').click();
});

test('a refresh and the merge of the scripts’ own figures into the registry', async () => {
  const [refreshed] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/project/refresh')),
    page.locator('[data-action="refresh-project"]').click(),
  ]);
  assert.equal(refreshed.status(), 200);
  await page.locator('[data-action="scan-registry"]').click();
  await page.locator('[data-role="scan-note"]').waitFor();
  const reg = JSON.parse(fs.readFileSync(path.join(figs, 'quorvel_registry.json'), 'utf8'));
  assert.deepEqual(reg.scripts['unlisted.py'].stems, ['unlisted']);
  assert.match(await page.locator('[data-role="scan-note"]').textContent(), /new scripts/);
});

test('the project’s check runs nothing and checks again on request; a trial run is stopped from its form', async () => {
  await page.locator('[data-action="show-environment"]').click();
  const scan = page.locator('[data-role="project-scan"]');
  await scan.locator('[data-role="scan-outcome"]').waitFor({ timeout: LONG });
  await page.waitForFunction(() => document.querySelector('[data-role="project-scan"]')?.getAttribute('data-state') !== 'running', null, { timeout: LONG });
  assert.match(await scan.locator('[data-role="scan-outcome"]').textContent(), /\d+ scripts, \d+ figures/);
  assert.doesNotMatch(await interfaceText(page), CJK);
  const [again] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/project/scan') && r.request().method() === 'POST'),
    scan.locator('[data-action="scan-again"]').click(),
  ]);
  assert.ok([200, 202].includes(again.status()));
  assert.equal(fs.existsSync(path.join(figs, 'quorvelfile', 'nothing')), false);
  await page.locator('[data-action="show-grid"]').click();
  // A trial run of saved arguments, waiting on its flag, stopped from its form.
  await page.locator('[data-panel-id="waits.pdf"].tile').click();
  await page.locator('.editor[data-panel-id="waits.pdf"][data-busy="false"]').waitFor({ timeout: LONG });
  fs.writeFileSync(path.join(figs, 'waits.flag'), '');
  try {
    await page.locator('[data-action="arguments"]').click();
    const form = page.locator('[data-role="arguments"]');
    await form.locator('[data-role="args-raw"]').fill('--again', { timeout: LONG });
    const [probe] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/registry/probe?'), { timeout: LONG }),
      (async () => {
        await form.locator('[data-action="args-run"]').click();
        await form.locator('[data-action="args-stop"]').click({ timeout: LONG });
      })(),
    ]);
    assert.equal((await probe.json()).error?.code, 'execution_cancelled');
    await form.locator('.error[data-error-code="execution_cancelled"]').waitFor({ timeout: LONG });
    await form.getByRole('button', { name: /^(Close|关闭)$/ }).click();
    await page.locator('[data-action="back"]').click();
  } finally {
    fs.rmSync(path.join(figs, 'waits.flag'), { force: true });
  }
});

// The canvas with the figure growth.pdf on it.
async function canvasWithGrowth() {
  await page.locator('[data-action="show-canvas"]').click();
  const placed = page.locator('[data-type="panel"][data-object-id^="growth.pdf"]');
  if (!(await placed.count())) await page.locator('[data-add-panel="growth.pdf"]').click();
}

test('export settings kept as the user’s default come back in the next export', async () => {
  await canvasWithGrowth();
  await page.locator('[data-action="export"]').click();
  const dialog = page.locator('[data-role="export-dialog"]');
  await dialog.locator('[data-export-format="png"]').check();
  await dialog.locator('[data-export="ppi"]').fill('300');
  await dialog.locator('[data-action="export-defaults"]').click();
  await dialog.locator('[data-role="export-defaults-kept"]').waitFor();
  assert.doesNotMatch(await interfaceText(page), CJK);
  const stored = await api('GET', '/api/preferences/export-defaults');
  assert.deepEqual(stored.body.defaults, { formats: ['pdf', 'png'], ppi: 300, overwrite: 'ask' });
  await dialog.locator('[data-action="export-close"]').click();
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await canvasWithGrowth();
  await page.locator('[data-action="export"]').click();
  await dialog.locator('[data-export-format="png"]:checked').waitFor();
  assert.equal(await dialog.locator('[data-export="ppi"]').inputValue(), '300');
  await dialog.locator('[data-action="export-close"]').click();
});

test('a layout is packaged with its figure and opened again; autosaved work is recovered', async () => {
  await canvasWithGrowth();
  await page.locator('[data-role="layout-name"]').fill('Figure 2');
  await page.locator('[data-action="package"]').click();
  const made = page.locator('[data-role="package-made"] a');
  await made.waitFor({ timeout: LONG });
  const name = await made.textContent();
  assert.match(name, /^Figure_2_\d{4}_\d{6}\.quorvel$/);
  const exports = (await api('GET', '/api/project?pj=' + (await pjOf()))).body.export_dir;
  const file = path.join(exports, name);
  const entries = JSON.parse(execFileSync(PYTHON, ['-c', 'import json, sys, zipfile; print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))', file]).toString());
  for (const want of ['layout.json', 'package_manifest.json', 'assets/growth.pdf', 'scripts/growth.py']) assert.ok(entries.includes(want), entries.join(' '));
  await page.locator('[data-role="package-file"]').setInputFiles(file);
  await page.locator('[data-role="package-opened"]').waitFor({ timeout: LONG });
  assert.match(await page.locator('[data-role="package-opened"]').textContent(), /match/);
  await page.locator('[data-type="panel"][data-object-id^="growth.pdf"]').first().waitFor();
  // The canvas autosaves; its slot is listed for recovery and reopens.
  await page.locator('[data-role="canvas-status"]', { hasText: /Autosaved/ }).waitFor({ timeout: LONG });
  const [listed] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/layout-session/candidates')),
    page.locator('[data-action="recover"]').click(),
  ]);
  const candidates = await listed.json();
  assert.ok(candidates.items.some((c) => c.owner === 'this' && c.status === 'ok'), JSON.stringify(candidates));
  const recover = page.locator('[data-role="recover"]');
  await recover.locator('[data-action="recover-open"]').first().waitFor({ timeout: LONG });
  assert.doesNotMatch(await interfaceText(page), CJK);
  await shot('recover');
  await recover.locator('[data-action="recover-open"]').first().click();
  await recover.waitFor({ state: 'detached' });
  await page.locator('[data-type="panel"][data-object-id^="growth.pdf"]').first().waitFor();
});

test('canvas text set in a local font is embedded in the exported PDF', async () => {
  await canvasWithGrowth();
  await page.locator('[data-action="add-text"]').click();
  const pick = page.locator('[data-obj-prop="source_font"]');
  await pick.waitFor({ timeout: LONG });
  const family = await pick.locator('option', { hasText: /^DejaVu Serif$/ }).first().getAttribute('value');
  assert.equal(family, 'DejaVu Serif');
  await pick.selectOption(family);
  await page.locator('[data-role="local-font-state"]').waitFor({ state: 'detached' });
  await page.locator('[data-action="export"]').click();
  const dialog = page.locator('[data-role="export-dialog"]');
  await dialog.locator('[data-export-format="png"]').uncheck();
  await dialog.locator('[data-export="filename"]').fill('Local font');
  await dialog.locator('[data-action="export-start"]').click();
  await dialog.locator('[data-role="export-job"][data-status="done"]').waitFor({ timeout: LONG });
  const exports = (await api('GET', '/api/project?pj=' + (await pjOf()))).body.export_dir;
  const fonts = execFileSync('pdffonts', [path.join(exports, 'Local font.pdf')]).toString();
  assert.match(fonts, /DejaVuSerif/);
  await dialog.locator('[data-action="export-close"]').click();
});

test('a runtime figure whose script is gone is removed from the library, never a file of the user’s', async () => {
  await page.locator('[data-action="show-grid"]').click();
  // Its run left only the run's own picture (a safe run keeps savefig off disk).
  const tile = page.locator('[data-role="not-run"][data-panel-id="runtime:gone.py#gone"]');
  fs.rmSync(path.join(figs, 'gone.pdf'));
  await tile.locator('[data-action="script-run"]').click({ timeout: LONG });
  const drawn = page.locator('button.tile[data-panel-id="runtime:gone.py#gone"]');
  await drawn.waitFor({ timeout: LONG });
  fs.rmSync(path.join(figs, 'gone.py'));
  await page.locator('[data-action="refresh-project"]').click();
  const remove = page.locator('[data-action="runtime-remove"][data-panel-id="runtime:gone.py#gone"]');
  await remove.waitFor({ timeout: LONG });
  assert.equal(await page.locator('[data-panel-id="runtime:gone.py#gone"] [data-role="runtime-status"]').textContent(), 'Script gone');
  await remove.click();
  await drawn.waitFor({ state: 'detached', timeout: LONG });
  const reg = JSON.parse(fs.readFileSync(path.join(figs, 'quorvel_registry.json'), 'utf8'));
  assert.equal(reg.scripts['gone.py'], undefined);
  assert.ok(fs.existsSync(path.join(figs, 'growth.py')));
});

test('a built-in profile is named in English in the English interface', async () => {
  const profiles = await api('GET', '/api/profiles/spec');
  const builtin = profiles.body.profiles.find((p) => p.built_in && p.is_default);
  assert.match(builtin.display_name, CJK);
  await page.locator('[data-panel-id="growth.pdf"].tile').click();
  await page.locator('.editor[data-panel-id="growth.pdf"]').waitFor();
  await page.waitForFunction(() => /General journal figure/.test(document.querySelector('.editor')?.innerText ?? ''), null, { timeout: LONG });
  assert.doesNotMatch(await page.locator('.editor-bar, .editor .rules-bar').first().innerText(), CJK);
});
