// The built page on its preview back end, served under the program's strict policy.
import assert from 'node:assert/strict';
import { join } from 'node:path';

async function withPage(ctx, locale, fn) {
  const server = await ctx.serveStatic(ctx.dist);
  const page = await ctx.openPage(server.url, { locale });
  try {
    await fn(page);
    assert.deepEqual(page.problems, [], 'policy violations or page errors');
  } finally {
    await page.closeAll();
    await server.close();
  }
}

/** Lets notices finish rising and fonts arrive before a screenshot. */
async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(300);
}

const texts = {
  'pl-PL': {
    lang: 'pl',
    tabs: ['Mody', 'Przeglądaj', 'Synchronizacja'],
    mods: '5 modów',
    status: 'Udostępniasz ten profil, na serwerze gry są nowe mody',
    tools: ['Zmień nazwę', 'Usuń'],
    card: 'Mody na serwerze gry się zmieniły („Friday Raid”)',
  },
  'en-GB': {
    lang: 'en',
    tabs: ['Mods', 'Browse', 'Sync'],
    mods: '5 mods',
    status: 'You share this profile, new mods on the game server',
    tools: ['Rename', 'Delete'],
    card: 'Game server mods changed (“Friday Raid”)',
  },
};

export default [
  ...Object.entries(texts).map(([locale, t]) => ({
    name: `starts in the system language (${t.lang}) with header, tabs and change notices`,
    run: (ctx) =>
      withPage(ctx, locale, async (page) => {
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), t.lang);
        const nav = page.getByRole('navigation');
        assert.deepEqual((await nav.getByRole('button').allInnerTexts()).map((s) => s.trim()), t.tabs);
        assert.equal(await nav.locator('[aria-current="page"]').innerText(), t.tabs[0]);
        await page.getByText(t.mods, { exact: true }).first().waitFor();
        await page.getByRole('button', { name: t.status }).waitFor();
        for (const tool of t.tools) await page.getByRole('button', { name: tool, exact: true }).waitFor();
        // Outside the program's window there is no file manager to show the folder in.
        assert.equal(await page.getByRole('button', { name: /Folder profilu|Profile folder/ }).count(), 0);
        // The change poll at start finds new game-server mods for the owner's profile.
        await page.getByText(t.card).waitFor();
        await nav.getByRole('button', { name: t.tabs[2], exact: true }).click();
        assert.equal(await nav.locator('[aria-current="page"]').innerText(), t.tabs[2]);
        await nav.getByRole('button', { name: t.tabs[0], exact: true }).click();
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, `preview-${t.lang}.png`) });
      }),
  })),
  {
    name: 'deleting a profile asks first, then shows a notice and selects the first profile',
    run: (ctx) =>
      withPage(ctx, 'en-GB', async (page) => {
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await page.locator('aside').getByRole('button', { name: 'Vanilla' }).click();
        await page.getByRole('heading', { level: 1, name: 'Vanilla' }).waitFor();

        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Delete profile “Vanilla”?' });
        await dialog.waitFor();
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await dialog.getByRole('button', { name: 'Delete profile' }).click();
        await page.getByText('Profile deleted').waitFor();
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        assert.equal(await page.locator('aside').getByRole('button', { name: 'Vanilla' }).count(), 0);
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'preview-deleted-en.png') });
      }),
  },
  {
    name: 'a change notice syncs the profile and the header follows the new status',
    run: (ctx) =>
      withPage(ctx, 'en-GB', async (page) => {
        const card = page.getByRole('alert').filter({ hasText: 'Game server mods changed (“Friday Raid”)' });
        await card.getByRole('button', { name: 'Sync now' }).click();
        await page.getByText('Profile synced, including custom mods').waitFor();
        await card.waitFor({ state: 'detached' });
        await page.getByRole('button', { name: 'You share this profile, all in sync' }).waitFor();
        await page.getByText('8 mods', { exact: true }).first().waitFor();
        assert.equal(await page.getByRole('navigation').locator('.dot').count(), 0);
      }),
  },
];
