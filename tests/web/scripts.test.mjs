// Running and repairing scripts from the interface, in Debian's chromium
// against the real engine and real matplotlib scripts: a script's arguments
// filled in a form built from its parser and used by every later render; a
// script whose data moved, pointed at its file once; a path rewritten in a
// script after its lines were shown, then its backup restored; a
// remembered answer filled in by itself. Screenshots are kept in the build
// folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, engineEnv as envFor, launchBrowser, pageApi, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const HEAD = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
`;

const ARGS = `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--title", required=True, help="the chart's title")
parser.add_argument("--color", choices=["red", "blue"], default="red")
parser.add_argument("--points", type=int, default=3)
parser.add_argument("--grid", action="store_true")
args = parser.parse_args()

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(range(args.points), color=args.color)
ax.grid(args.grid)
ax.set_title(args.title)
fig.savefig("args.pdf")
`;

// Reads a table that is not where the script says.
const READS = `import numpy as np
${HEAD}
values = np.loadtxt("data/x.csv", delimiter=",")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(values[:, 0], values[:, 1])
ax.set_title("linked data")
fig.savefig("reads.pdf")
`;

const EDITS = `import numpy as np
${HEAD}
values = np.loadtxt("inputs/y.csv", delimiter=",")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(values[:, 0], values[:, 1])
ax.set_title("rewritten data")
fig.savefig("edits.pdf")
`;

const ASKS = `${HEAD}
name = input("Series name? ")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 3, 2])
ax.set_title("Series " + name)
fig.savefig("asks.pdf")
`;

// Never run here yet, and cannot run without its argument.
const NEEDS = `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--label", required=True)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([2, 1, 3])
ax.set_title(args.label)
fig.savefig("needs.pdf")
`;

const CSV = '0,1\n1,3\n2,2\n';

let root;
let figs;
let engine;
let context;
let page;
let api;

function shot(name) {
  return page.screenshot({ path: path.join(ARTIFACTS, `scripts-${name}.png`) });
}

// Waits for the editor of `id` to have drawn the figure without an error.
async function drawn(id) {
  await page.locator(`.editor[data-panel-id="${id}"][data-busy="false"]`).waitFor();
  await page.waitForFunction(
    (pid) => {
      const ed = document.querySelector(`.editor[data-panel-id="${pid}"]`);
      return ed && ed.getAttribute('data-rev') !== '' && !ed.querySelector('.figure-area > .error');
    },
    id,
    { timeout: WAIT },
  );
}

async function openPanel(id) {
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  await page.locator(`[data-panel-id="${id}"].tile`).click();
  await page.locator(`.editor[data-panel-id="${id}"]`).waitFor();
}

// The texts of a render of `id` through the page's own session.
async function titles(id) {
  const r = await api('POST', '/api/engine/render?pj=' + (await page.locator('.app').getAttribute('data-project-id')), { id, patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.manifest.elements.map((e) => e.editable?.find((x) => x.prop === 'text')?.value).filter(Boolean);
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-scripts-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(path.join(figs, 'data'), { recursive: true });
  fs.mkdirSync(path.join(figs, 'inputs'));
  fs.mkdirSync(path.join(root, 'home'));
  const env = envFor(root);
  // Each script draws once where its data is, so that its figure exists.
  fs.writeFileSync(path.join(figs, 'data', 'x.csv'), CSV);
  fs.writeFileSync(path.join(figs, 'inputs', 'y.csv'), CSV);
  for (const [name, text] of [['reads.py', READS], ['edits.py', EDITS]]) {
    fs.writeFileSync(path.join(figs, name), text);
    execFileSync(PYTHON, [name], { cwd: figs, env, stdio: 'inherit' });
  }
  fs.writeFileSync(path.join(figs, 'args.py'), ARGS);
  execFileSync(PYTHON, ['args.py', '--title', 'first'], { cwd: figs, env, stdio: 'inherit' });
  fs.writeFileSync(path.join(figs, 'needs.py'), NEEDS);
  fs.writeFileSync(path.join(figs, 'curve.R'), 'x <- c(1, 2, 3)\nplot(x, x^2)\n');
  fs.writeFileSync(path.join(figs, 'asks.py'), ASKS);
  execFileSync(PYTHON, ['asks.py'], { cwd: figs, env, input: 'x\n', stdio: ['pipe', 'ignore', 'inherit'] });
  // Then the data moves away.
  fs.mkdirSync(path.join(root, 'moved', 'D', 'data'), { recursive: true });
  fs.renameSync(path.join(figs, 'data', 'x.csv'), path.join(root, 'moved', 'D', 'data', 'x.csv'));
  fs.mkdirSync(path.join(root, 'moved', 'E'), { recursive: true });
  fs.renameSync(path.join(figs, 'inputs', 'y.csv'), path.join(root, 'moved', 'E', 'y.csv'));
  engine = await startEngine(env, undefined, ['--figures', figs]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  api = pageApi(page);
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-panel-id="reads.pdf"].tile').waitFor();
});

after(async () => {
  if (page && !page.isClosed()) await shot('last').catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// First: the editor renders its neighbours ahead, and a neighbour that
// asks a question would put its dialog over the later steps; once its
// answer is remembered it no longer asks.
test('a remembered answer is filled in by itself on the next run, and the page says so', async () => {
  await openPanel('asks.pdf');
  const question = page.locator('[data-role="script-input"]');
  await question.waitFor();
  await question.locator('[data-role="script-answer"]').fill('alpha');
  await question.locator('[data-action="script-answer"]').click();
  await drawn('asks.pdf');
  // The next run of the script: its worker is gone, the answer is not.
  const pj = await page.locator('.app').getAttribute('data-project-id');
  const inv = await api('POST', '/api/engine/invalidate?pj=' + pj, { id: 'asks.pdf', force: true });
  assert.equal(inv.status, 200, JSON.stringify(inv.body));
  await page.locator('[data-action="back"]').click();
  await openPanel('asks.pdf');
  await page.locator('[data-role="answer-autofilled"]').waitFor();
  assert.match(await page.locator('[data-role="answer-autofilled"]').textContent(), /asks\.py/);
  await drawn('asks.pdf');
  assert.equal(await question.count(), 0);
  assert.ok((await titles('asks.pdf')).includes('Series alpha'));
  // The answer changed in its list: the dialog says the figure will follow,
  // and closing it draws the open figure again with the new answer.
  await page.locator('[data-action="answers"]').click();
  const answers = page.locator('[data-role="remembered-answers"]');
  await answers.locator('[data-role="answer-value"]').first().fill('beta');
  await answers.locator('[data-action="answer-save"]').first().click();
  await answers.locator('[data-role="answers-redraw"]').waitFor();
  // (The figure's revision counts the renders of one worker, which starts
  // again after the change: the render the close asks for is waited for.)
  const [drawnAgain] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/render') && r.request().postDataJSON().id === 'asks.pdf' &&
      r.request().postDataJSON().purpose === 'foreground', { timeout: WAIT }),
    answers.locator('[data-action="answers-close"]').click(),
  ]);
  assert.equal(drawnAgain.status(), 200, await drawnAgain.text());
  await page.waitForFunction(() => document.querySelector('.editor[data-panel-id="asks.pdf"]')?.getAttribute('data-busy') === 'false',
    null, { timeout: WAIT });
  assert.equal(await question.count(), 0);
  assert.ok((await titles('asks.pdf')).includes('Series beta'));
});

test('a script whose data moved asks for it once; the link is remembered and the figure draws', async () => {
  // In a plain browser the desktop window's controls are not there.
  assert.equal(await page.locator('[data-action="reveal-project"]').count(), 0);
  await openPanel('reads.pdf');
  const dialog = page.locator('[data-role="missing-data"]');
  await dialog.waitFor();
  assert.equal(await page.locator('.figure-area > .error').getAttribute('data-error-code'), 'missing_input');
  assert.match(await dialog.textContent(), /reads\.py.*data\/x\.csv/);
  assert.equal(await dialog.getAttribute('data-via'), 'open');
  await shot('missing-data');
  // A location that does not exist is refused by the engine and shown.
  await dialog.locator('[data-role="missing-chosen"]').fill(path.join(root, 'nowhere', 'x.csv'));
  await dialog.locator('[data-action="missing-link"]').click();
  await dialog.locator('.error[data-error-code^="input_remap_"]').waitFor();
  const chosen = path.join(root, 'moved', 'D', 'data', 'x.csv');
  await dialog.locator('[data-role="missing-chosen"]').fill(chosen);
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/input-remap') && r.method() === 'POST' && r.postDataJSON().chosen === chosen),
    dialog.locator('[data-action="missing-link"]').click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { requested: 'data/x.csv', chosen, chosen_kind: 'auto' });
  await drawn('reads.pdf');
  const state = await api('GET', '/api/engine/input-remap?pj=' + (await page.locator('.app').getAttribute('data-project-id')));
  assert.deepEqual(state.body.input_remap.rules.map((r) => [r.kind, r.from, r.to]), [['prefix', '', path.join(root, 'moved', 'D')]]);
  assert.ok((await titles('reads.pdf')).includes('linked data'));
  // The script itself is untouched.
  assert.equal(fs.readFileSync(path.join(figs, 'reads.py'), 'utf8'), READS);

  // The rule is listed with the environment, and removing it brings the question back.
  await page.locator('[data-action="back"]').click();
  await page.locator('[data-action="show-environment"]').click();
  const rules = page.locator('[data-role="remap-rules"]');
  await rules.locator('[data-rule-kind="prefix"]').waitFor();
  await shot('remap-rules');
  await rules.locator('[data-action="remap-remove"]').click();
  await rules.waitFor({ state: 'detached' });
  const pj = await page.locator('.app').getAttribute('data-project-id');
  const again = await api('POST', '/api/engine/render?pj=' + pj, { id: 'reads.pdf', patches: [] });
  assert.equal(again.body.code, 'missing_input', JSON.stringify(again.body));
  await page.locator('[data-action="show-grid"]').click();
});

test('a path is rewritten in the script only after its lines were shown, and the backup gives the old bytes back', async () => {
  await openPanel('edits.pdf');
  const dialog = page.locator('[data-role="missing-data"]');
  await dialog.waitFor();
  const chosen = path.join(root, 'moved', 'E', 'y.csv');
  await dialog.locator('[data-role="missing-chosen"]').fill(chosen);
  await dialog.locator('[data-action="missing-rewrite"]').click();
  const preview = page.locator('[data-role="rewrite-preview"]');
  await preview.waitFor();
  const rows = await preview.locator('[data-role="rewrite-diff"] tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  assert.deepEqual(rows, [
    ['7', '−', 'values = np.loadtxt("inputs/y.csv", delimiter=",")'],
    ['7', '+', `values = np.loadtxt(${JSON.stringify(chosen)}, delimiter=",")`],
  ]);
  await shot('rewrite-preview');
  // Nothing is written by the preview.
  assert.equal(fs.readFileSync(path.join(figs, 'edits.py'), 'utf8'), EDITS);
  await preview.locator('[data-action="rewrite-commit"]').click();
  await preview.locator('[data-role="rewrite-done"]').waitFor();
  const now = fs.readFileSync(path.join(figs, 'edits.py'), 'utf8');
  assert.equal(now, EDITS.replace('"inputs/y.csv"', JSON.stringify(chosen)));
  execFileSync(PYTHON, ['-c', 'import sys; compile(open(sys.argv[1]).read(), "edits.py", "exec")', path.join(figs, 'edits.py')]);
  await preview.locator('[data-action="rewrite-close"]').click();
  await drawn('edits.pdf');
  assert.ok((await titles('edits.pdf')).includes('rewritten data'));

  // The backup, then the way back.
  await page.locator('[data-action="backups"]').click();
  const backups = page.locator('[data-role="backups"]');
  const entry = backups.locator('[data-backup-id]');
  await entry.first().waitFor();
  assert.equal(await entry.count(), 1);
  assert.equal(await entry.getAttribute('data-state'), 'current');
  await shot('backups');
  await entry.locator('[data-action="backup-restore"]').click();
  await backups.locator('[data-role="backup-note"]').waitFor();
  assert.equal(fs.readFileSync(path.join(figs, 'edits.py'), 'utf8'), EDITS);
  // The restore kept a backup of what it replaced, listed first.
  await page.waitForFunction(() => document.querySelectorAll('[data-role="backups"] [data-backup-id]').length === 2);
  await backups.getByRole('button', { name: /^(Close|关闭)$/ }).click();
  await backups.waitFor({ state: 'detached' });
});

test('arguments are filled in a form from the script’s parser, and every later render uses them', async () => {
  await openPanel('args.pdf');
  // Without its required argument the script cannot run.
  await page.locator('.figure-area > .error[data-error-code="script_needs_arguments"]').waitFor();
  await page.locator('[data-action="arguments-offer"]').click();
  const form = page.locator('[data-role="arguments"]');
  await form.locator('[data-field]').first().waitFor();
  const kinds = await form.locator('[data-field]').evaluateAll((els) => els.map((e) => [e.querySelector('code').textContent, e.getAttribute('data-kind')]));
  assert.deepEqual(kinds, [['--title', 'text'], ['--color', 'choice'], ['--points', 'number'], ['--grid', 'switch']]);
  assert.match(await form.locator('[data-field="a1"]').textContent(), /default 'red'/);
  // The required field is named when left empty, and nothing runs.
  await form.locator('[data-action="args-run"]').click();
  await form.locator('[data-role="args-missing"]').waitFor();
  await form.locator('[data-arg="a0"]').fill('from the form');
  await form.locator('[data-arg="a1"]').selectOption('blue');
  await form.locator('[data-arg="a2"]').fill('5');
  await form.locator('[data-arg="a3"]').check();
  assert.equal(await form.locator('[data-role="args-argv"]').textContent(),
    JSON.stringify(['--title', 'from the form', '--color', 'blue', '--points', '5', '--grid']));
  await shot('arguments');
  const [resp] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/registry/probe')),
    form.locator('[data-action="args-run"]').click(),
  ]);
  assert.equal(resp.status(), 200, await resp.text());
  await form.locator('[data-role="args-saved"]').waitFor();
  await form.getByRole('button', { name: /^(Close|关闭)$/ }).click();
  await drawn('args.pdf');
  // A render of its own, as any later one, runs with the saved tokens.
  assert.ok((await titles('args.pdf')).includes('from the form'));
});

test('a never-run script that needs arguments gets them from its tile, and its figure joins the grid', async () => {
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  // Listed by the registry, its figure not yet drawn.
  const tile = page.locator('.tile[data-role="not-run"][data-script="needs.py"]');
  await tile.locator('[data-action="script-run"]').click();
  // The run stops for its arguments; the tile offers them, and points at no
  // error that is not there.
  await tile.locator('[data-action="prep-arguments"]').click();
  const form = page.locator('[data-role="arguments"]');
  await form.locator('[data-arg="a0"]').fill('from the tile');
  await shot('tile-arguments');
  // Saved, they run the script: the form goes and its figure takes the tile.
  await form.locator('[data-action="args-run"]').click();
  await form.waitFor({ state: 'detached' });
  const drawnTile = page.locator('.tile[data-panel-id]:not([data-role="not-run"])', { hasText: 'needs' });
  await drawnTile.waitFor();
  assert.equal(await tile.count(), 0);
  const id = await drawnTile.getAttribute('data-panel-id');
  await openPanel(id);
  await drawn(id);
  assert.ok((await titles(id)).includes('from the tile'));
});

test('an R script of the project is offered for conversion on the grid', async () => {
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  const row = page.locator('[data-role="foreign-scripts"] [data-foreign="curve.R"]');
  assert.equal(await row.getAttribute('data-language'), 'r');
  assert.match(await row.textContent(), /curve\.R is written in R/);
  await row.locator('[data-action="convert-open"]').click();
  await row.locator('[data-role="convert-language"]').waitFor();
  await row.locator('[data-action="convert-start"]').waitFor();
  await shot('foreign-offer');
});
