// The failure cards of scripts that have never run here, read in both
// languages of the page, in Debian's chromium against the real engine: each
// failure code becomes its sentence, each sentence stands on a line of its
// own, and the card points at the step that mends it (Arguments… for
// missing arguments). Around them: a run whose check went out of date
// (the missing data file put in place) is checked again by Run itself; the
// picker of a registered script that has never drawn offers its run
// instead of a picture; an R script converted with no assistant connected
// leads to the AI settings; the AI editors of a window that may not reach
// them say where to connect them; the chart editor names the texts that
// draw boxes and draws them with a face that has their characters. Last, the engine starts again on its
// port: the new address pasted into the same tab, which differs only in its
// one-time key, signs the tab in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, CJK, engineEnv, launchBrowser, pageApi, PYTHON, startEngine, stopEngine, WAIT } from './harness.mjs';

const LONG = 240_000;

const HEAD = `import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
`;

const SCRIPTS = {
  'growth.py': `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 4, 8])
fig.savefig("growth.pdf")
`,
  'needargs.py': `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--label", required=True)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.set_title(args.label)
fig.savefig("needargs.pdf")
`,
  'nodata.py': `${HEAD}
with open("data/samples.csv") as f:
    values = [float(v) for v in f.read().split()]
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(values)
fig.savefig("nodata.pdf")
`,
  // Chinese texts in a face without Chinese characters.
  'cjk.py': `${HEAD}
plt.rcParams["font.family"] = "DejaVu Sans"
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 4], label="数据")
ax.set_title("中文标题")
ax.set_xlabel("时间")
ax.legend()
fig.savefig("cjk.pdf")
`,
  // Registered with a figure it has never drawn here.
  'wave.py': `${HEAD}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 0])
plt.show()
`,
  // Two scripts that fail: the card shows each one's own error.
  'broken_fit.py': `${HEAD}
fits = {"growth": 0.4}
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2], [fits["growth"], fits["viability"]])
fig.savefig("broken_fit.pdf")
`,
  'zero.py': `${HEAD}
scale = 1 / 0
`,
  // Runs to its end and draws nothing.
  'nofig.py': `print("only numbers: 1 2 3")
`,
  // Run once by hand: its file is in the folder, the script has not run here.
  'wave_args.py': `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--out", default="wave_args.pdf")
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 2, 0])
fig.savefig(args.out)
`,
};

// A script whose figure is drawn only with --amp, in a folder opened for the
// first time (its figure registered by what the script saves).
const NEEDARG = `import argparse
${HEAD}
parser = argparse.ArgumentParser()
parser.add_argument("--amp", type=float, required=True)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, args.amp, 0])
fig.savefig("wave4.pdf")
`;

// The line of a script that holds `text`, counted from 1.
function lineOf(script, text) {
  return SCRIPTS[script].split('\n').findIndex((l) => l.includes(text)) + 1;
}

// The failing scripts, the last line of their error and where it failed.
const FAILURES = [
  { script: 'broken_fit.py', headline: "KeyError: 'viability'", line: lineOf('broken_fit.py', 'fits["viability"]') },
  { script: 'zero.py', headline: 'ZeroDivisionError: division by zero', line: lineOf('zero.py', '1 / 0') },
];

// The texts a card and its tile say, by language.
const SAID = {
  'zh-CN': {
    raised: '没能完成：脚本运行时出错了。', at: (f) => `${f.script} 第 ${f.line} 行`, failing: '运行失败',
    noFigure: '脚本运行到了最后，但没有画出图。', noFigureBadge: '运行完了，没有图', notSucceeded: /没有成功/,
  },
  'en-US': {
    raised: 'Could not finish: The script raised an error.', at: (f) => `${f.script} line ${f.line}`, failing: 'Failing',
    noFigure: 'The script ran to the end but drew no figure.', noFigureBadge: 'Ran, drew no figure', notSucceeded: /did not succeed/,
  },
};

// Each failure code of a never-run script's card, with the sentences the
// card reads in each language: the outcome, then the next step.
const CARDS = [
  {
    script: 'needargs.py',
    code: 'script_needs_arguments',
    remedy: 'arguments',
    'zh-CN': ['没能完成：脚本需要命令行参数才能运行（退出码 2）', '这个脚本要命令行参数：点「运行参数…」填好后再运行。'],
    'en-US': ['Could not finish: The script needs command-line arguments.',
      'The script needs command-line arguments: enter them with Arguments…, which then runs it.'],
  },
  {
    script: 'nodata.py',
    code: 'missing_input',
    remedy: 'connect_ai',
    'zh-CN': ['没能完成：找不到数据文件 data/samples.csv：nodata.py 第 6 行（with open("data/samples.csv") as f:） 打开它时失败',
      '请看上面的错误；连上 AI 助手后，它也能帮着修。'],
    'en-US': ['Could not finish: The data file data/samples.csv is missing: line 6 of nodata.py opens it.',
      'Look at the error above; an AI assistant, once connected, could help fix it.'],
  },
];

let root;
let figs;
let engine;
let context;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-cards-'));
  figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  const env = engineEnv(root);
  for (const [name, text] of Object.entries(SCRIPTS)) fs.writeFileSync(path.join(figs, name), text);
  fs.writeFileSync(path.join(figs, 'plot.R'), 'x <- c(1, 2, 3)\nplot(x)\n');
  for (const name of ['growth.py', 'cjk.py', 'wave_args.py']) execFileSync(PYTHON, ['-W', 'ignore', name], { cwd: figs, env, stdio: 'inherit' });
  fs.writeFileSync(path.join(figs, 'quorvel_registry.json'), JSON.stringify({ scripts: {
    'growth.py': { entry: '__main__', cost: 'light', stems: ['growth'] },
    'cjk.py': { entry: '__main__', cost: 'light', stems: ['cjk'] },
    'wave.py': { entry: '__main__', cost: 'light', stems: ['wave'] },
    // Registered by what they save, as a folder opened the first time has them.
    'broken_fit.py': { entry: '__main__', cost: 'light', stems: ['broken_fit'] },
  } }));
  engine = await startEngine(env, undefined, ['--figures', figs]);
  engine.env = env;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Signed in once; the session cookie serves every later page.
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor({ timeout: WAIT });
});

after(async () => {
  await context?.close().catch(() => {});
  if (engine) fs.writeFileSync(path.join(ARTIFACTS, 'cards-engine.log'), engine.stderr.join(''));
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A new page of the signed-in browser in `lang`, at `query`; `init` runs
// in it before the page's own scripts.
async function pageIn(lang, query = '', init = null) {
  // One page at a time: each holds the events stream, and the browser
  // opens only a few connections to one host.
  for (const old of context.pages()) await old.close();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  if (init) await page.addInitScript(init);
  await page.goto(new URL(engine.url).origin + `/?lang=${lang}${query}`);
  await page.locator('.app[data-phase="ready"]').waitFor();
  return page;
}

// Presses the never-run tile's Run and waits until the attempt it claimed
// has ended on its card (a session checked before shows its earlier
// failure until the new run starts).
async function runTile(page, tile) {
  const claimed = page.waitForResponse((r) => r.request().method() === 'POST' && /\/api\/engine\/preparation-sessions\/[^/]+\/actions/.test(r.url()),
    { timeout: LONG });
  await tile.locator('[data-action="script-run"]').click({ timeout: LONG });
  const answer = await (await claimed).json();
  const attempt = answer.report?.provider?.attempt_id;
  assert.ok(attempt, JSON.stringify(answer));
  const run = tile.locator('[data-role="script-run"]');
  await run.locator(`a[data-action="attempt-diagnostic"][href*="ref=${encodeURIComponent(attempt)}"]`).waitFor({ timeout: LONG });
  return run;
}

// Presses a script tile's Run and waits until the card shows the report of
// the attempt it claimed (a session run before shows its last one first).
async function runToEnd(page, tile) {
  // Every report the card reads of its session from the click on: the
  // card reads it again whenever the session changes.
  const reports = [];
  let heard = () => {};
  const onResponse = async (r) => {
    if (!/\/api\/engine\/preparation-sessions(\/[^/?]+)?(\/actions)?\?/.test(r.url())) return;
    const body = await r.json().catch(() => null);
    const report = body?.report ?? body;
    if (report?.session_id) {
      reports.push(report);
      heard();
    }
  };
  page.on('response', onResponse);
  try {
    const claimed = page.waitForResponse((r) => r.request().method() === 'POST' && /\/api\/engine\/preparation-sessions\/[^/]+\/actions/.test(r.url()),
      { timeout: LONG });
    await tile.locator('[data-action="script-run"]').click({ timeout: LONG });
    const attempt = (await (await claimed).json()).report?.provider?.attempt_id;
    assert.ok(attempt);
    const ended = () => reports.find((r) => r.provider?.attempt_id === attempt && ['action_required', 'partial', 'completed'].includes(r.phase));
    const deadline = Date.now() + LONG;
    while (!ended()) {
      assert.ok(Date.now() < deadline, `the attempt ${attempt} did not end: ${JSON.stringify(reports.map((r) => r.phase))}`);
      await new Promise((done) => {
        heard = done;
        setTimeout(done, 1000);
      });
    }
    const run = tile.locator(`[data-role="script-run"][data-phase="${ended().phase}"]`);
    await run.waitFor({ timeout: LONG });
    return run;
  } finally {
    page.off('response', onResponse);
  }
}

// The visible lines of an element, blank ones left out.
async function linesOf(locator) {
  return (await locator.innerText()).split('\n').map((l) => l.trim()).filter(Boolean);
}

for (const lang of ['zh-CN', 'en-US']) {
  test(`the failure cards of never-run scripts read as sentences in ${lang}`, async () => {
    const page = await pageIn(lang);
    for (const card of CARDS) {
      const tile = page.locator(`[data-role="never-run"][data-script="${card.script}"]`);
      const run = await runTile(page, tile);
      const outcome = run.locator(`[data-role="prep-outcome"][data-code="${card.code}"]`);
      await outcome.waitFor({ timeout: LONG });
      const remedy = run.locator('[data-role="prep-remedy"]');
      await remedy.waitFor({ timeout: LONG });
      const [said, next] = card[lang];
      assert.equal((await outcome.innerText()).trim(), said);
      assert.equal(await remedy.getAttribute('data-remedy'), card.remedy);
      assert.equal((await remedy.innerText()).trim(), next);
      // Each sentence on its own line, and no code where a sentence belongs.
      const lines = await linesOf(run);
      assert.ok(lines.includes(said) && lines.includes(next), lines.join('\n'));
      assert.ok(!lines.some((l) => l.includes(card.code)), lines.join('\n'));
      if (lang === 'en-US') assert.doesNotMatch(lines.join('\n'), CJK);
      // The step it points at is there.
      if (card.remedy === 'arguments') await run.locator('[data-action="prep-arguments"]').waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, `cards-${card.script}-${lang}.png`) });
    }
  });
}

for (const lang of ['zh-CN', 'en-US']) {
  test(`a failing script's card shows the last line of its error, its traceback one click away, and its tile says it failed, in ${lang}`, async () => {
    const page = await pageIn(lang);
    const said = SAID[lang];
    for (const f of FAILURES) {
      const tile = page.locator(`.tile[data-script="${f.script}"]:is([data-role="never-run"], [data-role="not-run"])`);
      const run = await runToEnd(page, tile);
      const outcome = run.locator('[data-role="prep-outcome"][data-code="script_error"]');
      assert.equal((await outcome.innerText()).trim(), said.raised);
      // The error itself stands below that sentence, before the line that
      // points at it.
      const headline = run.locator('[data-role="prep-error-headline"]');
      assert.equal((await headline.innerText()).trim(), `${f.headline} — ${said.at(f)}`);
      const lines = await linesOf(run);
      const at = (text) => lines.findIndex((l) => l.startsWith(text));
      assert.ok(at(said.raised) >= 0 && at(said.raised) < at(f.headline), lines.join('\n'));
      assert.ok(at(f.headline) < lines.findIndex((l) => l === (lang === 'zh-CN' ? '请看上面的错误；连上 AI 助手后，它也能帮着修。'
        : 'Look at the error above; an AI assistant, once connected, could help fix it.')), lines.join('\n'));
      // The traceback is one click away.
      const traceback = run.locator('[data-role="traceback"]');
      assert.equal(await traceback.isVisible(), false);
      await run.locator('[data-action="show-traceback"]').click();
      await traceback.waitFor({ state: 'visible' });
      const text = await traceback.innerText();
      assert.match(text, /^Traceback \(most recent call last\):/);
      assert.ok(text.includes(`${f.script}", line ${f.line}`), text);
      assert.ok(text.trim().endsWith(f.headline), text);
      // The tile's badge says it failed, and no more that it never ran.
      const badge = tile.locator('[data-role="failing"][data-run-state="failed"]');
      assert.equal((await badge.innerText()).trim(), said.failing);
      assert.equal(await tile.getAttribute('data-failing'), 'true');
      assert.equal(await tile.locator('[data-run-state="never"]').count(), 0);
      if (lang === 'en-US') assert.doesNotMatch((await linesOf(run)).filter((l) => !l.includes(f.headline)).join('\n'), CJK);
      await page.screenshot({ path: path.join(ARTIFACTS, `cards-failing-${f.script}-${lang}.png`) });
    }
  });

  test(`a run that drew no figure says what happened and what to do, in ${lang}`, async () => {
    const page = await pageIn(lang);
    const said = SAID[lang];
    const tile = page.locator('[data-role="never-run"][data-script="nofig.py"]');
    const run = await runToEnd(page, tile);
    assert.equal(await run.getAttribute('data-outcome'), 'execution_finished_no_figure');
    const what = run.locator('[data-role="prep-no-figure"]');
    assert.ok((await what.innerText()).trim().startsWith(said.noFigure), await what.innerText());
    assert.equal((await run.locator('[data-role="prep-phase"]').innerText()).trim(), said.noFigureBadge);
    // Nothing says that the run failed.
    const card = await run.innerText();
    assert.doesNotMatch(card, said.notSucceeded);
    assert.doesNotMatch(card, /Partly done|部分完成|Could not finish|没能完成/);
    assert.equal((await tile.locator('[data-run-state="no_figure"]').innerText()).trim(), said.noFigureBadge);
    if (lang === 'en-US') assert.doesNotMatch(card, CJK);
    // The tile keeps saying so when the grid is drawn again.
    await page.locator('[data-action="show-environment"]').click();
    await tile.waitFor({ state: 'detached' });
    await page.locator('[data-action="show-grid"]').click();
    await tile.locator('[data-role="prep-no-figure"]').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, `cards-nofig-${lang}.png`) });
  });
}

test('Save and run in the picker of a script that needs arguments shows the figure it drew, and the grid its tile', async (t) => {
  const folder = path.join(root, 'args-figs');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'needarg4.py'), NEEDARG);
  const first = await pageIn('en-US');
  const opened = await pageApi(first)('POST', '/api/projects/open', { path: folder, default: false });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));
  t.after(async () => {
    await pageApi(await pageIn('en-US'))('POST', '/api/projects/close', { id: opened.body.id });
  });
  const page = await pageIn('en-US', `&pj=${opened.body.id}&pick=needarg4.py`);
  const picker = page.locator('[data-role="script-picker"][data-script="needarg4.py"]');
  await picker.locator('[data-action="script-run"]').click();
  await picker.locator('[data-role="prep-outcome"][data-code="script_needs_arguments"]').waitFor({ timeout: LONG });
  await picker.locator('[data-action="prep-arguments"]').click();
  const form = page.locator('[data-role="arguments"]');
  await form.locator('[data-field] input[data-arg]').fill('4');
  await form.locator('[data-action="args-run"]').click();
  // The figure the run drew is there to pick; the earlier failure is gone.
  const figure = picker.locator('[data-action="pick-figure"]');
  await figure.waitFor({ timeout: LONG });
  assert.equal((await figure.locator('.tile-name').innerText()).trim(), 'wave4');
  assert.equal(await picker.locator('[data-role="prep-outcome"]').count(), 0);
  await page.screenshot({ path: path.join(ARTIFACTS, 'cards-picker-saved.png') });
  // Behind the picker the grid shows the drawn figure, not the Run of one
  // never drawn.
  await picker.locator('[data-action="pick-close"]').click();
  await page.locator('button.tile[data-kind="runtime"]', { hasText: 'wave4' }).waitFor();
  assert.equal(await page.locator('.tile[data-role="not-run"][data-script="needarg4.py"]').count(), 0);
});

test('the shortcut list opens in front of the script picker, and Escape closes the one in front', async () => {
  const first = await pageIn('en-US');
  await first.locator('.app[data-project-id]:not([data-project-id=""])').waitFor();
  const pj = await first.locator('.app').getAttribute('data-project-id');
  // The desktop window's bridge, whose menu the test picks from.
  const page = await pageIn('en-US', `&pj=${pj}&pick=wave.py`, () => {
    const handlers = [];
    window.__QUORVEL_SHELL__ = {
      invoke: async () => null,
      listen: async (event, fn) => {
        handlers.push([event, fn]);
        return async () => null;
      },
    };
    window.__menu = (item) => handlers.filter(([e]) => e === 'quorvel:menu').forEach(([, fn]) => fn({ event: 'quorvel:menu', payload: item }));
  });
  const picker = page.locator('[data-role="script-picker"]');
  await picker.waitFor();
  await page.evaluate(() => window.__menu('menu-shortcut-help'));
  const help = page.locator('[data-role="shortcut-help"]');
  await help.waitFor();
  // What lies at the middle of the help is the help.
  const inFront = await page.evaluate(() => {
    const box = document.querySelector('[data-role="shortcut-help"]').getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !!hit?.closest('[data-role="shortcut-help"]');
  });
  assert.equal(inFront, true);
  await page.keyboard.press('Escape');
  await help.waitFor({ state: 'detached' });
  assert.equal(await picker.count(), 1);
  // The picker took no focus of its own; Escape closes it all the same.
  await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
});

test('a script whose figure file is in the folder but has not run here shows once: the file with its Run', async () => {
  const page = await pageIn('en-US');
  const tile = page.locator('[data-panel-id="wave_args.pdf"]');
  await tile.waitFor({ timeout: LONG });
  assert.equal(await page.locator('[data-script="wave_args.py"].tile').count(), 1);
  assert.equal(await tile.getAttribute('data-role'), 'probe-tile');
  assert.equal(await page.locator('[data-role="never-run"][data-script="wave_args.py"]').count(), 0);
  await tile.locator('img').waitFor();
  // Its Run ties the two: the figure is then an editable one.
  await tile.locator('[data-action="script-run"]').click();
  await page.locator('button.tile[data-panel-id="wave_args.pdf"][data-status="editable"]').waitFor({ timeout: LONG });
  assert.equal(await page.locator('.tile[data-script="wave_args.py"]').count(), 0);
  assert.equal(await page.locator('.tile[data-panel-id="wave_args.pdf"]').count(), 1);
});

test('Run after the missing data file was put in place checks again by itself and draws', async () => {
  const page = await pageIn('en-US');
  const tile = page.locator('[data-role="never-run"][data-script="nodata.py"]');
  const run = await runTile(page, tile);
  await run.locator('[data-role="prep-outcome"][data-code="missing_input"]').waitFor({ timeout: LONG });
  fs.mkdirSync(path.join(figs, 'data'), { recursive: true });
  fs.writeFileSync(path.join(figs, 'data', 'samples.csv'), '1 3 2 5');
  await run.locator('[data-action="prep-run"]').click();
  // The script ran and drew: its tile of a never-run script is gone.
  await tile.waitFor({ state: 'detached', timeout: LONG });
  assert.equal(await page.locator('[data-error-code="preparation_plan_stale"]').count(), 0);
  assert.doesNotMatch(await page.locator('.app').innerText(), /out of date/);
});

test('the picker of a registered script that has not drawn yet offers its run, not a picture', async () => {
  const first = await pageIn('en-US');
  await first.locator('.app[data-project-id]:not([data-project-id=""])').waitFor();
  const pj = await first.locator('.app').getAttribute('data-project-id');
  const page = await pageIn('en-US', `&pj=${pj}&pick=wave.py`);
  const picker = page.locator('[data-role="script-picker"][data-script="wave.py"]');
  await picker.waitFor();
  assert.equal(await picker.locator('img').count(), 0);
  await picker.locator('[data-action="script-run"]').click();
  await picker.locator('[data-role="prep-phase"]').waitFor({ timeout: LONG });
  await page.screenshot({ path: path.join(ARTIFACTS, 'cards-picker.png') });
});

test('converting an R script with no assistant connected leads to the AI settings', async () => {
  for (const lang of ['zh-CN', 'en-US']) {
    const page = await pageIn(lang);
    const row = page.locator('[data-foreign="plot.R"]');
    await row.locator('[data-action="convert-open"]').click({ timeout: LONG });
    await row.locator('[data-role="ai-no-connection"] [data-action="ai-open-settings"]').waitFor();
    await row.locator('[data-action="convert-start"]').click();
    const needs = row.locator('[data-role="ai-agent-needs"]');
    await needs.waitFor({ timeout: LONG });
    const text = await needs.innerText();
    assert.doesNotMatch(text, /ai_agent_|_not_/);
    if (lang === 'en-US') assert.doesNotMatch(text, CJK);
    await needs.locator('[data-action="ai-open-settings"]').click();
    await page.locator('[data-action="show-ai"][aria-pressed="true"]').waitFor();
  }
});

test('the AI editors of a window the shell does not let reach them say where to connect them', async () => {
  // The remote window's bridge: the shell refuses the commands its access
  // list does not grant there, in its own words.
  const page = await pageIn('en-US', '', () => {
    window.__QUORVEL_SHELL__ = {
      invoke: async (command) => {
        throw `Command ${command} not allowed by ACL`;
      },
      listen: async () => async () => null,
    };
  });
  await page.locator('[data-action="show-ai"]').click();
  const hosts = page.locator('[data-role="ai-hosts"][data-mode="remote"]');
  await hosts.waitFor();
  const text = await hosts.innerText();
  assert.doesNotMatch(text, /ACL|host_integration/);
  assert.match(text, /main Quorvel window/);
});

test('the chart editor names the texts that draw boxes and draws them with a face that has their characters', async () => {
  const page = await pageIn('en-US');
  await page.locator('[data-panel-id="cjk.pdf"].tile').click({ timeout: LONG });
  const gaps = page.locator('[data-role="glyph-gaps"]');
  await gaps.waitFor({ timeout: LONG });
  assert.deepEqual(await gaps.locator('li').evaluateAll((els) => els.map((e) => e.dataset.gid)),
    ['axes_0.title', 'axes_0.xlabel', 'axes_0.legend.texts_0']);
  assert.match(await gaps.locator('li[data-gid="axes_0.title"]').innerText(), /中文标题/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'cards-glyph-gaps.png') });
  await gaps.locator('[data-action="glyphs-use-face"]').click();
  // Drawn again with the face, nothing draws boxes any more.
  await gaps.waitFor({ state: 'detached', timeout: LONG });
  await page.locator('.editor[data-busy="false"]').waitFor({ timeout: LONG });
  assert.equal(await page.locator('[data-role="glyph-gaps"]').count(), 0);
});

test('after the engine starts again, its new address pasted into the same tab signs in', async () => {
  const page = await pageIn('en-US');
  const port = engine.port;
  await stopEngine(engine);
  engine = await startEngine(engine.env, port, ['--figures', figs]).then((e) => Object.assign(e, { env: engine.env }));
  // The tab learns that its session is gone.
  await page.locator('[data-role="signed-out"]').waitFor({ timeout: LONG });
  assert.equal(new URL(engine.url).origin, new URL(page.url()).origin);
  // The tab's address as a signed-in tab keeps it: the landing path alone.
  assert.equal(new URL(engine.url).pathname + new URL(engine.url).search, '/');
  // Only the part after '#' differs: the browser does not load the page
  // for it, as for an address typed into the bar.
  await page.evaluate(() => window.history.replaceState(null, '', '/'));
  await page.evaluate((url) => {
    window.location.href = url;
  }, engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-role="never-run"]').first().waitFor({ timeout: LONG });
  assert.doesNotMatch(page.url(), /dnonce/);
});
