// The page that `tovik --serve` serves, opened at an address without its key or with a wrong
// one: it shows neither the preview's sample profiles nor a page that waits for ever, but says
// that the address must be opened as printed, with its key.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startTovikServe } from './tovik.mjs';

const texts = {
  'pl-PL': {
    lang: 'pl',
    noKey: 'Otwórz adres razem z kluczem',
    wrongKey: 'Klucz w adresie nie pasuje',
    howTo: /dokładnie tak, jak Tovik go wypisał/,
  },
  'en-GB': {
    lang: 'en',
    noKey: 'Open the address with its key',
    wrongKey: 'The key in this address does not match',
    howTo: /exactly as Tovik printed it/,
  },
};

export default Object.entries(texts).map(([locale, t]) => ({
  name: `tovik --serve (${t.lang}): an address without its key, or with a wrong one, says to open it as printed`,
  requires: ['build/tovik'],
  run: async (ctx) => {
    const serve = await startTovikServe(ctx.root);
    const pages = [];
    try {
      const bare = serve.url.replace(/#key=.*$/, '');
      const cases = [
        { url: bare, heading: t.noKey, name: 'no-key' },
        { url: `${bare}#key=notTheRunsKey`, heading: t.wrongKey, name: 'wrong-key' },
      ];
      for (const c of cases) {
        const page = await ctx.openPage(c.url, { locale });
        pages.push(page);
        page.setDefaultTimeout(15_000);
        await page.getByRole('heading', { level: 1, name: c.heading }).waitFor();
        await page.getByText(t.howTo).waitFor();
        assert.equal(await page.getByRole('alert').evaluate((el) => el === document.activeElement), true, 'said as an alert, with the focus');
        assert.equal(await page.locator('aside').count(), 0, 'no profiles sidebar, sample or real');
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(ctx.artifacts, `address-${c.name}-${t.lang}.png`) });
        // The refused key costs the event stream and one command; nothing else fails.
        const expected =
          c.name === 'wrong-key' ? [/^403 for .*\/api\/events\?key=notTheRunsKey$/, /^403 for .*\/api\/invoke\/get_settings$/] : [];
        const unexpected = page.problems.filter((p) => !expected.some((re) => re.test(p)));
        assert.deepEqual(unexpected, [], 'policy violations or page errors');
      }
    } finally {
      for (const page of pages) await page.closeAll();
      await serve.stop();
    }
  },
}));
