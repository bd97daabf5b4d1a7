// The page's dialogs on the preview back end: every dialog in both languages, the forms'
// submits, and the modal shell's rules (Escape, backdrop, Enter, notices above the dialog).
import assert from 'node:assert/strict';
import { join as pathJoin } from 'node:path';
import { openDialog, noticeOnTop, settle } from './dialogs-helpers.mjs';

async function withPreview(ctx, locale, fn) {
  const server = await ctx.serveStatic(ctx.dist);
  const page = await ctx.openPage(server.url, { locale });
  try {
    await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
    await fn(page);
    assert.deepEqual(page.problems, [], 'policy violations or page errors');
  } finally {
    await page.closeAll();
    await server.close();
  }
}

const FOLLOWER = 'c2e87f14d9b3';

const kasiaMod = {
  fullName: 'Custom-Kasia_House_Rules',
  version: '1.0.0',
  enabled: true,
  custom: { file_name: 'KasiaHouseRules.dll', sha256: '0d9f3b6a1c7e2f48b5a0c9d3e6f1a2b7c4d8e0f5a3b9c1d6e2f7a0b4c8d5e1f3', size: 18_432 },
};

/** Each dialog with the title it shows in Polish and English. */
const shots = [
  ['new', { type: 'new' }, 'Nowy profil', 'New profile'],
  ['rename', 'current', 'Zmień nazwę profilu', 'Rename profile'],
  ['join', { type: 'join' }, 'Dołącz kodem', 'Join with code'],
  ['custom', { type: 'custom', profileId: 'current', path: 'C:\\Users\\Gracz\\Downloads\\Comfy_Torches.dll', name: 'Comfy Torches' }, 'Własny mod', 'Custom mod'],
  ['consent', { type: 'consent', profileId: FOLLOWER, mods: [kasiaMod] }, 'Zainstalować własne mody?', 'Install custom mods?'],
  ['server', 'current', 'Serwer gry', 'Game server'],
  ['confirm', null, 'Usunąć profil „Friday Raid”?', 'Delete profile “Friday Raid”?'],
  ['settings', { type: 'settings' }, 'Ustawienia', 'Settings'],
];

async function screenshotEach(ctx, page, lang) {
  for (const [type, record, pl, en] of shots) {
    await page.evaluate(() => (window.tovikPage.uiStore.toasts = []));
    if (type === 'confirm') {
      await page.getByRole('button', { name: lang === 'en' ? 'Delete' : 'Usuń', exact: true }).click();
    } else if (record === 'current') {
      await openDialog(page, (s, type) => ({ type, profile: s.profiles.find((p) => p.id === s.currentId) }), type);
    } else {
      await openDialog(page, (s, r) => ({ ...r, profileId: r.profileId === 'current' ? s.currentId : r.profileId }), record);
    }
    const dialog = page.getByRole('dialog', { name: lang === 'en' ? en : pl });
    await dialog.waitFor();
    // Only a form's gold button submits; Cancel, options, switches and icon buttons never do.
    const submitting = await dialog.locator('button:not([type="button"])').evaluateAll((els) => els.map((el) => el.className));
    assert.ok(submitting.length <= 1 && submitting.every((c) => c.includes('btn-gold')), `${type}: ${submitting}`);
    await settle(page);
    await page.screenshot({ path: pathJoin(ctx.artifacts, `dialog-${type}-${lang}.png`) });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
}

export default [
  {
    name: 'every dialog in both languages, the language switched inside the open settings dialog',
    run: (ctx) =>
      withPreview(ctx, 'en-GB', async (page) => {
        await screenshotEach(ctx, page, 'en');

        await openDialog(page, () => ({ type: 'settings' }));
        const dialog = page.getByRole('dialog', { name: 'Settings' });
        const folder = dialog.getByLabel('Valheim folder');
        await folder.fill('  D:\\Games\\Valheim  ');
        const language = dialog.getByRole('radiogroup', { name: 'Language' });
        assert.equal(await language.getByRole('radio', { name: 'System' }).getAttribute('aria-checked'), 'true');
        await language.getByRole('radio', { name: 'Polski' }).click();
        // The open dialog follows at once and keeps what was typed.
        const polish = page.getByRole('dialog', { name: 'Ustawienia' });
        await polish.getByRole('radio', { name: 'Polski', checked: true }).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), 'pl');
        assert.equal(await polish.getByLabel('Folder Valheima').inputValue(), '  D:\\Games\\Valheim  ');
        await polish.getByRole('button', { name: 'Zapisz ustawienia' }).click();
        await page.getByText('Zapisano ustawienia').waitFor();
        const saved = await page.evaluate(() => window.tovikPage.uiStore.settings);
        assert.equal(saved.language, 'pl');
        assert.equal(saved.gameDir, 'D:\\Games\\Valheim');

        await screenshotEach(ctx, page, 'pl');
      }),
  },
  {
    name: 'create and rename a profile; Enter submits only when enabled; Escape and the backdrop close',
    run: (ctx) =>
      withPreview(ctx, 'en-GB', async (page) => {
        await openDialog(page, () => ({ type: 'new' }));
        const create = page.getByRole('dialog', { name: 'New profile' });
        const name = create.getByLabel('Name');
        assert.equal(await name.evaluate((el) => el === document.activeElement), true, 'the name is focused');
        const submit = create.getByRole('button', { name: 'Create profile' });
        for (const typed of ['', '   ']) {
          await name.fill(typed);
          assert.equal(await submit.isDisabled(), true);
          await name.press('Enter');
        }
        await name.pressSequentially('x'.repeat(61));
        assert.equal((await name.inputValue()).length, 60);

        await name.fill('Raid night');
        await name.press('Enter');
        await page.getByRole('heading', { level: 1, name: 'Raid night' }).waitFor();
        await create.waitFor({ state: 'detached' });
        assert.equal(await page.getByRole('navigation').locator('[aria-current="page"]').innerText(), 'Browse');
        assert.equal(await page.locator('aside').getByRole('button', { name: /Raid night/ }).count(), 1);

        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        const rename = page.getByRole('dialog', { name: 'Rename profile' });
        const field = rename.getByRole('textbox', { name: 'Profile name' });
        assert.equal(await field.inputValue(), 'Raid night');
        assert.equal(await field.evaluate((el) => el === document.activeElement), true);

        // Drag-selecting the name out onto the backdrop keeps the dialog.
        const box = await field.boundingBox();
        await page.mouse.move(box.x + box.width - 10, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(20, 20, { steps: 4 });
        await page.mouse.up();
        await field.fill('Nocny rajd');
        assert.equal(await rename.isVisible(), true);
        // A press and release on the backdrop closes it, and what was typed is gone next time.
        await page.mouse.click(20, 20);
        await rename.waitFor({ state: 'detached' });
        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        assert.equal(await field.inputValue(), 'Raid night');
        await field.fill('Nocny rajd');
        await rename.getByRole('button', { name: 'Save name' }).click();
        await page.getByRole('heading', { level: 1, name: 'Nocny rajd' }).waitFor();
        await rename.waitFor({ state: 'detached' });
      }),
  },
  {
    name: 'game server for an owner and a follower, consent for custom mods, and a failed join with its notice on top',
    run: (ctx) =>
      withPreview(ctx, 'en-GB', async (page) => {
        const openServer = () =>
          openDialog(page, (s) => ({ type: 'server', profile: s.profiles.find((p) => p.id === s.currentId) }));

        await openServer();
        let dialog = page.getByRole('dialog', { name: 'Game server' });
        const address = dialog.getByLabel('Address and port');
        const password = dialog.getByLabel('Password', { exact: true });
        assert.equal(await address.inputValue(), '203.0.113.24:2456');
        assert.equal(await password.getAttribute('type'), 'password');
        await dialog.getByRole('button', { name: 'Show password' }).click();
        assert.equal(await password.getAttribute('type'), 'text');
        await dialog.getByRole('button', { name: 'Hide password' }).waitFor();
        await address.fill('   ');
        await address.press('Enter');
        await page.getByText('Server saved - publish changes so your friends get it').waitFor();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => window.tovikPage.uiStore.profiles[0].gameServer), null);

        // The follower's change notice asks about the owner's custom mod before syncing.
        await page.locator('aside').getByRole('button', { name: /Świat Kasi/ }).click();
        await page.getByRole('alert').filter({ hasText: 'New changes in “Świat Kasi”' }).getByRole('button', { name: 'Sync now' }).click();
        const consent = page.getByRole('dialog', { name: 'Install custom mods?' });
        await consent.getByText('The owner of “Świat Kasi” added files from outside Thunderstore.', { exact: false }).waitFor();
        await consent.getByText('KasiaHouseRules.dll, 18 KB').waitFor();
        await consent.getByText('SHA-256 0d9f3b6a1c7e2f48…').waitFor();
        await consent.getByRole('button', { name: 'Install' }).click();
        await page.getByText('Profile synced, including custom mods').waitFor();
        await consent.waitFor({ state: 'detached' });

        // Now the owner's server has arrived: read-only, but the password can be seen.
        await openServer();
        dialog = page.getByRole('dialog', { name: 'Game server' });
        await dialog.getByText('The profile owner sets the address and password.', { exact: false }).waitFor();
        assert.equal(await dialog.getByLabel('Address and port').isDisabled(), true);
        assert.equal(await dialog.getByLabel('Address and port').inputValue(), '198.51.100.7:2456');
        assert.equal(await dialog.getByLabel('Password', { exact: true }).isDisabled(), true);
        await dialog.getByRole('button', { name: 'Show password' }).click();
        assert.equal(await dialog.getByLabel('Password', { exact: true }).getAttribute('type'), 'text');
        await dialog.getByRole('switch', { name: 'Join right away', checked: true }).click();
        await dialog.getByRole('switch', { name: 'Join right away', checked: false }).waitFor();
        await dialog.getByRole('button', { name: 'Save server' }).click();
        await page.getByText('Server saved', { exact: true }).waitFor();
        const kasia = await page.evaluate((id) => window.tovikPage.uiStore.profiles.find((p) => p.id === id), FOLLOWER);
        assert.deepEqual([kasia.autoConnect, kasia.gameServer], [false, { address: '198.51.100.7:2456', password: 'fjord-77' }]);

        // The preview cannot join: the notice shows above the open dialog and can be closed there.
        await openDialog(page, () => ({ type: 'join' }));
        const join = page.getByRole('dialog', { name: 'Join with code' });
        assert.equal(await join.getByLabel('Server address').count(), 0, 'the stored sync server is used');
        const code = join.getByLabel('Code', { exact: true });
        await code.fill('abcd 1234');
        await code.press('Enter');
        const notice = page.locator('.toast').filter({ hasText: 'Tryb podglądu: sync_join działa tylko w aplikacji' });
        await notice.waitFor();
        assert.equal(await noticeOnTop(page, notice), true, 'the notice is drawn above the dialog');
        await settle(page);
        await page.screenshot({ path: pathJoin(ctx.artifacts, 'dialog-join-failed-en.png') });
        await notice.getByRole('button', { name: 'Close notification' }).click();
        await notice.waitFor({ state: 'detached' });
        assert.equal(await code.inputValue(), 'abcd 1234');
        await join.getByRole('button', { name: 'Is the code from another server?' }).click();
        assert.equal(await join.getByLabel('Server address').inputValue(), 'https://sync.tovik.example');
        await join.getByRole('radio', { name: 'r2modman code' }).click();
        assert.equal(await code.inputValue(), 'abcd 1234', 'switching the kind keeps the code');
        await code.press('Enter');
        await page.getByText('Tryb podglądu: r2_import_code działa tylko w aplikacji').waitFor();
        assert.equal(await join.isVisible(), true);
      }),
  },
];
