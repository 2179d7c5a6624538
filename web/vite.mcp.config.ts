import { defineConfig, type Plugin } from 'vite';

// The MCP canvas page: one self-contained HTML file (its script and styles
// written into the page) that an AI host shows as the server's canvas
// resource. It loads nothing and contacts no address: every exchange goes
// through the host as MCP tool calls.
function inlineIntoPage(): Plugin {
  return {
    name: 'quorvel-inline-page',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const page = Object.values(bundle).find((f) => f.type === 'asset' && f.fileName.endsWith('.html'));
      if (!page || page.type !== 'asset') return;
      let html = String(page.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'chunk') {
          const code = file.code.replace(/<\/script/gi, '<\\/script');
          html = html.replace(new RegExp(`<script[^>]*src="/?${name}"[^>]*></script>`), () =>
            `<script type="module">${code}</script>`);
          delete bundle[name];
        } else if (name.endsWith('.css')) {
          const css = String(file.source).replace(/<\/style/gi, '<\\/style');
          html = html.replace(new RegExp(`<link[^>]*href="/?${name}"[^>]*>`), () => `<style>${css}</style>`);
          delete bundle[name];
        }
      }
      page.source = html;
      page.fileName = 'canvas.html';
    },
  };
}

export default defineConfig({
  base: '/',
  publicDir: false,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [inlineIntoPage()],
  build: {
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: 'es2022',
    rollupOptions: {
      input: 'mcp-canvas.html',
      output: { inlineDynamicImports: true, entryFileNames: 'canvas.js', assetFileNames: '[name][extname]' },
    },
  },
});
