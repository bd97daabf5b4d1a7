// The smallest window (920 x 600) in both languages: notices, change cards and progress beside an
// open dialog and the Mods tab, the Play button's width, the Mods rows' columns, the search field.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { dismissNotices, noticeOnTop, placeholderFits, settle, unexpectedProblems, withPreview } from './helpers.mjs';
import { emptyPlan, sampleProfile, sampleSettings, standIn as backEnd, syncStatus, withStandIn } from './standin.mjs';

const small = { width: 920, height: 600 };

const texts = {
  en: {
    locale: 'en-GB',
    mine: 'My profile',
    settings: 'Settings',
    syncServer: 'Sync server',
    dialogButtons: ['Close', 'Cancel', 'Save settings'],
    refused: 'The server address must start with http:// or https://',
    saved: 'Settings saved',
    progress: 'Downloading the mod list from Thunderstore…',
    syncNow: 'Sync now',
    play: 'Play',
    starting: 'Starting…',
    enabled: ['4 mods enabled', '3 mods enabled'],
    vanilla: '0 mods enabled',
    disable: 'Disable MapPins',
  },
  pl: {
    locale: 'pl-PL',
    mine: 'Mój profil',
    settings: 'Ustawienia',
    syncServer: 'Serwer synchronizacji',
    dialogButtons: ['Zamknij', 'Anuluj', 'Zapisz ustawienia'],
    refused: 'Adres serwera musi zaczynać się od http:// albo https://',
    saved: 'Zapisano ustawienia',
    progress: 'Pobieram listę modów z Thunderstore…',
    syncNow: 'Synchronizuj',
    play: 'Graj',
    starting: 'Uruchamiam…',
    enabled: ['4 mody włączone', '3 mody włączone'],
    vanilla: '0 modów włączonych',
    disable: 'Wyłącz MapPins',
  },
};

async function shot(ctx, page, name) {
  await settle(page);
  await page.screenshot({ path: join(ctx.artifacts, `${name}.png`) });
}

/** Asks that the middle of each locator is what a click there reaches. */
async function assertReachable(page, locators, what) {
  for (const [label, locator] of locators) {
    assert.equal(await noticeOnTop(page, locator), true, `${what}: ${label} is covered`);
  }
}

// Two followed profiles with news (two change cards at start) and a back end that refuses a
// sync server address without http:// or https://, in the language it was last given.
const KEY = 'k-sm4ll';
function standIn(lang) {
  const follower = (id, name) =>
    sampleProfile(id, name, {
      sync: { server: 'https://s.example', code: 'ABCD2345', role: 'follower', revision: 3, configSha256: null, lastSynced: null, configForced: 0 },
    });
  const profiles = [sampleProfile('mine', texts[lang].mine), follower('kasia', 'Raid u Kasi'), follower('mist', 'Wieczór w Mistlands')];
  let said = lang;
  let settings = sampleSettings({ notify: true, lastProfile: 'mine', language: lang });
  return backEnd(KEY, {
    get_settings: () => settings,
    set_language: ({ lang: l }) => {
      said = l;
      return null;
    },
    list_profiles: () => profiles,
    sync_check: ({ profileId }) =>
      syncStatus({
        remoteName: profileId,
        remoteRevision: 4,
        localRevision: 3,
        updatedAt: '2026-05-02T10:00:00Z',
        plan: { ...emptyPlan(), install: [{ fullName: 'a-b', version: '1.0.0', enabled: true }] },
        upToDate: false,
        state: 's4',
      }),
    save_settings: ({ settings: wanted }) => {
      if (!/^https?:\/\//.test(wanted.syncServer)) throw texts[said].refused;
      settings = wanted;
      return settings;
    },
  });
}

export default [
  ...Object.entries(texts).map(([lang, t]) => ({
    name: `920 x 600 (${lang}): a refused save's notice, change cards and progress leave the dialog's buttons clickable`,
    run: async (ctx) => {
      const fake = standIn(lang);
      await withStandIn(ctx, fake, { locale: t.locale, viewport: small }, async (page) => {
        await page.getByRole('heading', { level: 1, name: t.mine }).waitFor();
        await page.getByRole('alert').nth(1).waitFor();

        await page.getByRole('button', { name: t.settings, exact: true }).click();
        const dialog = page.getByRole('dialog', { name: t.settings });
        const server = dialog.getByLabel(t.syncServer);
        await server.fill('ftp://sync.tovik.app');
        await server.press('Enter');
        const refused = page.locator('.toast').filter({ hasText: t.refused });
        await refused.waitFor();
        fake.send('progress', { label: t.progress, done: 1, total: 3 });
        await page.getByRole('status').getByText('33%').waitFor();
        await settle(page);

        const buttons = t.dialogButtons.map((name) => [name, dialog.getByRole('button', { name, exact: true })]);
        await assertReachable(page, [...buttons, ['the field', server]], 'dialog');
        // The notices themselves stay uncovered: the newest card's button (which waits while the
        // dialog is open) and the notice's close.
        await assertReachable(
          page,
          [
            ['the card', page.getByRole('alert').last().getByRole('button', { name: t.syncNow })],
            ['the notice', refused.locator('.close')],
          ],
          'notices',
        );
        await shot(ctx, page, `small-window-dialog-notices-${lang}`);

        // A real click at the button, while the refusal's notice is still up (it stays 9 s).
        await server.fill('https://sync.tovik.app');
        await dialog.getByRole('button', { name: t.dialogButtons[2], exact: true }).click({ timeout: 2_000 });
        await page.getByText(t.saved).waitFor();
        await dialog.waitFor({ state: 'detached' });
        assert.deepEqual(fake.sent('save_settings').map((a) => a.settings.syncServer), ['ftp://sync.tovik.app', 'https://sync.tovik.app']);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      });
    },
  })),
  ...Object.entries(texts).map(([lang, t]) => ({
    name: `920 x 600 (${lang}): with two change cards up, every Mods row can be scrolled clear of them`,
    run: (ctx) =>
      withPreview(ctx, { locale: t.locale, viewport: small }, async (page) => {
        const cards = page.getByRole('alert');
        await cards.nth(1).waitFor();
        const area = page.locator('.tab-area');
        const toolbar = area.locator('.toolbar');
        await toolbar.getByRole('button').nth(1).waitFor();
        await assertReachable(
          page,
          [
            ['the search', area.getByRole('searchbox')],
            ...(await toolbar.getByRole('button').all()).map((b, i) => [`toolbar button ${i}`, b]),
            ['the newest card', cards.last().getByRole('button', { name: t.syncNow })],
          ],
          'Mods tab',
        );
        await shot(ctx, page, `small-window-mods-cards-${lang}`);

        const rows = await area.locator('li.row').all();
        assert.ok(rows.length >= 5);
        for (const [i, row] of rows.entries()) {
          await row.evaluate((el) => el.scrollIntoView({ block: 'start' }));
          const controls = await row.locator('.controls > button, .controls > .label').all();
          await assertReachable(page, controls.map((c, j) => [`row ${i} control ${j}`, c]), 'Mods tab');
        }
        await shot(ctx, page, `small-window-mods-scrolled-${lang}`);
        const doc = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
        assert.deepEqual(doc, [920, 600], 'the page itself never scrolls');
      }),
  })),
  ...Object.entries(texts).map(([lang, t]) => ({
    name: `the Play button keeps its width while its texts change (${lang})`,
    run: (ctx) =>
      withPreview(ctx, { locale: t.locale }, async (page) => {
        await page.getByRole('alert').nth(1).waitFor();
        await dismissNotices(page);
        const play = page.locator('.play');
        const width = () => play.evaluate((el) => el.getBoundingClientRect().width);
        await play.getByText(t.enabled[0], { exact: true }).waitFor();
        const first = await width();

        await page.getByRole('switch', { name: t.disable }).click();
        await play.getByText(t.enabled[1], { exact: true }).waitFor();
        assert.equal(await width(), first, 'after the count changed');

        await play.click();
        await play.getByText(t.starting, { exact: true }).waitFor();
        assert.equal(await width(), first, 'while starting');
        await shot(ctx, page, `play-starting-${lang}`);

        await page.locator('aside').getByRole('button', { name: /Vanilla/ }).click();
        await play.getByText(t.vanilla, { exact: true }).waitFor();
        assert.equal(await width(), first, 'for an empty profile');
      }),
  })),
  ...Object.entries(texts).map(([lang, t]) => ({
    name: `920 x 600 (${lang}): the Mods rows keep their versions and switches in columns; the search shows its placeholder`,
    run: (ctx) =>
      withPreview(ctx, { locale: t.locale, viewport: small }, async (page) => {
        await page.getByRole('alert').nth(1).waitFor();
        await dismissNotices(page);
        const area = page.locator('.tab-area');
        // The right edges of each row's version (chip or update button) and state (switch or label).
        const columns = () =>
          area.locator('li.row').evaluateAll((rows) =>
            rows.map((r) => ['.version, .update', '[role="switch"], .label'].map((sel) => r.querySelector(sel).getBoundingClientRect().right)),
          );
        // The owner's rows have pack toggles and an update; the follower's locked rows have no remove button.
        await area.locator('.update').waitFor();
        const owner = await columns();
        assert.equal(await placeholderFits(page, area.getByRole('searchbox')), true, 'the owner’s search field');
        await shot(ctx, page, `small-window-mods-owner-${lang}`);
        await page.locator('aside').getByRole('button', { name: /Świat Kasi/ }).click();
        await page.getByRole('heading', { level: 1, name: 'Świat Kasi' }).waitFor();
        await area.locator('li.row').first().waitFor();
        const follower = await columns();
        assert.equal(await placeholderFits(page, area.getByRole('searchbox')), true, 'the follower’s search field');
        await shot(ctx, page, `small-window-mods-follower-${lang}`);

        const all = [...owner, ...follower];
        for (const column of [0, 1]) {
          const edges = new Set(all.map((r) => r[column]));
          assert.equal(edges.size, 1, `column ${column} is ragged: ${JSON.stringify(all)}`);
        }
      }),
  })),
];
