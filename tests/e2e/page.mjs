// The page as a whole: it is self-contained (its typeface and favicon come from the
// executable) and its Content-Security-Policy refuses what is not its own.
import { assert, assertEqual, test, waitFor } from './harness.mjs';

export default {
  name: 'page',
  async run(ctx) {
    const s = await ctx.signedIn();
    const { page, app } = s;
    try {
      await test('the typeface (every weight the page uses) and the favicon come from the executable', async () => {
        const files = await page.evaluate(async () => {
          const served = {};
          for (const p of ['/favicon.svg', '/assets/inter-latin-400-normal.woff2', '/assets/inter-latin-700-normal.woff2']) {
            const r = await fetch(p);
            served[p] = `${r.status} ${r.headers.get('Content-Type')}`;
          }
          return served;
        });
        assertEqual(
          files,
          {
            '/favicon.svg': '200 image/svg+xml',
            '/assets/inter-latin-400-normal.woff2': '200 font/woff2',
            '/assets/inter-latin-700-normal.woff2': '200 font/woff2',
          },
          'served files',
        );
        const fonts = await page.evaluate(async () => {
          await document.fonts.ready;
          const weights = [];
          for (const w of [400, 500, 600, 700]) {
            const faces = await document.fonts.load(`${w} 16px Inter`, 'Dosarin');
            if (faces.some((f) => f.status === 'loaded')) weights.push(w);
          }
          const sources = performance
            .getEntriesByType('resource')
            .map((e) => e.name)
            .filter((n) => n.endsWith('.woff2'));
          return { weights, sources, body: getComputedStyle(document.body).fontFamily };
        });
        assertEqual(fonts.weights, [400, 500, 600, 700], 'Inter weights loaded');
        assert(fonts.body.startsWith('Inter'), `body font: ${fonts.body}`);
        assert(fonts.sources.length >= 4, `font files fetched: ${fonts.sources.join(', ')}`);
        for (const src of fonts.sources) assert(src.startsWith(`${app.origin}/assets/`), `font from ${src}`);
        assertEqual(await page.locator('link[rel="icon"]').getAttribute('href'), '/favicon.svg', 'favicon link');
      });

      await test('the Content-Security-Policy refuses an inline script and an image from another host', async () => {
        page.provokesPolicy = true;
        const outsideBefore = ctx.outsideRequests.length;
        await page.evaluate(() => {
          window.__seen = [];
          window.__inlineRan = false;
          document.addEventListener('securitypolicyviolation', (e) => window.__seen.push([e.effectiveDirective, e.blockedURI]));
          const script = document.createElement('script');
          script.textContent = 'window.__inlineRan = true;';
          document.body.append(script);
          const img = document.createElement('img');
          window.__imgState = 'pending';
          img.onload = () => (window.__imgState = 'loaded');
          img.onerror = () => (window.__imgState = 'failed');
          img.src = 'http://198.51.100.7/pixel.png';
          document.body.append(img);
        });
        const seen = await waitFor(async () => {
          const v = await page.evaluate(() => window.__seen);
          return v.length >= 2 ? v : null;
        }, 'two policy violations');
        assertEqual(
          seen.map(([directive, uri]) => `${directive} ${uri}`).sort(),
          ['img-src http://198.51.100.7/pixel.png', 'script-src-elem inline'],
          'violations',
        );
        assertEqual(await page.evaluate(() => window.__inlineRan), false, 'inline script ran');
        assertEqual(await page.evaluate(() => window.__imgState), 'failed', 'remote image');
        assertEqual(ctx.outsideRequests.length, outsideBefore, 'requests that reached the network');
      });
    } finally {
      await s.close();
    }
  },
};
