// The Browse tab's count line against a stand-in back end whose searches answer only when the
// test lets them: until the answer to the search now asked for, the line says it is loading and
// never shows a count (no "0 results" before the first answer, no old count for new text).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { eventually, settle, tabButton } from './helpers.mjs';
import { sampleProfile, sampleSettings, standIn, withStandIn } from './standin.mjs';

const texts = {
  en: { locale: 'en-GB', browse: 'Browse', search: 'Search mods on Thunderstore', loading: 'Loading…', results: ['3 results', '1 result'] },
  pl: { locale: 'pl-PL', browse: 'Przeglądaj', search: 'Szukaj modów na Thunderstore', loading: 'Ładuję…', results: ['3 wyniki', '1 wynik'] },
};

const summary = (name) => ({
  fullName: `Owner-${name}`,
  name,
  owner: 'Owner',
  description: `${name} for Valheim.`,
  icon: '',
  latestVersion: '1.0.0',
  downloads: 1200,
  rating: 0,
  dateUpdated: '',
  categories: [],
  deprecated: false,
  packageUrl: '',
  dependencyCount: 0,
  fileSize: 1,
});

export default Object.entries(texts).map(([lang, t]) => ({
  name: `Browse (${lang}): the count line shows a count only for an answer to the search now asked for`,
  run: async (ctx) => {
    const answers = [];
    const fake = standIn('k-count', {
      get_settings: () => sampleSettings({ lastProfile: 'p1', language: lang }),
      list_profiles: () => [sampleProfile('p1', 'Friday Raid')],
      search_packages: ({ query }) =>
        new Promise((answer) =>
          answers.push(() => answer(query === '' ? { total: 3, items: ['Jotunn', 'Farming', 'Clock'].map(summary) } : { total: 1, items: [summary('Jotunn')] })),
        ),
    });
    await withStandIn(ctx, fake, { locale: t.locale }, async (page) => {
      await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
      // Every text the count line takes, from the moment the tab opens.
      await page.evaluate(() => {
        window.__counts = [];
        new MutationObserver(() => {
          const line = document.querySelector('p.count')?.textContent.trim();
          if (line !== undefined && window.__counts.at(-1) !== line) window.__counts.push(line);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      const count = page.locator('p.count');
      const counts = () => page.evaluate(() => window.__counts);
      await tabButton(page, t.browse).click();
      await eventually(() => assert.equal(answers.length, 1));
      // From the tab's first frame to the first answer: loading, never "0 results".
      await eventually(async () => assert.deepEqual(await counts(), [t.loading]), 5_000);
      await settle(page);
      await page.screenshot({ path: join(ctx.artifacts, `browse-count-loading-${lang}.png`) });
      answers[0]();
      await count.getByText(t.results[0], { exact: true }).waitFor();

      // New text: the cards stay, but the count waits for its own answer.
      await page.getByPlaceholder(t.search).fill('jot');
      await count.getByText(t.loading, { exact: true }).waitFor();
      await eventually(() => assert.equal(answers.length, 2));
      assert.equal(await page.locator('.card').count(), 3);
      answers[1]();
      await count.getByText(t.results[1], { exact: true }).waitFor();
      assert.deepEqual(await counts(), [t.loading, t.results[0], t.loading, t.results[1]]);
      assert.deepEqual(page.problems, [], 'policy violations or page errors');
    });
  },
}));
