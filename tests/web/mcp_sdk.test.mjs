// The MCP SDK's own TypeScript client drives `quorvel-cli mcp` over stdio:
// initialize, tools, resources (a canvas page made here) and ping.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { CLI, PYTHON, WORK } from './harness.mjs';

const sdk = createRequire(path.join(WORK, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

let root;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-mcp-sdk-'));
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'project'));
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

function serverEnv(extra = {}) {
  const env = { ...process.env, HOME: path.join(root, 'home'), QUORVEL_CONFIG_DIR: path.join(root, 'config'),
    QUORVEL_DATA_DIR: path.join(root, 'data'), QUORVEL_NO_UPDATE_CHECK: '1', QUORVEL_NO_JOURNAL_SYNC: '1',
    QUORVEL_MCP_ROOTS: path.join(root, 'project'), ...extra };
  delete env.QUORVEL_MCP_WIDGET;
  if (extra.QUORVEL_MCP_WIDGET) env.QUORVEL_MCP_WIDGET = extra.QUORVEL_MCP_WIDGET;
  return env;
}

async function connect(extra) {
  const transport = new StdioClientTransport({ command: CLI, args: ['mcp'], env: serverEnv(extra),
    cwd: path.join(root, 'project'), stderr: 'pipe' });
  const client = new Client({ name: 'quorvel-sdk-test', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  return client;
}

test('initialize, tools and ping without a canvas page', async () => {
  const client = await connect({ QUORVEL_MCP_WIDGET: path.join(root, 'no-canvas.html') });
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quorvel', title: 'Quorvel', version: '0.21.1' });
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: false });
    assert.equal(caps.resources, undefined);
    assert.match(client.getInstructions(), /quorvel_open_figure/);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 12);
    assert.equal(tools[0].name, 'quorvel_health');
    assert.equal(tools.at(-1).name, 'quorvel_list_journals');
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object');
      assert.equal(t.inputSchema.additionalProperties, false);
      assert.equal(t._meta, undefined);
    }
    assert.equal(tools[1].title, '打开一张 Quorvel 图');
    assert.deepEqual(await client.ping(), {});
    await assert.rejects(client.callTool({ name: 'quorvel_nope', arguments: {} }),
      (e) => e.code === -32601 && e.message.includes('没有这个工具: quorvel_nope'));
    const health = await client.callTool({ name: 'quorvel_health', arguments: {} });
    assert.equal(health.isError, undefined);
    assert.equal(health.structuredContent.mode, 'engine');
    assert.deepEqual(health.structuredContent.roots, [path.join(root, 'project')]);
    assert.deepEqual(health.structuredContent.sessions, []);
    assert.match(health.content[0].text, /^引擎就绪（quorvel 0\.21\.1）/);
  } finally {
    await client.close();
  }
});

test('the canvas page as a resource', async () => {
  const page = path.join(root, 'canvas.html');
  fs.writeFileSync(page, '<!doctype html><title>画布</title>');
  const client = await connect({ QUORVEL_MCP_WIDGET: page });
  try {
    assert.deepEqual(client.getServerCapabilities().resources, { listChanged: false, subscribe: false });
    const { resources } = await client.listResources();
    assert.equal(resources.length, 1);
    assert.equal(resources[0].uri, 'ui://quorvel/canvas/v1.html');
    assert.equal(resources[0].mimeType, 'text/html;profile=mcp-app');
    const read = await client.readResource({ uri: 'ui://quorvel/canvas/v1.html' });
    assert.equal(read.contents[0].text, '<!doctype html><title>画布</title>');
    assert.deepEqual(read.contents[0]._meta, resources[0]._meta);
    await assert.rejects(client.readResource({ uri: 'ui://quorvel/other.html' }),
      (e) => e.code === -32602 && e.message.includes('没有这个资源: ui://quorvel/other.html'));
    const { tools } = await client.listTools();
    const withMeta = tools.filter((t) => t._meta).map((t) => t.name);
    assert.deepEqual(withMeta, ['quorvel_open_figure', 'quorvel_apply_overrides']);
    assert.equal(tools[1]._meta['ui/resourceUri'], 'ui://quorvel/canvas/v1.html');
  } finally {
    await client.close();
  }
});

// The page the build ships beside the engine, where the server looks for it
// when nothing else is named.
test('the shipped canvas page as a resource', async () => {
  const client = await connect();
  try {
    assert.deepEqual(client.getServerCapabilities().resources, { listChanged: false, subscribe: false });
    const read = await client.readResource({ uri: 'ui://quorvel/canvas/v1.html' });
    const page = read.contents[0];
    assert.equal(page.mimeType, 'text/html;profile=mcp-app');
    assert.equal(page.text, fs.readFileSync(path.join(path.dirname(CLI), 'resources', 'widget', 'canvas.html'), 'utf8'));
    assert.match(page.text, /^<!doctype html>/);
    assert.match(page.text, /<script type="module">/);
    // One self-contained file: it loads nothing and names no address.
    assert.doesNotMatch(page.text, /<script[^>]*\bsrc=|<link[^>]*\bhref=/);
    assert.doesNotMatch(page.text, /https?:\/\/(?!www\.w3\.org)/);
    // Its calls go through the host as tool calls of this server.
    for (const tool of ['quorvel_session_state', 'quorvel_apply_overrides', 'quorvel_preflight', 'quorvel_export'])
      assert.ok(page.text.includes(tool), tool);
    assert.deepEqual(page._meta.ui.csp, { connectDomains: [], resourceDomains: [] });
    const health = await client.callTool({ name: 'quorvel_health', arguments: {} });
    assert.doesNotMatch(health.content[0].text, /画布资源缺失|build_mcp_widget/);
  } finally {
    await client.close();
  }
});

// The fix-mode relay, as a coding agent's own MCP client sees it, against
// a small stand-in of the engine's callback routes on 127.0.0.1.
test('the fix-mode relay under the SDK client', async () => {
  const http = await import('node:http');
  const seen = [];
  const engine = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, token: req.headers['x-quorvel-fix-token'], body });
      res.setHeader('Content-Type', 'application/json');
      if (req.url.endsWith('/tools')) {
        res.end(JSON.stringify({ tools: [{ name: 'finish', description: 'Ends it.',
          inputSchema: { type: 'object', properties: { outcome: { type: 'string' } } } }] }));
      } else if (JSON.parse(body).name === 'finish') {
        res.end(JSON.stringify({ content: 'The session is finished. Reply with nothing more.', is_error: false }));
      } else {
        res.statusCode = 403;
        res.end('{"error":"fix_tool_forbidden"}');
      }
    });
  });
  await new Promise((r) => engine.listen(0, '127.0.0.1', r));
  const port = engine.address().port;
  const transport = new StdioClientTransport({ command: CLI,
    args: ['fix-mcp', '--url', `http://127.0.0.1:${port}`, '--fix-id', 'fx_sdk'],
    env: serverEnv({ QUORVEL_FIX_TOKEN: 'sdk-token' }), stderr: 'pipe' });
  const client = new Client({ name: 'quorvel-sdk-test', version: '1.0.0' }, { capabilities: {} });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'quorvel_fix', version: '1' });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['finish']);
    const done = await client.callTool({ name: 'finish', arguments: { outcome: 'fixed' } });
    assert.deepEqual(done, { content: [{ type: 'text', text: 'The session is finished. Reply with nothing more.' }],
      isError: false });
    const refused = await client.callTool({ name: 'read_file', arguments: {} });
    assert.deepEqual(refused.content, [{ type: 'text', text: 'Quorvel could not run this tool (http_403).' }]);
    assert.equal(refused.isError, true);
    assert.deepEqual(seen.map((s) => [s.method, s.url, s.token]), [
      ['GET', '/api/ai/fix/fx_sdk/tools', 'sdk-token'],
      ['POST', '/api/ai/fix/fx_sdk/tool', 'sdk-token'],
      ['POST', '/api/ai/fix/fx_sdk/tool', 'sdk-token']]);
  } finally {
    await client.close();
    engine.close();
  }
});

// A figures folder three levels below the test's own folder, so that no
// registry above it is ever taken for its project.
function figuresFolder() {
  const figs = path.join(root, 'a', 'b', 'c', 'figs');
  fs.mkdirSync(figs, { recursive: true });
  const head = 'import matplotlib\nmatplotlib.use("Agg")\nimport matplotlib.pyplot as plt\n';
  fs.writeFileSync(path.join(figs, 'fig1.py'), head + [
    'def main():',
    '    fig, ax = plt.subplots(figsize=(3.5, 2.5))',
    '    ax.plot([0, 1, 2], [1, 3, 2], label="a")',
    '    ax.set_title("Original title")',
    '    ax.legend()',
    '    fig.savefig("fig1.pdf")',
    'if __name__ == "__main__":',
    '    main()', ''].join('\n'));
  fs.writeFileSync(path.join(figs, 'two.py'), head + [
    'fig, ax = plt.subplots(figsize=(3, 2))',
    'ax.bar([1, 2, 3], [3, 1, 2])',
    'fig.savefig("twoa.pdf")',
    'fig2, ax2 = plt.subplots(figsize=(3, 2))',
    'ax2.scatter([1, 2, 3], [2, 3, 1])',
    'fig2.savefig("twob.pdf")', ''].join('\n'));
  fs.writeFileSync(path.join(figs, 'args.py'), 'import argparse\n' + head + [
    'p = argparse.ArgumentParser()',
    'p.add_argument("--out", default=None)',
    'p.add_argument("--freq", type=float, default=1.0)',
    'a = p.parse_args()',
    'fig, ax = plt.subplots(figsize=(3, 2))',
    'ax.plot([0, 1, 2], [0, a.freq, 0])',
    'ax.set_title("freq %g" % a.freq)',
    'fig.savefig("argsfig.pdf")', ''].join('\n'));
  for (const script of ['fig1.py', 'two.py', 'args.py']) execFileSync(PYTHON, [script], { cwd: figs });
  return figs;
}

const bytes = (value) => Buffer.byteLength(JSON.stringify(value), 'utf8');

test('open, apply, state, preflight, export and close a real figure', async () => {
  const figs = figuresFolder();
  const client = await connect({ QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' });
  try {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const opened = await call('quorvel_open_figure', { script_path: path.join(figs, 'fig1.py') });
    const sc = opened.structuredContent;
    assert.equal(opened.isError, undefined, opened.content[0].text);
    assert.equal(sc.ok, true);
    assert.match(sc.session_id, /^s-[0-9a-f]{12}$/);
    assert.equal(sc.reused, false);
    assert.equal(sc.stem, 'fig1');
    assert.equal(sc.script, 'fig1.py');
    assert.deepEqual(sc.registry.stems, ['argsfig', 'fig1', 'twoa', 'twob']);
    assert.deepEqual(Object.keys(sc.profile), ['profile_id', 'profile_version', 'label']);
    assert.match(sc.patch_hash, /^sha256:[0-9a-f]{64}$/);
    assert.match(sc.svg, /<svg/);
    assert.ok(Number.isInteger(sc.preflight.counts.error));
    assert.ok(opened.content[0].text.startsWith(`已打开 fig1（会话 ${sc.session_id}）`));
    const title = sc.manifest.elements.find((e) => e.role === 'title');
    assert.ok(title.bbox && title.editable.some((p) => p.prop === 'text'));

    // The same open of the unedited figure answers the same session.
    const again = await call('quorvel_open_figure', { script_path: path.join(figs, 'fig1.py') });
    assert.equal(again.structuredContent.session_id, sc.session_id);
    assert.equal(again.structuredContent.reused, true);

    const patches = [{ gid: title.gid, prop: 'text', value: 'Changed by MCP' }, { gid: 7, prop: 'text', value: 'x' }];
    const full = await call('quorvel_apply_overrides', { session_id: sc.session_id, patches });
    assert.equal(full.structuredContent.applied, 1);
    assert.deepEqual(full.structuredContent.rejected.map((r) => [r.index, r.reason]), [[1, 'bad_gid']]);
    assert.equal(full.structuredContent.canonical_patch_count, 1);
    assert.notEqual(full.structuredContent.patch_hash, sc.patch_hash);
    assert.ok(full.structuredContent.manifest);

    const summary = await call('quorvel_apply_overrides', { session_id: sc.session_id, patches: patches.slice(0, 1), summary: true });
    assert.ok(bytes(summary) < 16384, `${bytes(summary)} bytes`);
    assert.equal(summary.structuredContent.manifest, undefined);
    assert.equal(summary.structuredContent.svg, undefined);
    assert.deepEqual(summary.structuredContent.elided.fields, ['manifest', 'svg']);
    assert.equal(summary.structuredContent.patch_hash, full.structuredContent.patch_hash);
    assert.match(summary.content[0].text, /个可编辑元素/);

    const reset = await call('quorvel_apply_overrides', { session_id: sc.session_id, patches: [], summary: true });
    assert.equal(reset.structuredContent.patch_hash, sc.patch_hash);
    await call('quorvel_apply_overrides', { session_id: sc.session_id, patches: patches.slice(0, 1), summary: true });

    const state = await call('quorvel_session_state', { session_id: sc.session_id });
    assert.deepEqual(state.structuredContent.patches, patches.slice(0, 1));
    assert.ok(state.structuredContent.manifest && state.structuredContent.svg.includes('<svg'));
    assert.equal(state.structuredContent.last_apply.patch_hash, full.structuredContent.patch_hash);

    const pre = await call('quorvel_preflight', { session_id: sc.session_id });
    for (const k of ['counts', 'blocking', 'needs_confirm', 'errors', 'warnings', 'not_verifiable', 'suggestions', 'report'])
      assert.ok(k in pre.structuredContent, k);
    assert.equal(pre.content[0].text, pre.structuredContent.report);

    const exported = await call('quorvel_export', { session_id: sc.session_id, formats: ['pdf', 'png', 'svg'], dpi: 300 });
    const ex = exported.structuredContent;
    assert.equal(ex.status, 'done', exported.content[0].text);
    assert.deepEqual(ex.files.map((f) => [f.format, f.status]), [['pdf', 'done'], ['png', 'done'], ['svg', 'done']]);
    for (const f of ex.files) {
      assert.equal(path.dirname(f.path), ex.export_dir);
      assert.equal(fs.statSync(f.path).size, f.bytes);
    }
    const pdf = ex.files[0].path;
    execFileSync('qpdf', ['--check', pdf]);
    assert.match(execFileSync('pdftotext', [pdf, '-']).toString(), /Changed by MCP/);
    const png = fs.readFileSync(ex.files[1].path);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), Math.round(3.5 * 300));  // 3.5 in at 300 dpi
    assert.match(fs.readFileSync(ex.files[2].path, 'utf8'), /<svg/);
    assert.match(fs.readFileSync(ex.files[2].path, 'utf8'), /<text\b[^>]*>Changed by MCP<\/text>/);  // text stays text
    const proof = JSON.parse(fs.readFileSync(ex.proof_path, 'utf8'));
    assert.equal(proof.kind, 'quorvel-proof');
    assert.equal(proof.version, 2);
    assert.equal(proof.source, 'codex-mcp');
    assert.equal(proof.patch_hash, full.structuredContent.patch_hash);
    assert.deepEqual(proof.files, ex.files.map((f) => f.path));

    // 150 dpi is below the profile's minimum, an error there: nothing is
    // written unless the user asked for it explicitly.
    const before = fs.readdirSync(ex.export_dir).length;
    const blocked = await call('quorvel_export', { session_id: sc.session_id, formats: ['png'], dpi: 150 });
    assert.equal(blocked.isError, true);
    assert.equal(blocked.structuredContent.code, 'preflight_blocked');
    assert.ok(blocked.structuredContent.preflight.errors.some((i) => i.id === 'raster-dpi'));
    assert.equal(fs.readdirSync(ex.export_dir).length, before);
    const forced = await call('quorvel_export', { session_id: sc.session_id, formats: ['png'], dpi: 150, explicit_confirm: true, proof: false });
    assert.equal(forced.structuredContent.status, 'done');
    assert.equal(forced.structuredContent.forced, true);
    assert.ok(forced.structuredContent.acknowledged.includes('raster-dpi'));
    assert.equal(forced.structuredContent.proof_path, undefined);

    const closed = await call('quorvel_close_session', { session_id: sc.session_id });
    assert.deepEqual(closed.structuredContent, { ok: true, closed: true, session_id: sc.session_id, project: figs, stem: 'fig1' });
    const twice = await call('quorvel_close_session', { session_id: sc.session_id });
    assert.equal(twice.isError, undefined);
    assert.equal(twice.structuredContent.closed, false);
    const gone = await call('quorvel_session_state', { session_id: sc.session_id });
    assert.equal(gone.isError, true);
    assert.equal(gone.structuredContent.code, 'unknown_session');
  } finally {
    await client.close();
  }
});

// A member the patch form does not know travels with the entry; the
// worker's answer writes its own `reason` over the caller's, and the entry
// is judged by what it edits.
test('an entry with a reason of its own is judged by what it edits', async () => {
  const figs = path.join(root, 'a', 'b', 'c', 'figs');
  if (!fs.existsSync(figs)) figuresFolder();
  const client = await connect({ QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' });
  try {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const opened = await call('quorvel_open_figure', { script_path: path.join(figs, 'fig1.py') });
    assert.equal(opened.isError, undefined, opened.content[0].text);
    const sid = opened.structuredContent.session_id;
    const title = opened.structuredContent.manifest.elements.find((e) => e.role === 'title');
    const ghost = { gid: 'axes_9.c', prop: 'text', value: 'v', reason: 'mine' };
    const good = { gid: title.gid, prop: 'text', value: 'Kept with a reason', reason: 'unknown_gid' };
    const applied = await call('quorvel_apply_overrides', { session_id: sid, patches: [ghost, good], summary: true });
    const sc = applied.structuredContent;
    assert.equal(applied.isError, undefined, applied.content[0].text);
    assert.equal(sc.applied, 1);
    assert.equal(sc.rejected_count, 1);
    assert.deepEqual(sc.rejected.map((r) => [r.index, r.reason]), [[0, 'unknown_gid']]);
    assert.deepEqual(JSON.parse(sc.rejected[0].entry), ghost);
    assert.match(applied.content[0].text, /#0 unknown_gid/);
    const state = await call('quorvel_session_state', { session_id: sid });
    assert.deepEqual(state.structuredContent.patches, [good]);
    assert.ok(state.structuredContent.manifest.elements.some((e) => e.editable?.some((p) => p.value === 'Kept with a reason')));
    await call('quorvel_close_session', { session_id: sid });
  } finally {
    await client.close();
  }
});

test('a batch open, scope refusals and argv scope', async () => {
  const figs = path.join(root, 'a', 'b', 'c', 'figs');
  if (!fs.existsSync(figs)) figuresFolder();
  const client = await connect({ QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' });
  try {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const batch = await call('quorvel_open_figure', { project_path: figs, stems: [' twoa ', 'twob', 'twoa', 'nope'] });
    const b = batch.structuredContent;
    assert.equal(b.mode, 'batch');
    assert.equal(b.status, 'partial');
    assert.deepEqual(b.requested, ['twoa', 'twob', 'nope']);
    assert.deepEqual(b.opened.map((e) => e.stem), ['twoa', 'twob']);
    assert.deepEqual(b.failed.map((e) => [e.stem, e.code]), [['nope', 'stem_not_parameterizable']]);
    assert.equal(b.canvas_ui.code, 'batch_open');
    for (const e of b.opened) assert.equal(e.manifest, undefined);
    await assert.rejects(call('quorvel_open_figure', { project_path: figs, stems: ['twoa'], stem: 'twoa' }),
      (e) => e.code === -32602);
    await assert.rejects(call('quorvel_open_figure', { project_path: figs, argv: [], run_config: 'rc_000000000000' }),
      (e) => e.code === -32602 && e.message.includes('argv 与 run_config 二选一'));

    const withPng = await call('quorvel_open_figure', { script_path: path.join(figs, 'two.py'), stem: 'twob', include_png: true });
    const picture = Buffer.from(withPng.structuredContent.preview_png_base64, 'base64');
    assert.equal(picture.subarray(1, 4).toString(), 'PNG');
    assert.equal(picture.readUInt32BE(16), 1600);

    const outside = await call('quorvel_open_figure', { script_path: '/etc/hostname' });
    assert.equal(outside.isError, true);
    assert.equal(outside.structuredContent.code, 'path_out_of_scope');
    assert.deepEqual(outside.structuredContent.roots, [figs]);
    assert.ok(outside.structuredContent.recovery);

    const args = path.join(figs, 'args.py');
    for (const argv of [['--out=/etc/x'], ['-o/etc/x'], ['@more.txt'], ['--out', '../../../../../x']]) {
      const r = await call('quorvel_open_figure', { script_path: args, argv });
      assert.equal(r.structuredContent.code, 'argv_path_out_of_scope', JSON.stringify(argv));
      assert.equal(r.structuredContent.requirements[0].kind, 'script_arguments');
    }
    const ok = await call('quorvel_open_figure', { script_path: args, argv: ['--freq', '2'] });
    assert.equal(ok.isError, undefined, ok.content[0].text);
    assert.deepEqual(Object.keys(ok.structuredContent.run_config), ['id', 'argv_count', 'source']);
    assert.equal(ok.structuredContent.run_config.argv_count, 2);
    assert.match(ok.structuredContent.run_config.id, /^rc_[0-9a-f]{12}$/);
    assert.ok(ok.structuredContent.manifest.elements.some((e) => e.editable?.some((p) => p.value === 'freq 2')));
  } finally {
    await client.close();
  }
});

// A figure whose legend runs into a note once the figure is narrower, and
// one whose legend title keeps its face when the family changes; like the
// folder above, three levels below the test's own folder.
function normaliseFolder() {
  const figs = path.join(root, 'n', 'b', 'c', 'figs');
  fs.mkdirSync(figs, { recursive: true });
  const scripts = {
    'legend.py': ['ax.set_xlim(0, 10)', 'ax.set_ylim(0, 10)', 'ax.text(0.5, 0.92, "note", transform=ax.transAxes)',
      'ax.legend(loc="upper right")', 'fig.savefig("legend.pdf")'],
    'titled.py': ['ax.legend(title="Group")', 'fig.savefig("titled.pdf")'],
  };
  for (const [script, tail] of Object.entries(scripts)) {
    fs.writeFileSync(path.join(figs, script), ['import matplotlib', 'matplotlib.use("Agg")', 'import matplotlib.pyplot as plt',
      'fig, ax = plt.subplots(figsize=(3.5, 2.5))', 'ax.plot([0, 10], [1, 2], label="data")', ...tail, ''].join('\n'));
    execFileSync(PYTHON, [script], { cwd: figs });
  }
  return figs;
}

const exportedFiles = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => !n.startsWith('.')) : []);

async function portInUse(port) {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

test('normalise, check the replay and refresh the project of a real figure', async () => {
  const figs = normaliseFolder();
  const data = path.join(root, 'data');
  const exportDir = path.join(figs, 'quorvelfile', 'export');
  const client = await connect({ QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' });
  try {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const opened = await call('quorvel_open_figure', { script_path: path.join(figs, 'legend.py') });
    assert.equal(opened.isError, undefined, opened.content[0].text);
    const id = opened.structuredContent.session_id;
    const b0 = opened.structuredContent.patch_hash;

    // The hot session equals a fresh replay, element by element.
    const replay = await call('quorvel_verify_replay', { session_id: id });
    assert.equal(replay.isError, undefined, replay.content[0].text);
    assert.equal(replay.structuredContent.ok, true);
    assert.equal(replay.structuredContent.compared_elements, opened.structuredContent.manifest.elements.length);
    assert.deepEqual(replay.structuredContent.divergence, []);
    assert.equal(replay.structuredContent.hot_manifest_hash, replay.structuredContent.fresh_manifest_hash);
    assert.match(replay.content[0].text, /^一致：热态与全新 worker 全量重放逐元素相同/);

    // Targets the figure already meets: nothing rendered, nothing written.
    const same = await call('quorvel_normalize_figure', { session_id: id, width_mm: 88.9, height_mm: 63.5 });
    assert.equal(same.structuredContent.ok, true, same.content[0].text);
    assert.equal(same.structuredContent.exit, 'nothing_to_do');
    assert.equal(same.structuredContent.patch_hash, b0);
    assert.match(same.content[0].text, /^规范化：目标（width_mm=88\.9、height_mm=63\.5）与当前状态一致/);

    // A family the machine does not have: back at B0, no file.
    const font = await call('quorvel_normalize_figure', { session_id: id, font_family: 'NoSuchFamilyQv' });
    assert.equal(font.structuredContent.ok, false);
    assert.equal(font.structuredContent.exit, 'font_unavailable');
    assert.equal(font.structuredContent.rolled_back, true);
    assert.equal(font.structuredContent.patch_hash, b0);
    assert.ok(font.structuredContent.verdict.font_unresolved.length > 0);
    assert.deepEqual(exportedFiles(exportDir), []);
    let state = await call('quorvel_session_state', { session_id: id });
    assert.equal(state.structuredContent.patch_hash, b0);
    assert.deepEqual(state.structuredContent.patches, []);

    const bad = await call('quorvel_normalize_figure', { session_id: id, width_mm: -3 });
    assert.equal(bad.isError, true);
    assert.equal(bad.structuredContent.code, 'bad_targets');

    // 45 mm wide: the tick labels need the margins and the legend must move
    // off the note; the files pass acceptance and the session is committed.
    const done = await call('quorvel_normalize_figure', { session_id: id, width_mm: 45, evidence: true, replay_check: true });
    const n = done.structuredContent;
    assert.equal(n.ok, true, done.content[0].text);
    assert.equal(n.exit, 'done');
    assert.equal(n.rolled_back, false);
    assert.match(n.contract.contract_id, /^c-[0-9a-f]{12}$/);
    assert.equal(n.baseline.patch_hash, b0);
    assert.deepEqual(n.baseline.original_artifact, { path: 'legend.pdf', size_mm: [88.9, 63.5], mismatch: false, error: null });
    assert.deepEqual(n.plan.notes, ['只指定了宽度：高度按原图长宽比推为 32.143 mm']);
    assert.deepEqual(n.size_mm.map((v) => Math.round(v * 100) / 100), [45, 32.14]);
    const legendMoves = n.adjustments.filter((a) => a.reason === 'legend');
    assert.equal(legendMoves.length, 1, JSON.stringify(n.adjustments));
    assert.equal(legendMoves[0].gid, 'axes_0.legend');
    assert.equal(legendMoves[0].before, 'upper right');
    assert.notEqual(legendMoves[0].after, 'upper right');
    assert.ok(n.patches.some((p) => p.gid === 'axes_0.legend' && p.prop === 'loc' && p.value === legendMoves[0].after));
    assert.deepEqual(n.rounds[0].step, 'targets');
    assert.equal(n.rounds[0].exit, 'constraint_conflict');
    assert.ok(n.rounds.some((r) => r.step === 'legend axes_0.legend' && !r.rejected));
    assert.deepEqual(n.verdict.blocking, []);
    assert.deepEqual(n.files.map((f) => [f.format, f.status]), [['pdf', 'done'], ['png', 'done']]);
    assert.equal(n.acceptance.pdf.ok, true);
    const pdf = n.files[0].path;
    execFileSync('qpdf', ['--check', pdf]);
    const pageSize = execFileSync('pdfinfo', [pdf]).toString().match(/Page size:\s+([\d.]+) x ([\d.]+) pts/);
    assert.ok(Math.abs(Number(pageSize[1]) / 72 * 25.4 - 45) < 0.05, pageSize[0]);
    assert.match(execFileSync('pdftotext', [pdf, '-']).toString(), /note/);
    const proof = JSON.parse(fs.readFileSync(n.proof_path, 'utf8'));
    assert.equal(proof.patch_hash, n.patch_hash);
    assert.equal(proof.source, 'codex-mcp');
    assert.deepEqual(n.replay, { ok: true, compared_elements: n.manifest.elements.length, divergence: [] });
    assert.match(done.content[0].text, /全量重放对比：一致/);
    assert.equal(path.dirname(n.evidence_dir), path.join(data, 'cache', 'normalize'));
    const evidence = fs.readdirSync(n.evidence_dir).sort();
    assert.deepEqual(evidence, ['README.txt', ...n.evidence_files].sort());
    assert.deepEqual(n.evidence_files.slice(0, 2), ['00-b0.png', '01-targets.png']);
    assert.ok(n.evidence_files.some((f) => /^0\d-round1-legend\.png$/.test(f)), n.evidence_files.join());
    assert.match(fs.readFileSync(path.join(n.evidence_dir, 'README.txt'), 'utf8'), /^Quorvel 保留式规范化的阶段证据/);

    // An ordinary export of the committed figure is checked the same way.
    const again = await call('quorvel_export', { session_id: id, formats: ['svg'] });
    assert.equal(again.structuredContent.status, 'done', again.content[0].text);
    assert.equal(again.structuredContent.normalized.verified, true);
    assert.equal(again.structuredContent.acceptance.svg.size_ok, true);
    const againProof = JSON.parse(fs.readFileSync(again.structuredContent.proof_path, 'utf8'));
    assert.deepEqual(againProof.normalize, { contract_id: n.contract.contract_id, verified: true, reason: null,
      verified_patch_hash: n.patch_hash });

    // The committed list is guarded until the user authorises a change.
    const title = n.manifest.elements.find((e) => e.gid === 'axes_0.texts_0');
    const edited = [...n.patches, { gid: title.gid, prop: 'text', value: 'other note' }];
    const refused = await call('quorvel_apply_overrides', { session_id: id, patches: edited, summary: true });
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.code, 'requires_authorization');
    assert.deepEqual(refused.structuredContent.violations.map((v) => [v.gid, v.change]), [['axes_0.texts_0', 'added']]);
    // Sent back through JSON, 45.0 reads as 45: still the committed edit,
    // and the normalised state stays verified.
    const resent = await call('quorvel_apply_overrides', { session_id: id, patches: n.patches, summary: true });
    assert.equal(resent.isError, undefined, resent.content[0].text);
    assert.equal(resent.structuredContent.patch_hash, n.patch_hash);
    const still = await call('quorvel_export', { session_id: id, formats: ['pdf'], proof: false });
    assert.equal(still.structuredContent.normalized.verified, true);
    // A new server process restores the session with its contract.
    const other = await connect({ QUORVEL_MCP_ROOTS: figs, MPLBACKEND: 'Agg' });
    try {
      const elsewhere = (patches) => other.callTool({ name: 'quorvel_apply_overrides',
        arguments: { session_id: id, patches, summary: true } });
      assert.equal((await elsewhere(edited)).structuredContent.code, 'requires_authorization');
      const restored = await elsewhere(n.patches);
      assert.equal(restored.isError, undefined, restored.content[0].text);
      assert.equal(restored.structuredContent.restored, true);
      assert.equal(restored.structuredContent.patch_hash, n.patch_hash);
    } finally {
      await other.close();
    }
    const allowed = await call('quorvel_apply_overrides', { session_id: id, patches: edited, summary: true, user_authorized: true });
    assert.equal(allowed.isError, undefined, allowed.content[0].text);
    assert.equal(allowed.structuredContent.contract_released, true);

    // A final file that fails acceptance: the legend title keeps its face,
    // so the PDF carries a second family; everything published is withdrawn.
    const titled = await call('quorvel_open_figure', { script_path: path.join(figs, 'titled.py') });
    const tid = titled.structuredContent.session_id;
    const before = exportedFiles(exportDir);
    const failed = await call('quorvel_normalize_figure', { session_id: tid, font_family: 'Liberation Sans' });
    const f = failed.structuredContent;
    assert.equal(f.exit, 'acceptance_failed', failed.content[0].text);
    assert.equal(f.rolled_back, true);
    assert.equal(f.patch_hash, titled.structuredContent.patch_hash);
    assert.deepEqual(f.files, []);
    assert.equal(f.proof_path, null);
    assert.deepEqual(f.failed_files.map((x) => [x.format, x.error.code, x.error.params.failed]), [['pdf', 'acceptance_failed', ['font_ok']]]);
    assert.ok(f.withdrawn_files.length >= 2, JSON.stringify(f.withdrawn_files));  // the PNG and the proof report
    assert.deepEqual(exportedFiles(exportDir), before);
    assert.ok(f.plan.unsupported.some((u) => u.gid === 'axes_0.legend' && u.prop === 'fontfamily'));
    assert.match(failed.content[0].text, /✗ 最终产物 pdf 未通过验收：font_ok/);
    state = await call('quorvel_session_state', { session_id: tid });
    assert.deepEqual(state.structuredContent.patches, []);
    // A generic family names no face a file could carry: nothing to check.
    const generic = await call('quorvel_normalize_figure', { session_id: tid, font_family: 'sans-serif', formats: ['pdf'] });
    assert.equal(generic.structuredContent.exit, 'done', generic.content[0].text);
    assert.equal(generic.structuredContent.acceptance.pdf.font_ok, null);

    // The refresh names the project by its short id; without an engine on
    // the default port it runs in this process.
    if (await portInUse(5089)) {
      console.log('# port 5089 is taken on this machine: the local refresh is not checked');
    } else {
      const first = await call('quorvel_refresh_project', { session_id: id });
      assert.equal(first.isError, undefined, first.content[0].text);
      assert.equal(first.structuredContent.delivered, 'local');
      assert.match(first.structuredContent.project_id, /^[0-9a-f]{12}$/);
      assert.equal(first.structuredContent.assets.baseline, true);
      assert.deepEqual(first.structuredContent.sessions, [id, tid].sort());
      assert.ok(!JSON.stringify(first.structuredContent).includes(figs));
      fs.writeFileSync(path.join(figs, 'extra.pdf'), fs.readFileSync(path.join(figs, 'legend.pdf')));
      const second = await call('quorvel_refresh_project', { project_path: figs });
      assert.equal(second.structuredContent.assets.baseline, false);
      assert.ok(second.structuredContent.assets.added.length >= 1, JSON.stringify(second.structuredContent.assets));
      assert.match(second.content[0].text, /素材: 新增 \d/);
    }
    const outside = await call('quorvel_refresh_project', { project_path: '/etc' });
    assert.equal(outside.structuredContent.code, 'path_out_of_scope');
  } finally {
    await client.close();
  }
});
