// The user's road through the interface, in Debian's chromium against the
// real engine and real scripts: a figure handed over by `quorvel-cli open`
// (the system browser is a stub `xdg-open` on PATH that records the
// address, which this chromium then loads) lands in its editor and the
// command hears it was drawn; a script's picker; a repeated hand-off of
// the figure on screen acknowledged, and second launches of another
// folder and of a terminal run; terminal runs (`quorvel-cli run`)
// approved, remembered, edited as their live figures and shown when they
// fail; a failure card that leads into the script's preparation session
// and on into a run in the user's own Python, and the cards of missing
// data and a missing package; arguments saved and run;
// remembered answers changed and forgotten; a script stopped at its
// question; new scripts in the grid without a reload; neighbour renders
// that never run a script nobody opened, and a Cancel that ends every run
// of the script. The desktop window's one part here, the event of a second
// launch, is played by a stand-in of the shell's bridge. Screenshots are
// kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  ARTIFACTS, CJK, CLI, engineEnv as envFor, exited, interfaceText, launchBrowser, pageApi, PYTHON, startEngine, stopEngine,
  tabWithShellBridge, terminalRun as terminalRunOf, WAIT,
} from './harness.mjs';

const LONG = 240_000;

const HEAD = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
`;

const GROWTH = `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 4, 8])
ax.set_title("growth")
fig.savefig("growth.pdf")
`;

// Two figures of one script: the hand-off of the script asks which.
const TWO = `${HEAD}
for name in ("left", "right"):
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2])
    ax.set_title(name)
    fig.savefig(name + ".pdf")
`;

// Its figure only lives in the run, and shows its argument.
const WAVE = `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--freq", type=float, default=1.0)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, args.freq, 0])
ax.set_title("%g Hz" % args.freq)
plt.show()
`;

// Moves a table of the project into place and reads it back: safe mode
// keeps the project's own files where they are, so only a native run
// draws it.
const MOVES = `import os
${HEAD}
here = os.path.dirname(os.path.abspath(__file__))
os.replace(os.path.join(here, "table.tmp"), os.path.join(here, "table.txt"))
with open(os.path.join(here, "table.txt")) as f:
    values = [float(v) for v in f.read().split()]
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(values)
ax.set_title("moved table")
fig.savefig("moves.pdf")
`;

const ASKS = `${HEAD}
name = input("Series name? ")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 3, 2])
ax.set_title("Series " + name)
fig.savefig("asks.pdf")
`;

const NB_A = `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([2, 1])
ax.set_title("first neighbour")
fig.savefig("nb_a.pdf")
`;

// Asks after printing the time: no earlier answer matches its question.
const NB_B = `import time
${HEAD}
print("asked at", time.time())
label = input("Which label? ")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2])
ax.set_title("second " + label)
fig.savefig("nb_b.pdf")
`;

// Waits while a flag file is there: its runs can be caught running.
const SLOW = `import argparse
import os
import time
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--label", default="plain")
args = parser.parse_args()
flag = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow.flag")
while os.path.exists(flag):
    time.sleep(0.2)
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([3, 1, 2])
ax.set_title("slow " + args.label)
fig.savefig("slow.pdf")
`;

// A figure that lives only in the run, drawn with its argument.
const ARGFIG = `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--freq", type=int, default=1)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, args.freq])
ax.set_title("%d Hz" % args.freq)
`;

const FRESH = `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([5, 3, 4])
ax.set_title("fresh")
fig.savefig("fresh.pdf")
`;

const STUB = `#!/bin/sh
printf '%s\\n' "$1" >> "$QUORVEL_TEST_BROWSER_LOG"
`;

let root;
let figs;
let engine;
let context;
let page;
let api;
const children = [];

function shot(name, p = page) {
  return p.screenshot({ path: path.join(ARTIFACTS, `road-${name}.png`) });
}

const pjOf = () => page.locator('.app').getAttribute('data-project-id');

// Waits for the editor of `id` to have drawn the figure without an error.
async function drawn(id, p = page) {
  await p.locator(`.editor[data-panel-id="${id}"][data-busy="false"]`).waitFor({ timeout: LONG });
  await p.waitForFunction(
    (pid) => {
      const ed = document.querySelector(`.editor[data-panel-id="${pid}"]`);
      return ed && ed.getAttribute('data-rev') !== '' && !ed.querySelector('.figure-area > .error');
    },
    id,
    { timeout: LONG },
  );
}

async function toGrid(p = page) {
  const back = p.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  await p.locator('.grid').first().waitFor();
}

async function openPanel(id, p = page) {
  await toGrid(p);
  await p.locator(`[data-panel-id="${id}"].tile`).click();
  await p.locator(`.editor[data-panel-id="${id}"]`).waitFor();
}

// The texts of the figure's elements in the editor's last render.
async function editorTexts(id) {
  const r = await api('POST', '/api/engine/render?pj=' + (await pjOf()), { id, patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.manifest.elements.map((e) => e.editable?.find((x) => x.prop === 'text')?.value).filter(Boolean);
}

// Every visible text of the page inside `selector`, for the language check.
async function visibleText(selector) {
  return page.locator(selector).evaluateAll((els) => els.map((e) => e.innerText).join('\n'));
}


// Runs `quorvel-cli open` as another program would, with the stub browser.
function openCommand(args) {
  const env = { ...engine.env, PATH: path.join(root, 'bin') + path.delimiter + engine.env.PATH, QUORVEL_TEST_BROWSER_LOG: path.join(root, 'browser.log') };
  const proc = spawn(CLI, ['open', ...args, '--browser', '--port', String(engine.port), '--json'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(proc);
  const out = { text: '', err: '' };
  proc.stdout.on('data', (d) => (out.text += d.toString()));
  proc.stderr.on('data', (d) => (out.err += d.toString()));
  return { proc, out, done: exited(proc) };
}

// The next address the stub browser was given.
async function nextAddress(seen) {
  const log = path.join(root, 'browser.log');
  for (let i = 0; i < 1200; i++) {
    const lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    if (lines.length > seen) return lines[seen];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the browser was never opened');
}
let addresses = 0;

// A tab of the same browser with a stand-in of the shell's bridge.
const tabWithBridge = () => tabWithShellBridge(context, new URL(engine.url).origin + '/');

// Starts `quorvel-cli run` from a terminal in the project.
const terminalRun = (argv) => terminalRunOf({ root, figs, env: engine.env, argv, children });

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-road-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.writeFileSync(path.join(root, 'bin', 'xdg-open'), STUB, { mode: 0o755 });
  // The session pool holds every script of the suite: the renders ahead it
  // waits for are deferred while the pool is full, and how soon the earlier
  // tests' sessions leave it depends on the machine's load and free memory.
  const env = envFor(root, { PATH: '/usr/bin:/bin', QUORVEL_MAX_ALIVE: '16' });
  for (const k of ['QUORVEL_WORKER_PYTHON', 'ZR_WORKER_PYTHON']) delete env[k];
  // The figures as drawn before (by hand, or on another machine).
  for (const [name, text] of [['growth.py', GROWTH], ['two.py', TWO], ['nb_a.py', NB_A], ['slow.py', SLOW]]) {
    fs.writeFileSync(path.join(figs, name), text);
    execFileSync(PYTHON, [name], { cwd: figs, env, stdio: 'inherit' });
  }
  for (const [name, text] of [['moves.py', MOVES], ['asks.py', ASKS], ['nb_b.py', NB_B], ['wave.py', WAVE], ['argfig.py', ARGFIG]])
    fs.writeFileSync(path.join(figs, name), text);
  fs.writeFileSync(path.join(figs, 'table.tmp'), '1 4 9');
  for (const stem of ['moves', 'asks', 'nb_b']) fs.copyFileSync(path.join(figs, 'growth.pdf'), path.join(figs, `${stem}.pdf`));
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'), JSON.stringify({ scripts: {
    'growth.py': { entry: '__main__', cost: 'light', stems: ['growth'] },
    'two.py': { entry: '__main__', cost: 'light', stems: ['left', 'right'] },
    'moves.py': { entry: '__main__', cost: 'light', stems: ['moves'] },
    'asks.py': { entry: '__main__', cost: 'light', stems: ['asks'] },
    'nb_a.py': { entry: '__main__', cost: 'light', stems: ['nb_a'] },
    'nb_b.py': { entry: '__main__', cost: 'light', stems: ['nb_b'] },
    'slow.py': { entry: '__main__', cost: 'light', stems: ['slow'] },
    'argfig.py': { entry: '__main__', cost: 'light', stems: ['argfig'] },
  } }));
  engine = await startEngine(env, undefined, ['--figures', figs]);
  engine.env = env;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  api = pageApi(page);
  // Signed in once; the session cookie serves every later address.
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
});

after(async () => {
  if (page && !page.isClosed()) await shot('last').catch(() => {});
  if (engine) fs.writeFileSync(path.join(ARTIFACTS, 'road-engine.log'), engine.stderr.join(''));
  await context?.close().catch(() => {});
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a figure handed over by `open` opens in its editor under its name, and the command hears it was drawn', async () => {
  const cmd = openCommand([path.join(figs, 'growth.pdf'), '--render-wait', '120']);
  const address = await nextAddress(addresses++);
  assert.match(address, /\/\?pj=[0-9a-f]+&open=growth#dnonce=/);
  await page.goto(address);
  await drawn('growth.pdf');
  assert.equal(await page.locator('[data-role="editor-title"]').textContent(), 'growth');
  // The request is carried out once: the address keeps none of it.
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await cmd.done, 0, cmd.out.err);
  const answer = JSON.parse(cmd.out.text);
  assert.equal(answer.launch.mode, 'browser-existing');
  assert.equal(answer.launch.render.status, 'ok', JSON.stringify(answer.launch.render));
  assert.equal(answer.launch.render.verified, true);
  await shot('handed-over');
});

test('a script with two figures handed over opens its picker, and the figure picked opens', async () => {
  const cmd = openCommand([path.join(figs, 'two.py'), '--render-wait', '0']);
  const address = await nextAddress(addresses++);
  assert.match(address, /pick=two\.py/);
  await page.goto(address);
  const picker = page.locator('[data-role="script-picker"][data-script="two.py"]');
  await picker.waitFor();
  assert.deepEqual(await picker.locator('[data-action="pick-figure"] .tile-name').allTextContents(), ['left', 'right']);
  await shot('picker');
  await picker.locator('[data-panel-id="right.pdf"]').click();
  await drawn('right.pdf');
  assert.equal(await cmd.done, 0, cmd.out.err);
});

test('a second launch for the figure on screen tells the engine what the window shows', async () => {
  const tab = await tabWithBridge();
  await tab.locator('[data-panel-id="growth.pdf"].tile').click();
  await drawn('growth.pdf', tab);
  const since = Date.now() / 1000 - 2;
  const [ack] = await Promise.all([
    tab.waitForRequest((r) => r.url().includes('/api/handoff/display-ack')),
    tab.evaluate((p) => window.__emit('quorvel:open', { project: p, stem: 'growth', pick: null, native: null }), figs),
  ]);
  assert.equal(ack.postDataJSON().status, 'ok');
  assert.ok(ack.postDataJSON().manifest_elements > 0);
  // What `open` would read back: the first outcome since it launched.
  const status = await tab.evaluate(async ([project, t]) =>
    (await fetch(`/api/handoff/render-status?project=${encodeURIComponent(project)}&stem=growth&since=${t}`)).json(), [figs, since]);
  assert.equal(status.status, 'ok', JSON.stringify(status));
  assert.equal(status.registry_match, true);
  // Another figure of a second launch opens in place of the one shown.
  await tab.evaluate((p) => window.__emit('quorvel:open', { project: p, stem: 'left', pick: null, native: null }), figs);
  await drawn('left.pdf', tab);
  // A second launch of another folder opens that project; one of a figure
  // of the first project goes back to it and opens the figure.
  const elsewhere = path.join(root, 'elsewhere');
  fs.mkdirSync(elsewhere, { recursive: true });
  fs.writeFileSync(path.join(elsewhere, 'remote.py'), GROWTH.replaceAll('growth', 'remote'));
  execFileSync(PYTHON, ['remote.py'], { cwd: elsewhere, env: engine.env, stdio: 'inherit' });
  const first = await tab.locator('.app').getAttribute('data-project-id');
  await tab.evaluate((p) => window.__emit('quorvel:open', { project: p, stem: null, pick: null, native: null }), elsewhere);
  await tab.locator('[data-panel-id="remote.pdf"].tile').waitFor({ timeout: LONG });
  assert.notEqual(await tab.locator('.app').getAttribute('data-project-id'), first);
  await tab.evaluate((p) => window.__emit('quorvel:open', { project: p, stem: 'growth', pick: null, native: null }), figs);
  await drawn('growth.pdf', tab);
  assert.equal(await tab.locator('.app').getAttribute('data-project-id'), first);
  await tab.close();
});

// Lets a run go on at each of its barriers until its process ends.
async function letItEnd(p, run) {
  let done = false;
  run.done.then(() => (done = true));
  const session = p.locator(`[data-role="native-session"][data-session-id="native-${run.id}"]`);
  while (!done) {
    const go = session.locator('[data-action="native-continue"]:not([disabled]), [data-action="native-let-end"]:not([disabled])');
    // A wait still pending when the run has ended clicks nothing.
    await Promise.race([go.first().waitFor({ timeout: LONG }).then(() => !done && go.first().click()).catch(() => {}), run.done]);
    await new Promise((r) => setTimeout(r, 200));
  }
  return run.done;
}

test('a run from a terminal is approved, its live figure edited with its own arguments, and for good it needs no approval', async () => {
  const first = await terminalRun([PYTHON, 'wave.py', '--freq', '3']);
  // The desktop window's address for a run waiting for approval.
  await page.goto(new URL(engine.url).origin + `/?native=${first.id}`);
  const pending = page.locator('[data-role="native-pending"]');
  await pending.locator('[data-role="native-what"]').waitFor({ timeout: LONG });
  assert.match(await pending.textContent(), /wave\.py, 2 arguments/);
  await pending.locator('[data-role="native-remember"]').check();
  await shot('native-pending');
  await pending.locator('[data-action="native-approve"]').click();
  const session = page.locator('[data-role="native-session"]');
  await session.locator('[data-action="native-build"]').click({ timeout: LONG });
  // The editor shows the run's own figure, drawn by the live session.
  await drawn('runtime:wave.py#wave');
  assert.equal(await page.locator('[data-role="editor-title"]').textContent(), 'wave');
  assert.ok((await editorTexts('runtime:wave.py#wave')).includes('3 Hz'));
  await shot('native-live-figure');
  assert.equal(await letItEnd(page, first), 0, first.out.text);

  // Remembered: the next run of this Python in this project starts at once.
  await toGrid();
  const second = await terminalRun([PYTHON, 'wave.py', '--freq', '5']);
  const approved = page.waitForRequest((r) => r.url().includes(`/api/native/pending/${second.id}/approve`));
  await page.goto(new URL(engine.url).origin + `/?native=${second.id}`);
  await approved;
  assert.equal(await page.locator('[data-role="native-pending"]').count(), 0);
  await page.locator('[data-role="native-session"] [data-action="native-build"]').waitFor({ timeout: LONG });
  assert.equal(await letItEnd(page, second), 0, second.out.text);
});

test('a run started while the window is open reaches it as a second launch', async () => {
  const tab = await tabWithBridge();
  // The shell forwards `--native-session` of the window `run` starts.
  const run = await terminalRun([PYTHON, 'wave.py', '--freq', '7']);
  const approved = tab.waitForRequest((r) => r.url().includes(`/api/native/pending/${run.id}/approve`));
  await tab.evaluate(([p, id]) => window.__emit('quorvel:open', { project: p, stem: null, pick: null, native: id }), [figs, run.id]);
  // This Python is allowed for good in this project: no question.
  await approved;
  await tab.locator(`[data-role="native-session"][data-session-id="native-${run.id}"] [data-action="native-build"]`).click({ timeout: LONG });
  await drawn('runtime:wave.py#wave', tab);
  assert.equal(await tab.locator('[data-role="editor-title"]').textContent(), 'wave');
  assert.equal(await letItEnd(tab, run), 0, run.out.text);
  await tab.close();
});

test('a run whose Python lacks matplotlib shows its error and the way on, and the terminal gets its exit status', async () => {
  const venv = path.join(root, 'nompl');
  execFileSync(PYTHON, ['-m', 'venv', '--without-pip', '--copies', venv]);
  const run = await terminalRun([path.join(venv, 'bin', 'python'), 'wave.py']);
  await page.goto(new URL(engine.url).origin + `/?native=${run.id}`);
  await page.locator('[data-role="native-pending"] [data-action="native-approve"]').click({ timeout: LONG });
  const failed = page.locator('[data-role="native-session"][data-failed="true"]');
  const error = failed.locator('[data-role="native-error"]');
  await error.waitFor({ timeout: LONG });
  assert.match(await error.textContent(), /ModuleNotFoundError: No module named 'matplotlib'/);
  assert.equal(await failed.locator('[data-action="native-build"]').count(), 0);
  await shot('native-failed');
  await failed.locator('[data-action="native-let-end"]').click();
  assert.equal(await run.done, 1, run.out.text);
  await failed.locator('[data-role="native-exit"]').waitFor({ timeout: LONG });
  assert.match(await failed.locator('[data-role="native-exit"]').textContent(), /exit code 1/);
});

test('a figure safe mode cannot draw leads into its preparation session and, once allowed, runs in the user’s own Python', async () => {
  await openPanel('moves.pdf');
  await page.locator('.figure-area > .error[data-error-code="safe_file_operation_blocked"]').waitFor({ timeout: LONG });
  const card = page.locator('.figure-area [data-role="script-run"][data-script="moves.py"]');
  await card.locator('[data-role="prep-phase"]').waitFor({ timeout: LONG });
  // In English, every word of the failure card is English.
  assert.doesNotMatch(await visibleText('.figure-area'), CJK);
  await card.locator('[data-action="prep-run"]').click();
  // The run is blocked again; the engine offers the run in the user's own
  // Python, which only a click on the page confirms.
  const confirm = card.locator('[data-action="prep-confirm-native"]');
  await confirm.waitFor({ timeout: LONG });
  assert.equal(await card.locator('[data-role="prep-remedy"]').getAttribute('data-remedy'), 'switch_native');
  assert.doesNotMatch(await visibleText('.figure-area'), CJK);
  await shot('confirm-native');
  assert.equal(fs.existsSync(path.join(figs, 'table.txt')), false);
  await confirm.click();
  // The live figure of that run is edited from here on.
  await drawn('runtime:moves.py#moves');
  assert.ok((await editorTexts('runtime:moves.py#moves')).includes('moved table'));
  // It really ran: the table it moved is in the project.
  assert.equal(fs.readFileSync(path.join(figs, 'table.txt'), 'utf8'), '1 4 9');
  assert.equal(fs.existsSync(path.join(figs, 'table.tmp')), false);
  await shot('native-figure');
});

test('a figure whose script needs arguments leads into its session, which offers the arguments', async () => {
  fs.writeFileSync(path.join(figs, 'needargs.py'), `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--label", required=True)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.set_title(args.label)
fig.savefig("needargs.pdf")
`);
  fs.copyFileSync(path.join(figs, 'growth.pdf'), path.join(figs, 'needargs.pdf'));
  await toGrid();
  await page.locator('[data-panel-id="needargs.pdf"].tile').click({ timeout: LONG });
  await page.locator('.figure-area > .error[data-error-code="script_needs_arguments"]').waitFor({ timeout: LONG });
  const card = page.locator('.figure-area [data-role="script-run"][data-script="needargs.py"]');
  await card.locator('[data-action="prep-arguments"]').click({ timeout: LONG });
  const form = page.locator('[data-role="arguments"]');
  await form.locator('[data-arg="a0"]').fill('from the card', { timeout: LONG });
  await form.locator('[data-action="args-run"]').click();
  await form.locator('[data-role="args-saved"]').waitFor({ timeout: LONG });
  await form.getByRole('button', { name: /^(Close|关闭)$/ }).click();
  await drawn('needargs.pdf');
  assert.ok((await editorTexts('needargs.pdf')).includes('from the card'));
});

// Figures whose script cannot draw them here: the failure card is the
// script's preparation session, which says in English where it stands and,
// once run again through it, the one next step it picks.
const UNPREPARED = [
  {
    stem: 'nodata',
    code: 'missing_input',
    // No usual fix applies to data that is not there (the card's link
    // dialog is the way on); without an assistant the card says to read
    // the error.
    remedy: 'connect_ai',
    text: `${HEAD}
with open("data/samples.csv") as f:
    values = [float(v) for v in f.read().split()]
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(values)
fig.savefig("nodata.pdf")
`,
  },
  {
    stem: 'nopkg',
    code: 'missing_dependency',
    // No index offers it: another environment might have it.
    remedy: 'choose_environment',
    text: `import qvabsentplotkit
${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2])
fig.savefig("nopkg.pdf")
`,
  },
];

test('a figure whose data or package is missing leads into its preparation session, in English', async () => {
  for (const { stem, text } of UNPREPARED) {
    fs.writeFileSync(path.join(figs, `${stem}.py`), text);
    fs.copyFileSync(path.join(figs, 'growth.pdf'), path.join(figs, `${stem}.pdf`));
  }
  for (const { stem, code, remedy } of UNPREPARED) {
    await toGrid();
    await page.locator(`[data-panel-id="${stem}.pdf"].tile`).click({ timeout: LONG });
    await page.locator(`.figure-area > .error[data-error-code="${code}"]`).waitFor({ timeout: LONG });
    const card = page.locator(`.figure-area [data-role="script-run"][data-script="${stem}.py"]`);
    await card.locator('[data-role="prep-phase"]').waitFor({ timeout: LONG });
    assert.doesNotMatch(await visibleText('.figure-area'), CJK);
    if (code === 'missing_input') await page.locator('[data-role="missing-data"]').waitFor();
    // Run again through the session: its report names the next step.
    await card.locator('[data-action="prep-run"]').click({ timeout: LONG });
    await card.locator('[data-role="prep-remedy"]').waitFor({ timeout: LONG });
    assert.equal(await card.locator('[data-role="prep-remedy"]').getAttribute('data-remedy'), remedy, await card.innerText());
    assert.doesNotMatch(await visibleText('.figure-area'), CJK);
    await shot(`prep-${stem}`);
    // Nothing of the user's was written by the checks and the run.
    assert.deepEqual(fs.readdirSync(figs).filter((n) => n.startsWith(stem)).sort(), [`${stem}.pdf`, `${stem}.py`]);
  }
});

test('a figure whose script asks remembers the answer, which the editor changes and forgets, and Stop ends the run as stopped', async () => {
  await openPanel('asks.pdf');
  const question = page.locator('[data-role="script-input"]');
  await question.locator('[data-role="script-answer"]').fill('first', { timeout: LONG });
  await question.locator('[data-action="script-answer"]').click();
  await drawn('asks.pdf');
  assert.ok((await editorTexts('asks.pdf')).includes('Series first'));
  const answers = page.locator('[data-action="answers"]');
  await answers.click();
  const dialog = page.locator('[data-role="remembered-answers"]');
  const entry = dialog.locator('[data-answer-index="1"]');
  assert.equal(await entry.locator('[data-role="answer-value"]').inputValue(), 'first');
  await entry.locator('[data-role="answer-value"]').fill('second');
  await entry.locator('[data-action="answer-save"]').click();
  await page.waitForFunction(() => document.querySelector('[data-role="remembered-answers"] [data-role="answer-value"]')?.value === 'second');
  await shot('remembered-answers');
  await dialog.locator('[data-action="answers-close"]').click();
  // The figure draws again with the changed answer, asking nothing, and says so once.
  await page.waitForFunction(async () => {
    const r = await fetch('/api/engine/render?pj=' + document.querySelector('.app').getAttribute('data-project-id'),
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: 'asks.pdf', patches: [] }) });
    const b = await r.json();
    return JSON.stringify(b.manifest ?? {}).includes('Series second');
  }, null, { timeout: LONG, polling: 1000 });
  assert.equal(await question.count(), 0);
  // The run that used the remembered answer says so, once.
  await page.locator('[data-role="answer-autofilled"][data-count="1"]').waitFor({ timeout: LONG });
  const stored = JSON.parse(fs.readFileSync(path.join(figs, 'quorvelfile', '_script_inputs.json'), 'utf8'));
  assert.equal(stored.scripts['asks.py'][0].answer, 'second');
  // Forgotten, the next run asks again, and Stop ends it as stopped.
  await answers.click();
  await dialog.locator('[data-answer-index="1"] [data-action="answer-forget"]').click();
  await dialog.locator('[data-role="answers-none"]').waitFor();
  await dialog.locator('[data-action="answers-close"]').click();
  assert.equal(fs.existsSync(path.join(figs, 'quorvelfile', '_script_inputs.json')) &&
    JSON.parse(fs.readFileSync(path.join(figs, 'quorvelfile', '_script_inputs.json'), 'utf8')).scripts['asks.py'], undefined);
  // The open figure is drawn again at once, and its run asks again (its
  // question stands over the whole page, so nothing else is clicked first).
  await question.waitFor({ timeout: LONG });
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/render') && r.request().postDataJSON().id === 'asks.pdf' &&
      r.request().postDataJSON().purpose === 'foreground', { timeout: LONG }),
    question.locator('[data-action="script-stop"]').click(),
  ]);
  assert.equal(answer.status(), 409, await answer.text());
  assert.equal((await answer.json()).code, 'script_stopped');
  const error = page.locator('.figure-area > .error[data-error-code="script_stopped"]');
  await error.waitFor();
  assert.match(await error.textContent(), /You stopped the script while it waited for input/);
  assert.doesNotMatch(await error.textContent(), /memory|CJK/i);
  // Stopped, the run asks nothing more.
  assert.equal(await question.count(), 0);
});

// Every picture of the grid has loaded; none shows as a broken image.
async function noBrokenImages() {
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].every((i) => i.complete), null, { timeout: LONG });
  const broken = await page.locator('.grid img').evaluateAll((imgs) => imgs.filter((i) => i.naturalWidth === 0).map((i) => i.alt));
  assert.deepEqual(broken, []);
}

test('a registered figure never drawn shows its Run, and its arguments saved and run switch the editor to that run’s figure', async () => {
  await toGrid();
  await page.evaluate(() => (window.__sameDocument = true));
  const tile = page.locator('[data-role="not-run"][data-panel-id="runtime:argfig.py#argfig"]');
  await tile.waitFor({ timeout: LONG });
  await noBrokenImages();
  await shot('not-run-yet');
  await tile.locator('[data-action="script-run"]').click();
  await page.locator('button.tile[data-panel-id="runtime:argfig.py#argfig"]').click({ timeout: LONG });
  await drawn('runtime:argfig.py#argfig');
  assert.equal(await page.locator('[data-role="editor-title"]').textContent(), 'argfig');
  await page.locator('[data-action="arguments"]').click();
  const form = page.locator('[data-role="arguments"]');
  await form.locator('[data-arg="a0"]').fill('5', { timeout: LONG });
  await form.locator('[data-action="args-run"]').click();
  // The editor now edits the figure drawn with the saved arguments.
  await page.waitForFunction(() => /^runtime:argfig\.py#argfig~rc_[0-9a-f]{12}$/.test(document.querySelector('.editor')?.getAttribute('data-panel-id') ?? ''),
    null, { timeout: LONG });
  const id = await page.locator('.editor').getAttribute('data-panel-id');
  await drawn(id);
  assert.ok((await editorTexts(id)).includes('5 Hz'));
  assert.equal(await page.locator('[data-role="editor-title"]').textContent(), 'argfig');
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.doesNotMatch(await interfaceText(page), CJK);
});

test('a new script appears in the grid without a reload, runs from its tile, its figure joins the panels, and so does a figure file put in the folder', async () => {
  await toGrid();
  await page.evaluate(() => (window.__sameDocument = true));
  fs.writeFileSync(path.join(figs, 'fresh.py'), FRESH);
  const tile = page.locator('[data-script="fresh.py"]:is([data-role="not-run"], [data-role="never-run"])');
  await tile.waitFor({ timeout: LONG });
  await noBrokenImages();
  await tile.locator('[data-action="script-run"]').click();
  // A safe run keeps its savefig off the project: the figure is the run's own.
  await page.locator('button.tile[data-panel-id="runtime:fresh.py#fresh"]').waitFor({ timeout: LONG });
  assert.equal(fs.existsSync(path.join(figs, 'fresh.pdf')), false);
  await noBrokenImages();
  // Tiles are named as the user knows the figures, never by internal ids,
  // and the English grid speaks English.
  const names = await page.locator('.grid .tile-name').allTextContents();
  assert.ok(names.includes('fresh'), names.join(' | '));
  assert.deepEqual(names.filter((n) => /runtime:|#/.test(n)), []);
  assert.doesNotMatch(await interfaceText(page), CJK);
  // A figure file put into the folder joins the grid too.
  fs.copyFileSync(path.join(figs, 'growth.pdf'), path.join(figs, 'dropped.pdf'));
  await page.locator('[data-panel-id="dropped.pdf"].tile').waitFor({ timeout: LONG });
  await noBrokenImages();
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await shot('fresh-script');
});

// The processes of the workers that run `script` of the project now.
function workersOf(script) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const at = cmd.indexOf('--script');
    const rc = cmd.indexOf('--run-config');
    if (at >= 0 && cmd[at + 1] === path.join(figs, script)) out.push({ pid: Number(pid), config: rc >= 0 ? cmd[rc + 1] : null });
  }
  return out;
}

async function until(what, predicate, tries = 2400) {
  for (let i = 0; i < tries; i++) {
    const v = await predicate();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('gave up waiting for ' + what);
}

test('renders ahead never run a script nobody opened, nor ask for it; its tile says it needs input', async () => {
  const neighbourOf = (id) => (r) => r.url().includes('/api/engine/render') && r.request().postDataJSON()?.purpose === 'neighbour' &&
    r.request().postDataJSON()?.id === id;
  // nb_b has never run here: opening nb_a does not run it.
  await toGrid();
  const [refused] = await Promise.all([page.waitForResponse(neighbourOf('nb_b.pdf'), { timeout: LONG }), openPanel('nb_a.pdf')]);
  assert.equal(refused.status(), 409);
  assert.equal((await refused.json()).code, 'background_render_refused');
  await drawn('nb_a.pdf');
  assert.equal(await page.locator('[data-role="script-input"]').count(), 0);
  assert.deepEqual(workersOf('nb_b.py'), []);
  // Opened by the user, it asks and finishes well.
  await openPanel('nb_b.pdf');
  await page.locator('[data-role="script-answer"]').fill('x', { timeout: LONG });
  await page.locator('[data-action="script-answer"]').click();
  await drawn('nb_b.pdf');
  // Changed on disk, its next run asks a question no earlier answer fits:
  // ahead of time it stops at that question, and nobody is asked.
  await toGrid();
  fs.appendFileSync(path.join(figs, 'nb_b.py'), '# changed\n');
  await until('the changed script’s workers retired', () => workersOf('nb_b.py').length === 0);
  const [needs] = await Promise.all([page.waitForResponse(neighbourOf('nb_b.pdf'), { timeout: LONG }), openPanel('nb_a.pdf')]);
  assert.equal((await needs.json()).code, 'script_needs_input', await needs.text());
  assert.equal(await page.locator('[data-role="script-input"]').count(), 0);
  await toGrid();
  const badge = page.locator('[data-panel-id="nb_b.pdf"].tile [data-role="failing"]');
  assert.equal(await badge.getAttribute('data-code'), 'script_needs_input');
  assert.equal(await badge.textContent(), 'Needs input');
  assert.doesNotMatch(await interfaceText(page), CJK);
  await shot('needs-input');
});

test('Cancel ends every run of the figure’s script, the one shown and one drawn ahead with other arguments', async () => {
  await openPanel('slow.pdf');
  await drawn('slow.pdf');
  // Two runs with arguments: the figure file now draws with the second
  // (its script's default), the first stays a figure of its own.
  const saved = [];
  for (const label of ['other', 'third']) {
    await page.locator('[data-action="arguments"]').click();
    const form = page.locator('[data-role="arguments"]');
    await form.locator('[data-arg="a0"]').fill(label, { timeout: LONG });
    const [probe] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/registry/probe'), { timeout: LONG }),
      form.locator('[data-action="args-run"]').click(),
    ]);
    saved.push(await probe.json());
    await form.locator('[data-role="args-saved"]').waitFor({ timeout: LONG });
    await form.getByRole('button', { name: /^(Close|关闭)$/ }).click();
  }
  const variant = saved[0].descriptors.map((d) => d.asset_id).find((id) => /^runtime:slow\.py#slow~rc_/.test(id));
  assert.ok(variant, JSON.stringify(saved[0].descriptors));
  // From now on each run of the script waits while the flag is there.
  await toGrid();
  fs.writeFileSync(path.join(figs, 'slow.flag'), '');
  fs.appendFileSync(path.join(figs, 'slow.py'), '# changed\n');
  await until('the changed script’s workers retired', () => workersOf('slow.py').length === 0);
  try {
    await openPanel('slow.pdf');
    const ahead = page.evaluate(async ([pj, id]) => {
      const r = await fetch('/api/engine/render?pj=' + pj, { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, patches: [], purpose: 'neighbour' }) });
      return { status: r.status, body: await r.json().catch(() => null) };
    }, [await pjOf(), variant]);
    let early = null;
    ahead.then((r) => (early = r));
    // Both runs are under way: the one shown and the other configuration's.
    await until('both runs', () => {
      if (early) throw new Error('the render ahead ended early: ' + JSON.stringify(early));
      return workersOf('slow.py').length >= 2;
    }, 300).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(workersOf('slow.py'))}\n${engine.stderr.join('').split('\n').slice(-25).join('\n')}`);
    });
    await page.locator('[data-action="cancel-run"]').click({ timeout: LONG });
    const other = await ahead;
    assert.notEqual(other.status, 200, JSON.stringify(other.body));
    await page.locator('.figure-area > .error[data-error-code="run_cancelled"]').waitFor({ timeout: LONG });
    await until('no run of the script left', () => workersOf('slow.py').length === 0);
  } finally {
    fs.rmSync(path.join(figs, 'slow.flag'), { force: true });
  }
});
