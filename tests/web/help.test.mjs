// The Help menu in Debian's chromium against the real engine, whose makers'
// services (diagnostics reports and contact) are played on 127.0.0.1 over
// HTTPS by maker_service.py: the diagnostics page, an exported bundle with
// the page's own payload, a problem report prepared, saved, sent after the
// confirm click and discarded when its dialog closes, a letter with an
// attachment whose reply is read and then forgotten, and one that carries a
// problem report sent first; a failed preparation
// repaired by "let my AI fix it", a stand-in coding agent (fake_codex.py,
// first on the engine's PATH) asking one card of each kind; the first-run
// question about usage data and the events the page sends only with
// consent (the usage-data proxy played by the same mock), and browser
// mode's update notice from a release the engine's check had found; an R
// script dropped on the desktop window (the shell's bridge stood in)
// offered to the AI for conversion in its folder.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, engineEnv, launchBrowser, PYTHON, startEngine, stopEngine, tabWithShellBridge, WAIT } from './harness.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const EXAMPLE = path.resolve(HERE, '..', '..', 'examples', 'figures');
const REPORT_ID = 'QXD-ABCD-EFGH-JKMN-PQRS';
const BROKEN = 'import quorvel_no_such_module\nimport matplotlib.pyplot as plt\n\nfig, ax = plt.subplots()\nax.plot([1, 2, 3])\nfig.savefig("broken.png")\n';

let root;
let bin;
let service;
let serviceInfo;
let engine;
let context;
let page;

function startService(folder) {
  const proc = spawn(PYTHON, [path.join(HERE, 'maker_service.py'), folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d.toString();
      if (buf.includes('\n')) resolve({ proc, ...JSON.parse(buf.split('\n')[0]) });
    });
    proc.once('exit', (code) => reject(new Error(`the service mock ended with ${code}`)));
  });
}

// What the mock has been asked so far.
async function seen() {
  const env = { ...process.env, SSL_CERT_FILE: serviceInfo.ca };
  const out = spawnSync(PYTHON, ['-c', `import json,urllib.request,ssl;print(urllib.request.urlopen("https://127.0.0.1:${serviceInfo.port}/_seen",context=ssl.create_default_context(cafile="${serviceInfo.ca}")).read().decode())`], { env, encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout);
}

// The members of a zip, read by Python's zipfile.
function zipMembers(file) {
  const out = spawnSync(PYTHON, ['-c', 'import json,sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(json.dumps({n:z.read(n).decode("utf-8","replace") for n in z.namelist()}))', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout);
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

async function openHelp(action) {
  await page.locator('[data-action="help"]').click();
  await page.locator(`[data-action="${action}"]`).click();
}

async function screenshot(name) {
  for (const lang of ['en-US', 'zh-CN']) {
    await page.locator('[data-action="language"]').selectOption(lang);
    await page.screenshot({ path: path.join(ARTIFACTS, `help-${name}-${lang}.png`) });
  }
  await page.locator('[data-action="language"]').selectOption('en-US');
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-help-'));
  const figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'service'));
  for (const f of ['line_plot.py', 'line_plot.pdf']) fs.copyFileSync(path.join(EXAMPLE, f), path.join(figs, f));
  fs.writeFileSync(path.join(figs, 'broken.py'), BROKEN);
  bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(path.join(HERE, 'fake_codex.py'), path.join(bin, 'codex'));
  fs.chmodSync(path.join(bin, 'codex'), 0o755);
  // A release found by an earlier check, which the engine answers from its
  // cache (automatic checks stay off the network here).
  fs.mkdirSync(path.join(root, 'config'), { recursive: true });
  fs.writeFileSync(path.join(root, 'config', 'config.json'), JSON.stringify({
    updates: {
      auto_check: false,
      last_check_ms: Date.now(),
      last_result: { latest: '9.9.9', update_available: true, notes: 'Faster exports.', published_at: '2026-01-01T00:00:00Z',
        html_url: 'https://example.invalid/r', can_self_update: true, upgrade_command: 'pip install --upgrade quorvel' },
    },
  }));
  serviceInfo = await startService(path.join(root, 'service'));
  service = serviceInfo.proc;
  const base = `https://127.0.0.1:${serviceInfo.port}`;
  const env = engineEnv(root, {
    SSL_CERT_FILE: serviceInfo.ca,
    QUORVEL_DIAG_ENDPOINT: base,
    QUORVEL_CONTACT_ENDPOINT: base,
    QUORVEL_TELEMETRY_ENDPOINT: `${base}/v1/events`,
    QUORVEL_DIAG_DEV_LOOPBACK: '1',
    PATH: `${bin}:/usr/bin:/bin`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'no-bus')}`,
  });
  for (const k of ['QUORVEL_NO_CONTACT', 'QUORVEL_NO_DIAG_UPLOAD', 'QUORVEL_DIAG_UPLOAD', 'QUORVEL_AI_BUILTIN', 'QUORVEL_NO_TELEMETRY']) delete env[k];
  for (const k of Object.keys(env)) if (k.startsWith('QUORVEL_OAUTH_')) delete env[k];
  engine = await startEngine(env, undefined, ['--figures', figs]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'), { acceptDownloads: true });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  await page.goto(engine.url);
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('.app[data-project-id]:not([data-project-id=""])').waitFor();
});

after(async () => {
  await context?.close().catch(() => {});
  await stopEngine(engine);
  service?.stdin.end();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the first run asks about usage data once, and an update notice offers the upgrade', async () => {
  const question = page.locator('[data-role="telemetry-consent"]');
  await question.waitFor();
  await screenshot('consent');
  await question.locator('[data-action="telemetry-no"]').click();
  await question.waitFor({ state: 'detached' });
  const settings = await page.evaluate(async () => (await fetch('/api/telemetry/settings')).json());
  assert.deepEqual([settings.consent, settings.enabled], ['disabled', false]);

  const notice = page.locator('[data-role="update-available"][data-latest="9.9.9"]');
  await notice.waitFor();
  assert.match(await notice.innerText(), /9\.9\.9 is available/);
  await notice.locator('[data-action="update-apply"]').click();
  // The built engine runs from a source checkout: the upgrade says what to do instead.
  const failed = notice.locator('[data-role="update-failed"]');
  await failed.waitFor();
  assert.match(await failed.innerText(), /git pull/);
  await screenshot('update');
  await notice.locator('[data-action="update-dismiss"]').click();
  await notice.waitFor({ state: 'detached' });

  // A reload asks nothing again.
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-role="update-available"]').waitFor();
  assert.equal(await question.count(), 0);
  await page.locator('[data-action="update-dismiss"]').click();
});

test('a figure opened without consent sends no usage event; with consent its figure_opened arrives once', async () => {
  const posted = [];
  const onRequest = (r) => {
    if (new URL(r.url()).pathname === '/api/telemetry/event') posted.push(r.postDataJSON());
  };
  page.on('request', onRequest);
  const openFigure = async () => {
    await page.locator('[data-panel-id="line_plot.pdf"].tile').click();
    await page.locator('.editor[data-panel-id="line_plot.pdf"]').waitFor();
    await page.locator('[data-action="back"]').click();
    await page.locator('[data-panel-id="line_plot.pdf"].tile').waitFor();
  };
  try {
    // Refused at the first run (the test before): the page sends nothing.
    await openFigure();
    assert.deepEqual(posted, []);
    // The choice undone, the question comes back; this time the user agrees.
    const reset = await page.evaluate(async () => (await fetch('/api/telemetry/settings', {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ consent: 'unset' }),
    })).status);
    assert.equal(reset, 200);
    await page.reload();
    await page.locator('.app[data-phase="ready"]').waitFor();
    const question = page.locator('[data-role="telemetry-consent"]');
    await question.locator('[data-action="telemetry-yes"]').click();
    await question.waitFor({ state: 'detached' });
    await page.locator('[data-action="update-dismiss"]').click();
    await openFigure();
    assert.deepEqual(posted.map((e) => e.event), ['figure_opened']);
    // A marker sent after it: the engine delivers in order, so once the
    // marker is there every earlier event is too.
    const marker = await page.evaluate(async () => (await fetch('/api/telemetry/event', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'tutorial_completed', properties: { tutorial_version: 1 } }),
    })).status);
    assert.ok(marker < 300, String(marker));
    const deadline = Date.now() + WAIT;
    let events = [];
    while (Date.now() < deadline) {
      events = (await seen()).events;
      if (events.some((e) => e.event === 'tutorial_completed')) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(events.some((e) => e.event === 'tutorial_completed'), 'the marker arrived');
    const opened = events.filter((e) => e.event === 'figure_opened');
    assert.equal(opened.length, 1, JSON.stringify(events.map((e) => e.event)));
    assert.deepEqual([opened[0].properties.asset_kind, opened[0].properties.editable], ['pdf', true]);
    assert.match(opened[0].distinct_id, /^[0-9a-f-]{36}$/);
    assert.equal(events.find((e) => e.event === 'telemetry_enabled')?.properties.source, 'first_run');
  } finally {
    page.off('request', onRequest);
  }
});

test('the diagnostics page shows the checks of the open project and the summary', async () => {
  await openHelp('open-diagnostics');
  const dialog = page.locator('[data-role="diagnostics"]');
  await dialog.locator('tr[data-check="project_readable"]').waitFor();
  assert.equal(await dialog.locator('tr[data-check="worker_python"]').getAttribute('data-ok'), 'true');
  assert.equal(await dialog.locator('tr[data-check="matplotlib"]').getAttribute('data-ok'), 'true');
  assert.equal(await dialog.locator('tr[data-check="project_writable"]').getAttribute('data-ok'), 'true');
  await page.waitForFunction(() => document.querySelector('[data-role="diag-summary"]')?.value.length > 0);
  const summary = await dialog.locator('[data-role="diag-summary"]').inputValue();
  assert.match(summary, /: /);
  assert.ok(!summary.includes(root), 'the summary names no folder of the user');
  await dialog.locator('[data-role="diag-no-failure"]').waitFor();
  await screenshot('diagnostics');
  await dialog.locator('[data-action="close-diagnostics"]').click();
  await dialog.waitFor({ state: 'detached' });
});

test('an exported bundle carries the page state and trace the engine kept unchanged', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), openHelp('export-diagnostics')]);
  const file = path.join(root, 'exported.zip');
  await download.saveAs(file);
  const members = zipMembers(file);
  assert.ok(members['frontend-state.json'], Object.keys(members).join(', '));
  const state = JSON.parse(members['frontend-state.json']);
  assert.equal(state.document.panel_count, 1);
  assert.match(state.panels[0].panel, /^panel:[0-9a-f]{16}$/);
  const events = members['interaction-trace.jsonl'].trim().split('\n').map((l) => JSON.parse(l));
  const exported = events.filter((e) => e.type === 'diagnostics.export');
  assert.equal(exported.length, 1, members['interaction-trace.jsonl']);
  assert.equal(exported[0].panel_count, 1);
  const manifest = JSON.parse(members['manifest.json']);
  assert.equal(manifest.trace_truncated, false, members['manifest.json']);
  assert.equal(manifest.trace_event_count, events.length);
  for (const text of Object.values(members)) assert.ok(!text.includes('line_plot'), 'no file name leaves the page');
  await page.locator('[data-role="help-note"]', { hasText: 'stays on this machine' }).waitFor();
});

test('a problem report goes out only after the confirm click, byte for byte, and is discarded on close', async () => {
  await openHelp('open-report');
  const dialog = page.locator('[data-role="problem-report"]');
  const files = dialog.locator('[data-role="report-files"]');
  await files.waitFor();
  assert.ok(await files.locator('[data-file="report.json"][data-kind="environment"]').count());
  const before = await files.getAttribute('data-sha256');
  // Ticking an extra prepares again: a new bundle.
  await dialog.locator('[data-option="source"]').check();
  await page.waitForFunction((old) => {
    const el = document.querySelector('[data-role="report-files"]');
    return el && el.getAttribute('data-sha256') !== old;
  }, before);
  const [download] = await Promise.all([page.waitForEvent('download'), dialog.locator('[data-action="save-report-bytes"]').click()]);
  const saved = path.join(root, 'report.zip');
  await download.saveAs(saved);
  assert.equal(sha256(saved), await files.getAttribute('data-sha256'));
  const manifest = JSON.parse(zipMembers(saved)['manifest.json']);
  assert.equal(manifest.detail_options.source, true, JSON.stringify(manifest.detail_options));
  assert.deepEqual((await seen()).paths, [], 'preparing and saving ask the service nothing');

  await dialog.locator('[data-role="report-category"]').selectOption('export_failure');
  await dialog.locator('[data-role="report-note"]').fill('x'.repeat(1001));
  assert.equal(await dialog.locator('[data-action="send-report"]').isDisabled(), true);
  await dialog.locator('[data-role="report-note"]').fill('  the export fails  ');
  await screenshot('report');
  await dialog.locator('[data-action="send-report"]').click();
  const done = dialog.locator('[data-role="report-done"]');
  await page.locator('[data-role="problem-report"] .modal:not([data-phase="prepared"]):not([data-phase="sending"])').waitFor();
  assert.equal(await done.count(), 1, await dialog.innerText());
  assert.equal(await done.getAttribute('data-report-id'), REPORT_ID);
  const asked = await seen();
  assert.deepEqual(asked.paths, ['/v1/reports/init', '/v1/local-upload', '/v1/reports/complete']);
  assert.equal(asked.report_sha256, sha256(saved), 'the very bytes that were saved went out');
  assert.equal(asked.report_init.category, 'export_failure');
  assert.equal(asked.report_init.note, 'the export fails');
  assert.equal(asked.report_init.want_reply, true, 'a report of its own asks for the authors\' reply');
  const [discard] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && /\/api\/diagnostics\/send\/[^/]+\/discard/.test(r.url())),
    dialog.locator('[data-action="close-report"]').click(),
  ]);
  assert.ok(discard);
  await dialog.waitFor({ state: 'detached' });
});

test('a letter with an attachment is sent, its reply read and the letter forgotten', async () => {
  await openHelp('open-contact');
  const dialog = page.locator('[data-role="contact"]');
  await dialog.locator('[data-action="contact-send"]').click();
  await dialog.locator('[data-role="contact-problem"][data-code="contact_body_required"]').waitFor();
  await dialog.locator('[data-role="contact-subject"]').fill('Axis labels');
  await dialog.locator('[data-role="contact-body"]').fill('The labels overlap.');
  await dialog.locator('[data-role="contact-files"]').setInputFiles({ name: 'panel.png', mimeType: 'image/png', buffer: Buffer.from('\x89PNG\r\n\x1a\ntiny', 'latin1') });
  await dialog.locator('[data-action="contact-send"]').click();
  await dialog.locator('[data-role="contact-sent"]').waitFor();
  const letter = dialog.locator('[data-message="QXM-ABCD-EFGH-JKMN-PQRS"]');
  await letter.waitFor();
  const sent = (await seen()).letters;
  assert.equal(sent.length, 1);
  assert.equal(sent[0].subject, 'Axis labels');
  assert.deepEqual(sent[0].attachments.map((a) => a.name), ['panel.png']);
  await dialog.locator('[data-action="contact-refresh"]').click();
  await letter.locator('[data-reply="r_plain"][data-read="false"]', { hasText: 'Thanks, fixed in 1.2.' }).waitFor();
  await page.locator('[data-role="contact-unread"]', { hasText: '1' }).waitFor();
  await screenshot('contact');
  await letter.locator('[data-action="contact-read"]').click();
  await letter.locator('[data-reply="r_plain"][data-read="true"]').waitFor();
  await page.locator('[data-role="contact-unread"]').waitFor({ state: 'detached' });
  await letter.locator('[data-action="contact-forget"]').click();
  await letter.waitFor({ state: 'detached' });
  await dialog.locator('[data-action="close-contact"]').click();
});

test('a letter carries a problem report sent first, which asks for no reply of its own', async () => {
  await openHelp('open-contact');
  const dialog = page.locator('[data-role="contact"]');
  await dialog.locator('[data-role="contact-body"]').fill('The export fails; the report is attached.');
  await dialog.locator('[data-action="contact-attach-report"]').click();
  const report = page.locator('[data-role="problem-report"]');
  await report.locator('[data-role="report-files"]').waitFor();
  const before = (await seen()).letters.length;
  await report.locator('[data-action="send-report"]').click();
  await report.locator('[data-role="report-done"]').waitFor();
  await report.locator('[data-action="close-report"]').click();
  await report.waitFor({ state: 'detached' });
  await dialog.locator(`[data-role="contact-report"][data-report-id="${REPORT_ID}"]`).waitFor();
  const init = (await seen()).report_init;
  assert.equal(init.want_reply, undefined, JSON.stringify(init));
  assert.equal((await seen()).letters.length, before, 'the letter waits for its own Send');
  await screenshot('contact-report');
  await dialog.locator('[data-action="contact-send"]').click();
  await dialog.locator('[data-role="contact-sent"]').waitFor();
  const letters = (await seen()).letters;
  assert.equal(letters.length, before + 1);
  assert.equal(letters.at(-1).report_id, REPORT_ID);
  assert.equal(letters.at(-1).body, 'The export fails; the report is attached.');
  // The next letter starts without it.
  await dialog.locator('[data-role="contact-report"]').waitFor({ state: 'detached' });
  await dialog.locator('[data-action="close-contact"]').click();
  await dialog.waitFor({ state: 'detached' });
});

test('a failed preparation is repaired by the user\'s AI, its cards answered on the page', async () => {
  const tile = page.locator('[data-role="script-run"][data-script="broken.py"]');
  await tile.locator('[data-action="script-run"]').click();
  await page.locator('[data-role="script-run"][data-script="broken.py"][data-phase="action_required"]').waitFor();
  const fix = tile.locator('[data-role="fix-session"]');
  await fix.locator('[data-action="fix-start"]').click();
  // Cards are read whole in a dialog of their own; the tile points to it.
  const dialogCard = page.locator('[data-role="fix-card-dialog"] [data-role="fix-card"]');
  const card = (kind) => page.locator(`[data-role="fix-card-dialog"] [data-role="fix-card"][data-kind="${kind}"]`);

  await card('approve').waitFor();
  assert.equal(await tile.locator('[data-role="fix-card"]').count(), 0, 'no card is squeezed into the tile');
  await fix.locator('[data-role="fix-card-pointer"]').waitFor();
  await page.locator('[data-action="fix-card-later"]').click();
  await page.locator('[data-role="fix-card-dialog"]').waitFor({ state: 'detached' });
  await fix.locator('[data-role="fix-card-pointer"]').click();
  assert.match(await card('approve').innerText(), /colorcet/);
  await card('approve').locator('summary').click();
  await card('approve').getByText('It is imported on line 1.').waitFor();
  await screenshot('fix-approve');
  await card('approve').locator('[data-answer="yes"]').click();

  // A command outside the sandbox: the exact command, the model's reason,
  // where it runs and the danger marking, as the page draws them.
  const outside = 'perl -e \'system(\'"\'"\'rm -rf ~\'"\'"\')\'';
  const tier2 = dialogCard.filter({ hasText: 'Perl must clear' });
  await tier2.waitFor();
  const tier2Text = await tier2.innerText();
  assert.ok(tier2Text.includes(outside), tier2Text);
  assert.equal(await tier2.locator('[data-role="fix-command"]').innerText(), outside);
  assert.match(tier2Text, /The AI’s reason: Perl must clear its own cache folder\./);
  assert.match(tier2Text, /Runs OUTSIDE the safety sandbox/);
  assert.match(await tier2.locator('[data-role="fix-danger"]').innerText(), /Dangerous[\s\S]*can change or delete files on your computer/);
  assert.equal(await tier2.getAttribute('data-danger'), 'true');
  await screenshot('fix-command-outside');
  await tier2.locator('[data-answer="no"]').click();

  // A recursive delete, marked dangerous too; its long argument scrolls
  // inside the card and is never cut.
  const deleting = `find build -name quorvel_${'a'.repeat(300)}.tmp -delete`;
  const tier1 = dialogCard.filter({ has: page.locator('[data-role="fix-danger-delete"]') });
  await tier1.waitFor();
  const shown = tier1.locator('[data-role="fix-command"]');
  assert.equal(await shown.innerText(), deleting);
  assert.ok((await tier1.innerText()).includes(deleting));
  assert.equal(await tier1.getAttribute('data-danger'), 'true');
  assert.equal(await tier1.locator('[data-role="fix-danger-unreadable"]').count(), 0, 'find is read whole');
  // Inside the sandbox the card says what it may change (the built-in
  // runtime and no conda: nothing beyond its temporary folder) and that
  // output is masked, not filtered.
  assert.equal(await tier1.getAttribute('data-sandbox'), 'inside', 'bubblewrap is installed by scripts/setup-debian.sh');
  assert.match(await tier1.locator('[data-role="fix-writable"]').innerText(), /cannot change anything outside its own temporary folder/);
  // Where pip and conda cache, in both languages: the shared caches stay
  // read-only.
  const caches = tier1.locator('[data-role="fix-caches"]');
  assert.match(await caches.innerText(), /pip and conda keep what they download in its own temporary folder; the package caches shared with your other environments stay read-only/);
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  assert.match(await caches.innerText(), /pip 和 conda 把下载的内容放在它自己的临时文件夹里；与你其他环境共用的软件包缓存保持只读/);
  await page.locator('[data-action="language"]').selectOption('en-US');
  assert.match(await tier1.locator('[data-role="fix-note"]').innerText(), /masked, not filtered/);
  const box = await shown.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, overflow: getComputedStyle(el).overflowX }));
  assert.ok(box.scroll > box.client && box.overflow === 'auto', JSON.stringify(box));
  await screenshot('fix-command-delete');
  await tier1.locator('[data-answer="no"]').click();

  // Code the card masks as a secret: marked dangerous, and the card says
  // that part is hidden and what kind of value it was.
  const hidden = dialogCard.filter({ has: page.locator('[data-role="fix-danger-hidden"]') });
  await hidden.waitFor();
  assert.equal(await hidden.locator('[data-role="fix-command"]').innerText(), 'python3 -c \'token = "***"; exec(token)\'');
  assert.equal(await hidden.getAttribute('data-danger'), 'true');
  assert.match(await hidden.locator('[data-role="fix-danger-hidden"]').innerText(),
    /Part of this command is hidden on this card \(shown as \*\*\*\) because it looks like a secret \(a value given to a name that reads as a secret\)/);
  // Code is more than the engine can read: the card says so.
  assert.match(await hidden.locator('[data-role="fix-danger-unreadable"]').innerText(), /cannot tell from this command what it will do/);
  await screenshot('fix-command-hidden');
  await hidden.locator('[data-answer="no"]').click();

  // A character that turns round the text after it: the card shows it as
  // an escape and says why, in either language, and never draws it.
  const invisible = dialogCard.filter({ has: page.locator('[data-role="fix-danger-invisible"]') });
  await invisible.waitFor();
  assert.equal(await invisible.getAttribute('data-danger'), 'true');
  assert.equal(await invisible.locator('[data-role="fix-danger-unreadable"]').count(), 0, 'cat is read whole');
  for (const [lang, said] of [['zh-CN', /不可见或会改变文字方向的字符，卡片把每个都显示为转义形式（如 \\u202e）/],
    ['en-US', /invisible or direction-changing characters; the card shows each one as an escape \(such as \\u202e\)/]]) {
    await page.locator('[data-action="language"]').selectOption(lang);
    assert.match(await invisible.locator('[data-role="fix-danger-invisible"]').innerText(), said);
    assert.equal(await invisible.locator('[data-role="fix-command"]').innerText(), "cat 'notes\\u202etxt.exe'");
    assert.ok(!(await invisible.innerText()).includes('\u202e'), lang);
  }
  await screenshot('fix-command-invisible');
  await invisible.locator('[data-answer="no"]').click();

  await card('choice').waitFor();
  assert.deepEqual(await card('choice').locator('[data-answer]').evaluateAll((els) => els.map((e) => e.dataset.answer)), ['a', 'b', 'other', 'skip']);
  assert.equal(await card('choice').locator('[data-answer="other"]').isDisabled(), true);
  await card('choice').locator('[data-role="fix-text"]').fill('data/new.csv');
  await card('choice').locator('[data-answer="other"]').click();

  await card('pick').waitFor();
  await card('pick').locator('[data-role="fix-text"]').fill(path.join(root, 'figs'));
  await card('pick').locator('[data-answer="path"]').click();

  await card('send').waitFor();
  await card('send').locator('[data-answer="sent"]').click();
  const dialog = page.locator('[data-role="problem-report"]');
  await dialog.locator('[data-role="report-files"]').waitFor();
  assert.equal(await dialog.locator('[data-role="report-note"]').inputValue(), 'The module is missing everywhere.');
  await dialog.locator('[data-action="send-report"]').click();
  await dialog.locator('[data-role="report-done"]').waitFor();
  await dialog.locator('[data-action="close-report"]').click();

  const outcome = fix.locator('[data-role="fix-outcome"][data-outcome="not_fixed"]');
  await outcome.waitFor();
  assert.match(await outcome.innerText(), /The module does not exist anywhere\./);
  await screenshot('fix-outcome');
  assert.equal((await seen()).report_init.note, 'The module is missing everywhere.');
  const record = JSON.parse(fs.readFileSync(path.join(bin, 'record.json'), 'utf8'));
  assert.deepEqual(record.propose_fix, ['The user approved this fix. Carry it out now.', false]);
  for (const key of ['run_command_outside', 'run_command_delete', 'run_command_hidden', 'run_command_invisible']) assert.equal(record[key][1], true, record[key][0]);
  assert.deepEqual(record.ask_user, ['The user typed: data/new.csv', false]);
  assert.equal(record.pick_file[1], false, record.pick_file[0]);
  assert.deepEqual(record.prepare_diagnostics, ['The user reviewed and sent the diagnostics. Now call finish.', false]);
});

test('a failed attempt offers its own diagnostic and its trace as a waterfall', async () => {
  const tile = page.locator('[data-role="script-run"][data-script="broken.py"]');
  const attempt = tile.locator('[data-role="attempt-diagnostic"]').first();
  const [download] = await Promise.all([page.waitForEvent('download'), attempt.locator('[data-action="attempt-diagnostic"]').click()]);
  const file = path.join(root, 'task.json');
  await download.saveAs(file);
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(doc.available, true);
  assert.deepEqual([doc.snapshot.kind, doc.snapshot.error.code], ['preparation', 'missing_dependency']);
  await attempt.locator('[data-action="show-trace"]').click();
  const trace = page.locator('[data-role="trace-dialog"] [data-role="trace"]');
  await trace.waitFor();
  assert.ok(await trace.locator('.trace-row').count() >= 1);
  const [traceDownload] = await Promise.all([page.waitForEvent('download'), trace.locator('[data-action="trace-diagnostic"]').click()]);
  await traceDownload.saveAs(path.join(root, 'trace.json'));
  assert.ok(JSON.parse(fs.readFileSync(path.join(root, 'trace.json'), 'utf8')));
  await page.locator('[data-action="close-trace"]').click();
  // The fix session's own trace, under its outcome.
  const fixTrace = tile.locator('[data-role="fix-outcome"] [data-role="attempt-diagnostic"]');
  await fixTrace.locator('[data-action="show-trace"]').click();
  await page.locator('[data-role="trace-dialog"] [data-role="trace"] .trace-row').first().waitFor();
  await screenshot('trace');
  await page.locator('[data-action="close-trace"]').click();

  await openHelp('open-diagnostics');
  const dialog = page.locator('[data-role="diagnostics"]');
  const failure = dialog.locator('[data-role="diag-failure"]');
  await failure.waitFor();
  assert.match(await failure.innerText(), /missing_dependency/);
  const [last] = await Promise.all([page.waitForEvent('download'), failure.locator('[data-action="task-diagnostic"]').click()]);
  await last.saveAs(path.join(root, 'last.json'));
  assert.equal(JSON.parse(fs.readFileSync(path.join(root, 'last.json'), 'utf8')).snapshot.kind, 'preparation');
  await dialog.locator('[data-action="close-diagnostics"]').click();
});

test('an R script dropped on the desktop window is offered to the AI, which converts it in its folder', async () => {
  const rfigs = path.join(root, 'r figs');
  fs.mkdirSync(rfigs, { recursive: true });
  fs.writeFileSync(path.join(rfigs, 'fig.R'), 'x <- c(1, 2, 3)\npng("fig.png")\nplot(x, x^2, type = "l")\ndev.off()\n');
  const tab = await tabWithShellBridge(context, engine.url);
  try {
    await tab.evaluate((folder) => window.__emit('quorvel:file-drop', { kind: 'foreign_script', folder, script: `${folder}/fig.R`, name: 'fig.R', ignored: 0 }), rfigs);
    const notice = tab.locator('[data-role="drop-verdict"][data-kind="foreign_script"]');
    await notice.waitFor();
    await tab.screenshot({ path: path.join(ARTIFACTS, 'help-drop-foreign-en-US.png') });
    const [request] = await Promise.all([
      tab.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/ai/convert'),
      notice.locator('[data-action="drop-convert"]').click(),
    ]);
    const body = request.postDataJSON();
    assert.deepEqual([body.script, body.source_language, body.library], ['fig.R', 'r', undefined]);
    assert.match(body.client_request_id, /^[A-Za-z0-9_-]{8,64}$/);
    // It starts in the project opened on the script's folder.
    const projects = await tab.evaluate(async () => (await fetch('/api/projects')).json());
    const opened = projects.projects.find((p) => p.figures_dir === rfigs);
    assert.ok(opened, JSON.stringify(projects));
    assert.equal(new URL(request.url()).searchParams.get('pj'), opened.id);
    // The page says what the engine answered (an engine without the
    // conversion routes answers a bare 404).
    const response = await request.response();
    const text = await response.text();
    let answer = {};
    try {
      answer = JSON.parse(text);
    } catch {
      assert.equal(response.status(), 404, text);
    }
    if (response.ok()) await notice.locator(`[data-role="drop-convert-started"][data-session="${answer.session}"]`).waitFor();
    else await notice.locator(`[data-role="drop-convert-refused"][data-code="${answer.code ?? 'http_error'}"]`).waitFor();
    await tab.screenshot({ path: path.join(ARTIFACTS, 'help-drop-convert-en-US.png') });
  } finally {
    await tab.close();
  }
});

test('a repair an engine left in the middle of a command is offered after the restart, and kept', async () => {
  // What a dying engine leaves: the command's start line without its end.
  const log = path.join(root, 'data', 'ai', 'fix_audit.jsonl');
  const start = { ts: 1, session: 'fx_gone', step: 4, tool: 'run_command', tier: 'user_env', args: { argv: 'pip install colorcet' },
    approved_by: 'user', result: { ok: true, code: 'started', summary: 'command started' }, sandbox: 'hardened', command_tier: 1,
    phase: 'start', project: fs.realpathSync(path.join(root, 'figs')), script: 'broken.py' };
  fs.appendFileSync(log, JSON.stringify(start) + '\n');
  await page.reload();
  const notice = page.locator('[data-role="fix-interrupted"][data-session="fx_gone"]');
  await notice.waitFor();
  assert.match(await notice.innerText(), /The AI repair of broken\.py was interrupted while it ran this command/);
  assert.equal(await notice.locator('[data-role="fix-command"]').innerText(), 'pip install colorcet');
  assert.equal(await notice.locator('[data-action="fix-interrupted-undo"]').isDisabled(), true, 'no snapshot to go back to');
  await screenshot('fix-interrupted');
  await notice.locator('[data-action="fix-interrupted-keep"]').click();
  await page.locator('[data-role="fix-interrupted-outcome"][data-ok="true"]', { hasText: 'The changes were kept.' }).waitFor();
  await notice.waitFor({ state: 'detached' });
  const last = JSON.parse(fs.readFileSync(log, 'utf8').trim().split('\n').at(-1));
  assert.deepEqual([last.session, last.step, last.phase, last.result.code], ['fx_gone', 4, 'recovered', 'kept']);
});
