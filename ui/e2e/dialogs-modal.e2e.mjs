// An open dialog is the only thing that acts: the notices shown over it can be closed but their
// actions wait.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { settle, unexpectedProblems } from './helpers.mjs';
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

export default modalTests;
