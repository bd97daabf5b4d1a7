// The Sync tab and its game-server mods section on the preview back end: the states of a link
// the sample data has, the actions that change it, the clipboard, and screenshots of the owner's
// and the follower's tab in both languages. The states the sample data cannot reach (an owner's
// unpublished changes, a failed check) are in synctab-standin.e2e.mjs.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { changeRows, tabButton, tallScreenshot, withPreview } from './helpers.mjs';

/** The preview with the clipboard allowed, once the first poll's change cards (owner and follower) are in. */
const withSyncPreview = (ctx, locale, fn) =>
  withPreview(ctx, { locale }, async (page) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
    await page.waitForFunction(() => document.querySelectorAll('.status-layer [role="alert"]').length === 2);
    await fn(page);
  });

const sidebar = (page, name) => page.locator('aside').getByRole('button', { name: new RegExp(name) });
const syncTab = (page) => page.locator('.sync-tab');
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

const texts = {
  en: {
    locale: 'en-GB',
    sync: 'Sync',
    ownerLine: 'Your friends have the same mods as you.',
    serverRow: "The server has changes you don't have yet (3).",
    count: '4 mods in the server folder',
    follower: 'The owner changed something',
    followerRows: [
      ['added', 'Mistwalker-FarmingPlus 0.9.4'],
      ['added', 'Skaldcraft-QuickStack 3.1.2'],
      ['added', 'KasiaHouseRules (custom) 1.0.0 - needs your approval'],
      ['settings', 'new configs from the owner - they will replace yours'],
      ['game server', 'new address or password'],
    ],
  },
  pl: {
    locale: 'pl-PL',
    sync: 'Synchronizacja',
    ownerLine: 'Znajomi mają te same mody co ty.',
    serverRow: 'Na serwerze są zmiany, których nie masz u siebie (3).',
    count: '4 mody w folderze serwera',
    follower: 'Właściciel coś zmienił',
    followerRows: [
      ['dodanie', 'Mistwalker-FarmingPlus 0.9.4'],
      ['dodanie', 'Skaldcraft-QuickStack 3.1.2'],
      ['dodanie', 'KasiaHouseRules (własny) 1.0.0 - wymaga twojej zgody'],
      ['ustawienia', 'nowe configi od właściciela - zastąpią twoje'],
      ['serwer gry', 'nowy adres lub hasło'],
    ],
  },
};

export default [
  ...Object.entries(texts).map(([lang, t]) => ({
    name: `owner and follower states in ${lang}, with screenshots`,
    run: (ctx) =>
      withSyncPreview(ctx, t.locale, async (page) => {
        const shot = (name) => tallScreenshot(page, join(ctx.artifacts, `sync-${name}-${lang}.png`));
        await tabButton(page, t.sync).click();
        const tabEl = syncTab(page);
        await tabEl.locator('.status-line').getByText(t.ownerLine).waitFor();
        await tabEl.getByText(t.serverRow).waitFor();
        await tabEl.getByText(t.count).waitFor();
        assert.equal(await tabEl.locator('.code').innerText(), 'K7QM 4RZ2');
        const rows = tabEl.locator('[aria-labelledby="server-mods-title"] li');
        assert.equal(await rows.count(), 4);
        assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => r.classList.contains('kept-back'))), [false, true, false, false]);
        await shot('owner');

        await sidebar(page, 'Świat Kasi').click();
        await tabEl.getByText(t.follower, { exact: true }).waitFor();
        assert.deepEqual(await changeRows(syncTab(page)), t.followerRows);
        await shot('follower');

        await sidebar(page, 'Vanilla').click();
        await tabEl.locator('.sync-title').first().waitFor();
        await shot('local');
      }),
  })),
  {
    name: 'owner: copy the code, publish with configs, switch server mods, download the layer, r2modman code',
    run: (ctx) =>
      withSyncPreview(ctx, 'en-GB', async (page) => {
        await tabButton(page, 'Sync').click();
        const tabEl = syncTab(page);
        await tabEl.getByText("The server has changes you don't have yet (3).").waitFor();

        await tabEl.getByTitle('Copy code').click();
        await page.getByText('Copied the code').waitFor();
        assert.equal(await clipboard(page), 'K7QM4RZ2');

        const box = tabEl.getByRole('checkbox', { name: 'Also send my configs' });
        await box.check();
        await tabEl.getByRole('button', { name: 'Publish changes' }).click();
        await page.getByText('Changes published with configs').waitFor();
        assert.equal(await box.isChecked(), false);

        await tabEl.getByRole('button', { name: 'Download', exact: true }).click();
        await page.getByText('Profile synced, including custom mods').waitFor();
        await tabEl.getByText("The server has changes you don't have yet").waitFor({ state: 'detached' });
        await page.getByRole('button', { name: 'You share this profile, all in sync' }).waitFor();

        // No unpublished changes: the switch saves at once and the row follows the new check.
        await tabEl.getByRole('switch', { name: 'Send Ironbark-ServerCharacters to players' }).click();
        await page.getByText('Saved - players get the changes on their next sync').waitFor();
        await tabEl.getByRole('switch', { name: "Don't send Ironbark-ServerCharacters to players" }).waitFor();
        assert.equal(await tabEl.locator('.kept-back').count(), 0);

        await tabEl.getByRole('switch', { name: 'Include game server mods' }).click();
        await page.getByText('Game server mods turned off').waitFor();
        await tabEl.locator('[aria-labelledby="server-mods-title"] ul').waitFor({ state: 'detached' });

        await tabEl.getByRole('button', { name: 'Create code' }).click();
        const r2 = tabEl.getByRole('button', { name: '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83' });
        await r2.click();
        await page.getByText('Copied the r2modman code').waitFor();
        assert.equal(await clipboard(page), '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83');

        // Leaving the tab forgets the code.
        await tabButton(page, 'Mods').click();
        await tabButton(page, 'Sync').click();
        await tabEl.getByRole('button', { name: 'Create code' }).waitFor();
        assert.equal(await r2.count(), 0);
      }),
  },
  {
    name: 'follower: check, download with consent, automatic sync, unlink; local: share, set sync server',
    run: (ctx) =>
      withSyncPreview(ctx, 'en-GB', async (page) => {
        await sidebar(page, 'Świat Kasi').click();
        await tabButton(page, 'Sync').click();
        const tabEl = syncTab(page);
        await tabEl.getByText('The owner changed something').waitFor();

        await tabEl.getByRole('button', { name: 'Check' }).click();
        await tabEl.getByRole('button', { name: 'Check' }).waitFor();

        await tabEl.getByRole('button', { name: 'Download changes' }).click();
        const consent = page.getByRole('dialog', { name: 'Install custom mods?' });
        await consent.getByRole('button', { name: 'Install' }).click();
        await page.getByText('Profile synced, including custom mods').waitFor();
        await tabEl.getByText('You have exactly what the owner has.').waitFor();

        const auto = tabEl.getByRole('switch', { name: 'Sync before playing' });
        assert.equal(await auto.getAttribute('aria-checked'), 'true');
        await auto.click();
        await tabEl.getByRole('switch', { name: 'Sync before playing', checked: false }).waitFor();
        // The page's settings keep it: the settings dialog opens with the switch off.
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const settings = page.getByRole('dialog', { name: 'Settings' });
        assert.equal(await settings.getByRole('switch', { name: 'Sync before playing' }).getAttribute('aria-checked'), 'false');
        await page.keyboard.press('Escape');
        await settings.waitFor({ state: 'detached' });

        await tabEl.getByRole('button', { name: 'Unlink sync' }).click();
        const confirm = page.getByRole('dialog', { name: 'Unlink sync?' });
        await confirm.getByText("Your mods stay in place, but you'll stop getting changes from the owner.", { exact: false }).waitFor();
        await confirm.getByRole('button', { name: 'Unlink' }).click();
        await page.getByText('Sync unlinked').waitFor();
        await tabEl.getByText('Share with friends').waitFor();

        await sidebar(page, 'Vanilla').click();
        await tabEl.getByText('via https://sync.tovik.example').waitFor();
        assert.equal(await tabEl.getByRole('button', { name: 'Create code' }).isDisabled(), true);
        await tabEl.getByRole('button', { name: 'Share profile' }).click();
        await page.getByText('Profile shared - send your friends the code').waitFor();
        assert.equal(await tabEl.locator('.code').innerText(), 'WQ8N 3LHD');

        // Without a sync server, an unshared profile offers to set one.
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        await settings.getByLabel('Sync server').fill('');
        await settings.getByRole('button', { name: 'Save settings' }).click();
        await page.getByText('Settings saved').waitFor();
        await settings.waitFor({ state: 'detached' });
        await tabEl.getByRole('button', { name: 'Unlink sync' }).click();
        await page.getByRole('dialog', { name: 'Unlink sync?' }).getByRole('button', { name: 'Unlink' }).click();
        await tabEl.getByRole('button', { name: 'Set sync server' }).click();
        await settings.waitFor();
        assert.equal(await settings.getByLabel('Sync server').inputValue(), '');
      }),
  },
];
