// The page's dialogs on the preview back end: every dialog in both languages, the forms'
// submits, and the modal shell's rules (Escape, backdrop, Enter, notices above the dialog).
import assert from 'node:assert/strict';
import { join as pathJoin } from 'node:path';
import { accessibleText, dismissNotices, focused, noticeOnTop, settle, tabButton, withPreview } from './helpers.mjs';

/** The texts a test clicks and reads, in each language. */
const texts = {
  en: {
    locale: 'en-GB',
    later: 'Later',
    syncNow: 'Sync now',
    kasiaCard: 'New changes in “Świat Kasi”',
    mods: 'Mods',
  },
  pl: {
    locale: 'pl-PL',
    later: 'Później',
    syncNow: 'Synchronizuj',
    kasiaCard: 'Nowe zmiany w „Świat Kasi”',
    mods: 'Mody',
  },
};

const byName = (name) => (page) => page.getByRole('button', { name, exact: true }).click();

/** Each dialog: how the page opens it, and the title it shows in Polish and English. */
const shots = [
  ['new', { pl: byName('Nowy profil'), en: byName('New profile') }, 'Nowy profil', 'New profile'],
  ['rename', { pl: byName('Zmień nazwę'), en: byName('Rename') }, 'Zmień nazwę profilu', 'Rename profile'],
  ['join', { pl: byName('Dołącz kodem'), en: byName('Join with code') }, 'Dołącz kodem', 'Join with code'],
  // Outside the program the file dialog answers with a sample .dll at once.
  ['custom', { pl: byName('Własny mod'), en: byName('Custom mod') }, 'Własny mod', 'Custom mod'],
  ['server', { pl: (page) => page.locator('.server-button').click(), en: (page) => page.locator('.server-button').click() }, 'Serwer gry', 'Game server'],
  ['confirm', { pl: byName('Usuń'), en: byName('Delete') }, 'Usunąć profil „Friday Raid”?', 'Delete profile “Friday Raid”?'],
  ['settings', { pl: byName('Ustawienia'), en: byName('Settings') }, 'Ustawienia', 'Settings'],
];

/** Takes the open dialog's picture and closes it with Escape. */
async function shootAndClose(ctx, page, type, lang, dialog) {
  await dialog.waitFor();
  // Only a form's gold button submits; Cancel, options, switches and icon buttons never do.
  const submitting = await dialog.locator('button:not([type="button"])').evaluateAll((els) => els.map((el) => el.className));
  assert.ok(submitting.length <= 1 && submitting.every((c) => c.includes('btn-gold')), `${type}: ${submitting}`);
  await settle(page);
  await page.screenshot({ path: pathJoin(ctx.artifacts, `dialog-${type}-${lang}.png`) });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}

async function screenshotEach(ctx, page, lang) {
  const t = texts[lang];
  // The follower's change notice asks about the owner's custom mod: the consent dialog.
  const kasia = page.getByRole('alert').filter({ hasText: t.kasiaCard });
  await kasia.waitFor();
  const others = page.getByRole('alert').filter({ hasNotText: t.kasiaCard });
  while ((await others.count()) > 0) await others.first().getByRole('button', { name: t.later }).first().click();
  await kasia.getByRole('button', { name: t.syncNow }).click();
  await shootAndClose(ctx, page, 'consent', lang, page.getByRole('dialog', { name: lang === 'en' ? 'Install custom mods?' : 'Zainstalować własne mody?' }));
  await page.locator('aside').getByRole('button', { name: /Friday Raid/ }).click();
  await tabButton(page, t.mods).click();

  for (const [type, open, pl, en] of shots) {
    await dismissNotices(page);
    await open[lang](page);
    await shootAndClose(ctx, page, type, lang, page.getByRole('dialog', { name: lang === 'en' ? en : pl }));
  }
}

/** Each dialog's fields: the role, the accessible name (its label alone) and the description (its hint). */
const fields = [
  [byName('New profile'), 'New profile', [['textbox', 'Name', '']]],
  [byName('Rename'), 'Rename profile', [['textbox', 'Profile name', '']]],
  [
    async (page) => {
      await byName('Join with code')(page);
      await page.getByRole('button', { name: 'Is the code from another server?' }).click();
    },
    'Join with code',
    [
      ['radiogroup', 'Code type', ''],
      ['textbox', 'Server address', ''],
      ['textbox', 'Code', ''],
    ],
  ],
  [
    byName('Custom mod'),
    'Custom mod',
    [['textbox', 'Name in the profile', 'Add a newer version later under the same name - Tovik replaces the file and bumps the version.']],
  ],
  [
    (page) => page.locator('.server-button').click(),
    'Game server',
    [
      ['textbox', 'Address and port', ''],
      ['password', 'Password', ''],
      ['switch', 'Join right away', 'Join right after the game starts'],
    ],
  ],
  [
    byName('Settings'),
    'Settings',
    [
      ['radiogroup', 'Language', ''],
      ['textbox', 'Valheim folder', ''],
      ['textbox', 'Steam (steam.exe)', "The game starts through Steam. Without this path I'll run valheim.exe directly."],
      ['textbox', 'Sync server', ''],
      ['switch', 'Sync before playing', 'Download changes from friends every time you launch the game'],
      ['switch', 'Change notifications', 'Check every 5 minutes whether friends changed something, and show a notification'],
    ],
  ],
];

/** The one field in `scope` with this role (a password field has none: found by its label) and exact name. */
const field = (scope, role, name) =>
  role === 'password' ? scope.getByLabel(name, { exact: true }) : scope.getByRole(role, { name, exact: true });

export default [
  {
    name: 'every field is named by its label alone and described by its hint',
    run: (ctx) =>
      withPreview(ctx, { locale: 'en-GB' }, async (page) => {
        for (const [open, title, list] of fields) {
          await dismissNotices(page);
          await open(page);
          const dialog = page.getByRole('dialog', { name: title });
          for (const [role, name, description] of list) {
            const el = field(dialog, role, name);
            assert.equal(await el.count(), 1, `${title}: no ${role} named exactly “${name}”`);
            assert.deepEqual(await accessibleText(page, el), { name, description }, `${title}: ${name}`);
          }
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }

        // The owner's Sync tab: the configs box and the sync switch say what they do.
        await tabButton(page, 'Sync').click();
        const configs = page.getByRole('checkbox', { name: 'Also send my configs', exact: true });
        const text = await accessibleText(page, configs);
        assert.equal(text.name, 'Also send my configs');
        assert.match(text.description, /^This overwrites your friends' mod settings\./);
        await page.locator('aside').getByRole('button', { name: /Świat Kasi/ }).click();
        const auto = page.getByRole('switch', { name: 'Sync before playing', exact: true });
        assert.deepEqual(await accessibleText(page, auto), {
          name: 'Sync before playing',
          description: 'Download changes automatically every time you launch the game',
        });
      }),
  },
  {
    name: 'every dialog in both languages, the language switched inside the open settings dialog',
    run: async (ctx) => {
      await withPreview(ctx, { locale: 'pl-PL' }, (page) => screenshotEach(ctx, page, 'pl'));
      await withPreview(ctx, { locale: 'en-GB' }, async (page) => {
        await screenshotEach(ctx, page, 'en');

        await page.getByRole('button', { name: 'Settings', exact: true }).click();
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
        await polish.waitFor({ state: 'detached' });
        // The next opening shows what was stored: the language and the trimmed folder.
        await page.getByRole('button', { name: 'Ustawienia', exact: true }).click();
        await polish.getByRole('radio', { name: 'Polski', checked: true }).waitFor();
        assert.equal(await polish.getByLabel('Folder Valheima').inputValue(), 'D:\\Games\\Valheim');
        // The screens behind follow the language too.
        await tabButton(page, 'Mody').waitFor();
      });
    },
  },
  {
    name: 'create and rename a profile; Enter submits only when enabled; Escape and the backdrop close',
    run: (ctx) =>
      withPreview(ctx, { locale: 'en-GB' }, async (page) => {
        await page.getByRole('button', { name: 'New profile', exact: true }).click();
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
        assert.equal(await focused(page), 'Rename', 'the focus is back on the button that opened it');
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
      withPreview(ctx, { locale: 'en-GB' }, async (page) => {
        const openServer = () => page.locator('.server-button').click();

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
        await page.locator('.server-button').getByText('Set server', { exact: true }).waitFor();

        // The follower's change notice asks about the owner's custom mod before syncing, never
        // over another dialog: there its button waits.
        await page.locator('aside').getByRole('button', { name: /Świat Kasi/ }).click();
        const kasiaCard = page.getByRole('alert').filter({ hasText: 'New changes in “Świat Kasi”' });
        await byName('New profile')(page);
        const newProfile = page.getByRole('dialog', { name: 'New profile' });
        await newProfile.waitFor();
        assert.equal(await kasiaCard.getByRole('button', { name: 'Sync now' }).isDisabled(), true);
        await page.keyboard.press('Escape');
        await newProfile.waitFor({ state: 'detached' });
        await kasiaCard.getByRole('button', { name: 'Sync now' }).click();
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
        await dialog.waitFor({ state: 'detached' });
        // Only the switch changed: the owner's server stays, and the game no longer joins it.
        await page.locator('.server-button').getByText("Don't join", { exact: true }).waitFor();
        await openServer();
        assert.equal(await dialog.getByLabel('Address and port').inputValue(), '198.51.100.7:2456');
        assert.equal(await dialog.getByLabel('Password', { exact: true }).inputValue(), 'fjord-77');
        await dialog.getByRole('switch', { name: 'Join right away', checked: false }).waitFor();
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await dialog.waitFor({ state: 'detached' });

        // The preview cannot join: the notice shows above the open dialog and can be closed there.
        await page.getByRole('button', { name: 'Join with code', exact: true }).click();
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
