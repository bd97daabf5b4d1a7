// The page's speed with a Valheim-sized package list, in Debian's Chromium against
// `tovik --serve`: a keystroke in the Browse search to drawn results (debounce included),
// "Show more" to the next page drawn, and a Mods tab of 300 mods drawn and one switch toggled.
// Every figure ends when the first frame that shows the result has been painted.
//
//   node bench/page_bench.mjs [list.json]   (from the repository root; see bench/README.md)
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRemote } from '../ui/e2e/remote.mjs';
import { startTovikServe } from '../ui/e2e/tovik.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const list = process.argv[2] ?? join(process.env.TMPDIR ?? '/tmp', 'tovik-bench', 'index-valheim.json');
if (!existsSync(list)) {
  console.error(`${list} is missing: run build-bench/bench/bench_list first (bench/README.md)`);
  process.exit(1);
}
const RUNS = 15;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), max: s.at(-1), n: s.length };
};
const ms = (x) => `${x.toFixed(1)} ms`;

const log = (...a) => process.env.BENCH_VERBOSE && console.log(...a);

/** Runs `act` in the page and times it until the frame showing `done()` is painted (10 s at most). */
async function timed(page, act, done) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.evaluate(() => (window.__t0 = null));
  const waiting = page.evaluate(
    (doneSrc) =>
      new Promise((resolve) => {
        const done = new Function(`return (${doneSrc})()`);
        const limit = performance.now() + 10_000;
        const tick = () => {
          if (performance.now() > limit) resolve(Number.NaN);
          else if (window.__t0 !== null && done()) {
            // This frame draws the result; a task queued now runs once it is painted.
            setTimeout(() => resolve(performance.now() - window.__t0));
          } else requestAnimationFrame(tick);
        };
        tick();
      }),
    done.toString(),
  );
  await act();
  const t = await waiting;
  if (Number.isNaN(t)) throw new Error(`timed out waiting for: ${done}`);
  log(t.toFixed(1), JSON.stringify(await page.evaluate(() => window.__parts ?? null)));
  await page.evaluate(() => (window.__parts = null));
  return t;
}

const remote = await startRemote({ holdList: false });
const serve = await startTovikServe(root, ['--test-ca-file', remote.caFile, ...remote.connectTo], 20_000, (dataDir) => {
  // A fresh cache: the list is read from disk, not downloaded.
  mkdirSync(join(dataDir, 'cache'), { recursive: true });
  copyFileSync(list, join(dataDir, 'cache', 'index-valheim.json'));
});
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1200, height: 780 } });
  // Package pictures never leave the machine.
  await context.route(
    (u) => !['127.0.0.1', 'localhost'].includes(u.hostname),
    (route) => route.abort('blockedbyclient'),
  );
  const page = await context.newPage();
  await page.goto(serve.url);
  await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor({ timeout: 30_000 });
  const invoke = (command, args = {}) =>
    page.evaluate(
      async ([command, args]) => {
        const key = /(?:^#|&)key=([^&]+)/.exec(location.hash)[1];
        const res = await fetch(`/api/invoke/${command}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tovik-Key': key },
          body: JSON.stringify(args),
        });
        return { ok: res.ok, body: await res.json() };
      },
      [command, args],
    ).then(({ ok, body }) => {
      if (!ok) throw new Error(`${command}: ${body}`);
      return body;
    });
  const index = await invoke('load_index', { force: false });
  console.log(`list: ${index.count} packages`);

  log('profile');
  // A profile of 300 installed mods, the first 300 by popularity, every tenth one version behind.
  const profile = await invoke('create_profile', { name: 'Big' });
  const names = [];
  for (let offset = 0; names.length < 300; offset += 40) {
    const page40 = await invoke('search_packages', { query: '', category: null, sort: 'downloads', offset, limit: 40 });
    if (page40.items.length === 0) throw new Error('the list has fewer than 300 packages');
    names.push(...page40.items.map((p) => p.fullName));
  }
  const file = join(serve.dataDir, 'profiles', profile.id, 'profile.json');
  const saved = JSON.parse(readFileSync(file, 'utf8'));
  saved.mods = names.slice(0, 300).map((fullName, i) => ({ fullName, version: i % 10 ? '99.0.0' : '0.0.1', enabled: true }));
  writeFileSync(file, JSON.stringify(saved, null, 2));

  log('browse');
  // Browse: one keystroke at a time, each after the previous search has settled. A search is
  // drawn once the answer for the typed text has arrived: the page draws it before the next frame.
  await page.getByRole('navigation').getByRole('button', { name: 'Browse' }).click();
  await page.getByText(/results$/).waitFor();
  const search = page.getByRole('searchbox');
  await page.evaluate(() => {
    // Marks each search answer once the page has read it; with BENCH_VERBOSE the log shows when
    // the request left (the debounce) and when its answer was in.
    window.__answered = new Set();
    const original = window.fetch;
    window.fetch = async (url, init) => {
      const sent = performance.now();
      const res = await original(url, init);
      if (!String(url).endsWith('/search_packages')) return res;
      const query = JSON.parse(init.body).query;
      const text = res.text.bind(res);
      res.text = async () => {
        const body = await text();
        window.__answered.add(query);
        window.__parts = { sent: sent - window.__t0, answered: performance.now() - window.__t0 };
        return body;
      };
      return res;
    };
    document.querySelector('input[type=search]').addEventListener('input', () => (window.__t0 = performance.now()));
  });
  const keystrokes = [];
  for (const word of ['smelter', 'portal', 'weapons', 'mistlands']) {
    await search.fill('');
    await page.waitForTimeout(400);
    for (let i = 1; i <= word.length; i++) {
      const query = word.slice(0, i);
      keystrokes.push(
        await timed(
          page,
          () => search.press(word[i - 1]),
          new Function(`return () => window.__answered.has(${JSON.stringify(query)})`)(),
        ),
      );
    }
  }

  log('paging');
  // Show more: from the click to the next 40 cards drawn.
  await search.fill('');
  await page.waitForTimeout(400);
  const paging = [];
  for (let i = 0; i < RUNS; i++) {
    const before = await page.locator('.card').count();
    paging.push(
      await timed(
        page,
        () => page.getByRole('button', { name: 'Show more' }).evaluate((b) => ((window.__t0 = performance.now()), b.click())),
        new Function(`return () => document.querySelectorAll('.card').length >= ${before + 40}`)(),
      ),
    );
  }

  log('mods');
  // The Mods tab of 300 mods: select the profile, open the tab, then toggle one switch back and forth.
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
  await page.locator('aside').getByRole('button', { name: /^Big/ }).click();
  await page.getByRole('heading', { level: 1, name: 'Big' }).waitFor();
  await page.getByRole('navigation').getByRole('button', { name: 'Browse' }).click();
  await page.getByText(/results$/).waitFor();
  const opening = [];
  for (let i = 0; i < RUNS; i++) {
    await page.getByRole('navigation').getByRole('button', { name: 'Browse' }).click();
    await page.waitForTimeout(50);
    opening.push(
      await timed(
        page,
        () => page.getByRole('navigation').getByRole('button', { name: 'Mods' }).evaluate((b) => ((window.__t0 = performance.now()), b.click())),
        () => document.querySelectorAll('ul.list > li.row').length === 300,
      ),
    );
  }
  const toggling = [];
  const sw = page.getByRole('switch').nth(150);
  for (let i = 0; i < RUNS; i++) {
    const was = await sw.getAttribute('aria-checked');
    toggling.push(
      await timed(
        page,
        () => sw.evaluate((b) => ((window.__t0 = performance.now()), b.click())),
        new Function(`return () => document.querySelectorAll('[role=switch]')[150].getAttribute('aria-checked') !== ${JSON.stringify(was)}`)(),
      ),
    );
  }

  const rows = [
    ['keystroke in Browse search to drawn results (180 ms debounce included)', stats(keystrokes), 250],
    ['"Show more" to the next 40 cards drawn', stats(paging), 100],
    ['Mods tab with 300 mods drawn', stats(opening), 100],
    ['one switch toggled (toggle_mod round trip included) and drawn', stats(toggling), 100],
  ];
  for (const [what, s, target] of rows) {
    console.log(`${what}: median ${ms(s.median)}, p90 ${ms(s.p90)}, max ${ms(s.max)} over ${s.n} (target under ${target} ms: ${s.p90 < target ? 'met' : 'NOT met'})`);
  }
  await context.close();
} finally {
  await browser.close();
  await serve.stop();
  await remote.close();
}

