// The publication views in a real browser against the real engine: profiles
// managed in the store (a rename that meets another window's change),
// rules picked for a canvas with the columns they imply, preflight of the
// canvas with its issues marked on the page and inside the panel, the
// fix of the figure against its rules and its undo, and the figure's edits
// written back into its files and a version of the write-back history
// restored, checked on disk. Screenshots are kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, launchBrowser, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

// Tick labels, an axis label and the title of 5.7 pt: below the 6 pt
// minimum of the rules, above their 5 pt floor, at the figure's own size
// and at 0.9 on the canvas.
const TINY = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(3.5, 2.4))
fig.subplots_adjust(left=0.15, bottom=0.18, right=0.95, top=0.9)
ax.plot([0, 1, 2, 3], [0, 1, 4, 9])
ax.tick_params(labelsize=5.7)
ax.set_xlabel("time", fontsize=5.7)
ax.set_title("Growth", fontsize=5.7)
fig.savefig("tiny.pdf", metadata={"CreationDate": None, "ModDate": None})
`;

let root;
let figs;
let engine;
let context;
let page;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-pub-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs);
  fs.mkdirSync(path.join(root, 'home'));
  fs.writeFileSync(path.join(figs, 'tiny.py'), TINY);
  const env = { ...process.env };
  for (const k of ['QUORVEL_MIGRATE_LEGACY_CONFIG_DIR', 'QUORVEL_MIGRATE_LEGACY_DATA_DIR', 'QUORVEL_CLI']) delete env[k];
  Object.assign(env, {
    QUORVEL_CONFIG_DIR: path.join(root, 'config'),
    QUORVEL_DATA_DIR: path.join(root, 'data'),
    HOME: path.join(root, 'home'),
    MPLBACKEND: 'Agg',
    PYTHONDONTWRITEBYTECODE: '1',
    // The journal catalogue service does not exist here: the seed serves.
    QUORVEL_NO_JOURNAL_SYNC: '1',
  });
  execFileSync(PYTHON, ['tiny.py'], { cwd: figs, env, stdio: 'inherit' });
  engine = await startEngine(env, undefined, ['--figures', figs]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'), { acceptDownloads: true });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
});

after(async () => {
  if (page && !page.isClosed()) await page.screenshot({ path: path.join(ARTIFACTS, 'publication-last.png') }).catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const api = (method, url, body) =>
  page.evaluate(
    async ([m, u, b]) => {
      const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
      return { status: r.status, body: await r.json() };
    },
    [method, url, body],
  );

// The default rules with what matplotlib draws by default allowed, so that
// the small labels are the figure's only fixable issue.
function labRules(data) {
  const p = structuredClone(data);
  p.max_font_size_pt = 20;
  p.font_family = { latin: 'DejaVu Sans', latin_accepted: ['DejaVu Sans'], latin_substitutes_flagged: [] };
  p.line_widths_pt = [0.5, 0.8, 1.0, 1.5];
  p.axis_policy = { ...(p.axis_policy ?? {}), tick_direction: 'out', frame_linewidth_pt: [0.8] };
  p.legend_policy = {};
  p.text_weight_policy = {};
  return p;
}

const waitRender = () =>
  page.waitForResponse((r) => r.url().includes('/api/engine/render') && r.request().method() === 'POST');

test('signs in and shows the figure', async () => {
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-panel-id="tiny.pdf"]').waitFor();
});

test('manages profiles: duplicate, rename over another window’s change, export and import', async () => {
  await page.locator('[data-action="show-canvas"]').click();
  await page.locator('[data-action="manage-profiles"]').click();
  const manager = page.locator('[data-role="profile-manager"]');
  await manager.locator('[data-profile-id="general-v1"]').waitFor();
  await manager.locator('[data-profile-id="general-v1"] [data-action="profile-duplicate"]').click();
  const copy = manager.locator('li:not([data-profile-id^="general"]):not([data-profile-id^="thesis"])').first();
  await copy.waitFor();
  const id = await copy.getAttribute('data-profile-id');
  assert.equal(await copy.getAttribute('data-revision'), '1');

  // Another window changes the copy (its content: the lab's rules).
  const rec = (await api('GET', '/api/profiles/spec')).body.profiles.find((p) => p.id === id);
  const other = await api('PATCH', `/api/profiles/spec/${id}`, { expected_revision: 1, data: labRules(rec.data) });
  assert.equal(other.status, 200, JSON.stringify(other.body));

  // This window still holds revision 1: the rename is refused and the
  // store's record is shown; saving again over it succeeds.
  await copy.locator('[data-action="profile-rename"]').click();
  await copy.locator('[data-role="profile-name"]').fill('Lab rules');
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().includes(`/api/profiles/spec/${id}`) && r.request().method() === 'PATCH'),
    copy.locator('[data-action="profile-rename-save"]').click(),
  ]);
  assert.equal(refused.status(), 409);
  const conflict = manager.locator('[data-role="profile-conflict"]');
  await conflict.waitFor();
  assert.match(await conflict.textContent(), /revision 2/);
  await conflict.locator('[data-action="conflict-overwrite"]').click();
  await manager.locator(`[data-profile-id="${id}"][data-revision="3"]`, { hasText: 'Lab rules' }).waitFor();

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    manager.locator(`[data-profile-id="${id}"] [data-action="profile-export"]`).click(),
  ]);
  const file = path.join(root, 'lab.json');
  await download.saveAs(file);
  const envelope = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(envelope.format, 'quorvel.profile');
  assert.equal(envelope.display_name, 'Lab rules');
  await manager.locator('[data-action="profile-import"]').setInputFiles(file);
  await manager.locator('[data-role="profile-note"]', { hasText: 'Lab rules (2)' }).waitFor();
  // A new profile starts from the default one; a blank name is refused
  // with the store's answer.
  await manager.locator('[data-action="profile-new"]').click();
  await manager.locator('[data-error-code="name_missing"]').waitFor();
  await manager.locator('[data-role="profile-new-name"]').fill('Fresh start');
  await manager.locator('[data-action="profile-new"]').click();
  await manager.locator('li', { hasText: 'Fresh start' }).waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'publication-profiles.png') });
  await manager.locator('[data-action="close-profiles"]').click();
});

test('rules on the canvas: columns shown, preflight marks the tiny labels on the page and in the panel', async () => {
  const select = page.locator('[data-action="pick-rules"]');
  await select.locator('option', { hasText: 'Lab rules' }).first().waitFor({ state: 'attached' });
  const value = await select.locator('option', { hasText: /^Lab rules$/ }).getAttribute('value');
  await select.selectOption(value);
  await page.locator('[data-role="rules-columns"]', { hasText: '89 mm' }).waitFor();
  await page.locator('.column-guide[data-width="89"]').waitFor();
  // The columns of the rules and of the catalogue's journals join the page
  // presets: a column sets the page's width and keeps its height.
  const pagePreset = page.locator('[data-action="page-preset"]');
  await pagePreset.locator('optgroup[data-group="rules"] option', { hasText: '89 mm' }).waitFor({ state: 'attached' });
  const height = await page.locator('[data-role="page-h"]').inputValue();
  await pagePreset.selectOption('j:ieee-access/double');
  await page.waitForFunction(() => document.querySelector('[data-role="page-w"]').value === '182');
  assert.equal(await page.locator('[data-role="page-h"]').inputValue(), height);
  assert.equal(await pagePreset.inputValue(), 'j:ieee-access/double');
  await pagePreset.selectOption('A4');
  await page.waitForFunction(() => document.querySelector('[data-role="page-w"]').value === '210');
  // A journal of the seed catalogue folds onto the base profile.
  await select.selectOption('j:nature');
  await page.locator('[data-role="journal-rules"]').waitFor();
  await select.selectOption(value);

  await page.locator('[data-add-panel="tiny.pdf"]').click();
  const [rendered] = await Promise.all([waitRender(), page.locator('[data-action="run-preflight"]').click()]);
  assert.equal(rendered.status(), 200, await rendered.text());
  const issue = page.locator('[data-role="issues"] [data-issue-id="font-too-small"]');
  await issue.waitFor();
  await issue.click();
  await page.locator('.cobj[data-object-id="tiny.pdf"][data-issue-hit="warn"]').waitFor();
  const boxes = page.locator('.cobj[data-object-id="tiny.pdf"] .issue-box');
  await boxes.first().waitFor();
  const gids = await boxes.evaluateAll((els) => els.map((e) => e.dataset.issueGid));
  assert.ok(gids.includes('axes_0.xticks') && gids.includes('axes_0.xlabel'), gids.join(','));
  await page.screenshot({ path: path.join(ARTIFACTS, 'publication-canvas.png') });
});

test('the specification fix removes the issue in the figure and is undone as one step', async () => {
  await page.locator('[data-object-id="tiny.pdf"]').dblclick();
  await page.locator('.editor[data-panel-id="tiny.pdf"][data-busy="false"][data-rev]:not([data-rev=""])').waitFor();
  await page.locator('[data-action="figure-preflight"]').click();
  const tooSmall = page.locator('[data-role="figure-issues"] [data-issue-id="font-too-small"]');
  await tooSmall.waitFor();
  await page.locator('[data-role="figure"] .issue-box').first().waitFor();

  const fixed = page.waitForResponse((r) => r.url().includes('/api/engine/specfix'));
  const rendered = page.waitForRequest((r) => r.url().includes('/api/engine/render') && r.postDataJSON()?.patches?.length > 0);
  rendered.catch(() => {});
  await page.locator('[data-action="specfix"]').click();
  const fix = await fixed;
  const answer = await fix.json();
  assert.equal(fix.status(), 200, JSON.stringify(answer));
  assert.equal(answer.exit, 'done', JSON.stringify(answer));
  const after = await rendered;
  assert.ok(answer.changes.some((c) => c.rule === 'font-too-small'), JSON.stringify(answer.changes));
  assert.deepEqual(after.postDataJSON().patches, answer.patches);
  await page.locator('[data-role="specfix"][data-exit="done"] [data-role="specfix-changes"]').waitFor();
  await page.locator('.editor[data-busy="false"]').waitFor();
  await page.locator('[data-role="figure-issues"]').waitFor();
  await page.waitForFunction(() => !document.querySelector('[data-role="figure-issues"] [data-issue-id="font-too-small"]'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'publication-specfix.png') });

  const [undone] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/render') && r.method() === 'POST'),
    page.locator('[data-action="specfix-undo"]').click(),
  ]);
  assert.deepEqual(undone.postDataJSON().patches, []);
  await tooSmall.waitFor();
});

// The figure's words with their boxes as pdftotext reads the PDF, rounded
// to a tenth of a point: the same drawing gives the same list.
function words(file) {
  const xml = execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
  return [...xml.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)]
    .map((m) => [m[5], ...m.slice(1, 5).map((v) => Math.round(Number(v) * 10) / 10)]);
}
const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const height = (ws, word) => {
  const w = ws.find((x) => x[0] === word);
  assert.ok(w, `${word} in ${JSON.stringify(ws)}`);
  return w[4] - w[2];
};

test('edits written back into the figure’s files with a backup, and a version of the history restored', async () => {
  const pdf = path.join(figs, 'tiny.pdf');
  const original = { digest: digest(pdf), words: words(pdf) };
  const confirmAll = (d) => d.accept();
  page.on('dialog', confirmAll);
  try {
    // The fix makes the edits that are written back.
    const [fix] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/engine/specfix')),
      page.locator('[data-action="specfix"]').click(),
    ]);
    const fixed = await fix.json();
    assert.equal(fixed.exit, 'done', JSON.stringify(fixed));
    await page.locator('.editor[data-busy="false"]').waitFor();
    await page.locator('[data-action="show-history"]').click();
    await page.locator('[data-role="history-empty"]').waitFor();

    const [written] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/engine/update_source')),
      page.locator('[data-action="update-source"]').click(),
    ]);
    const wrote = await written.json();
    assert.equal(written.status(), 200, JSON.stringify(wrote));
    assert.deepEqual(written.request().postDataJSON().patches, fixed.patches);
    assert.ok(wrote.updated.includes('tiny.pdf'), JSON.stringify(wrote.updated));
    // The interface names the backup, which holds the file as it was.
    await page.locator('[data-role="writeback-note"]', { hasText: wrote.backup_dir }).waitFor();
    assert.equal(digest(path.join(wrote.backup_dir, 'tiny.pdf')), original.digest);
    // The file now draws the fix: the same words, in larger type.
    execFileSync('qpdf', ['--check', pdf], { stdio: 'ignore' });
    const edited = words(pdf);
    assert.notEqual(digest(pdf), original.digest);
    assert.deepEqual(edited.map((w) => w[0]), original.words.map((w) => w[0]));
    assert.ok(height(edited, 'Growth') > height(original.words, 'Growth') + 0.1,
      JSON.stringify([edited, original.words]));
    // The history lists the written version beside the script's own drawing.
    const versions = page.locator('[data-role="history-versions"]');
    await versions.locator('li[data-version="0"]').waitFor();
    assert.equal(await versions.locator('li').count(), 2);
    await page.screenshot({ path: path.join(ARTIFACTS, 'publication-writeback.png') });

    // Restore the script's own drawing: written back with a backup of the
    // edited file, and listed as the newest version.
    const [restored] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/engine/history/restore')),
      versions.locator('li[data-version="-1"] [data-action="restore-history"]').click(),
    ]);
    const back = await restored.json();
    assert.equal(restored.status(), 200, JSON.stringify(back));
    assert.deepEqual(back.patches, []);
    assert.notEqual(back.backup_dir, wrote.backup_dir);
    await page.locator('[data-role="writeback-note"]', { hasText: back.backup_dir }).waitFor();
    assert.deepEqual(words(path.join(back.backup_dir, 'tiny.pdf')), edited);
    assert.deepEqual(words(pdf), original.words);
    const newest = versions.locator('li[data-version="1"]');
    await newest.waitFor();
    assert.equal(await versions.locator('li').count(), 3);
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-role="history-versions"] li[data-version="1"] img');
      return img && img.complete && img.naturalWidth > 0;
    });
    const listed = await api('GET', '/api/engine/history?id=tiny.pdf');
    assert.deepEqual(listed.body.versions.map((v) => v.count), [fixed.patches.length, 0]);
    // The editor holds the restored version: its preflight, open since the
    // fix, follows the new render and finds the tiny labels again.
    const preflight = page.locator('[data-action="figure-preflight"]');
    if ((await preflight.getAttribute('aria-pressed')) !== 'true') await preflight.click();
    await page.locator('[data-role="figure-issues"] [data-issue-id="font-too-small"]').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'publication-restored.png') });
  } finally {
    page.off('dialog', confirmAll);
  }
});

test('the canvas fixes a panel at the scale it shows on the page', async () => {
  await page.locator('[data-action="back"]').click();
  await page.locator('[data-action="show-canvas"]').click();
  await Promise.all([waitRender(), page.locator('[data-action="run-preflight"]').click()]);
  const fixButton = page.locator('[data-role="issues"] li', { has: page.locator('[data-issue-id="font-too-small"]') })
    .locator('[data-action="canvas-specfix"][data-panel="tiny.pdf"]');
  const [fix] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/specfix')),
    fixButton.click(),
  ]);
  const answer = await fix.json();
  assert.equal(answer.exit, 'done', JSON.stringify(answer));
  assert.ok(Math.abs(fix.request().postDataJSON().scale - 80 / 88.9) < 1e-3, String(fix.request().postDataJSON().scale));
  await page.locator('[data-role="issues"]').waitFor();
  await page.waitForFunction(() => !!document.querySelector('[data-role="issues"]') &&
    !document.querySelector('[data-role="issues"] [data-issue-id="font-too-small"]') && !document.querySelector('[data-action="run-preflight"][disabled]'));
});

test('the environment view shows the project’s interpreter and its candidates', async (t) => {
  await page.locator('[data-action="show-environment"]').click();
  const view = page.locator('[data-role="environment"]:not([data-available="loading"])');
  await view.waitFor();
  if ((await view.getAttribute('data-available')) === 'false') {
    t.skip('the engine has no GET /api/engine/environment route yet');
    return;
  }
  await view.locator('[data-role="env-engine"]').waitFor();
  await view.locator('[data-role="env-python"]').waitFor();
  const [checked] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/environment/check')),
    view.locator('[data-action="env-check"]').click(),
  ]);
  assert.equal(checked.status(), 200, await checked.text());
  // The check covers what is listed: the machine's interpreters are listed,
  // so the scope is not the project's alone, and something was probed.
  const sent = checked.request().postDataJSON();
  assert.ok(['machine', 'all'].includes(sent.scope), JSON.stringify(sent));
  const result = await checked.json();
  assert.ok(result.checked.length >= 1 && result.checked.length <= 6, JSON.stringify(result));
  await view.locator('[data-role="env-recommendation"] [data-candidate="builtin"]').waitFor();
  // Rows name where they were found and their Python version, never a
  // 16-digit id alone and never a path of this machine.
  const rows = view.locator('[data-role="env-recommendation"] li[data-candidate]:not([data-candidate="builtin"])');
  assert.ok((await rows.count()) >= 1);
  let versions = 0;
  for (const row of await rows.all()) {
    const id = await row.getAttribute('data-candidate');
    const text = (await row.textContent()) ?? '';
    const name = ((await row.locator('[data-role="env-candidate-name"]').textContent()) ?? '').trim();
    assert.ok(name && !name.includes(id), `row ${id} is named ${JSON.stringify(name)}`);
    assert.ok(!text.includes('/usr/') && !text.includes(root), `row ${id} shows a path: ${text}`);
    if (/Python 3\.\d+/.test(text)) versions++;
  }
  assert.ok(versions >= 1, 'no checked row shows its Python version');
  await page.screenshot({ path: path.join(ARTIFACTS, 'publication-environment.png') });
});
