// Preparing and running scripts from the interface, in Debian's chromium
// against the real engine: a script that has never run is run from its
// tile and its question answered, and its figure joins the panels; a
// script that lacks a package shows what installing it changes, installs
// it once confirmed, with progress, from a package index on 127.0.0.1 (the
// e2e suites' wheelhouse), and then draws; the package page lists, looks
// up, installs and removes; a run of the user's own Python from a terminal
// (`quorvel-cli run`) is approved and followed to its figures. Further: the
// offer of a script stopped before it ran, with its dependency groups and,
// in a project with its own environment, its choice of target; one missing
// module repaired alone; a never-run script's dependencies prepared from
// its session, or installed and run in one go once armed; the managed
// environment rebuilt; a terminal run remembered, let go at its barrier,
// and its permission removed. The desktop
// window's one part here, the event that hands the page a terminal run's
// id, is played by a stand-in of the shell's bridge; everything else is the
// real engine. Screenshots are kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, engineEnv as envFor, launchBrowser, PYTHON, startEngine, startPackageIndex, stopEngine, tabWithShellBridge, terminalRun, WAIT } from './harness.mjs';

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

// Imports a package that only an optional group of the project declares.
const GROUPED = `# /// script
# dependencies = ["qvtoyd==1.0"]
# ///
import matplotlib.pyplot as plt
import qvtoyc
import qvtoyd


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title(qvtoyc.VALUE + qvtoyd.VALUE)
    fig.savefig("grouped.pdf")
`;

// Lacks one module at run time, which only an unselected group declares.
const LONE = `import matplotlib.pyplot as plt
import qvtoyf


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title("value " + qvtoyf.VALUE)
    fig.savefig("lone.pdf")
`;

// A never-run script that declares what it needs.
const declaring = (name, pkg) => `# /// script
# dependencies = ["${pkg}==1.0"]
# ///
${HEAD}import ${pkg}

fig, ax = plt.subplots(figsize=(3, 2))
ax.set_title("value " + ${pkg}.VALUE)
fig.savefig("${name}_plot.png")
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

// The index is killed at the end and cannot remove its toy wheels itself:
// they go in the suite's own folder.
async function startIndex() {
  const index = await startPackageIndex(root, ['qvtoya', 'qvtoyb', 'qvtoyc', 'qvtoyd', 'qvtoye', 'qvtoyf', 'qvtoyg', 'qvtoyh']);
  children.push(index.proc);
  return index;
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
  for (const stem of ['grouped', 'lone']) fs.copyFileSync(path.join(figs, 'needs.pdf'), path.join(figs, `${stem}.pdf`));
  fs.writeFileSync(path.join(figs, 'grouped.py'), GROUPED);
  fs.writeFileSync(path.join(figs, 'lone.py'), LONE);
  fs.writeFileSync(path.join(figs, 'prepdeps.py'), declaring('prepdeps', 'qvtoye'));
  fs.writeFileSync(path.join(figs, 'later.py'), declaring('later', 'qvtoyg'));
  // Two optional groups: neither is installed from unless the user picks it.
  fs.writeFileSync(path.join(figs, 'pyproject.toml'),
    '[project]\nname = "figs"\nversion = "0"\n\n[project.optional-dependencies]\nextra = ["qvtoyc==1.0"]\nmore = ["qvtoyf==1.0"]\n');
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'),
    JSON.stringify({ scripts: {
      'needs.py': { entry: 'main', cost: 'light', stems: ['needs'] },
      'grouped.py': { entry: 'main', cost: 'light', stems: ['grouped'] },
      'lone.py': { entry: 'main', cost: 'light', stems: ['lone'] },
    } }));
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
  const { run, out, id } = await startTerminalRun();
  // The desktop window's part: it hands the page the run's id. A second
  // tab of the same session gets a stand-in of the shell's bridge that
  // only delivers that event.
  const tab = await tabWithBridge();
  await handOver(tab, id);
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
  assert.equal(code, 0, out.text);
  await tab.close();
});

// The page's events and requests of the dependency routes, from now on.
function watchRequests(p, part) {
  const seen = [];
  const on = (r) => {
    if (r.url().includes(part)) seen.push(r);
  };
  p.on('request', on);
  return { seen, stop: () => p.off('request', on) };
}

async function openPanel(id) {
  await page.locator(`[data-panel-id="${id}"].tile`).click();
  await page.locator(`.editor[data-panel-id="${id}"]`).waitFor();
}

test('a script stopped before it ran shows the offer it was stopped with, and another group selection shows its new impact first', async (t) => {
  if (skipUnless(t, 'dependencies')) return;
  const plans = watchRequests(page, '/api/engine/dependencies/plan');
  await openPanel('grouped.pdf');
  await page.locator('.figure-area > .error[data-error-code="dependency_preparation_required"]').waitFor({ timeout: LONG });
  const offer = page.locator('[data-role="dependency-offer"][data-script="grouped.py"]');
  const installs = offer.locator('[data-role="impact-installs"]');
  await installs.waitFor({ timeout: LONG });
  // The impact shown is the one the render's answer carried: no plan was formed for it.
  assert.equal(plans.seen.length, 0);
  assert.match(await installs.textContent(), /qvtoyd==1\.0/);
  assert.doesNotMatch(await installs.textContent(), /qvtoyc/);
  const groups = offer.locator('[data-role="dep-groups"]');
  assert.equal(await groups.locator('[data-group="pep723:grouped.py"]').isChecked(), true);
  assert.equal(await groups.locator('[data-group="pep723:grouped.py"]').isDisabled(), true);
  const extra = groups.locator('[data-group="pyproject.toml:optional-dependencies.extra"]');
  assert.equal(await extra.isChecked(), false);
  const [patched] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/dependencies') && r.method() === 'PATCH'),
    // The box follows the stored selection, which the engine answers.
    extra.click(),
  ]);
  assert.deepEqual(patched.postDataJSON(), { groups: ['pyproject.toml:optional-dependencies.extra'] });
  await page.waitForFunction(() => /qvtoyc==1\.0/.test(document.querySelector('[data-script="grouped.py"] [data-role="impact-installs"]')?.textContent ?? ''),
    null, { timeout: LONG });
  assert.match(await installs.textContent(), /qvtoyd==1\.0/);
  await shot('dependency-groups');
  // What is confirmed now is the plan formed under the new selection.
  const [confirmed] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/dependencies/prepare')),
    offer.locator('[data-action="deps-confirm"]').click(),
  ]);
  const formed = await plans.seen.at(-1).response();
  assert.equal(confirmed.postDataJSON().impact_digest, (await formed.json()).plan.impact_digest);
  await offer.locator('[data-role="dependency-progress"][data-state="done"]').waitFor({ timeout: LONG });
  plans.stop();
  await page.waitForFunction(() => !document.querySelector('.figure-area > .error'), null, { timeout: LONG });
  const r = await call('POST', '/api/engine/render?pj=' + (await pjOf()), { id: 'grouped.pdf', patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.ok(JSON.stringify(r.body.manifest).includes('qvtoyc-1.0qvtoyd-1.0'));
  await page.locator('[data-action="back"]').click();
});

test('one module missing at run time is repaired alone: its package, its target, the impact of that plan, confirmed by its digest', async (t) => {
  if (skipUnless(t, 'dependencies', 'index')) return;
  await openPanel('lone.pdf');
  const repair = page.locator('[data-role="single-repair"][data-module="qvtoyf"]');
  await repair.waitFor({ timeout: LONG });
  assert.match(await repair.locator('[data-role="repair-requirement"]').textContent(), /qvtoyf==1\.0/);
  assert.equal(await repair.locator('input[data-target="quorvel_managed"]').isChecked(), true);
  const [formedResp] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/dependency/plan')),
    repair.locator('[data-action="repair-plan"]').click(),
  ]);
  const formed = (await formedResp.json()).plan;
  const impact = repair.locator('[data-role="impact"]');
  await impact.waitFor();
  assert.equal(await impact.getAttribute('data-target'), 'quorvel_managed');
  assert.match(await impact.locator('[data-role="impact-installs"]').textContent(), /qvtoyf==1\.0/);
  await shot('single-repair');
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/dependency/install')),
    repair.locator('[data-action="repair-confirm"]').click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { plan_id: formed.plan_id, impact_digest: formed.impact_digest });
  // Done, the panel draws again and the repair goes with the error.
  await page.waitForFunction(() => !document.querySelector('.figure-area > .error'), null, { timeout: LONG });
  assert.equal(await repair.count(), 0);
  const state = await call('GET', '/api/engine/dependency/state?plan_id=' + formed.plan_id);
  assert.equal(state.body.state, 'done', JSON.stringify(state.body));
  const r = await call('POST', '/api/engine/render?pj=' + (await pjOf()), { id: 'lone.pdf', patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.ok(JSON.stringify(r.body.manifest).includes('value qvtoyf-1.0'));
  await page.locator('[data-action="back"]').click();
});

// Presses Run on a never-run script's tile: the tile, the session's first
// report and its open action of `kind`.
async function runTile(script, kind) {
  const tile = page.locator(`[data-role="never-run"][data-script="${script}"]`);
  await tile.waitFor({ timeout: LONG });
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/engine/preparation-sessions') && r.request().method() === 'POST'),
    tile.locator('[data-action="script-run"]').click(),
  ]);
  const report = await created.json();
  const action = report.actions.find((a) => a.kind === kind);
  assert.ok(action, JSON.stringify(report.actions));
  return { tile, report, action };
}

test('a never-run script has its dependencies prepared from its session by the digest of the action shown, then runs', async (t) => {
  if (skipUnless(t, 'sessions', 'index')) return;
  const { tile, report, action } = await runTile('prepdeps.py', 'prepare_dependencies');
  await tile.locator('[data-action="prep-prepare"]').click();
  const offer = tile.locator('[data-role="prep-dependencies"]');
  assert.match(await offer.locator('[data-role="impact-installs"]').textContent(), /qvtoye==1\.0/);
  await shot('session-prepare');
  const [claim] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/actions')),
    offer.locator('[data-action="prep-prepare-confirm"]').click(),
  ]);
  assert.deepEqual(claim.postDataJSON(),
    { action_id: action.id, expected_config_revision: report.config_revision, impact_digest: action.impact.impact_digest });
  // Prepared and checked again, the session offers its run.
  await tile.locator('[data-action="prep-run"]').click({ timeout: LONG });
  await page.locator('[data-panel-id="runtime:prepdeps.py#prepdeps_plot"].tile').waitFor({ timeout: LONG });
});

test('a never-run script armed to run when ready installs what it declares and runs with no further click', async (t) => {
  if (skipUnless(t, 'sessions', 'index')) return;
  const { tile, report, action: arm } = await runTile('later.py', 'run_when_ready');
  await tile.locator('[data-action="prep-when-ready"]').click();
  await tile.locator('[data-role="prep-when-ready"]').waitFor();
  await shot('run-when-ready');
  const claims = watchRequests(page, '/actions');
  await tile.locator('[data-action="prep-when-ready-confirm"]').click();
  await page.locator('[data-panel-id="runtime:later.py#later_plot"].tile').waitFor({ timeout: LONG });
  claims.stop();
  // One claim, the user's: the install and the run followed by themselves.
  assert.equal(claims.seen.length, 1);
  assert.deepEqual(claims.seen[0].postDataJSON(),
    { action_id: arm.id, expected_config_revision: report.config_revision, impact_digest: arm.impact.impact_digest });
  const fresh = await call('GET', `/api/engine/preparation-sessions/${report.session_id}?pj=${await pjOf()}`);
  assert.equal(fresh.body.intent.status, 'launched', JSON.stringify(fresh.body.intent));
});

test('the managed environment is rebuilt from its record, with progress, and keeps the packages installed', async (t) => {
  if (skipUnless(t, 'packages', 'index')) return;
  await page.locator('[data-action="show-packages"]').click();
  const pkgs = page.locator('[data-role="packages"]');
  await pkgs.locator('[data-role="pkg-user"] [data-package="qvtoyf"]').waitFor({ timeout: LONG });
  await pkgs.locator('[data-action="pkg-rebuild"]').click();
  await page.locator('[data-role="rebuild-confirm"]').waitFor();
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/engine/environment/managed/rebuild')),
    page.locator('[data-action="rebuild-run"]').click(),
  ]);
  assert.match(req.postDataJSON().progress_id, /^[0-9a-f]{32}$/);
  await pkgs.locator('[data-role="rebuild-progress"] [data-role="dependency-progress"]').waitFor();
  await pkgs.locator('[data-role="rebuild-progress"] [data-role="dependency-progress"][data-state="done"]').waitFor({ timeout: LONG });
  await shot('rebuilt');
  for (const name of ['qvtoya', 'qvtoyf']) await pkgs.locator(`[data-role="pkg-user"] [data-package="${name}"]`).waitFor({ timeout: LONG });
  const r = await call('POST', '/api/engine/render?pj=' + (await pjOf()), { id: 'lone.pdf', patches: [] });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.locator('[data-action="show-grid"]').click();
});

// A tab whose stand-in of the shell's bridge delivers the event that hands
// the page a terminal run's id (the desktop window's part).
async function tabWithBridge() {
  const tab = await tabWithShellBridge(context, new URL(engine.url).origin + '/');
  await tab.locator('.tab.active').waitFor();
  return tab;
}

const handOver = (tab, nativeId) =>
  tab.evaluate((id) => window.__emit('quorvel:open', { project: null, stem: null, pick: null, native: id }), nativeId);

// Starts `quorvel-cli run` of the native script from a terminal: the
// process, what it says, and the id of its run waiting for approval.
const startTerminalRun = () => terminalRun({ root, figs, env: engine.env, argv: [PYTHON, 'native_fig.py'], children });

test('a terminal run allowed for good is let go at its barrier, and its remembered permission is removed', async (t) => {
  if (skipUnless(t, 'native')) return;
  const { run, out, id } = await startTerminalRun();
  const ended = new Promise((resolve) => (run.exitCode !== null ? resolve(run.exitCode) : run.once('exit', resolve)));
  const tab = await tabWithBridge();
  await handOver(tab, id);
  const pending = tab.locator('[data-role="native-pending"]');
  await pending.locator('[data-role="native-what"]').waitFor({ timeout: LONG });
  await pending.locator('[data-role="native-remember"]').check();
  const [approved] = await Promise.all([
    tab.waitForRequest((r) => r.url().includes('/approve')),
    pending.locator('[data-action="native-approve"]').click(),
  ]);
  assert.deepEqual(approved.postDataJSON(), { remember: true });
  const session = tab.locator('[data-role="native-session"]');
  const [detached] = await Promise.all([
    tab.waitForResponse((r) => r.url().includes('/detach')),
    session.locator('[data-action="native-detach"]').click({ timeout: LONG }),
  ]);
  assert.equal(detached.status(), 200, await detached.text());
  assert.equal((await detached.json()).session.state, 'detached');
  // Let go, the script runs on by itself to its end.
  assert.equal(await ended, 0, out.text);
  await tab.locator('[data-action="show-environment"]').click();
  const perms = tab.locator('[data-role="native-permissions"]');
  const entry = perms.locator('[data-permission]');
  await entry.waitFor({ timeout: LONG });
  assert.equal(await entry.count(), 1);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'prepare-native-permissions.png') });
  const [removed] = await Promise.all([
    tab.waitForRequest((r) => r.url().includes('/api/native/permissions') && r.method() === 'DELETE'),
    entry.locator('[data-action="native-perm-remove"]').click(),
  ]);
  assert.deepEqual(Object.keys(removed.postDataJSON()), ['permission_key']);
  await entry.waitFor({ state: 'detached' });
  const listed = await call('GET', '/api/native/permissions?pj=' + (await pjOf()));
  assert.deepEqual(listed.body.permissions, []);
  await tab.close();
});

test('in a project with its own environment the repair lets the user choose the target, and shows that target’s impact before confirming', async (t) => {
  if (skipUnless(t, 'dependencies', 'index')) return;
  const own = path.join(root, 'ownenv');
  fs.mkdirSync(own);
  execFileSync(PYTHON, ['-m', 'venv', '--system-site-packages', path.join(own, '.venv')]);
  // Declared by the project, missing from its own environment.
  fs.writeFileSync(path.join(own, 'pyproject.toml'), '[project]\nname = "own"\nversion = "0"\ndependencies = ["qvtoyh==1.0"]\n');
  fs.writeFileSync(path.join(own, 'owned.py'), LONE.replaceAll('qvtoyf', 'qvtoyh').replace('lone.pdf', 'owned.pdf'));
  fs.copyFileSync(path.join(figs, 'needs.pdf'), path.join(own, 'owned.pdf'));
  fs.writeFileSync(path.join(own, 'quorvel_registry.json'), JSON.stringify({ scripts: { 'owned.py': { entry: 'main', cost: 'light', stems: ['owned'] } } }));
  const opened = await call('POST', '/api/projects/open', { path: own });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));
  const opj = opened.body.id;
  // The user picks the project's own environment for it.
  const env = await call('GET', '/api/engine/environment?pj=' + opj);
  const venv = env.body.project.recommendation.candidates.find((c) => c.name === '.venv');
  assert.ok(venv, JSON.stringify(env.body.project.recommendation));
  const adopted = await call('PATCH', '/api/engine/environment?pj=' + opj, { scope: 'project', candidate: venv.id, expected_generation: venv.generation });
  assert.equal(adopted.status, 200, JSON.stringify(adopted.body));
  const tab = await context.newPage();
  tab.setDefaultTimeout(WAIT);
  await tab.goto(new URL(engine.url).origin + '/');
  await tab.locator('.app[data-phase="ready"]').waitFor();
  await tab.locator(`.tab[data-project-id="${opj}"]`).click();
  await tab.locator(`.app[data-project-id="${opj}"]`).waitFor();
  await tab.locator('[data-panel-id="owned.pdf"].tile').click();
  const repair = tab.locator('[data-role="single-repair"][data-module="qvtoyh"]');
  await repair.waitFor({ timeout: LONG });
  const formPlan = async () => {
    const [resp] = await Promise.all([
      tab.waitForResponse((r) => r.url().includes('/api/engine/dependency/plan')),
      repair.locator('[data-action="repair-plan"]').click(),
    ]);
    return (await resp.json()).plan;
  };
  // The project's own environment first: changed in place, no rollback.
  assert.equal(await repair.locator('input[data-target="project_venv"]').isChecked(), true);
  const inPlace = await formPlan();
  assert.equal(inPlace.target_kind, 'project_venv');
  const impact = repair.locator('[data-role="impact"]');
  assert.equal(await impact.getAttribute('data-target'), 'project_venv');
  assert.equal(await impact.getAttribute('data-in-place'), 'true');
  await repair.locator('[data-role="impact-rollback"].warn').waitFor();
  await tab.screenshot({ path: path.join(ARTIFACTS, 'prepare-target-venv.png') });
  // Another target withdraws what was shown; its own plan is formed and shown.
  await repair.locator('input[data-target="quorvel_managed"]').check();
  await impact.waitFor({ state: 'detached' });
  const managed = await formPlan();
  assert.equal(managed.target_kind, 'quorvel_managed');
  assert.equal(await impact.getAttribute('data-target'), 'quorvel_managed');
  assert.equal(await impact.getAttribute('data-in-place'), 'false');
  await tab.screenshot({ path: path.join(ARTIFACTS, 'prepare-target-managed.png') });
  const [req] = await Promise.all([
    tab.waitForRequest((r) => r.url().includes('/api/engine/dependency/install')),
    repair.locator('[data-action="repair-confirm"]').click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { plan_id: managed.plan_id, impact_digest: managed.impact_digest });
  let state = null;
  for (let i = 0; i < 600 && !['done', 'failed', 'cancelled'].includes(state?.body.state); i++) {
    if (state) await new Promise((r) => setTimeout(r, 500));
    state = await call('GET', '/api/engine/dependency/state?plan_id=' + managed.plan_id);
  }
  assert.equal(state.body.state, 'done', JSON.stringify(state.body));
  // The project's own environment was left as it was.
  assert.throws(() => execFileSync(path.join(own, '.venv', 'bin', 'python'), ['-c', 'import qvtoyh'], { stdio: 'ignore' }));
  await tab.close();
});
