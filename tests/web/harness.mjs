// What the browser suites share: the real engine started over loopback
// (`quorvel-cli --no-browser`, its landing address with the one-time nonce
// read from its banner), and Debian's chromium driven by playwright-core
// from the web build's work folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const BUILD = process.env.QUORVEL_BUILD_DIR || path.resolve(HERE, '..', '..', 'build');
export const WORK = process.env.QUORVEL_WEB_WORK || path.join(BUILD, 'web-work');
export const PYTHON = process.env.QUORVEL_TEST_PYTHON || '/usr/bin/python3';
export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = path.join(BUILD, 'web-test-artifacts');
export const CLI = path.join(BUILD, 'quorvel-cli');
export const WAIT = 90_000;

export const { chromium } = createRequire(path.join(WORK, 'package.json'))('playwright-core');

// The environment of an engine whose configuration, data and home folders
// lie in `root`, drawing with matplotlib's plain back end; `extra` adds to it.
//
// Nothing of it may leave 127.0.0.1: neither the start-up update check nor
// the page's own (automatic checks are switched off in a configuration
// written when the suite has none), nor usage data.
export function engineEnv(root, extra = {}) {
  const configFile = path.join(root, 'config', 'config.json');
  if (!fs.existsSync(configFile)) {
    fs.mkdirSync(path.dirname(configFile), { recursive: true });
    fs.writeFileSync(configFile, JSON.stringify({ updates: { auto_check: false } }));
  }
  const env = { ...process.env };
  for (const k of ['QUORVEL_MIGRATE_LEGACY_CONFIG_DIR', 'QUORVEL_MIGRATE_LEGACY_DATA_DIR', 'QUORVEL_CLI']) delete env[k];
  return Object.assign(env, {
    QUORVEL_CONFIG_DIR: path.join(root, 'config'),
    QUORVEL_DATA_DIR: path.join(root, 'data'),
    HOME: path.join(root, 'home'),
    MPLBACKEND: 'Agg',
    PYTHONDONTWRITEBYTECODE: '1',
    QUORVEL_NO_UPDATE_CHECK: '1',
    QUORVEL_NO_TELEMETRY: '1',
    // An install of a coding agent takes the npm road (a stand-in npm)
    // instead of downloading the shipped lock's copy from the registry.
    QUORVEL_MANAGED_CLI_LOCK: path.join(root, 'no-managed-cli-lock.json'),
    ...extra,
  });
}

// The package index of package_index.py on 127.0.0.1 with toy packages of
// `names`: {proc, url}. Its toy wheels go in `root` (the suite's own folder,
// removed with it); the index ends when its standard input closes.
export function startPackageIndex(root, names) {
  return new Promise((resolve, reject) => {
    const proc = spawn(PYTHON, ['-B', path.join(HERE, 'package_index.py'), ...names],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, TMPDIR: root } });
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d.toString();
      const line = out.split('\n').find((l) => l.startsWith('http://127.0.0.1:'));
      if (line) resolve({ proc, url: line.trim() });
    });
    proc.once('exit', (code) => reject(new Error(`the package index ended with ${code}`)));
  });
}

// A JSON call made by the page itself (its session, its origin):
// {status, body}, body null when the answer is not JSON.
export function pageApi(page) {
  return (method, url, body) =>
    page.evaluate(
      async ([m, u, b]) => {
        const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
        return { status: r.status, body: await r.json().catch(() => null) };
      },
      [method, url, body],
    );
}

// A Chinese character: none belongs on the English interface.
export const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// The visible text of the page's interface, but the language chooser's own
// name for Chinese.
export async function interfaceText(page) {
  const text = await page.locator('.app').evaluateAll((els) => els.map((e) => e.innerText).join('\n'));
  return text.split('\n').filter((l) => l !== '中文').join('\n');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts `quorvel-cli --no-browser` and waits for its banner with the
// landing address (which carries the one-time nonce).
export async function startEngine(env, fixedPort, extraArgs = []) {
  const port = fixedPort ?? (await freePort());
  const proc = spawn(CLI, ['--no-browser', '--port', String(port), ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  const err = [];
  proc.stderr.on('data', (d) => err.push(d.toString()));
  const url = await new Promise((resolve, reject) => {
    let buf = '';
    let found = null;
    const timer = setTimeout(() => reject(new Error('engine did not start:\n' + out.join('') + err.join(''))), 60_000);
    proc.stdout.on('data', (d) => {
      buf += d.toString();
      out.push(d.toString());
      for (const line of buf.split('\n')) {
        if (!found && line.startsWith('    http://127.0.0.1:')) found = line.trim();
        if (found && line.includes('按 Ctrl+C 停止 Quorvel。')) {
          clearTimeout(timer);
          resolve(found);
        }
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`engine exited with ${code}:\n${out.join('')}${err.join('')}`));
    });
  });
  return { proc, url, port, stderr: err };
}

export function stopEngine(engine) {
  return new Promise((resolve) => {
    if (!engine || engine.proc.exitCode !== null) return resolve();
    const kill = setTimeout(() => engine.proc.kill('SIGKILL'), 20_000);
    engine.proc.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    engine.proc.kill('SIGINT');
  });
}

// A headless chromium with its own profile folder.
export function launchBrowser(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'en-US',
    viewport: { width: 1400, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    ...options,
  });
}

// A tab of the browser whose stand-in of the desktop shell's bridge lets
// the test deliver the events the window sends: `window.__emit(event,
// payload)`, as a second launch's `quorvel:open`.
export async function tabWithShellBridge(context, url) {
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
  await tab.goto(url);
  await tab.locator('.app[data-phase="ready"]').waitFor();
  await tab.waitForFunction(() => window.__shellHandlers.some(([e]) => e === 'quorvel:open'));
  return tab;
}

export function exited(proc) {
  return new Promise((resolve) => (proc.exitCode !== null ? resolve(proc.exitCode) : proc.once('exit', (code) => resolve(code))));
}

// Starts `quorvel-cli run` of `argv` from a terminal in `cwd` for the
// project `figs`, with the engine's data folder under `root`: the process,
// what it says, the id of its run waiting for approval, and its exit code
// once it has ended. The process is added to `children`.
export async function terminalRun({ root, figs, env, argv, cwd = figs, children }) {
  const nativeDir = path.join(root, 'data', 'session', 'native');
  const known = fs.existsSync(nativeDir) ? fs.readdirSync(nativeDir) : [];
  const run = spawn(CLI, ['run', '--x-no-desktop', '--project', figs, '--', ...argv], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(run);
  const out = { text: '' };
  run.stdout.on('data', (d) => (out.text += d.toString()));
  run.stderr.on('data', (d) => (out.text += d.toString()));
  const done = exited(run);
  let id = null;
  for (let i = 0; i < 1200 && !id && run.exitCode === null; i++) {
    const found = fs.existsSync(nativeDir) ? fs.readdirSync(nativeDir).filter((n) => /^[0-9a-f]{32}\.json$/.test(n) && !known.includes(n)) : [];
    if (found.length) id = found[0].slice(0, -5);
    else await new Promise((r) => setTimeout(r, 50));
  }
  if (!id) throw new Error('no pending run appeared:\n' + out.text);
  return { run, out, id, done };
}

// A relay on its own port in front of the engine: it forwards the bytes
// (naming the engine's port in the Host and Origin lines, which the engine
// checks), and can cut every connection, refuse new ones, or answer the
// next request itself with an error.
export async function startRelay(target) {
  const port = await freePort();
  const sockets = new Set();
  const state = { accepting: true, refuseNext: 0 };
  const here = `127.0.0.1:${port}`;
  const there = `127.0.0.1:${target}`;
  const rewrite = (d) => Buffer.from(d.toString('latin1').split(here).join(there), 'latin1');
  const server = net.createServer((client) => {
    if (!state.accepting) return client.destroy();
    const upstream = net.connect(target, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on('data', (d) => {
      // The engine's side refuses the next events stream with an error
      // answer, whichever connection carries it.
      if (state.refuseNext > 0 && d.toString('latin1').startsWith('GET /api/events')) {
        state.refuseNext--;
        upstream.destroy();
        client.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      upstream.write(rewrite(d));
    });
    upstream.pipe(client);
    for (const sock of [client, upstream]) {
      sock.on('error', end);
      sock.on('close', end);
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    port,
    state,
    cut() {
      for (const s of sockets) s.destroy();
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
