// An open dialog is the only thing that acts: the notices shown over it can be closed but their
// actions wait, and a refused submit gives the keyboard focus back inside the dialog.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { eventually, settle, unexpectedProblems } from './helpers.mjs';
import { emptyPlan, sampleProfile as profile, sampleSettings, standIn, syncStatus, withStandIn } from './standin.mjs';

const KEY = 'k-m0da1';

const texts = {
  en: {
    locale: 'en-GB',
    own: 'My profile',
    delete: 'Delete',
    confirm: 'Delete profile “My profile”?',
    changes: 'New changes in “Świat Kasi”',
    syncNow: 'Sync now',
    version: 'New Tovik version: 0.3.0',
    update: 'Update',
  },
  pl: {
    locale: 'pl-PL',
    own: 'Mój profil',
    delete: 'Usuń',
    confirm: 'Usunąć profil „Mój profil”?',
    changes: 'Nowe zmiany w „Świat Kasi”',
    syncNow: 'Synchronizuj',
    version: 'Nowa wersja Tovika: 0.3.0',
    update: 'Zaktualizuj',
  },
};

const follower = profile('kasia', 'Świat Kasi', {
  createdAt: '2026-05-02T10:00:00Z',
  sync: { server: 'https://sync.example.com', code: 'K7QM4RZ2', role: 'follower', revision: 3, configSha256: null, lastSynced: null, configForced: 0 },
});

const jotunn = { fullName: 'ValheimModding-Jotunn', version: '2.24.3', enabled: true };

const modalTests = Object.entries(texts).map(([lang, t]) => ({
  name: `notices over an open dialog (${lang}): "${t.update}" and "${t.syncNow}" do nothing, closing a notice still works`,
  run: async (ctx) => {
    const fake = standIn(KEY, {
      get_settings: () => sampleSettings({ lastProfile: 'own', notify: true, language: lang }),
      save_settings: ({ settings }) => settings,
      list_profiles: () => [profile('own', t.own), follower],
      sync_check: () =>
        syncStatus({ remoteName: 'Świat Kasi', remoteRevision: 4, localRevision: 3, updatedAt: new Date().toISOString(), plan: { ...emptyPlan(), install: [jotunn] }, upToDate: false }),
      check_app_update: () => ({ version: '0.3.0', current: '0.2.3', notes: null }),
      install_app_update: () => null,
      sync_apply: () => ({ ...follower, mods: [jotunn] }),
      delete_profile: () => null,
    });
    await withStandIn(ctx, fake, { locale: t.locale }, async (page) => {
      const heading = page.getByRole('heading', { level: 1 });
      await heading.filter({ hasText: t.own }).waitFor();
      const changes = page.getByRole('alert').filter({ hasText: t.changes });
      const version = page.getByRole('alert').filter({ hasText: t.version });
      // The update check runs 4 s after start.
      await Promise.all([changes.waitFor(), version.waitFor()]);

      await page.getByRole('button', { name: t.delete, exact: true }).click();
      const dialog = page.getByRole('dialog', { name: t.confirm });
      await dialog.waitFor();
      for (const [card, label] of [[version, t.update], [changes, t.syncNow]]) {
        const action = card.getByRole('button', { name: label });
        assert.equal(await action.isDisabled(), true, `${label} is held while the dialog is open`);
        // A real press where the button is drawn, past the test tool's own checks.
        const box = await action.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      }
      await settle(page);
      await page.screenshot({ path: join(ctx.artifacts, `modal-notices-held-${lang}.png`) });
      assert.deepEqual(fake.sent('install_app_update'), [], 'no update was started');
      assert.deepEqual(fake.sent('sync_apply'), [], 'no profile was synced');
      assert.equal(await heading.innerText(), t.own, 'the profile behind the dialog is still selected');
      assert.equal(await dialog.isVisible(), true);
      assert.equal(await changes.count(), 1);

      // Closing a notice changes nothing behind the dialog: it stays allowed.
      await changes.locator('.corner').click();
      await changes.waitFor({ state: 'detached' });
      assert.equal(await dialog.isVisible(), true);

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await version.getByRole('button', { name: t.update }).isEnabled(), true, 'with the dialog gone the card acts again');
      assert.deepEqual(fake.sent('delete_profile'), []);
      assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
    });
  },
}));

/** Each form dialog with a refused save: how it opens, its title and its submit button. */
const forms = [
  ['custom', (page) => page.getByRole('button', { name: 'Add a custom mod (.dll / .zip)' }).click(), 'Custom mod', 'Add mod', 'add_custom_mod', 'Name in the profile'],
  ['server', (page) => page.locator('.server-button').click(), 'Game server', 'Save server', 'set_game_server', 'Address and port'],
  ['settings', (page) => page.getByRole('button', { name: 'Settings', exact: true }).click(), 'Settings', 'Save settings', 'save_settings', 'Sync server'],
];

const focusTest = {
  name: 'a refused save gives the focus back to the pressed button (mouse, or Tab then Enter) or the field Enter was pressed in, and leaves it where the user moved meanwhile',
  run: async (ctx) => {
    // Each refusal waits for the test, which looks at the dialog while the command runs.
    let release = () => {};
    const refuse = (text) => () =>
      new Promise((_, fail) => {
        release = () => fail(text);
      });
    let settingsRead = false;
    const fake = standIn(KEY, {
      get_settings: () => sampleSettings({ lastProfile: 'own', language: 'en' }),
      save_settings: (args) => (settingsRead ? refuse('The sync server address must start with http:// or https://')() : args.settings),
      list_profiles: () => [profile('own', 'My profile')],
      add_custom_mod: refuse('The file is not a valid .zip archive'),
      set_game_server: refuse('Invalid game server address'),
    });
    await withStandIn(ctx, fake, { locale: 'en-GB' }, async (page) => {
      await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
      settingsRead = true;
      page.on('dialog', (d) => d.accept('/home/me/mods/House_Rules.dll'));
      const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

      for (const [type, openIt, title, submitLabel, command, fieldLabel] of forms) {
        for (const way of ['mouse', 'keyboard', 'enter in field', 'moved to field']) {
          const label = `${type}, ${way}`;
          await openIt(page);
          const dialog = page.getByRole('dialog', { name: title });
          await dialog.waitFor();
          const submit = dialog.getByRole('button', { name: submitLabel });
          const field = dialog.getByLabel(fieldLabel, { exact: true });
          const sent = fake.sent(command).length;
          if (way === 'mouse' || way === 'moved to field') {
            await submit.click();
          } else if (way === 'keyboard') {
            await dialog.getByRole('button', { name: 'Cancel' }).focus();
            await page.keyboard.press('Tab');
            assert.equal(await isFocused(submit), true, `${label}: Tab reaches the submit button`);
            await page.keyboard.press('Enter');
          } else {
            await field.focus();
            await page.keyboard.press('Enter');
          }
          await eventually(() => assert.ok(fake.sent(command).length > sent, `${label}: ${command} is sent`));
          assert.equal(await submit.isDisabled(), true, `${label}: the button is disabled while the command runs`);
          if (way === 'moved to field') await field.click();
          release();
          await submit.and(page.locator(':enabled')).waitFor();
          const back = way === 'enter in field' || way === 'moved to field' ? field : submit;
          await eventually(async () => assert.equal(await isFocused(back), true, `${label}: the focus is back`), 5_000);
          if (way === 'moved to field') {
            // Where the user moved, the next key lands, and it submits nothing again.
            await settle(page);
            assert.equal(await isFocused(field), true, `${label}: the focus stayed in the field`);
            const before = await field.inputValue();
            await page.keyboard.press('End');
            await page.keyboard.type('x');
            assert.equal(await field.inputValue(), `${before}x`, `${label}: the key lands in the field`);
            await settle(page);
            assert.equal(fake.sent(command).length, sent + 1, `${label}: ${command} is not sent again`);
          }
          // The keyboard goes on from there, inside the dialog.
          if (way === 'mouse' || way === 'keyboard') {
            await page.keyboard.press('Shift+Tab');
            assert.equal(await isFocused(dialog.getByRole('button', { name: 'Cancel' })), true, `${label}: Shift+Tab goes to Cancel`);
          }
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
      }

      // Closed while its command runs: the refusal that comes later leaves the focus where the
      // closing put it, on the button that opened the dialog.
      const opener = page.locator('.server-button');
      await opener.click();
      const server = page.getByRole('dialog', { name: 'Game server' });
      await server.getByRole('button', { name: 'Save server' }).click();
      await eventually(() => assert.equal(fake.sent('set_game_server').length, 5));
      await page.keyboard.press('Escape');
      await server.waitFor({ state: 'detached' });
      release();
      await page.getByRole('button', { name: 'Delete', exact: true }).and(page.locator(':enabled')).waitFor();
      assert.equal(await isFocused(opener), true);
      assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
    });
  },
};

export default [...modalTests, focusTest];
