// The MCP SDK's own TypeScript client drives `quorvel-cli mcp` over stdio:
// initialize, tools, resources (a canvas page made here) and ping.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { CLI, WORK } from './harness.mjs';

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
    await assert.rejects(client.callTool({ name: 'quorvel_health', arguments: {} }),
      (e) => e.code === -32601 && e.message.includes('没有这个工具: quorvel_health'));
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
