import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The executable embeds every file of dist/ under its path there, so output names carry no
// hash: dist/index.html, dist/assets/index.js, dist/assets/index.css, the typeface's files
// under their own names in dist/assets/, and what public/ holds (the favicon). Nothing is
// split or inlined.
// `vite build --mode e2e` makes a test build that exposes window.__dosarinTest; the
// production build compiles that hook away.
//
// Hot reload (`npm run dev`, the dev server only): the page's calls and event stream under
// /bridge go to a running `dosarin --serve --port 8765` (DOSARIN_PORT to change the port),
// with the token it printed (DOSARIN_TOKEN) added as a bearer token; `changeOrigin` makes
// the Host header the back-end's own, which it requires. The back-end refuses bridge
// requests from other origins, so a request from the dev server's own page has its Origin
// rewritten to the back-end's; a request from any other origin keeps its own and is
// refused there (the proxy adds the token, so it must not vouch for other pages).
const backendPort = process.env.DOSARIN_PORT || '8765';
const backendToken = process.env.DOSARIN_TOKEN;
const backendOrigin = `http://127.0.0.1:${backendPort}`;

// index.html carries the page's Content-Security-Policy. The dev server drops it: it injects
// styles as <style> elements and reloads over a WebSocket, which the policy refuses.
const policyOnlyInBuilds = {
  name: 'dosarin-policy-only-in-builds',
  apply: 'serve',
  transformIndexHtml: (html) => html.replace(/\s*<meta\s+http-equiv="Content-Security-Policy"[^>]*>/, ''),
};

// The typeface's files are asked for as the HTML is read, beside the script and the style
// sheet. The first screen waits for the typeface (App.svelte), but a wait that starts before
// the style sheet has been read finds no typeface to wait for; then the files were asked for
// only once the screen's text was laid out, and the desktop window drew the screen 150 ms
// or more after its content was in (bench/screens.sh start, one start in two or three).
const preloadTypeface = {
  name: 'dosarin-preload-typeface',
  apply: 'build',
  transformIndexHtml: {
    order: 'post',
    handler: (html, ctx) =>
      Object.keys(ctx.bundle ?? {})
        .filter((file) => file.endsWith('.woff2'))
        .sort()
        .map((file) => ({
          tag: 'link',
          attrs: { rel: 'preload', href: `/${file}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head',
        })),
  },
};

export default defineConfig(({ mode }) => ({
  plugins: [svelte({ configFile: false }), policyOnlyInBuilds, preloadTypeface],
  // Component tests mount components in a simulated DOM, so they need Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  define: {
    __DOSARIN_TEST_HOOK__: JSON.stringify(mode === 'e2e' || mode === 'test'),
  },
  server: {
    proxy: {
      '/bridge': {
        target: `http://127.0.0.1:${backendPort}`,
        changeOrigin: true,
        headers: backendToken ? { Authorization: `Bearer ${backendToken}` } : {},
        configure: (proxy) => {
          proxy.on('proxyReq', (proxyReq, req) => {
            const origin = req.headers.origin;
            if (origin && origin === `http://${req.headers.host}`) {
              proxyReq.setHeader('Origin', backendOrigin);
            }
          });
        },
      },
    },
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: (info) =>
          (info.names ?? [info.name]).some((n) => n && n.endsWith('.css'))
            ? 'assets/index.css'
            : 'assets/[name][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
}));
