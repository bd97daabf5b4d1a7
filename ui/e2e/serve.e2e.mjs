// The built page against the real back end in browser mode, with Thunderstore on loopback.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { packages, startRemote } from './remote.mjs';
import { startTovikServe } from './tovik.mjs';

const texts = {
  'pl-PL': {
    lang: 'pl',
    first: 'Mój profil',
    second: 'Wieczór w Mistlands',
    downloading: 'Pobieram listę modów z Thunderstore…',
  },
  'en-GB': {
    lang: 'en',
    first: 'My profile',
    second: 'Friday Raid',
    downloading: 'Downloading the mod list from Thunderstore…',
  },
};

/** Creates a profile the way the page's bridge does in browser mode. */
function createProfile(page, name) {
  return page.evaluate(async (name) => {
    // As the address gives it, percent-encoded: the server decodes it once.
    const key = /(?:^#|&)key=([^&]+)/.exec(location.hash)[1];
    const res = await fetch('/api/invoke/create_profile', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tovik-Key': key },
      body: JSON.stringify({ name }),
    });
    return { status: res.status, body: await res.json() };
  }, name);
}

export default Object.entries(texts).map(([locale, t]) => ({
  name: `tovik --serve (${t.lang}): first profile, a second one, and the mod list downloading from Thunderstore`,
  requires: ['build/tovik'],
  run: async (ctx) => {
    const remote = await startRemote();
    let serve;
    let page;
    try {
      serve = await startTovikServe(ctx.root, ['--test-ca-file', remote.caFile, ...remote.connectTo]);
      page = await ctx.openPage(serve.url, { locale });
      page.setDefaultTimeout(60_000);
      const sidebar = page.locator('aside');
      const bar = page.getByRole('status');

      // A fresh data folder: the page creates the first profile in the system's language.
      await page.getByRole('heading', { level: 1, name: t.first }).waitFor();
      assert.equal(await page.locator('html').getAttribute('lang'), t.lang);

      // What a browser asks of every site is there: the program's own icon, as an icon. (With
      // routes set, Playwright keeps the page's own requests for /favicon.ico from going out.)
      const icon = await page.request.get(new URL('/favicon.ico', serve.url).href);
      assert.deepEqual([icon.status(), icon.headers()['content-type']], [200, 'image/x-icon']);
      const size = await page.evaluate(async () => {
        const img = new Image();
        img.src = '/favicon.ico?decoded';
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      });
      assert.deepEqual(size, [256, 256]);
      await sidebar.getByRole('button', { name: t.first }).waitFor();

      // The list is held halfway, so the bar stays up until the test lets it finish.
      await bar.getByText(t.downloading, { exact: true }).waitFor();
      await remote.listStarted();

      const created = await createProfile(page, t.second);
      assert.equal(created.status, 200, JSON.stringify(created.body));
      assert.equal(created.body.name, t.second);

      // Reloaded mid-download: both profiles listed, and the new page waits for the same download.
      await page.reload();
      await page.getByRole('heading', { level: 1, name: t.first }).waitFor();
      await sidebar.getByRole('button', { name: t.second }).waitFor();
      const names = await sidebar.locator('.row-name').allInnerTexts();
      assert.deepEqual(names.toSorted(), [t.first, t.second].toSorted());
      await bar.getByText(t.downloading, { exact: true }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ctx.artifacts, `serve-${t.lang}.png`) });

      const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/invoke/load_index');
      remote.releaseList();
      const info = await (await loaded).json();
      assert.equal(info.count, packages.length);
      assert.deepEqual(info.categories.find((c) => c.name === 'Libraries'), { name: 'Libraries', count: 2 });
      await bar.waitFor({ state: 'detached' });
      assert.equal(remote.listRequests(), 1, 'the second load reads the cached list');
      assert.deepEqual(page.problems, [], 'policy violations or page errors');
    } finally {
      await page?.closeAll();
      await serve?.stop();
      await remote.close();
    }
  },
}));
