// `tovik --serve` stopped while its page is open (with a dialog up): the page says, in its own
// language, that Tovik is not running and how to start it again (as an alert that takes the
// focus), and offers nothing that could only fail; no action is answered with the browser's
// "Failed to fetch".
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { settle, unexpectedProblems, writeFile } from './helpers.mjs';
import { startTovikServe } from './tovik.mjs';

const texts = {
  en: { locale: 'en-GB', profile: 'My profile', settings: 'Settings', save: 'Save settings', ended: 'Tovik is not running', howTo: /Start it again with “tovik --serve”/ },
  pl: { locale: 'pl-PL', profile: 'Mój profil', settings: 'Ustawienia', save: 'Zapisz ustawienia', ended: 'Tovik nie działa', howTo: /Uruchom go ponownie poleceniem „tovik --serve”/ },
};

export default Object.entries(texts).map(([lang, t]) => ({
  name: `tovik --serve stopped under its open page (${lang}): one notice that Tovik is not running and how to start it`,
  requires: ['build/tovik'],
  run: async (ctx) => {
    const serve = await startTovikServe(ctx.root, [], 20_000, (dataDir) =>
      writeFile(join(dataDir, 'settings.json'), JSON.stringify({ notify: false, language: lang })),
    );
    let page;
    try {
      page = await ctx.openPage(serve.url, { locale: t.locale });
      page.setDefaultTimeout(15_000);
      await page.getByRole('heading', { level: 1, name: t.profile }).waitFor();
      // Every notice the page shows from here on.
      await page.evaluate(() => {
        window.__said = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll('.toast-text')) window.__said.push(el.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      const playIcon = await page.locator('.play svg path').getAttribute('d');
      await page.getByRole('button', { name: t.settings, exact: true }).click();
      await page.getByRole('dialog', { name: t.settings }).waitFor();

      await serve.stop();
      // Saving at once: the save meets the ended program, unless the page has noticed already.
      await page.evaluate((save) => [...document.querySelectorAll('dialog button')].find((b) => b.textContent.trim() === save)?.click(), t.save);
      // Said at once, as an alert, and with the focus on it: what had the focus is gone.
      const alert = page.getByRole('alert');
      await alert.getByRole('heading', { level: 1, name: t.ended }).waitFor();
      await alert.getByText(t.howTo).waitFor();
      assert.equal(await alert.evaluate((el) => el.contains(document.activeElement)), true, 'the notice has the focus');
      assert.notEqual(await alert.locator('svg path').getAttribute('d'), playIcon, 'its icon is not the Play button’s');
      assert.equal(await page.getByRole('dialog').count(), 0, 'the dialog is gone with the rest');
      assert.equal(await page.getByRole('button').count(), 0, 'nothing left to press');
      await settle(page);
      await page.screenshot({ path: join(ctx.artifacts, `program-ended-${lang}.png`) });
      assert.deepEqual(await page.evaluate(() => window.__said), []);
      assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
    } finally {
      await page?.closeAll();
      await serve.stop();
    }
  },
}));
