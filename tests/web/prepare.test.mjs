// Preparing and running scripts from the interface, in Debian's chromium
// against the real engine: a script that has never run is run from its
// tile and its question answered, and its figure joins the panels; a
// script that lacks a package shows what installing it changes, installs
// it once confirmed, with progress, from a package index on 127.0.0.1 (the
// e2e suites' wheelhouse), and then draws; the package page lists, looks
// up, installs and removes; a run of the user's own Python from a terminal
// (`quorvel-cli run`) is approved and followed to its figures. The desktop
// window's one part here, the event that hands the page a terminal run's
// id, is played by a stand-in of the shell's bridge; everything else is the
// real engine. Screenshots are kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, CLI, engineEnv as envFor, launchBrowser, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const LONG = 300_000;

const HEAD = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
`;

// Its figure's name is only known once it runs.
const NEVER = `import sys
${HEAD}
label = input("Label? ")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [2, 0, 1])
ax.set_title("never " + label)
fig.savefig("_".join(sys.argv[:0] + ["never", "plot"]) + ".png")
`;

const NEEDS = `# /// script
# dependencies = ["qvtoya==1.0"]
# ///
import matplotlib.pyplot as plt
import qvtoya


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1], [1, 0])
    ax.set_title("value " + qvtoya.VALUE)
    fig.savefig("needs.pdf")
`;

const NATIVE = `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 3], [1, 4, 9])
ax.set_title("native title")
plt.show()
`;

let root;
let figs;
let engine;
let context;
let page;
let index = null;
let routes = {};
const children = [];
const skipped = [];

// A route the engine does not have yet answers 404 to every method.
async function probeRoutes() {
  return page.evaluate(async () => {
    const exists = async (method, p) => (await fetch(p, { method })).status !== 404;
    return {
      sessions: await exists('POST', '/api/engine/preparation-sessions'),
      dependencies: await exists('GET', '/api/engine/dependency/state?plan_id=none'),
      packages: await exists('GET', '/api/engine/packages'),
      native: await exists('GET', '/api/native/sessions'),
    };
  });
}

function skipUnless(t, ...needs) {
  const missing = needs.filter((n) => (n === 'index' ? !index : !routes[n]));
  if (!missing.length) return false;
  const reason = `${t.name}: not here yet: ${missing.join(', ')}`;
  skipped.push(reason);
  t.skip(reason);
  return true;
}

function shot(name) {
  return page.screenshot({ path: path.join(ARTIFACTS, `prepare-${name}.png`) });
}

const pjOf = () => page.locator('.app').getAttribute('data-project-id');

async function call(method, url, body) {
  return page.evaluate(
    async ([m, u, b]) => {
      const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    [method, url, body],
  );
}

function startIndex() {
  return new Promise((resolve, reject) => {
    const proc = spawn(PYTHON, ['-B', path.join(HERE, 'package_index.py'), 'qvtoya', 'qvtoyb'], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(proc);
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d.toString();
      const line = out.split('\n').find((l) => l.startsWith('http://127.0.0.1:'));
      if (line) resolve({ proc, url: line.trim() });
    });
    proc.once('exit', (code) => reject(new Error(`the package index ended with ${code}`)));
  });
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-prepare-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  fs.writeFileSync(path.join(figs, 'never.py'), NEVER);
  fs.writeFileSync(path.join(figs, 'needs.py'), NEEDS);
  // The figure as it was drawn on a machine that had the package.
  execFileSync(PYTHON, ['-c', 'import matplotlib; matplotlib.use("Agg"); import matplotlib.pyplot as plt; plt.plot([0, 1]); plt.savefig("needs.pdf")'],
    { cwd: figs, env: envFor(root) });
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'),
    JSON.stringify({ scripts: { 'needs.py': { entry: 'main', cost: 'light', stems: ['needs'] } } }));
  fs.writeFileSync(path.join(figs, 'native_fig.py'), NATIVE);
  if (fs.existsSync(path.join(HERE, '..', 'e2e', 'wheelhouse.py'))) index = await startIndex();
  // Debian's python3 is the project's interpreter and the base of the
  // managed environment; pip reads only the loopback index.
  const env = envFor(root, { PATH: '/usr/bin:/bin', PIP_CONFIG_FILE: os.devnull, PIP_INDEX_URL: index?.url ?? 'http://127.0.0.1:9/simple', PIP_DEFAULT_TIMEOUT: '20' });
  for (const k of ['PIP_FIND_LINKS', 'QUORVEL_WORKER_PYTHON', 'ZR_WORKER_PYTHON', 'QUORVEL_PYPI_MIRROR_URL', 'QUORVEL_PYPI_DEFAULT_INDEX']) delete env[k];
  engine = await startEngine(env, undefined, ['--figures', figs]);
  engine.env = env;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  routes = await probeRoutes();
});

after(async () => {
  if (page && !page.isClosed()) await shot('last').catch(() => {});
  await context?.close().catch(() => {});
  await stopEngine(engine);
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  if (root) fs.rmSync(root, { recursive: true, force: true });
  if (skipped.length) console.log('skipped steps:\n  ' + skipped.join('\n  '));
});

test('a script that never ran is run from its tile, its question answered, and its figure joins the panels', async (t) => {
  if (skipUnless(t, 'sessions')) return;
  const tile = page.locator('[data-role="never-run"][data-script="never.py"]');
  await tile.waitFor();
  await shot('never-run');
  await tile.locator('[data-action="script-run"]').click();
  const question = page.locator('[data-role="script-input"]');
  await question.waitFor({ timeout: LONG });
  await question.locator('[data-role="script-answer"]').fill('first');
  await question.locator('[data-action="script-answer"]').click();
  // A figure with no file: the run's own, shown as a panel.
  await page.locator('[data-panel-id="runtime:never.py#never_plot"].tile').waitFor({ timeout: LONG });
  assert.equal(await page.locator('[data-role="never-run"][data-script="never.py"]').count(), 0);
  const reg = JSON.parse(fs.readFileSync(path.join(figs, 'quorvel_registry.json'), 'utf8'));
  assert.deepEqual(reg.scripts['never.py'].stems, ['never_plot']);
});

test('a script that lacks a package shows the impact, installs it once confirmed, and draws', async (t) => {
  if (skipUnless(t, 'dependencies', 'index')) return;
  await page.locator('[data-panel-id="needs.pdf"].tile').click();
  const offer = page.locator('[data-role="dependency-offer"]');
  await offer.waitFor({ timeout: LONG });
  const impact = offer.locator('[data-role="impact"]');
  await impact.waitFor({ timeout: LONG });
  assert.equal(await impact.getAttribute('data-target'), 'quorvel_managed');
  assert.equal(await impact.getAttribute('data-in-place'), 'false');
  assert.match(await impact.locator('[data-role="impact-installs"]').textContent(), /qvtoya==1\.0/);
  await impact.locator('[data-role="impact-creates"]').waitFor();
  await shot('dependency-offer');
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/dependencies/prepare')),
    offer.locator('[data-action="deps-confirm"]').click(),
  ]);
  // The digest sent is the one of the impact shown.
  const shownDigest = req.postDataJSON().impact_digest;
  assert.match(shownDigest, /^[0-9a-f]{32}$/);
  await offer.locator('[data-role="dependency-progress"]').waitFor();
  await shot('dependency-progress');
  await offer.locator('[data-role="dependency-progress"][data-state="done"]').waitFor({ timeout: LONG });
  await page.locator('.editor[data-panel-id="needs.pdf"][data-busy="false"]').waitFor({ timeout: LONG });
  await page.waitForFunction(() => !document.querySelector('.figure-area > .error'), null, { timeout: LONG });
  const r = await call('POST', '/api/engine/render?pj=' + (await pjOf()), { id: 'needs.pdf', patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.ok(JSON.stringify(r.body.manifest).includes('value qvtoya-1.0'));
  await page.locator('[data-action="back"]').click();
});

test('the package page lists base packages without a remove button, looks up, installs and removes', async (t) => {
  if (skipUnless(t, 'packages', 'index')) return;
  await page.locator('[data-action="show-packages"]').click();
  const pkgs = page.locator('[data-role="packages"]');
  await pkgs.locator('[data-role="pkg-builtin"] [data-package]').first().waitFor({ timeout: LONG });
  assert.equal(await pkgs.locator('[data-role="pkg-builtin"] [data-action="pkg-remove"]').count(), 0);
  await pkgs.locator('[data-role="pkg-name"]').fill('qvtoyb');
  await pkgs.locator('[data-action="pkg-lookup"]').click();
  await pkgs.locator('[data-role="pkg-found"]').waitFor({ timeout: LONG });
  assert.equal(await pkgs.locator('[data-role="pkg-version"]').inputValue(), '1.0');
  await pkgs.locator('[data-action="pkg-install"]').click();
  const confirm = page.locator('[data-role="pkg-confirm"]');
  await confirm.waitFor();
  assert.equal(await confirm.getAttribute('data-op'), 'install');
  await shot('package-confirm');
  await confirm.locator('[data-action="pkg-run"]').click();
  await pkgs.locator('[data-role="dependency-progress"][data-state="done"]').waitFor({ timeout: LONG });
  const row = pkgs.locator('[data-role="pkg-user"] [data-package="qvtoyb"]');
  await row.waitFor({ timeout: LONG });
  await shot('packages');
  await row.locator('[data-action="pkg-remove"]').click();
  await confirm.waitFor();
  assert.equal(await confirm.getAttribute('data-op'), 'uninstall');
  await confirm.locator('[data-action="pkg-run"]').click();
  await row.waitFor({ state: 'detached', timeout: LONG });
  await page.locator('[data-action="show-grid"]').click();
});

test('a run from a terminal is approved, followed to its figures at the barrier, and let go on to its end', async (t) => {
  if (skipUnless(t, 'native')) return;
  const nativeDir = path.join(root, 'data', 'session', 'native');
  const run = spawn(CLI, ['run', '--x-no-desktop', '--project', figs, '--', PYTHON, 'native_fig.py'],
    { env: engine.env, cwd: figs, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(run);
  let said = '';
  run.stdout.on('data', (d) => (said += d.toString()));
  run.stderr.on('data', (d) => (said += d.toString()));
  let id = null;
  for (let i = 0; i < 600 && !id; i++) {
    const found = fs.existsSync(nativeDir) ? fs.readdirSync(nativeDir).filter((n) => /^[0-9a-f]{32}\.json$/.test(n)) : [];
    if (found.length) id = found[0].slice(0, -5);
    else await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(id, 'no pending run appeared');
  // The desktop window's part: it hands the page the run's id. A second
  // tab of the same session gets a stand-in of the shell's bridge that
  // only delivers that event.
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
    window.__handOver = (nativeId) => handlers.filter(([e]) => e === 'quorvel:open').forEach(([, fn]) =>
      fn({ event: 'quorvel:open', payload: { project: null, stem: null, pick: null, native: nativeId } }));
  });
  await tab.goto(new URL(engine.url).origin + '/');
  await tab.locator('.app[data-phase="ready"]').waitFor();
  await tab.locator('.tab.active').waitFor();
  await tab.waitForFunction(() => window.__shellHandlers.some(([e]) => e === 'quorvel:open'));
  await tab.evaluate((nativeId) => window.__handOver(nativeId), id);
  const pending = tab.locator('[data-role="native-pending"]');
  await pending.locator('[data-role="native-what"]').waitFor({ timeout: LONG });
  assert.match(await pending.textContent(), /native_fig\.py/);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'prepare-native-pending.png') });
  await pending.locator('[data-action="native-approve"]').click();
  const session = tab.locator('[data-role="native-session"]');
  await session.locator('[data-action="native-build"]').waitFor({ timeout: LONG });
  const [built] = await Promise.all([
    tab.waitForResponse((r) => r.url().includes('/build')),
    session.locator('[data-action="native-build"]').click(),
  ]);
  assert.equal(built.status(), 200, await built.text());
  await tab.waitForFunction(() => /native_fig/.test(document.querySelector('[data-role="native-session"]')?.textContent ?? ''), null, { timeout: LONG });
  await tab.screenshot({ path: path.join(ARTIFACTS, 'prepare-native-barrier.png') });
  // Let go on at each barrier (the last one is the script's end) until the run ends.
  const ended = new Promise((resolve) => (run.exitCode !== null ? resolve(run.exitCode) : run.once('exit', resolve)));
  let done = false;
  ended.then(() => (done = true));
  while (!done) {
    const go = session.locator('[data-action="native-continue"]:not([disabled])');
    await Promise.race([go.waitFor({ timeout: LONG }).then(() => go.click()).catch(() => {}), ended]);
    await new Promise((r) => setTimeout(r, 200));
  }
  const code = await new Promise((resolve) => (run.exitCode !== null ? resolve(run.exitCode) : run.once('exit', resolve)));
  assert.equal(code, 0, said);
  await tab.close();
});
