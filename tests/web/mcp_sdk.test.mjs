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
  const client = await connect();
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
