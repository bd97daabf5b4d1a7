// Joining by code and importing an r2modman code in browser mode, against a stand-in back end
// that follows the bridge contract and answers the sync and r2modman commands.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { settle, unexpectedProblems } from './helpers.mjs';
import { emptyPlan, sampleProfile as profile, sampleSettings, standIn as backEnd, syncStatus, withStandIn } from './standin.mjs';

const KEY = 'k-d1a10g';

const follower = (id, name) =>
  profile(id, name, {
    mods: [{ fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true }],
    sync: { server: 'https://sync.example.com', code: 'K7QM4RZ2', role: 'follower', revision: 3, configSha256: null, lastSynced: null, configForced: 0 },
  });

const houseRules = {
  fullName: 'Custom-House_Rules',
  version: '1.2.0',
  enabled: true,
  custom: { file_name: 'HouseRules.dll', sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', size: 1536 },
};

function standIn() {
  const profiles = [profile('first', 'Mój profil')];
  let joins = 0;
  let releaseJoin;
  const joinHeld = new Promise((r) => (releaseJoin = r));

  const fake = backEnd(KEY, {
    get_settings: () => sampleSettings({ lastProfile: 'first' }),
    save_settings: ({ settings }) => settings,
    list_profiles: () => profiles,
    sync_join: async () => {
      joins++;
      if (joins === 1) {
        // Saved, then the downloads failed: the page only learns of it by listing again.
        profiles.push(follower('half', 'Raid u Kasi'));
        throw 'Błąd sieci: przekroczono czas';
      }
      await joinHeld;
      const p = follower('joined', 'Raid u Kasi (2)');
      profiles.push(p);
      return p;
    },
    sync_check: () =>
      syncStatus({
        remoteName: 'Raid u Kasi',
        remoteRevision: 4,
        localRevision: 3,
        updatedAt: new Date().toISOString(),
        plan: { ...emptyPlan(), install: [houseRules] },
        upToDate: false,
      }),
    sync_apply: ({ profileId }) => {
      const p = profiles.find((x) => x.id === profileId);
      p.mods.push(houseRules);
      return p;
    },
    r2_import_code: () => {
      const p = profile('imported', 'Z r2modmana', { mods: [{ fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true }] });
      profiles.push(p);
      return p;
    },
  });
  return { ...fake, releaseJoin, joins: () => joins };
}

export default [
  {
    name: 'join by code (a failed try leaves its profile listed), approve the custom mod, then import an r2modman code',
    run: async (ctx) => {
      const fake = standIn();
      await withStandIn(ctx, fake, { locale: 'pl-PL' }, async (page) => {
        await page.getByRole('heading', { level: 1, name: 'Mój profil' }).waitFor();
        const sidebar = page.locator('aside');

        await sidebar.getByRole('button', { name: 'Dołącz kodem', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Dołącz kodem' });
        const submit = dialog.getByRole('button', { name: 'Dołącz', exact: true });
        // No sync server in the settings: the server field shows from the start.
        const address = dialog.getByLabel('Adres serwera');
        const code = dialog.getByLabel('Kod', { exact: true });
        await code.fill('k7qm 4rz2');
        assert.equal(await submit.isDisabled(), true, 'a Tovik code needs a server');
        await code.press('Enter');
        await address.fill(' https://sync.example.com ');
        await code.press('Enter');

        await page.getByText('Błąd sieci: przekroczono czas').waitFor();
        await sidebar.getByRole('button', { name: /Raid u Kasi/ }).waitFor();
        assert.equal(await dialog.isVisible(), true);
        assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Mój profil');

        // The retry runs until the stand-in lets it finish; the progress shows above the dialog.
        await submit.click();
        const busy = dialog.getByRole('button', { name: 'Instaluję mody…' });
        await busy.waitFor();
        assert.equal(await busy.isDisabled(), true);
        fake.send('progress', { label: '[1/2] denikson-BepInExPack_Valheim - instaluję', done: 1, total: 2 });
        const bar = page.getByRole('status');
        await bar.getByText('50%').waitFor();
        assert.equal(await bar.evaluate((el) => el.closest('dialog') !== null), true, 'the bar is drawn inside the top layer');
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'dialog-join-progress-pl.png') });
        fake.releaseJoin();

        await page.getByText('Profil gotowy - możesz grać').waitFor();
        await page.getByRole('heading', { level: 1, name: 'Raid u Kasi (2)' }).waitFor();
        assert.equal(await page.getByRole('navigation').locator('[aria-current="page"]').innerText(), 'Mody');
        assert.deepEqual(fake.sent('sync_join'), [
          { server: ' https://sync.example.com ', code: 'k7qm 4rz2' },
          { server: ' https://sync.example.com ', code: 'k7qm 4rz2' },
        ]);
        const order = fake.commands.map(([c]) => c);
        assert.ok(order.lastIndexOf('get_settings') > order.lastIndexOf('sync_join'), 'the settings are read again');

        const consent = page.getByRole('dialog', { name: 'Zainstalować własne mody?' });
        await consent.getByText('Właściciel profilu „Raid u Kasi (2)” dodał pliki spoza Thunderstore.', { exact: false }).waitFor();
        await consent.getByText('House Rules', { exact: true }).waitFor();
        await consent.getByText('wersja 1.2.0').waitFor();
        await consent.getByText('HouseRules.dll, 2 KB').waitFor();
        await consent.getByRole('button', { name: 'Zainstaluj' }).click();
        await page.getByText('Profil zsynchronizowany razem z własnymi modami').waitFor();
        assert.deepEqual(fake.sent('sync_apply'), [{ profileId: 'joined', approveCustom: true }]);

        await sidebar.getByRole('button', { name: 'Dołącz kodem', exact: true }).click();
        await dialog.getByRole('radio', { name: 'Kod r2modman' }).click();
        await dialog.getByText('Jednorazowy import z r2modman', { exact: false }).waitFor();
        assert.equal(await dialog.getByLabel('Adres serwera').count(), 0);
        await code.fill('8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83');
        await code.press('Enter');
        await page.getByRole('heading', { level: 1, name: 'Z r2modmana' }).waitFor();
        await dialog.waitFor({ state: 'detached' });
        assert.deepEqual(fake.sent('r2_import_code'), [{ code: '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83' }]);
        assert.equal(fake.sent('sync_check').some((a) => a.profileId === 'imported'), false, 'an import is not linked');
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      });
    },
  },
];
