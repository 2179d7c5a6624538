// The user's road through the interface, in Debian's chromium against the
// real engine and real scripts: a figure handed over by `quorvel-cli open`
// (the system browser is a stub `xdg-open` on PATH that records the
// address, which this chromium then loads) lands in its editor and the
// command hears it was drawn; a script's picker; a repeated hand-off of
// the figure on screen acknowledged; terminal runs (`quorvel-cli run`)
// approved, remembered, edited as their live figures and shown when they
// fail; a failure card that leads into the script's preparation session
// and on into a run in the user's own Python; arguments saved and run;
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
import { ARTIFACTS, CLI, engineEnv as envFor, launchBrowser, pageApi, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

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

// Writes a table, moves it into place and reads it back: safe mode keeps
// the project's files where they are, so only a native run draws it.
const MOVES = `import os
${HEAD}
with open("table.tmp", "w") as f:
    f.write("1 4 9")
os.replace("table.tmp", "table.txt")
with open("table.txt") as f:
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
while os.path.exists("slow.flag"):
    time.sleep(0.2)
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([3, 1, 2])
ax.set_title("slow " + args.label)
fig.savefig("slow.pdf")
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

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

function exited(proc) {
  return new Promise((resolve) => (proc.exitCode !== null ? resolve(proc.exitCode) : proc.once('exit', (code) => resolve(code))));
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

// A tab of the same browser whose stand-in of the shell's bridge delivers
// the events the desktop window sends (`quorvel:open`).
async function tabWithBridge(url) {
  const tab = await context.newPage();
  tab.setDefaultTimeout(WAIT);
  await tab.addInitScript(() => {
    const handlers = [];
    window.__shellHandlers = handlers;
    window.__QUORVEL_SHELL__ = {
      invoke: async () => null,
      listen: async (event, fn) => {
        handlers.push([event, fn]);
        return async () => null;
      },
    };
    window.__emit = (event, payload) => handlers.filter(([e]) => e === event).forEach(([, fn]) => fn({ event, payload }));
  });
  await tab.goto(url ?? new URL(engine.url).origin + '/');
  await tab.locator('.app[data-phase="ready"]').waitFor();
  await tab.waitForFunction(() => window.__shellHandlers.some(([e]) => e === 'quorvel:open'));
  return tab;
}

// Starts `quorvel-cli run` from a terminal: the process, what it says, and
// the id of its run waiting for approval.
async function terminalRun(argv, cwd = figs) {
  const nativeDir = path.join(root, 'data', 'session', 'native');
  const known = fs.existsSync(nativeDir) ? fs.readdirSync(nativeDir) : [];
  const run = spawn(CLI, ['run', '--x-no-desktop', '--project', figs, '--', ...argv], { env: engine.env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(run);
  const out = { text: '' };
  run.stdout.on('data', (d) => (out.text += d.toString()));
  run.stderr.on('data', (d) => (out.text += d.toString()));
  let id = null;
  for (let i = 0; i < 1200 && !id; i++) {
    const found = fs.existsSync(nativeDir) ? fs.readdirSync(nativeDir).filter((n) => /^[0-9a-f]{32}\.json$/.test(n) && !known.includes(n)) : [];
    if (found.length) id = found[0].slice(0, -5);
    else await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(id, 'no pending run appeared:\n' + out.text);
  return { run, out, id, done: exited(run) };
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-road-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.writeFileSync(path.join(root, 'bin', 'xdg-open'), STUB, { mode: 0o755 });
  const env = envFor(root, { PATH: '/usr/bin:/bin' });
  for (const k of ['QUORVEL_WORKER_PYTHON', 'ZR_WORKER_PYTHON']) delete env[k];
  // The figures as drawn before (by hand, or on another machine).
  for (const [name, text] of [['growth.py', GROWTH], ['two.py', TWO], ['nb_a.py', NB_A], ['slow.py', SLOW]]) {
    fs.writeFileSync(path.join(figs, name), text);
    execFileSync(PYTHON, [name], { cwd: figs, env, stdio: 'inherit' });
  }
  for (const [name, text] of [['moves.py', MOVES], ['asks.py', ASKS], ['nb_b.py', NB_B], ['wave.py', WAVE]]) fs.writeFileSync(path.join(figs, name), text);
  for (const stem of ['moves', 'asks', 'nb_b']) fs.copyFileSync(path.join(figs, 'growth.pdf'), path.join(figs, `${stem}.pdf`));
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'), JSON.stringify({ scripts: {
    'growth.py': { entry: '__main__', cost: 'light', stems: ['growth'] },
    'two.py': { entry: '__main__', cost: 'light', stems: ['left', 'right'] },
    'moves.py': { entry: '__main__', cost: 'light', stems: ['moves'] },
    'asks.py': { entry: '__main__', cost: 'light', stems: ['asks'] },
    'nb_a.py': { entry: '__main__', cost: 'light', stems: ['nb_a'] },
    'nb_b.py': { entry: '__main__', cost: 'light', stems: ['nb_b'] },
    'slow.py': { entry: '__main__', cost: 'light', stems: ['slow'] },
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
  await tab.close();
});

// Lets a run go on at each of its barriers until its process ends.
async function letItEnd(p, run) {
  let done = false;
  run.done.then(() => (done = true));
  const session = p.locator('[data-role="native-session"]').last();
  while (!done) {
    const go = session.locator('[data-action="native-continue"]:not([disabled]), [data-action="native-let-end"]:not([disabled])');
    await Promise.race([go.first().waitFor({ timeout: LONG }).then(() => go.first().click()).catch(() => {}), run.done]);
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
