// The built page against the real back end in browser mode.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startTovikServe } from './tovik.mjs';

export default [
  {
    name: 'starts against tovik --serve with a fresh data folder and creates the first profile',
    requires: ['build/tovik'],
    run: async (ctx) => {
      const serve = await startTovikServe(ctx.root);
      const page = await ctx.openPage(serve.url, { locale: 'en-GB' });
      try {
        await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), 'en');
        await page.screenshot({ path: join(ctx.artifacts, 'serve-en.png') });
        assert.deepEqual(page.problems, [], 'policy violations or page errors');
      } finally {
        await page.closeAll();
        await serve.stop();
      }
    },
  },
];
