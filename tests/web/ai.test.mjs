// Asking the AI to change a figure from the interface, in Debian's chromium
// against the real engine and a real matplotlib script: a key connection
// added in the settings against a scripted model API on 127.0.0.1, an edit
// by the built-in executor that streams, lands with its diff and redrawn
// figure and is reverted; a stand-in `codex` program on the engine's PATH
// for direct edits (streamed, refused while busy, stopped, kept in the
// history, pinned and deleted); the assistants' list with the program's
// sign-in and install; an account sign-in by device code against an HTTPS
// OAuth server of the test's own (trusted through SSL_CERT_FILE); the
// catch-up after a cut stream; instructions asked about after a reload; a
// candidate sent back once by its checks; the unsent instruction kept as
// the figure's draft; a script painted with Pillow converted to matplotlib
// from its figure's card, compared with its image, adopted once and
// discarded, with the auto-install environments of the settings; a
// conversion held for a package, installed from its card (a package index
// on 127.0.0.1) and corrected once by its agent; figures made from CSV
// files of the project. Screenshots in both languages
// are kept in the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, engineEnv, interfaceText, launchBrowser, pageApi, PYTHON, startEngine, startPackageIndex, startRelay, stopEngine, WAIT } from './harness.mjs';

const PLOT = `import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 3])
ax.set_title("Title")
fig.savefig("Fig1.pdf")
`;

// Codex's JSON event stream, editing the script in its working folder;
// with a gate file named in the control folder it waits for the test first.
// `login` prints a sign-in address and waits for its own gate.
const STANDIN = String.raw`#!/usr/bin/python3
import json, os, sys, time
args = sys.argv[1:]
ctl = os.environ["STANDIN_CTL"]
if args[:1] == ["--version"]:
    print("codex-cli 0.166.0")
    sys.exit(0)
if args[:2] == ["login", "status"]:
    if os.path.exists(os.path.join(ctl, "signed-out")):
        print("Not logged in")
        sys.exit(1)
    print("Logged in using ChatGPT")
    sys.exit(0)
if args[:1] == ["login"]:
    print("Open https://auth.openai.com/oauth/authorize?client=x in your browser", flush=True)
    while not os.path.exists(os.path.join(ctl, "login-go")):
        time.sleep(0.05)
    sys.exit(0)
if args[:1] != ["exec"]:
    sys.exit(3)
cwd = args[args.index("-C") + 1]
def event(o):
    print(json.dumps(o, ensure_ascii=False), flush=True)
event({"type": "thread.started", "thread_id": "t1"})
event({"type": "item.updated", "item": {"type": "agent_message", "text": "正在改"}})
if os.path.exists(os.path.join(ctl, "gate")):
    open(os.path.join(ctl, "waiting"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.05)
script = os.path.join(cwd, "plot.py")
with open(script) as f:
    text = f.read()
if 'color="red"' not in text:
    text = text.replace('"Title"', '"Title", color="red"')
    if os.path.exists(os.path.join(ctl, "crash")):
        # The edited script no longer draws its figure.
        text = text.replace('fig.savefig(', 'raise RuntimeError("boom")\nfig.savefig(')
    with open(script, "w") as f:
        f.write(text)
    if os.path.exists(os.path.join(ctl, "report")):
        event({"type": "item.completed", "item": {"type": "file_change", "status": "completed",
                                                  "changes": [{"path": script, "kind": "update"}]}})
if os.path.exists(os.path.join(ctl, "gate-after")):
    # The change is written; the agent then waits for the test.
    open(os.path.join(ctl, "waiting"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.05)
# The first run also changes the shared style; the correction restores it
# after a gate of the test.
if os.path.exists(os.path.join(ctl, "style")):
    target = os.path.join(cwd, "paper_style.py")
    marker = os.path.join(ctl, "style-ran")
    if not os.path.exists(marker):
        open(marker, "w").close()
        with open(target, "w") as f:
            f.write("FONT = 'sans'\n")
    else:
        with open(target, "w") as f:
            f.write("FONT = 'serif'\n")
        open(os.path.join(ctl, "waiting2"), "w").close()
        while not os.path.exists(os.path.join(ctl, "go2")):
            time.sleep(0.05)
event({"type": "item.completed", "item": {"type": "agent_message", "text": "已把标题改成红色"}})
event({"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}})
if os.path.exists(os.path.join(ctl, "fail")):
    sys.exit(2)
`;

// Claude Code's stand-in, installed by the stand-in npm: signed out until
// its sign-in, which prints its address and waits for the test.
const CLAUDE = `#!/bin/sh
case "$1 $2" in
  '--version '*) echo '2.1.0 (Claude Code)' ;;
  'auth status') if [ -e "$STANDIN_CTL/claude-signed" ]; then echo '{"loggedIn": true}'; else echo '{"loggedIn": false}'; fi ;;
  'auth login') echo 'Visit https://claude.ai/oauth/authorize?code=1 to sign in'
    while [ ! -e "$STANDIN_CTL/claude-login-go" ]; do sleep 0.05; done
    touch "$STANDIN_CTL/claude-signed" ;;
  *) exit 3 ;;
esac
`;

// npm's stand-in: records its arguments, waits for the test, then puts
// the Claude Code stand-in on the PATH.
const NPM = `#!/bin/sh
printf '%s\\n' "$*" >> "$STANDIN_CTL/npm.log"
while [ ! -e "$STANDIN_CTL/npm-go" ]; do sleep 0.05; done
cp "$STANDIN_CTL/claude-program" "$STANDIN_BIN/claude"
echo 'added 1 package'
`;

const KEY = 'sk-web12345';

let root;
let figs;
let ctl;
let engine;
let context;
let page;
let api;
let model;
let oauth;
let relay;
let index;
let engineVars;

const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `ai-${name}.png`) });
const script = () => fs.readFileSync(path.join(figs, 'plot.py'), 'utf8');
const pj = () => page.locator('.app').getAttribute('data-project-id');

// A wait that gives up says what `explain` finds then, and the engine's
// last log lines.
async function until(check, what, explain) {
  for (let i = 0; i < 2400; i++) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  let seen = '';
  if (explain) seen = await explain().then((t) => '\n' + t, (e) => '\n(could not look: ' + e + ')');
  const log = engine ? engine.stderr.join('').split('\n').slice(-40).join('\n') : '';
  throw new Error('gave up waiting for ' + what + seen + '\nthe engine logged last:\n' + log);
}

// A model API of the openai-responses wire: GET /v1/models lists one
// model; each POST /v1/responses gets the next scripted reply (or the
// reply a function gives for the request).
function modelServer(replies) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let answer;
      if (req.method === 'GET') answer = { data: [{ id: 'm1' }] };
      else {
        seen.push(JSON.parse(body));
        answer = typeof replies === 'function' ? replies(seen.at(-1)) : replies[Math.min(seen.length - 1, replies.length - 1)];
      }
      const data = JSON.stringify(answer);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}/v1` })));
}

function reply(text = '', calls = []) {
  const output = [];
  if (text) output.push({ type: 'message', role: 'assistant', content: [{ type: 'output_text', text }] });
  for (const [id, name, args] of calls) output.push({ type: 'function_call', call_id: id, name, arguments: JSON.stringify(args) });
  return { status: 'completed', output, usage: { input_tokens: 10, output_tokens: 5 } };
}

// MiniMax's user-code grant over HTTPS with a certificate made here: the
// token request answers pending until `approve` is set.
async function oauthServer(dir) {
  const key = path.join(dir, 'oauth-key.pem');
  const cert = path.join(dir, 'oauth-cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const state = { approve: false, base: '', requests: [] };
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const form = Object.fromEntries(new URLSearchParams(body));
      state.requests.push(req.url);
      let answer;
      if (req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        return res.end('verification page');
      }
      if (req.url === '/oauth2/device/code') {
        answer = { user_code: 'WXYZ-1234', verification_uri: `${state.base}/device?code=WXYZ`, expired_in: Date.now() + 600000, interval: 2000, state: form.state };
      } else if (req.url === '/oauth2/token') {
        answer = state.approve ? { status: 'success', access_token: 'at-secret-777', refresh_token: 'rt-secret-888', expired_in: 3600 } : { status: 'pending' };
      } else {
        res.writeHead(404);
        return res.end();
      }
      const data = JSON.stringify(answer);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.base = `https://127.0.0.1:${server.address().port}`;
  return { server, cert, state };
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-ai-'));
  figs = path.join(root, 'figs');
  ctl = path.join(root, 'ctl');
  const bin = path.join(root, 'bin');
  for (const d of [figs, ctl, bin, path.join(root, 'home')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(bin, 'codex'), STANDIN, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'npm'), NPM, { mode: 0o755 });
  fs.writeFileSync(path.join(ctl, 'claude-program'), CLAUDE, { mode: 0o755 });
  model = await modelServer([
    reply('', [['c1', 'read_file', { path: 'plot.py' }]]),
    reply('', [['c2', 'edit_file', { path: 'plot.py', old: '"Title"', new: '"Title", fontweight="bold"' }]]),
    reply('', [['c3', 'check', {}]]),
    reply('改好了'),
  ]);
  oauth = await oauthServer(root);
  // A package index on 127.0.0.1 that offers a toy `seaborn` (VALUE only).
  index = await startPackageIndex(root, ['seaborn']);
  const env = engineEnv(root, {
    PATH: `${bin}:/usr/bin:/bin`,
    STANDIN_CTL: ctl,
    STANDIN_BIN: bin,
    // No Secret Service: the machine's own keyring is never reached.
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(root, 'no-bus'),
    QUORVEL_AI_BUILTIN: '1',
    QUORVEL_OAUTH_CLIENT_ID_MINIMAX: 'quorvel-test-client',
    QUORVEL_OAUTH_MINIMAX_CN_BASE: oauth.state.base,
    QUORVEL_OAUTH_MINIMAX_CN_API: oauth.state.base + '/anthropic',
    SSL_CERT_FILE: oauth.cert,
  });
  for (const k of Object.keys(env)) if (/_proxy$/i.test(k) || k.startsWith('PIP_')) delete env[k];
  env.PIP_INDEX_URL = index.url;
  env.QUORVEL_PYPI_DEFAULT_INDEX = index.url;
  fs.writeFileSync(path.join(figs, 'plot.py'), PLOT);
  execFileSync(PYTHON, ['plot.py'], { cwd: figs, env, stdio: 'inherit' });
  engineVars = env;
  engine = await startEngine(env, undefined, ['--figures', figs]);
  // The page reaches the engine through a relay that a test cuts.
  relay = await startRelay(engine.port);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'), { ignoreHTTPSErrors: true });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  api = pageApi(page);
  await page.goto(engine.url.replace(`:${engine.port}/`, `:${relay.port}/`));
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-panel-id="Fig1.pdf"].tile').waitFor();
});

after(async () => {
  if (page && !page.isClosed()) await shot('last').catch(() => {});
  await context?.close().catch(() => {});
  await relay?.close();
  await stopEngine(engine);
  model?.server.close();
  oauth?.server.close();
  index?.proc.stdin.end();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function openSettings() {
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  await page.locator('[data-action="show-ai"]').click();
  await page.locator('[data-action="ai-show-settings"]').click();
  await page.locator('[data-role="ai-settings"] [data-agent="codex"]').waitFor();
}

async function openAiEdit({ keepScript = false } = {}) {
  // Every edit starts from the script as it was.
  if (!keepScript && script() !== PLOT) fs.writeFileSync(path.join(figs, 'plot.py'), PLOT);
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  await page.locator('[data-action="show-grid"]').click();
  await page.locator('[data-panel-id="Fig1.pdf"].tile').click();
  await page.locator('.editor[data-panel-id="Fig1.pdf"][data-busy="false"]').waitFor();
  await page.locator('[data-action="ai-open"]').click();
  await page.locator('[data-role="ai-edit"]').waitFor();
  // The box takes back the draft an earlier case left (unless it is the
  // text of an instruction still pending); text filled in before it came
  // back would be typed after it.
  const id = await pj();
  await until(async () => {
    const v = (await api('GET', `/api/ai/drafts?pj=${id}&file=Fig1.pdf`)).body;
    const left = v.draft && !(v.pendings ?? []).some((p) => p.text.trim() === v.draft.text.trim()) ? v.draft.text : '';
    return (await page.locator('[data-role="ai-prompt"]').inputValue()) === left;
  }, 'the stored draft back in the box');
}

async function ask(connection, prompt) {
  await page.locator('[data-role="ai-connection"]').selectOption(connection);
  await page.locator('[data-role="ai-prompt"]').fill(prompt);
  await page.locator('[data-action="ai-send"]').click();
}

// The card of the newest session once the engine has answered its start.
async function newestCard(known) {
  const id = await until(async () => {
    const ids = await page.locator('[data-role="ai-edit"] [data-role="ai-session"]').evaluateAll((els) => els.map((e) => e.dataset.session));
    return ids.find((x) => !known.includes(x));
  }, 'a new session card');
  return page.locator(`[data-role="ai-edit"] [data-session="${id}"]`);
}

const cardIds = () => page.locator('[data-role="ai-edit"] [data-role="ai-session"]').evaluateAll((els) => els.map((e) => e.dataset.session));

let builtin;

test('a key connection is tried and saved; its key is sent once and never shown', async () => {
  await openSettings();
  const form = page.locator('[data-role="ai-add-connection"]');
  const custom = await form.locator('[data-role="connection-method"] option[value="custom:key"]').count();
  assert.equal(custom, 1, 'the custom key method is offered');
  await form.locator('[data-role="connection-method"]').selectOption('custom:key');
  await form.locator('[data-role="connection-base-url"]').fill(model.url);
  await form.locator('[data-role="connection-wire"]').selectOption('openai-responses');
  await form.locator('[data-role="connection-key"]').fill(KEY);
  await form.locator('[data-role="connection-model"]').fill('m1');
  await form.locator('[data-action="connection-save"]').click();
  const added = form.locator('[data-role="connection-added"]');
  await added.waitFor();
  assert.equal(await added.getAttribute('data-state'), 'ready', await added.textContent());
  builtin = await added.getAttribute('data-connection');
  assert.ok(builtin);
  assert.match(await added.textContent(), /m1/);
  assert.equal(await form.locator('[data-role="connection-key"]').inputValue(), '');
  const row = page.locator(`[data-role="ai-settings"] li[data-connection="${builtin}"]`);
  await row.waitFor();
  assert.equal(await row.getAttribute('data-state'), 'ready');
  const text = await page.locator('.app').innerText();
  assert.ok(!text.includes(KEY), 'the key is not on the page');
  await shot('settings-en');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await page.locator('[data-role="ai-settings"] h3').filter({ hasText: '编程助手' }).waitFor();
  await shot('settings-zh');
  await page.locator('[data-action="language"]').selectOption('en-US');
});

test('an edit by the built-in executor streams, lands with its diff and redrawn figure, and is reverted', async () => {
  await openAiEdit();
  const rev = await page.locator('.editor').getAttribute('data-rev');
  await ask(builtin, '把标题改成粗体');
  const card = await newestCard([]);
  await page.locator(`[data-role="ai-edit"] [data-role="ai-session"][data-final="true"]`).waitFor();
  assert.equal(await card.getAttribute('data-status'), 'done');
  assert.match(await card.locator('[data-role="ai-transcript"]').innerText(), /改好了/);
  const diff = await card.locator('[data-role="ai-diff"]').innerText();
  assert.match(diff, /\+ax\.set_title\("Title", fontweight="bold"\)/);
  assert.match(script(), /fontweight="bold"/);
  // The figure is drawn again from the changed script.
  await page.waitForFunction((r) => {
    const ed = document.querySelector('.editor');
    return ed && ed.getAttribute('data-busy') === 'false' && ed.getAttribute('data-rev') !== r;
  }, rev);
  // The prompt went to the model; the accepted submission is no longer pending.
  assert.match(JSON.stringify(model.seen[0]), /把标题改成粗体/);
  const pendings = await api('GET', `/api/ai/drafts/pending?pj=${await pj()}`);
  assert.deepEqual(pendings.body.pendings, []);
  await shot('edit-done-en');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await card.locator('[data-role="ai-status"]').filter({ hasText: '完成' }).waitFor();
  await shot('edit-done-zh');
  await page.locator('[data-action="language"]').selectOption('en-US');

  await card.locator('[data-action="ai-revert"]').click();
  await card.locator('[data-role="ai-note"]').waitFor();
  assert.equal(script(), PLOT);
  assert.equal(await card.getAttribute('data-status'), 'reverted');
});

test('a direct edit streams; a second request is refused while it runs; Stop ends it; the next one lands', async () => {
  await openAiEdit();
  fs.writeFileSync(path.join(ctl, 'gate'), '');
  const known = await cardIds();
  await ask('sub:codex', '把标题改成红色');
  const card = await newestCard(known);
  await until(() => fs.existsSync(path.join(ctl, 'waiting')), 'the agent to wait');
  // The reply streams while the agent works.
  await card.locator('[data-role="ai-transcript"]').filter({ hasText: '正在改' }).waitFor();
  assert.equal(await card.getAttribute('data-final'), 'false');
  // Closed and opened again, the panel still shows the running session.
  const sid = await card.getAttribute('data-session');
  await page.locator('[data-action="ai-open"]').click();
  await page.locator('[data-role="ai-edit"]').waitFor({ state: 'detached' });
  await page.locator('[data-action="ai-open"]').click();
  await page.locator(`[data-role="ai-edit"] [data-session="${sid}"][data-final="false"]`).waitFor();
  // The same script is busy: the refusal is shown, nothing is left pending.
  await page.locator('[data-role="ai-prompt"]').fill('别的修改');
  await page.locator('[data-action="ai-send"]').click();
  await page.locator('[data-role="ai-edit"] .error[data-error-code="ai_script_busy"]').waitFor();
  assert.match(await interfaceText(page), /plot\.py is being changed by another AI edit/);
  await shot('busy-en');
  await card.locator('[data-action="ai-cancel"]').click();
  await page.locator(`[data-session="${await card.getAttribute('data-session')}"][data-final="true"]`).waitFor();
  assert.equal(await card.getAttribute('data-status'), 'cancelled');
  assert.equal(script(), PLOT);
  const pendings = await api('GET', `/api/ai/drafts/pending?pj=${await pj()}`);
  assert.deepEqual(pendings.body.pendings, []);

  fs.rmSync(path.join(ctl, 'gate'));
  const before = await cardIds();
  await ask('sub:codex', '把标题改成红色');
  const next = await newestCard(before);
  await page.locator(`[data-session="${await next.getAttribute('data-session')}"][data-final="true"]`).waitFor();
  assert.equal(await next.getAttribute('data-status'), 'done');
  assert.match(await next.locator('[data-role="ai-diff"]').innerText(), /color="red"/);
  assert.match(await next.locator('[data-role="ai-transcript"]').innerText(), /已把标题改成红色/);
  assert.match(script(), /color="red"/);
});

test('the history lists the sessions; one is shown, pinned, filtered and deleted', async () => {
  await page.locator('[data-action="back"]').click();
  await page.locator('[data-action="show-ai"]').click();
  await page.locator('[data-action="ai-show-history"]').click();
  const rows = page.locator('[data-role="ai-history"] .ai-history-row');
  await until(async () => (await rows.count()) === 3, 'three sessions in the history');
  const statuses = await rows.evaluateAll((els) => els.map((e) => e.dataset.status));
  assert.deepEqual([...statuses].sort(), ['cancelled', 'done', 'reverted']);
  const done = page.locator('[data-role="ai-history"] .ai-history-row[data-status="done"]');
  await done.locator('[data-action="history-open"]').click();
  const shown = page.locator('[data-role="ai-history"] > [data-role="ai-session"]');
  await shown.waitFor();
  assert.match(await shown.locator('[data-role="ai-diff"]').innerText(), /color="red"/);
  await done.locator('[data-action="history-pin"]').click();
  await page.locator('[data-role="ai-history"] .ai-history-row[data-pinned="true"]').waitFor();
  await page.locator('[data-action="history-pinned"]').check();
  await until(async () => (await rows.count()) === 1, 'the pinned session alone');
  await page.locator('[data-action="history-pinned"]').uncheck();
  await until(async () => (await rows.count()) === 3, 'every session again');
  const cancelled = page.locator('[data-role="ai-history"] .ai-history-row[data-status="cancelled"]');
  await cancelled.locator('[data-action="history-delete"]').click();
  await until(async () => (await rows.count()) === 2, 'the deleted session gone');
  const listed = await api('GET', `/api/ai/history?pj=${await pj()}`);
  assert.equal(listed.body.total, 2);
  await shot('history-en');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await page.locator('[data-role="history-total"]').filter({ hasText: '共 2 次会话' }).waitFor();
  await shot('history-zh');
  await page.locator('[data-action="language"]').selectOption('en-US');
});

test('the assistants show their state and version; the program’s sign-in is followed to its end', async () => {
  await openSettings();
  const codex = page.locator('[data-role="ai-settings"] [data-agent="codex"]');
  assert.equal(await codex.getAttribute('data-state'), 'ready');
  assert.match(await codex.locator('[data-role="agent-version"]').innerText(), /0\.166\.0/);
  // Switched off and on again (the box shows the engine's answer).
  await codex.locator('[data-action="agent-enabled"]').click();
  await page.locator('[data-role="ai-settings"] [data-agent="codex"][data-state="disabled"]').waitFor();
  assert.equal(await codex.locator('[data-action="agent-enabled"]').isChecked(), false);
  await codex.locator('[data-action="agent-enabled"]').click();
  await page.locator('[data-role="ai-settings"] [data-agent="codex"][data-state="ready"]').waitFor();
  await codex.locator('[data-action="agent-login"]').click();
  const link = codex.locator('[data-role="agent-auth-url"]');
  await link.waitFor();
  assert.equal(await link.getAttribute('href'), 'https://auth.openai.com/oauth/authorize?client=x');
  fs.writeFileSync(path.join(ctl, 'login-go'), '');
  await codex.locator('[data-role="agent-login-state"][data-status="idle"]').waitFor();
});

test('an account signs in by device code: the code is shown, the page opened, the flow followed', async () => {
  await openSettings();
  const button = page.locator('[data-action="account-sign-in"][data-vendor="minimax"]');
  await button.waitFor();
  const popup = context.waitForEvent('page');
  await button.click();
  const code = page.locator('[data-role="flow-user-code"]');
  await code.waitFor();
  assert.equal(await code.innerText(), 'WXYZ-1234');
  const opened = await popup;
  assert.equal(opened.url(), `${oauth.state.base}/device?code=WXYZ`);
  await opened.close();
  await shot('device-code-en');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await page.locator('[data-role="ai-flow"]').filter({ hasText: '在打开的页面里输入这个代码' }).waitFor();
  await shot('device-code-zh');
  await page.locator('[data-action="language"]').selectOption('en-US');
  oauth.state.approve = true;
  await page.locator('[data-role="ai-flow"][data-state="signed_in"]').waitFor();
  const account = page.locator(`[data-role="ai-settings"] li[data-connection="minimax-oauth"]`);
  await page.locator(`[data-role="ai-settings"] li[data-connection="minimax-oauth"][data-state="ready"]`).waitFor();
  const text = await page.locator('.app').innerText();
  for (const secret of ['at-secret-777', 'rt-secret-888']) assert.ok(!text.includes(secret));
  // Signed out, the connection signs in again by its own flow.
  await account.locator('[data-action="connection-sign-out"]').click();
  await page.locator(`[data-role="ai-settings"] li[data-connection="minimax-oauth"][data-state="needs_auth"]`).waitFor();
  const again = context.waitForEvent('page');
  await account.locator('[data-action="connection-sign-in"]').click();
  await (await again).close();
  await page.locator('[data-role="connection-flow"] [data-role="ai-flow"][data-state="signed_in"]').waitFor();
  await page.locator(`[data-role="ai-settings"] li[data-connection="minimax-oauth"][data-state="ready"]`).waitFor();
  const tokens = oauth.state.requests.filter((r) => r === '/oauth2/device/code');
  assert.equal(tokens.length, 2);
});

// The engine's answer to a call of the test itself (with the page's session
// cookie, straight to the engine, past the relay).
async function engineGet(route) {
  const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  const r = await fetch(`http://127.0.0.1:${engine.port}${route}`, { headers: { Cookie: cookie } });
  return { status: r.status, body: await r.json().catch(() => null) };
}

const streamState = (want) => page.waitForFunction((w) => document.documentElement.dataset.events === w, want, { timeout: WAIT });

test('a session that ends while the stream is down is settled by the catch-up', async () => {
  await openAiEdit();
  for (const f of ['waiting', 'go']) fs.rmSync(path.join(ctl, f), { force: true });
  fs.writeFileSync(path.join(ctl, 'gate'), '');
  const known = await cardIds();
  await ask('sub:codex', '把标题改成红色');
  const card = await newestCard(known);
  const sid = await card.getAttribute('data-session');
  await until(() => fs.existsSync(path.join(ctl, 'waiting')), 'the agent to wait');
  relay.state.accepting = false;
  relay.cut();
  await streamState('down');
  // The session ends while the page hears nothing of it.
  fs.writeFileSync(path.join(ctl, 'go'), '');
  const id = await pj();
  await until(async () => (await engineGet(`/api/ai/sessions/${sid}?pj=${id}`)).body?.final === true, 'the session to end');
  assert.equal(await card.getAttribute('data-final'), 'false');
  relay.state.accepting = true;
  await streamState('open');
  await page.locator(`[data-session="${sid}"][data-final="true"]`).waitFor();
  assert.equal(await card.getAttribute('data-status'), 'done');
  assert.match(await card.locator('[data-role="ai-diff"]').innerText(), /color="red"/);
  assert.match(await card.locator('[data-role="ai-transcript"]').innerText(), /已把标题改成红色/);
  fs.rmSync(path.join(ctl, 'gate'));
});

// The engine also looks for the programs in the common folders: a machine
// with its own Claude Code there cannot show one missing.
const MACHINE_CLAUDE = ['/usr/local/bin/claude', '/usr/bin/claude'].some((p) => fs.existsSync(p));

test('an assistant is installed with npm, followed to its end, then signed in', { skip: MACHINE_CLAUDE && 'this machine has a claude' }, async () => {
  await openSettings();
  const claude = page.locator('[data-role="ai-settings"] [data-agent="claude"]');
  assert.equal(await claude.getAttribute('data-state'), 'not_installed');
  await claude.locator('[data-action="agent-install"]').click();
  await claude.locator('[data-role="agent-install-state"][data-status="running"]').waitFor();
  await until(() => fs.existsSync(path.join(ctl, 'npm.log')), 'npm to start');
  fs.writeFileSync(path.join(ctl, 'npm-go'), '');
  // A finished install goes on to the program's sign-in.
  const link = claude.locator('[data-role="agent-auth-url"]');
  await link.waitFor();
  assert.equal(await link.getAttribute('href'), 'https://claude.ai/oauth/authorize?code=1');
  assert.equal(fs.readFileSync(path.join(ctl, 'npm.log'), 'utf8'), 'install -g @anthropic-ai/claude-code\n');
  await shot('install-en');
  fs.writeFileSync(path.join(ctl, 'claude-login-go'), '');
  await page.locator('[data-role="ai-settings"] [data-agent="claude"][data-state="ready"]').waitFor();
  assert.match(await page.locator('[data-role="ai-settings"] [data-agent="claude"] [data-role="agent-version"]').innerText(), /2\.1\.0/);
});

test('instructions sent before a reload are asked about, never sent again', async () => {
  await openAiEdit();
  const id = await pj();
  const sent = { prompt: '把标题改成红色', id: 'Fig1.pdf', connection: 'sub:codex' };
  const runs = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/ai/run')) runs.push(r.url());
  });
  // One the engine never got: after the reload it can be withdrawn.
  let r = await api('PUT', `/api/ai/drafts/pending/web-restore-02?pj=${id}`, { file: 'Fig1.pdf', text: '把标题改成红色', sent });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await openAiEdit();
  const notice = page.locator('[data-role="ai-unresolved"][data-rid="web-restore-02"]');
  await notice.waitFor();
  await notice.locator('[data-action="ai-withdraw"]').click();
  await notice.waitFor({ state: 'detached' });
  assert.deepEqual((await api('GET', `/api/ai/drafts/pending?pj=${id}`)).body.pendings, []);

  // An instruction blocked by an unconfirmed one shows what blocks it, and
  // is never started.
  r = await api('PUT', `/api/ai/drafts/pending/web-restore-03?pj=${id}`, { file: 'Fig1.pdf', text: '更早的指令', sent });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.locator('[data-role="ai-prompt"]').fill('别的修改');
  await page.locator('[data-action="ai-send"]').click();
  await page.locator('[data-role="ai-edit"] .error[data-error-code="ai_pending_unresolved"]').waitFor();
  const blocking = page.locator('[data-role="ai-unresolved"][data-rid="web-restore-03"]');
  await blocking.locator('[data-action="ai-ask-again"]').click();
  await blocking.locator('[data-action="ai-withdraw"]').click();
  await blocking.waitFor({ state: 'detached' });
  assert.deepEqual((await api('GET', `/api/ai/drafts/pending?pj=${id}`)).body.pendings, []);
  assert.deepEqual(runs, []);

  // One the engine took, whose answer the page never saw: followed.
  r = await api('PUT', `/api/ai/drafts/pending/web-restore-01?pj=${id}`, { file: 'Fig1.pdf', text: '把标题改成红色', sent });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  r = await api('POST', `/api/ai/run?pj=${id}`, { ...sent, client_request_id: 'web-restore-01' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const sid = r.body.session;
  runs.length = 0;
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await openAiEdit();
  await page.locator(`[data-role="ai-edit"] [data-session="${sid}"][data-final="true"]`).waitFor();
  assert.equal(await page.locator(`[data-session="${sid}"]`).getAttribute('data-status'), 'done');
  assert.deepEqual(runs, []);
  await until(async () => (await api('GET', `/api/ai/drafts/pending?pj=${id}`)).body.pendings.length === 0, 'the pending row accepted');
});

test('the unsent instruction is kept by the engine: it comes back after a reload, goes once sent, and a too long one is refused', async () => {
  await openAiEdit();
  const id = await pj();
  const draftOf = async () => (await api('GET', `/api/ai/drafts?pj=${id}&file=Fig1.pdf`)).body.draft;
  await page.locator('[data-role="ai-prompt"]').fill('把图例移到右上角');
  await until(async () => (await draftOf())?.text === '把图例移到右上角', 'the draft saved', async () =>
    JSON.stringify({
      box: await page.locator('[data-role="ai-prompt"]').inputValue(),
      draft_error: await page.locator('[data-role="ai-draft-error"]').allInnerTexts(),
      stored: (await api('GET', `/api/ai/drafts?pj=${id}&file=Fig1.pdf`)).body,
    }));
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await openAiEdit();
  await until(async () => (await page.locator('[data-role="ai-prompt"]').inputValue()) === '把图例移到右上角', 'the draft restored');

  // Sent and accepted: the engine empties the draft the instruction came from.
  const known = await cardIds();
  await page.locator('[data-role="ai-connection"]').selectOption('sub:codex');
  await page.locator('[data-action="ai-send"]').click();
  const card = await newestCard(known);
  await page.locator(`[data-session="${await card.getAttribute('data-session')}"][data-final="true"]`).waitFor();
  await until(async () => (await draftOf()) === null, 'the draft emptied');
  await page.reload();
  await page.locator('.app[data-phase="ready"]').waitFor();
  await openAiEdit();
  assert.equal(await page.locator('[data-role="ai-prompt"]').inputValue(), '');

  // Longer than the engine keeps: said so, and nothing stored for it.
  await page.locator('[data-role="ai-prompt"]').fill('长'.repeat(6827) + 'x');
  await page.locator('[data-role="ai-draft-error"] .error[data-error-code="ai_draft_too_large"]').waitFor();
  assert.equal(await draftOf(), null);
  await page.locator('[data-role="ai-prompt"]').fill('');
});

// The checks before a candidate is written back (switched on in the
// configuration for this test alone) send it back once: the panel says
// that the AI is correcting, then shows the end.
// The engine's experimental AI tasks, switched in its configuration (read
// afresh by every request).
function setChecks(on) {
  const configFile = path.join(root, 'config', 'config.json');
  const cfg = fs.existsSync(configFile) ? JSON.parse(fs.readFileSync(configFile, 'utf8')) : {};
  cfg.ai = { ...(cfg.ai ?? {}), taf: { ...(cfg.ai?.taf ?? {}), enabled: on } };
  fs.writeFileSync(configFile + '.tmp', JSON.stringify(cfg), { mode: 0o600 });
  fs.renameSync(configFile + '.tmp', configFile);
}

test('a candidate sent back by its checks shows the correction, then lands', async () => {
  fs.writeFileSync(path.join(figs, 'paper_style.py'), "FONT = 'serif'\n");
  fs.writeFileSync(path.join(ctl, 'style'), '');
  setChecks(true);
  try {
    await openAiEdit();
    const known = await cardIds();
    await ask('sub:codex', '把标题改成红色');
    const card = await newestCard(known);
    await until(() => fs.existsSync(path.join(ctl, 'waiting2')), 'the correction run');
    await card.locator('[data-role="ai-correcting"]').waitFor();
    await shot('correcting-en');
    fs.writeFileSync(path.join(ctl, 'go2'), '');
    await page.locator(`[data-session="${await card.getAttribute('data-session')}"][data-final="true"]`).waitFor();
    assert.equal(await card.getAttribute('data-status'), 'done');
    assert.equal(await card.locator('[data-role="ai-correcting"]').count(), 0);
    assert.match(script(), /color="red"/);
    assert.equal(fs.readFileSync(path.join(figs, 'paper_style.py'), 'utf8'), "FONT = 'serif'\n");
  } finally {
    setChecks(false);
    fs.rmSync(path.join(ctl, 'style'));
  }
});

test('the environments that may install packages for converted scripts unasked are listed and revoked', async () => {
  // Consents as the engine keeps them in its configuration once given.
  const configFile = path.join(root, 'config', 'config.json');
  const cfg = fs.existsSync(configFile) ? JSON.parse(fs.readFileSync(configFile, 'utf8')) : {};
  const envs = { '0a1b2c3d4e5f6071': { kind: 'project_venv', name: 'paper-venv' }, 'f0e1d2c3b4a59687': { kind: 'conda', name: 'analysis' } };
  cfg.ai = { ...(cfg.ai ?? {}), convert: { ...(cfg.ai?.convert ?? {}), auto_install_envs: envs } };
  fs.writeFileSync(configFile + '.tmp', JSON.stringify(cfg), { mode: 0o600 });
  fs.renameSync(configFile + '.tmp', configFile);
  await openSettings();
  const list = page.locator('[data-role="convert-envs"]');
  await list.locator('[data-role="convert-env"]').nth(1).waitFor();
  assert.deepEqual(await list.locator('[data-role="convert-env"]').evaluateAll((els) => els.map((e) => e.dataset.key)), ['f0e1d2c3b4a59687', '0a1b2c3d4e5f6071']);
  await list.locator('[data-key="f0e1d2c3b4a59687"] [data-action="convert-revoke"]').click();
  await list.locator('[data-key="f0e1d2c3b4a59687"]').waitFor({ state: 'detached' });
  assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(configFile, 'utf8')).ai.convert.auto_install_envs), ['0a1b2c3d4e5f6071']);
  await list.locator('[data-key="0a1b2c3d4e5f6071"] [data-action="convert-revoke"]').click();
  await list.locator('[data-role="convert-env"]').waitFor({ state: 'detached' });
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await list.getByText('还没有。').waitFor();
  await page.locator('[data-action="language"]').selectOption('en-US');
});

// A figure painted with Pillow, and the matplotlib script the scripted
// model writes in its place.
const DRAW = `from PIL import Image, ImageDraw
img = Image.new("RGB", (200, 120), "white")
d = ImageDraw.Draw(img)
d.rectangle([20, 20, 180, 100], outline="black")
d.line([20, 100, 180, 20], fill="red", width=3)
img.save("draw.png")
`;
const DRAWN = `import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.patches import Rectangle

fig, ax = plt.subplots(figsize=(2, 1.2), dpi=100)
ax.set_xlim(0, 200)
ax.set_ylim(120, 0)
ax.axis("off")
ax.add_patch(Rectangle((20, 20), 160, 80, fill=False, edgecolor="black"))
ax.plot([20, 180], [100, 20], color="red", linewidth=3)
fig.savefig("draw_mpl.pdf")
`;

test('a script painted with Pillow is converted from its card: followed, compared, adopted once beside it; a held one shows its dependency card and is discarded', async () => {
  // The image it painted when the user ran it: the original to compare with.
  fs.writeFileSync(path.join(figs, 'draw.py'), DRAW);
  execFileSync(PYTHON, ['draw.py'], { cwd: figs, stdio: 'inherit' });
  // Each conversion: the model writes the new script, then finishes (its
  // check runs the script once with the project's Python); the step is
  // read from the tool results the conversation holds so far.
  const conv = await modelServer((req) => {
    const done = new Set((req.input ?? []).filter((i) => i.type === 'function_call_output').map((i) => i.call_id));
    if (done.has('k2')) return reply('已改写成 matplotlib');
    if (done.has('k1')) return reply('', [['k2', 'finish', { summary: '已改写成 matplotlib' }]]);
    return reply('', [['k1', 'create_file', { content: DRAWN }]]);
  });
  try {
    const id = await pj();
    const added = await api('POST', '/api/ai/connections', { method: 'custom:key', api_key: 'sk-conv12345', base_url: conv.url, wire: 'openai-responses', model: 'm1', label: 'converter' });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const connection = added.body.connection.id;
    const startFromCard = async () => {
      const back = page.locator('[data-action="back"]');
      if (await back.count()) await back.click();
      await page.locator('[data-action="show-grid"]').click();
      // The figure shows its failure card; run again (unless its session
      // ran already), the card names the remedy.
      await page.locator('[data-panel-id="draw.png"].tile').click();
      const tile = page.locator('.figure-area [data-role="script-run"][data-script="draw.py"]');
      await tile.locator('[data-action="prep-run"]').waitFor();
      const remedy = tile.locator('[data-role="prep-remedy"][data-remedy="convert_to_matplotlib"]');
      if (!(await remedy.count())) await tile.locator('[data-action="prep-run"]').click();
      await remedy.waitFor();
      const offer = tile.locator('[data-role="convert-offer"]');
      await offer.locator('[data-action="convert-open"]').click();
      // The run's finding names the library it painted with.
      assert.equal(await offer.locator('[data-role="convert-library"]').inputValue(), 'pillow');
      await offer.locator('[data-role="convert-original-pick"] option[value="draw.png"]').waitFor({ state: 'attached' });
      assert.equal(await offer.locator('[data-role="convert-original-pick"]').inputValue(), 'draw.png');
      await offer.locator(`[data-role="convert-connection"] option[value="${connection}"]`).waitFor({ state: 'attached' });
      await offer.locator('[data-role="convert-connection"]').selectOption(connection);
      await offer.locator('[data-action="convert-start"]').click();
      const card = tile.locator('[data-role="convert-card"]');
      const refused = '[data-role="convert-offer"] .error, [data-role="convert-unresolved"]';
      await tile.locator(`[data-role="convert-card"], ${refused}`).first().waitFor();
      assert.equal(await tile.locator(refused).count(), 0, await tile.innerText());
      // Ended, and its candidate read.
      await tile.locator('[data-role="convert-card"][data-final="true"]:not([data-state=""])').waitFor();
      assert.equal(await card.getAttribute('data-state'), 'ready', await card.innerText());
      return card;
    };

    let card = await startFromCard();
    const sid = await card.getAttribute('data-session');
    // The new figure beside the image the script painted.
    for (const role of ['convert-preview', 'convert-original'])
      await until(() => card.locator(`[data-role="${role}"]`).evaluate((img) => img.complete && img.naturalWidth > 0), role);
    assert.match(await card.locator('[data-role="convert-adds"]').textContent(), /draw_matplotlib\.py/);
    assert.ok(!fs.existsSync(path.join(figs, 'draw_matplotlib.py')), 'nothing joins the project before it is adopted');
    await shot('convert-ready-en');
    await page.locator('[data-action="language"]').selectOption('zh-CN');
    await card.locator('[data-action="convert-adopt"]').filter({ hasText: '采用' }).waitFor();
    await shot('convert-ready-zh');
    await page.locator('[data-action="language"]').selectOption('en-US');
    await card.locator('[data-action="convert-adopt"]').click();
    await page.locator(`[data-role="convert-card"][data-session="${sid}"][data-state="adopted"]`).waitFor();
    // The new script, with its outputs renamed apart from the original's.
    const adopted = fs.readFileSync(path.join(figs, 'draw_matplotlib.py'), 'utf8');
    assert.ok(adopted.includes('ax.add_patch(Rectangle((20, 20), 160, 80, fill=False, edgecolor="black"))'), adopted);
    assert.equal(fs.readFileSync(path.join(figs, 'draw.py'), 'utf8'), DRAW, 'the original is never changed');
    // Adopting again creates nothing more.
    const again = await api('POST', `/api/ai/convert/${sid}/adopt?pj=${id}`, {});
    assert.equal(again.body.script, 'draw_matplotlib.py');
    assert.deepEqual(fs.readdirSync(figs).filter((n) => n.startsWith('draw_matplotlib')), ['draw_matplotlib.py']);

    // The next one would be put beside it under a new name.
    await page.reload();
    await page.locator('.app[data-phase="ready"]').waitFor();
    card = await startFromCard();
    const sid2 = await card.getAttribute('data-session');
    assert.match(await card.locator('[data-role="convert-adds"]').textContent(), /draw_matplotlib_2\.py/);

    // Held for a dependency decision instead (its record as the engine
    // stages one), it is found in the history with its card: Install sends
    // exactly the digest shown, Don't install discards it.
    const meta = path.join(root, 'data', 'cache', 'ai_convert', sid2, 'meta.json');
    const record = JSON.parse(fs.readFileSync(meta, 'utf8'));
    const digest = 'd'.repeat(32);
    const held = { ...record, state: 'awaiting_dependencies', dependency_card: { kind: 'ask_once', packages: ['scipy'], outside_list: [], env: { kind: 'project_venv', name: 'paper-venv' }, action: 'install', impact_digest: digest, creates_environment: false, downloads_python: false, download_bytes: 0, modifies_user_environment: false } };
    fs.writeFileSync(meta + '.tmp', JSON.stringify(held));
    fs.renameSync(meta + '.tmp', meta);
    await page.locator('[data-action="back"]').click();
    await page.locator('[data-action="show-ai"]').click();
    await page.locator('[data-action="ai-show-history"]').click();
    const history = page.locator('[data-role="ai-history"]');
    await history.locator(`.ai-history-row[data-session="${sid2}"] [data-action="history-open"]`).click();
    const deps = history.locator(`[data-role="convert-card"][data-session="${sid2}"][data-state="awaiting_dependencies"] [data-role="convert-card-deps"]`);
    await deps.waitFor();
    assert.match(await deps.textContent(), /scipy/);
    assert.match(await deps.textContent(), /paper-venv/);
    assert.match(await deps.locator('[data-role="convert-deps-digest"]').textContent(), new RegExp(digest));
    await shot('convert-deps-en');
    const sent = [];
    const listen = (r) => r.url().includes(`/api/ai/convert/${sid2}/dependencies`) && sent.push(r.postDataJSON());
    page.on('request', listen);
    await deps.locator('[data-action="convert-install"]').click();
    // The engine goes on with the decision: the card follows the resume to its end.
    const held2 = `[data-role="convert-card"][data-session="${sid2}"]`;
    await history.locator(`${held2}[data-state="ready"], ${held2}[data-state="failed"]`).first().waitFor({ timeout: 300000 });
    page.off('request', listen);
    assert.deepEqual(sent, [{ action: 'install', impact_digest: digest }]);
    await history.locator(`${held2} [data-action="convert-discard"]`).click();
    await history.locator(`[data-role="convert-card"][data-session="${sid2}"][data-state="gone"]`).waitFor();
    assert.equal((await api('GET', `/api/ai/convert/${sid2}?pj=${id}`)).body.code, 'convert_not_found');
    assert.ok(!fs.existsSync(path.join(figs, 'draw_matplotlib_2.py')));

    // The adopted one shows as adopted.
    await history.locator(`.ai-history-row[data-session="${sid}"] [data-action="history-open"]`).click();
    await history.locator(`[data-role="convert-card"][data-session="${sid}"][data-state="adopted"]`).waitFor();
  } finally {
    conv.server.close();
    for (const n of ['draw.py', 'draw.png', 'draw_matplotlib.py', 'draw_mpl.pdf']) fs.rmSync(path.join(figs, n), { force: true });
  }
});

const PAINT = `from PIL import Image
Image.new("RGB", (40, 30), "white").save("paint.png")
`;

// The new script reaches past its import only once seaborn is installed,
// and then fails on a name the package does not have.
const HIDDEN = `import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import seaborn

fig, ax = plt.subplots(figsize=(4, 3))
ax.set_title(str(seaborn.MISSING))
fig.savefig("paint.png")
`;

test('a conversion held for a package is installed from its card and corrected once by its agent where the package had hidden a failure; the card follows it to ready', async () => {
  fs.writeFileSync(path.join(figs, 'paint.py'), PAINT);
  // The project's own venv, without seaborn.
  const venv = path.join(figs, '.venv');
  execFileSync(PYTHON, ['-m', 'venv', '--without-pip', venv]);
  const lib = path.join(venv, 'lib');
  fs.writeFileSync(path.join(lib, fs.readdirSync(lib)[0], 'site-packages', 'debian.pth'), '/usr/lib/python3/dist-packages\n');
  const configFile = path.join(root, 'config', 'config.json');
  const writeConfig = (edit) => {
    const cfg = JSON.parse(fs.readFileSync(configFile, 'utf8'));
    edit(cfg);
    fs.writeFileSync(configFile + '.tmp', JSON.stringify(cfg), { mode: 0o600 });
    fs.renameSync(configFile + '.tmp', configFile);
  };
  writeConfig((cfg) => {
    cfg.projects = { ...(cfg.projects ?? {}), [figs]: { environment: { automatic: false, trigger: 'user_selected', module: '', python_relative: '.venv/bin/python' } } };
  });
  // The correction session is told what failed; its agent mends the name.
  const header = '上一次修改没有通过写回前的检查';
  const conv = await modelServer((req) => {
    const input = req.input ?? [];
    const done = new Set(input.filter((i) => i.type === 'function_call_output').map((i) => i.call_id));
    if (JSON.stringify(input).includes(header)) {
      if (done.has('f2')) return reply('改好了');
      if (done.has('f1')) return reply('', [['f2', 'finish', { summary: '改好了' }]]);
      return reply('', [['f1', 'edit_file', { old: 'seaborn.MISSING', new: 'seaborn.VALUE' }]]);
    }
    if (done.has('p2')) return reply('已改写成 matplotlib');
    if (done.has('p1')) return reply('', [['p2', 'finish', { summary: '已改写成 matplotlib' }]]);
    return reply('', [['p1', 'create_file', { content: HIDDEN }]]);
  });
  try {
    const id = await pj();
    const added = await api('POST', '/api/ai/connections', { method: 'custom:key', api_key: 'sk-corr12345', base_url: conv.url, wire: 'openai-responses', model: 'm1', label: 'corrector' });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const started = await api('POST', `/api/ai/convert?pj=${id}`, { script: 'paint.py', library: 'pillow', connection: added.body.connection.id, client_request_id: 'web-corr-0001' });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const sid = started.body.session;
    const back = page.locator('[data-action="back"]');
    if (await back.count()) await back.click();
    await page.locator('[data-action="show-ai"]').click();
    await page.locator('[data-action="ai-show-history"]').click();
    const history = page.locator('[data-role="ai-history"]');
    // The list read again (an empty search): the view may be open from before.
    const reread = () => history.locator('[data-role="history-search"]').press('Enter');
    await reread();
    await history.locator(`.ai-history-row[data-session="${sid}"] [data-action="history-open"]`).click();
    const card = history.locator(`[data-role="convert-card"][data-session="${sid}"]`);
    const deps = card.locator('[data-role="convert-card-deps"]');
    await history.locator(`[data-role="convert-card"][data-session="${sid}"][data-state="awaiting_dependencies"] [data-role="convert-card-deps"]`).waitFor({ timeout: 300000 });
    assert.match(await deps.textContent(), /seaborn/);
    // Every state the card shows from here on.
    await card.evaluate((el) => {
      window.__convertStates = [el.dataset.state];
      new MutationObserver(() => window.__convertStates.push(el.dataset.state)).observe(el, { attributes: true, attributeFilter: ['data-state'] });
    });
    await deps.locator('[data-action="convert-install"]').click();
    const ended = `[data-role="convert-card"][data-session="${sid}"]`;
    await history.locator(`${ended}[data-state="ready"], ${ended}[data-state="failed"]`).first().waitFor({ timeout: 300000 });
    const states = (await page.evaluate(() => window.__convertStates)).filter((x, i, a) => i === 0 || a[i - 1] !== x);
    assert.deepEqual(states, ['awaiting_dependencies', 'resuming', 'ready'], await card.innerText());
    assert.match(await card.locator('[data-role="convert-adds"]').textContent(), /paint_matplotlib\.py/);
    await shot('convert-corrected-en');

    // One correction session, of the first conversion's agent, in the
    // history: opened, it shows the candidate it corrected.
    // The candidate is staged before the session that staged it ends.
    const listed = await until(async () => {
      const l = await api('GET', `/api/ai/history?pj=${id}&limit=100`);
      return l.body.sessions.some((r) => r.parent_task_id === sid && r.ended_ms == null) ? null : l;
    }, 'the correction session to end');
    const first = listed.body.sessions.find((r) => r.id === sid);
    const corrections = listed.body.sessions.filter((r) => r.parent_task_id === sid);
    assert.equal(corrections.length, 1, JSON.stringify(listed.body.sessions.map((r) => [r.id, r.parent_task_id])));
    assert.deepEqual([corrections[0].provider, corrections[0].status], [first.provider, 'done']);
    await reread();
    await history.locator(`.ai-history-row[data-session="${corrections[0].id}"] [data-action="history-open"]`).click();
    await history.locator(`[data-role="convert-card"][data-session="${sid}"][data-state="ready"]`).waitFor();
    await history.locator(`[data-role="convert-card"][data-session="${sid}"] [data-action="convert-adopt"]`).click();
    await history.locator(`[data-role="convert-card"][data-session="${sid}"][data-state="adopted"]`).waitFor();
    const adopted = fs.readFileSync(path.join(figs, 'paint_matplotlib.py'), 'utf8');
    assert.ok(adopted.includes('seaborn.VALUE') && !adopted.includes('seaborn.MISSING'), adopted);
    assert.equal(fs.readFileSync(path.join(figs, 'paint.py'), 'utf8'), PAINT, 'the original is never changed');
  } finally {
    conv.server.close();
    writeConfig((cfg) => {
      delete cfg.projects?.[figs];
    });
    for (const n of ['paint.py', 'paint.png', 'paint_matplotlib.py']) fs.rmSync(path.join(figs, n), { force: true });
    fs.rmSync(venv, { recursive: true, force: true });
  }
});

// The AI view once the engine has said whether its AI tasks are on.
async function openAiView(tasks) {
  const back = page.locator('[data-action="back"]');
  if (await back.count()) await back.click();
  await page.locator('[data-action="show-grid"]').click();
  await page.locator('[data-action="show-ai"]').click();
  await page.locator(`[data-role="ai-view"][data-tasks="${tasks}"]`).waitFor();
}

async function makeFigure(data, instruction) {
  const view = page.locator('[data-role="ai-data"]');
  await view.locator(`[data-role="data-file"] option[value="${data}"]`).waitFor({ state: 'attached' });
  await view.locator('[data-role="data-file"]').selectOption(data);
  await view.locator('[data-role="data-instruction"]').fill(instruction);
  await view.locator('[data-action="data-send"]').click();
}

const dataResult = (outcome) => page.locator(`[data-role="ai-data"] [data-role="data-result"][data-outcome="${outcome}"]`);

test('figures from data: hidden while the AI tasks are off; a CSV becomes a figure shown among the figures, a guess is taken, rows left out are named, a bad file is refused', async () => {
  fs.mkdirSync(path.join(figs, 'data'), { recursive: true });
  fs.writeFileSync(path.join(figs, 'data', 'run.csv'), '时间,温度\n0,20.5\n1,21.25\n2,22\n3,23\n');
  fs.writeFileSync(path.join(figs, 'abc.csv'), 'a,b,c\n1,2,3\n4,5,6\n');
  fs.writeFileSync(path.join(figs, 'gaps.csv'), 'x,y\n1,2\n2,n/a\n3,4\n');
  fs.writeFileSync(path.join(figs, 'ragged.csv'), 'x,y\n1,2\n3\n');
  await openAiView('off');
  assert.equal(await page.locator('[data-action="ai-show-data"]').count(), 0, 'no entry while the tasks are off');
  setChecks(true);
  try {
    await openAiView('on');
    await page.locator('[data-action="ai-show-data"]').click();
    const view = page.locator('[data-role="ai-data"]');
    await page.locator('[data-role="ai-data"][data-files="listed"]').waitFor();
    const listed = await view.locator('[data-role="data-file"] option').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(listed, ['abc.csv', 'data/run.csv', 'gaps.csv', 'ragged.csv']);

    await makeFigure('data/run.csv', '温度随时间的变化');
    await dataResult('completed').waitFor();
    assert.match(await dataResult('completed').textContent(), /data\/run_figure\.py/);
    assert.ok(fs.existsSync(path.join(figs, 'data', 'run_figure.py')));
    await shot('data-made-en');
    await page.locator('[data-action="language"]').selectOption('zh-CN');
    await view.locator('[data-role="data-made"]').filter({ hasText: '图已生成' }).waitFor();
    await shot('data-made-zh');
    await page.locator('[data-action="language"]').selectOption('en-US');
    // Its script has not run yet: the figures view shows its tile to run.
    await view.locator('[data-action="data-open"]').click();
    await page.locator('.tile[data-script="data/run_figure.py"] [data-action="script-run"]').waitFor();

    // Column names that say nothing: the engine asks back with its guess,
    // nothing is written until the guess is taken.
    await openAiView('on');
    await page.locator('[data-action="ai-show-data"]').click();
    await makeFigure('abc.csv', '画一张图');
    await dataResult('needs_input').waitFor();
    const guess = await view.locator('[data-role="data-guess"]').textContent();
    assert.match(guess, /b, c against a/);
    assert.ok(!fs.existsSync(path.join(figs, 'abc_figure.py')));
    await shot('data-guess-en');
    await view.locator('[data-action="data-take-guess"]').click();
    await dataResult('completed').waitFor();
    assert.ok(fs.existsSync(path.join(figs, 'abc_figure.py')));

    await makeFigure('gaps.csv', 'y over x');
    await dataResult('partial').waitFor();
    const rows = await view.locator('[data-role="data-partial"] li').evaluateAll((els) => els.map((e) => [e.dataset.row, e.dataset.column]));
    assert.deepEqual(rows, [['3', 'y']]);
    assert.match(await view.locator('[data-role="data-partial"]').textContent(), /not a number/);

    await makeFigure('ragged.csv', 'y over x');
    await view.locator('.error[data-error-code="data_ragged"]').waitFor();
    assert.equal(await view.locator('[data-role="data-result"]').count(), 0);
    assert.ok(!fs.existsSync(path.join(figs, 'ragged_figure.py')));
  } finally {
    setChecks(false);
  }
});

// Revert offered by the card and the bytes before the session back: each
// control file of the stand-in makes one ending after the script changed.
async function revertFromCard(card) {
  const revert = card.locator('[data-action="ai-revert"]');
  await revert.waitFor();
  await revert.click();
  await card.locator('[data-role="ai-note"]').waitFor();
  assert.equal(script(), PLOT);
  assert.equal(await card.getAttribute('data-status'), 'reverted');
}

// A direct edit whose agent (with `gate-after` among the controls) has
// written the script and waits for the test: its card and session id.
async function editThatWaitsAfterItsWrite() {
  await openAiEdit();
  const known = await cardIds();
  await ask('sub:codex', '把标题改成红色');
  const card = await newestCard(known);
  const sid = await card.getAttribute('data-session');
  await until(() => fs.existsSync(path.join(ctl, 'waiting')), 'the agent to wait');
  assert.match(script(), /color="red"/);
  return { card, sid };
}

// The engine killed by a signal and started again on the same port; the
// page loaded anew from it.
async function killAndRestartEngine() {
  const port = engine.port;
  engine.proc.kill('SIGKILL');
  await new Promise((r) => (engine.proc.exitCode !== null || engine.proc.signalCode ? r() : engine.proc.once('exit', r)));
  engine = await startEngine(engineVars, port, ['--figures', figs]);
  await page.goto('about:blank');
  await page.goto(engine.url.replace(`:${engine.port}/`, `:${relay.port}/`));
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-panel-id="Fig1.pdf"].tile').waitFor();
}

function clearControls() {
  for (const n of ['gate-after', 'fail', 'crash', 'waiting', 'go']) fs.rmSync(path.join(ctl, n), { force: true });
}

test('a session stopped or failed after it wrote the script, or whose written change failed its checks, offers Revert and restores the bytes', async () => {
  const endings = [
    { name: 'stopped', files: ['gate-after'], status: 'cancelled', stop: true },
    { name: 'failed', files: ['fail'], status: 'failed' },
    { name: 'written-but-failed-checks', files: ['crash'], status: 'done', checks: true },
  ];
  for (const ending of endings) {
    clearControls();
    for (const f of ending.files) fs.writeFileSync(path.join(ctl, f), '');
    if (ending.checks) setChecks(true);
    try {
      await openAiEdit();
      if (ending.checks) {
        // The figure as built is what the committed change is checked against.
        // The page may redraw the figure at the same moment (the script was
        // just put back), and the newer request takes the older one's place.
        let shown;
        for (let i = 0; i < 5; i++) {
          shown = await api('POST', `/api/engine/render?pj=${await pj()}`, { id: 'Fig1.pdf', patches: [] });
          if (shown.body?.code !== 'queue_superseded') break;
        }
        assert.equal(shown.status, 200, JSON.stringify(shown.body));
      }
      const known = await cardIds();
      await ask('sub:codex', '把标题改成红色');
      const card = await newestCard(known);
      const sid = await card.getAttribute('data-session');
      if (ending.stop) {
        await until(() => fs.existsSync(path.join(ctl, 'waiting')), 'the agent to wait');
        assert.match(script(), /color="red"/);
        await card.locator('[data-action="ai-cancel"]').click();
      }
      await page.locator(`[data-session="${sid}"][data-final="true"]`).waitFor();
      assert.equal(await card.getAttribute('data-status'), ending.status, ending.name);
      assert.match(script(), /color="red"/, ending.name);
      const diffText = await card.locator('[data-role="ai-diff"]').innerText();
      assert.match(diffText, /color="red"/, ending.name);
      assert.match(diffText, /^--- plot\.py \(before\)\n\+\+\+ plot\.py \(after\)/, ending.name);
      if (ending.checks) {
        // Said as it is: written, and failed its checks, with the reasons.
        const outcome = card.locator('[data-role="ai-outcome"][data-written="true"]');
        await until(() => outcome.count(), 'the written outcome', async () =>
          (await card.innerText()) + '\n' + JSON.stringify((await api('GET', `/api/ai/sessions/${sid}?pj=${await pj()}`)).body));
        assert.match(await outcome.innerText(), /The change was written to the script but failed its checks: .*render_failed/, ending.name);
        await shot('edit-written-failed-en');
      }
      await revertFromCard(card);
    } finally {
      if (ending.checks) setChecks(false);
      clearControls();
    }
  }
});

test('an edit cut short by a killed engine is shown on the figure after the restart, with its diff and a Revert that asks first', async () => {
  clearControls();
  fs.writeFileSync(path.join(ctl, 'gate-after'), '');
  try {
    const { card, sid } = await editThatWaitsAfterItsWrite();
    // The agent did not say it wrote; the user adds a line of their own.
    fs.appendFileSync(path.join(figs, 'plot.py'), '# mine\n');
    await killAndRestartEngine();
    await openAiEdit({ keepScript: true });
    const after = page.locator(`[data-role="ai-edit"] [data-session="${sid}"][data-final="true"]`);
    await after.waitFor();
    assert.equal(await after.getAttribute('data-status'), 'interrupted');
    const diffText = await after.locator('[data-role="ai-diff"]').innerText();
    assert.match(diffText, /color="red"/);
    assert.match(diffText, /^\+# mine$/m);
    // The engine cannot tell the agent's change from the user's: the card
    // says so, and the page asks first.
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    // The engine's note of the rebuilt view, in the page's language.
    const note = after.locator('[data-role="ai-view-note"]');
    await until(() => note.count(), 'the note of the rebuilt view', async () =>
      (await after.innerText()) + '\n' + JSON.stringify((await api('GET', `/api/ai/sessions/${sid}?pj=${await pj()}`)).body));
    assert.equal(await note.getAttribute('data-note'), 'change_unattributed');
    assert.equal(await note.innerText(), 'The script changed during this session, but it cannot be told whether the AI or you changed it. '
      + 'Below is how it differs from the snapshot taken before the session.');
    await revertFromCard(after);
    assert.deepEqual(asked, ['The changes in the script may be your own. Reverting puts the script back as it was before the session, '
      + 'and your own changes are lost too. Revert anyway?']);
  } finally {
    clearControls();
  }
});

test('an edit whose project folder is moved away before it ends says it cannot tell, makes nothing where the folder was, and once the folder is back shows its change and reverts it', async () => {
  clearControls();
  fs.writeFileSync(path.join(ctl, 'gate-after'), '');
  fs.writeFileSync(path.join(ctl, 'report'), '');
  const away = figs + '-away';
  try {
    const { card, sid } = await editThatWaitsAfterItsWrite();
    fs.renameSync(figs, away);
    fs.writeFileSync(path.join(ctl, 'go'), '');
    await page.locator(`[data-role="ai-edit"] [data-session="${sid}"][data-final="true"]`).waitFor();
    assert.equal(await card.getAttribute('data-status'), 'done');
    const note = card.locator('[data-role="ai-view-note"][data-note="change_unknown"]');
    await until(() => note.count(), 'the note that the change cannot be told', async () =>
      (await card.innerText()) + '\n' + JSON.stringify((await api('GET', `/api/ai/sessions/${sid}?pj=${await pj()}`)).body));
    assert.equal(await note.innerText(), 'The script could not be read (its folder may have been moved away), so whether this session changed it is not known yet; '
      + 'the snapshot from before is kept, and the script is looked at again once it can be read.');
    // Neither a diff that deletes the script nor a word that it did not change.
    assert.equal(await card.locator('[data-role="ai-diff"]').count(), 0);
    assert.equal(await card.locator('[data-role="ai-unchanged"]').count(), 0);
    await shot('edit-folder-gone-en');
    await page.locator('[data-action="language"]').selectOption('zh-CN');
    await until(async () => (await note.innerText()).startsWith('读不到脚本（它所在的文件夹可能被移走了）'), 'the Chinese note');
    await shot('edit-folder-gone-zh');
    await page.locator('[data-action="language"]').selectOption('en-US');
    assert.ok(!fs.existsSync(figs), 'nothing is made where the project was: ' + (fs.existsSync(figs) ? fs.readdirSync(figs).join(', ') : ''));
    fs.renameSync(away, figs);
    // Back again: the history shows what the session wrote, and its Revert
    // needs no question (the script holds just that).
    await page.locator('[data-action="back"]').click();
    await page.locator('[data-action="show-ai"]').click();
    await page.locator('[data-action="ai-show-history"]').click();
    const history = page.locator('[data-role="ai-history"]');
    await history.locator('[data-role="history-search"]').press('Enter');
    await history.locator(`.ai-history-row[data-session="${sid}"] [data-action="history-open"]`).click();
    const shown = history.locator(`[data-role="ai-session"][data-session="${sid}"]`);
    await shown.locator('[data-role="ai-diff"]').waitFor();
    assert.match(await shown.locator('[data-role="ai-diff"]').innerText(), /^\+ax\.set_title\("Title", color="red"\)$/m);
    const asked = [];
    const listen = (d) => {
      asked.push(d.message());
      void d.dismiss();
    };
    page.on('dialog', listen);
    try {
      await revertFromCard(shown);
    } finally {
      page.off('dialog', listen);
    }
    assert.deepEqual(asked, []);
  } finally {
    // What was made where the folder was (it should be nothing) makes way
    // for the folder itself.
    if (fs.existsSync(away)) {
      fs.rmSync(figs, { recursive: true, force: true });
      fs.renameSync(away, figs);
    }
    fs.rmSync(path.join(ctl, 'report'), { force: true });
    clearControls();
  }
});

test('a line of the user’s own on an AI edit cut short by a killed engine is kept by its Revert, which says so first', async () => {
  clearControls();
  fs.writeFileSync(path.join(ctl, 'gate-after'), '');
  fs.writeFileSync(path.join(ctl, 'report'), '');
  try {
    const { card, sid } = await editThatWaitsAfterItsWrite();
    await until(async () => (await card.locator('[data-role="ai-transcript"] [data-kind="action"]').count()) > 0, 'the reported write');
    fs.appendFileSync(path.join(figs, 'plot.py'), '# my own line\n');
    await killAndRestartEngine();
    await openAiEdit({ keepScript: true });
    const after = page.locator(`[data-role="ai-edit"] [data-session="${sid}"][data-final="true"]`);
    await after.waitFor();
    const note = after.locator('[data-role="ai-view-note"][data-note="change_unattributed"]');
    await until(() => note.count(), 'the note of the rebuilt view', async () =>
      (await after.innerText()) + '\n' + JSON.stringify((await api('GET', `/api/ai/sessions/${sid}?pj=${await pj()}`)).body));
    const diffText = await after.locator('[data-role="ai-diff"]').innerText();
    assert.match(diffText, /color="red"/);
    assert.match(diffText, /^\+# my own line$/m);
    await page.locator('[data-action="language"]').selectOption('zh-CN');
    await until(async () => (await note.innerText()).startsWith('脚本在这次会话期间变了，但分不清是 AI 改的还是你自己改的'), 'the Chinese note');
    await shot('edit-hand-line-zh');
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await after.locator('[data-action="ai-revert"]').click();
    await after.locator('[data-role="ai-note"]').waitFor();
    assert.deepEqual(asked, ['脚本里在这次会话之后还有别的改动，可能是你自己的。回滚只撤掉 AI 的改动，别的改动留着。仍然回滚吗？']);
    assert.equal(script(), PLOT + '# my own line\n');
    await page.locator('[data-action="language"]').selectOption('en-US');
    assert.equal(await note.innerText(), 'The script changed during this session, but it cannot be told whether the AI or you changed it. '
      + 'Below is how it differs from the snapshot taken before the session.');
    await shot('edit-hand-line-en');
  } finally {
    fs.rmSync(path.join(ctl, 'report'), { force: true });
    clearControls();
  }
});

test('a file change the agent reports reads in the page’s language; a signed-out Codex stays in the With list with its sign-in', async () => {
  clearControls();
  fs.writeFileSync(path.join(ctl, 'report'), '');
  try {
    await openAiEdit();
    const known = await cardIds();
    await ask('sub:codex', '把标题改成红色');
    const card = await newestCard(known);
    await page.locator(`[data-session="${await card.getAttribute('data-session')}"][data-final="true"]`).waitFor();
    const parts = await card.locator('[data-role="ai-transcript"] [data-kind="action"]').allInnerTexts();
    assert.deepEqual(parts, ['✎ Edit a file']);
    assert.ok(!(await card.innerText()).includes('修改文件'));
    await revertFromCard(card);

    fs.writeFileSync(path.join(ctl, 'signed-out'), '');
    await api('GET', '/api/ai/capabilities?refresh=1');
    await openAiEdit();
    const option = page.locator('[data-role="ai-connection"] option[value="sub:codex"]');
    await option.waitFor({ state: 'attached' });
    assert.equal(await option.isDisabled(), true);
    assert.match(await option.innerText(), /^ChatGPT \(needs sign-in\)$/);
    const told = page.locator('[data-role="ai-edit"] [data-role="ai-signed-out"][data-connection="sub:codex"]');
    await told.waitFor();
    assert.match(await told.innerText(), /ChatGPT is signed out; sign in to use it\./);
    await told.locator('[data-agent="codex"][data-state="needs_auth"] [data-action="agent-login"]').waitFor();
    await shot('with-signed-out-en');
  } finally {
    fs.rmSync(path.join(ctl, 'report'), { force: true });
    fs.rmSync(path.join(ctl, 'signed-out'), { force: true });
    await api('GET', '/api/ai/capabilities?refresh=1');
  }
});

test('a request for an assistant that is signed out says so by its name and offers its sign-in and the AI settings on the panel', async () => {
  try {
    // The page still offers the assistant it saw ready; the engine finds
    // it signed out when the request comes.
    await openAiEdit();
    fs.writeFileSync(path.join(ctl, 'signed-out'), '');
    await api('GET', '/api/ai/capabilities?refresh=1');
    await ask('sub:codex', '把标题改成红色');
    const needs = page.locator('[data-role="ai-edit"] [data-role="ai-agent-needs"][data-error-code="ai_agent_needs_auth"]');
    await needs.waitFor();
    const text = await needs.innerText();
    assert.match(text, /Codex needs to be signed in first\./);
    assert.ok(!text.includes('ai_agent_needs_auth'), text);
    await needs.locator('[data-agent="codex"][data-state="needs_auth"] [data-action="agent-login"]').waitFor();
    await shot('needs-sign-in-en');
    await needs.locator('[data-action="ai-open-settings"]').click();
    await page.locator('[data-role="ai-settings"] [data-agent="codex"]').waitFor();
  } finally {
    fs.rmSync(path.join(ctl, 'signed-out'), { force: true });
    await api('GET', '/api/ai/capabilities?refresh=1');
  }
});

test('a history file that cannot be read is started anew, and the panel says so and where the old file is, in both languages', async () => {
  const cache = path.join(root, 'data', 'cache');
  const port = engine.port;
  await stopEngine(engine);
  for (const name of fs.readdirSync(cache)) if (name.startsWith('ai_history.sqlite3')) fs.rmSync(path.join(cache, name), { force: true });
  fs.writeFileSync(path.join(cache, 'ai_history.sqlite3'), 'not a database, just some words\n'.repeat(400));
  engine = await startEngine(engineVars, port, ['--figures', figs]);
  await page.goto('about:blank');
  await page.goto(engine.url.replace(`:${engine.port}/`, `:${relay.port}/`));
  await page.locator('.app[data-phase="ready"]').waitFor();
  await page.locator('[data-panel-id="Fig1.pdf"].tile').waitFor();
  await openAiEdit();
  const notice = page.locator('[data-role="ai-edit"] [data-role="ai-history-reset"]');
  await notice.waitFor();
  const kept = /cache\/ai_history\.damaged-\d{8}-\d{6}\.sqlite3/;
  const en = await notice.innerText();
  assert.match(en, /The AI history file could not be read, so the history was started anew/);
  assert.match(en, kept);
  assert.ok(!en.includes(root), en);
  const [name] = en.match(kept);
  assert.ok(fs.existsSync(path.join(root, 'data', name)), 'the old file is where the notice says');
  await shot('history-reset-en');
  await page.locator('[data-action="language"]').selectOption('zh-CN');
  await until(async () => /AI 历史文件无法读取/.test(await notice.innerText()), 'the Chinese notice');
  assert.match(await notice.innerText(), kept);
  await shot('history-reset-zh');
  await page.locator('[data-action="language"]').selectOption('en-US');
  // The history works again: an instruction's draft is kept.
  await page.locator('[data-role="ai-prompt"]').fill('把标题改成蓝色');
  await until(async () => (await api('GET', `/api/ai/drafts?pj=${await pj()}&file=Fig1.pdf`)).body?.draft?.text === '把标题改成蓝色', 'the saved draft');
  await page.locator('[data-role="ai-prompt"]').fill('');
  await notice.locator('[data-action="ai-history-reset-dismiss"]').click();
  await notice.waitFor({ state: 'detached' });
  assert.equal((await api('GET', `/api/ai/history?pj=${await pj()}`)).body.history_reset, undefined);
});
