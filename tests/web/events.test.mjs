// The page's events stream when the connection to the engine breaks, in
// Debian's chromium against the real engine reached through a loopback
// relay that the test can cut: a dropped stream comes back and its notice
// goes; a reconnect the engine's side refuses (the browser then gives up on
// that stream for good) is opened again by the page, which then hears the
// engine's events again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, engineEnv, launchBrowser, startEngine, startRelay, stopEngine, WAIT } from './harness.mjs';

const EXAMPLE = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'examples', 'figures');

let root;
let engine;
let relay;
let context;
let page;

const notice = () => page.locator('.notice', { hasText: 'reconnecting' });
const streamState = (want) => page.waitForFunction((w) => document.documentElement.dataset.events === w, want, { timeout: WAIT });

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-events-'));
  const figs = path.join(root, 'figs');
  fs.mkdirSync(figs, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  for (const f of ['line_plot.py', 'line_plot.pdf']) fs.copyFileSync(path.join(EXAMPLE, f), path.join(figs, f));
  engine = await startEngine(engineEnv(root), undefined, ['--figures', figs]);
  relay = await startRelay(engine.port);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await launchBrowser(path.join(root, 'chromium-profile'));
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  await page.goto(engine.url.replace(`:${engine.port}/`, `:${relay.port}/`));
  await page.locator('.app[data-phase="ready"]').waitFor();
  await streamState('open');
});

after(async () => {
  await context?.close().catch(() => {});
  await relay?.close();
  await stopEngine(engine);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a dropped stream comes back by itself and the notice goes', async () => {
  relay.state.accepting = false;
  relay.cut();
  await streamState('down');
  await notice().waitFor();
  relay.state.accepting = true;
  await streamState('open');
  await notice().waitFor({ state: 'detached' });
});

test('a reconnect answered with an error is opened again by the page, and events reach it again', async () => {
  relay.state.accepting = false;
  relay.cut();
  await streamState('down');
  await notice().waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'events-reconnecting.png') });
  // The browser's own reconnect gets the error and gives that stream up.
  relay.state.refuseNext = 1;
  relay.state.accepting = true;
  await streamState('open');
  await notice().waitFor({ state: 'detached' });
  assert.equal(relay.state.refuseNext, 0);
  // The stream open now is the page's own: a data path rule made by
  // another caller reaches the rules shown by its event, with no reload.
  await page.locator('[data-action="show-environment"]').click();
  await page.locator('[data-role="environment"]').waitFor();
  const chosen = path.join(root, 'elsewhere', 'values.csv');
  fs.mkdirSync(path.dirname(chosen), { recursive: true });
  fs.writeFileSync(chosen, '1,2\n');
  const made = await page.evaluate(async (c) => {
    const pj = document.querySelector('.app').getAttribute('data-project-id');
    const r = await fetch('/api/engine/input-remap?pj=' + pj, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ requested: 'data/values.csv', chosen: c, chosen_kind: 'file' }),
    });
    return r.status;
  }, chosen);
  assert.equal(made, 200);
  await page.locator('[data-role="remap-rules"] [data-rule-from]').waitFor();
});
