// The Sync tab in browser mode against a stand-in back end that follows the bridge contract:
// the exact arguments of every sharing command on the wire, the progress that the layer and the
// download send, and refusals shown as notices that leave the page's profile as it was; and the
// states the preview's sample data never reaches (an owner's unpublished changes, a failed
// check), with screenshots in both languages.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { changeRows, tabButton, tallScreenshot, unexpectedProblems } from './helpers.mjs';
import { emptyPlan, sampleProfile, sampleSettings, standIn as backEnd, syncStatus, withStandIn } from './standin.mjs';

const KEY = 'k-5ync7a';
const PACK = { fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true };

const link = (role, code) => ({ server: 'http://127.0.0.1:9', code, role, revision: 1, configSha256: null, lastSynced: null, configForced: 0 });

const base = (id, name, extra = {}) => sampleProfile(id, name, { mods: [PACK], ...extra });

const serverMods = [
  { fullName: 'Azumatt-AzuCraftyBoxes', version: '1.8.9', source: 'thunderstore', excluded: false, fileName: null },
  { fullName: 'Custom-Save_Hook', version: '1.0.0', source: 'file', excluded: false, fileName: 'SaveHook.zip' },
];

/** Waits until `ok()` holds: the page sends some things without waiting for them. */
async function until(ok, what) {
  for (let i = 0; i < 200; i++) {
    if (ok()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never happened: ${what}`);
}

/**
 * A back end for the page. `profiles` replaces the two sample profiles; `check(profile)`, when
 * given, answers every sync check (a throw is a refusal with that text).
 */
function standIn({ language = 'en', profiles: given = null, check = null } = {}) {
  const profiles = given ?? [base('raid', 'Raid'), base('kasia', 'Raid u Kasi', { sync: link('follower', 'T3PX9WQA') })];
  let followerBehind = true;
  let refuseLayer = false;
  const find = (id) => profiles.find((p) => p.id === id);

  const status = (p) => {
    const owner = p.sync.role === 'owner';
    const layer = owner && p.includeServerMods ? serverMods.map((m) => ({ ...m, excluded: p.serverExclude.includes(m.fullName) })) : [];
    const plan = !owner && followerBehind ? { ...emptyPlan(), install: [{ fullName: 'Smoothbrain-Farming', version: '2.2.2', enabled: true }] } : emptyPlan();
    return syncStatus({
      remoteName: p.name,
      remoteRevision: p.sync.revision,
      localRevision: p.sync.revision,
      updatedAt: new Date().toISOString(),
      plan,
      serverLayer: owner ? { enabled: p.includeServerMods, error: null } : null,
      serverMods: layer,
      upToDate: plan.install.length === 0,
    });
  };
  const fake = backEnd(KEY, {
    get_settings: () => sampleSettings({ syncServer: 'http://127.0.0.1:9', lastProfile: 'raid', language }),
    save_settings: ({ settings }) => settings,
    list_profiles: () => profiles,
    sync_check: ({ profileId }) => (check ?? status)(find(profileId)),
    sync_share: ({ profileId }) => Object.assign(find(profileId), { sync: link('owner', 'SYNC0001') }),
    sync_publish: ({ profileId }) => {
      const p = find(profileId);
      p.sync.revision += 1;
      p.sync.lastSynced = new Date().toISOString();
      return p;
    },
    set_server_layer: async ({ profileId, include, exclude }) => {
      if (refuseLayer) throw 'No permission - only the owner can publish changes';
      fake.send('progress', { label: '[1/1] Azumatt-AzuCraftyBoxes - installing', done: 1, total: 2 });
      await new Promise((r) => setTimeout(r, 300));
      fake.send('progress-done', null);
      return Object.assign(find(profileId), { includeServerMods: include, serverExclude: exclude });
    },
    sync_apply: async ({ profileId }) => {
      fake.send('progress', { label: '[1/1] Smoothbrain-Farming - installing', done: 0, total: 0 });
      await new Promise((r) => setTimeout(r, 300));
      fake.send('progress-done', null);
      followerBehind = false;
      const p = find(profileId);
      p.mods = [...p.mods, { fullName: 'Smoothbrain-Farming', version: '2.2.2', enabled: true }];
      return p;
    },
    sync_unlink: ({ profileId }) => Object.assign(find(profileId), { sync: null }),
    r2_export_code: () => '0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9',
  });
  return { ...fake, refuseLayer: (on) => (refuseLayer = on) };
}

// The owner's mods, and a check that finds them changed since the last publication: one mod
// dropped from the published list, one at another version, one only in it, one switched, and
// the configs.
const ownerMods = [
  PACK,
  { fullName: 'Nordlys-MapPins', version: '1.8.0', enabled: true },
  { fullName: 'Fjellhus-BetterHearths', version: '1.4.0', enabled: false },
  { fullName: 'Runeforge-Jotunlib', version: '2.22.0', enabled: true },
  { fullName: 'Skaldcraft-QuickStack', version: '3.1.2', enabled: true },
];
const ownerChanges = syncStatus({
  remoteName: 'Friday Raid',
  remoteRevision: 6,
  localRevision: 6,
  updatedAt: new Date().toISOString(),
  plan: {
    remove: ['Skaldcraft-QuickStack'],
    install: [
      { fullName: 'Runeforge-Jotunlib', version: '2.20.0', enabled: true },
      { fullName: 'Custom-Old_Banners', version: '1.0.0', enabled: true },
    ],
    toggle: [{ fullName: 'Fjellhus-BetterHearths', version: '1.4.0', enabled: true }],
  },
  configChanged: true,
  serverLayer: { enabled: false, error: null },
  upToDate: false,
});

const changeTexts = {
  en: {
    locale: 'en-GB',
    sync: 'Sync',
    unpublished: 'You have unpublished changes (4).',
    configs: 'Your configs differ from theirs.',
    rows: [
      ['added', 'Skaldcraft-QuickStack 3.1.2'],
      ['update', 'Runeforge-Jotunlib 2.20.0 → 2.22.0'],
      ['removed', 'Old Banners (custom)'],
      ['disabled', 'Fjellhus-BetterHearths'],
      ['settings', "your configs differ from your friends' (sent only with the box ticked)"],
    ],
  },
  pl: {
    locale: 'pl-PL',
    sync: 'Synchronizacja',
    unpublished: 'Masz nieopublikowane zmiany (4).',
    configs: 'Twoje configi różnią się od tych, które mają.',
    rows: [
      ['dodanie', 'Skaldcraft-QuickStack 3.1.2'],
      ['aktualizacja', 'Runeforge-Jotunlib 2.20.0 → 2.22.0'],
      ['usunięcie', 'Old Banners (własny)'],
      ['wyłączenie', 'Fjellhus-BetterHearths'],
      ['ustawienia', 'twoje configi różnią się od tych u znajomych (pójdą tylko z zaznaczonym polem)'],
    ],
  },
};

export default [
  {
    name: 'browser mode: share, publish with configs, the server layer, a refused change, download, unlink, r2modman code',
    run: async (ctx) => {
      const fake = standIn();
      await withStandIn(ctx, fake, { locale: 'en-GB' }, async (page) => {
        await page.getByRole('heading', { level: 1, name: 'Raid' }).waitFor();
        await tabButton(page, 'Sync').click();
        const tab = page.locator('.sync-tab');

        await tab.getByRole('button', { name: 'Share profile' }).click();
        await page.getByText('Profile shared - send your friends the code').waitFor();
        assert.deepEqual(fake.sent('sync_share'), [{ profileId: 'raid' }]);
        assert.deepEqual(fake.sent('sync_check').at(-1), { profileId: 'raid' });

        await tab.getByRole('checkbox', { name: 'Also send my configs' }).check();
        await tab.getByRole('button', { name: 'Publish changes' }).click();
        await page.getByText('Changes published with configs').waitFor();
        assert.deepEqual(fake.sent('sync_publish'), [{ profileId: 'raid', pushConfig: true }]);

        // The layer: its progress shows while the command runs, and every switch waits for it.
        await tab.getByRole('switch', { name: 'Include game server mods' }).click();
        const bar = page.getByRole('status');
        await bar.getByText('[1/1] Azumatt-AzuCraftyBoxes - installing').waitFor();
        assert.equal(await tab.getByRole('switch', { name: 'Include game server mods' }).isDisabled(), true);
        await page.getByText('Saved - players get the changes on their next sync').waitFor();
        await tab.getByRole('switch', { name: "Don't send Azumatt-AzuCraftyBoxes to players" }).click();
        await tab.getByRole('switch', { name: 'Send Azumatt-AzuCraftyBoxes to players' }).waitFor();
        assert.deepEqual(fake.sent('set_server_layer'), [
          { profileId: 'raid', include: true, exclude: [] },
          { profileId: 'raid', include: true, exclude: ['Azumatt-AzuCraftyBoxes'] },
        ]);

        // A refusal leaves the switch where the page's profile has it.
        fake.refuseLayer(true);
        await tab.getByRole('switch', { name: "Don't send Custom-Save_Hook to players" }).click();
        await page.getByText('No permission - only the owner can publish changes').waitFor();
        const hook = tab.getByRole('switch', { name: "Don't send Custom-Save_Hook to players" });
        assert.equal(await hook.getAttribute('aria-checked'), 'true');
        assert.deepEqual(fake.sent('set_server_layer').at(-1).exclude, ['Azumatt-AzuCraftyBoxes', 'Custom-Save_Hook']);

        await tab.getByRole('button', { name: 'Create code' }).click();
        await tab.getByRole('button', { name: '0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9' }).waitFor();
        assert.deepEqual(fake.sent('r2_export_code'), [{ profileId: 'raid' }]);

        // The follower downloads the owner's change; the check before it decides there is no consent to ask.
        await page.locator('aside').getByRole('button', { name: /Raid u Kasi/ }).click();
        await tab.getByText('The owner changed something').waitFor();
        await tab.getByRole('button', { name: 'Download changes' }).click();
        await bar.getByText('[1/1] Smoothbrain-Farming - installing').waitFor();
        await page.getByText('Profile synced', { exact: true }).waitFor();
        await tab.getByText('You have exactly what the owner has.').waitFor();
        assert.deepEqual(fake.sent('sync_apply'), [{ profileId: 'kasia', approveCustom: false }]);

        await tab.getByRole('switch', { name: 'Sync before playing' }).click();
        await tab.getByRole('switch', { name: 'Sync before playing', checked: false }).waitFor();
        await until(() => fake.sent('save_settings').at(-1)?.settings.autoSync === false, 'the switch saved the setting');

        await tab.getByRole('button', { name: 'Unlink sync' }).click();
        await page.getByRole('dialog', { name: 'Unlink sync?' }).getByRole('button', { name: 'Unlink' }).click();
        await page.getByText('Sync unlinked').waitFor();
        await tab.getByText('Share with friends').waitFor();
        assert.deepEqual(fake.sent('sync_unlink'), [{ profileId: 'kasia' }]);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      });
    },
  },
  ...Object.entries(changeTexts).map(([lang, t]) => ({
    name: `owner's unpublished changes and a failed check in ${lang}, with screenshots`,
    run: async (ctx) => {
      const fake = standIn({
        language: lang,
        profiles: [
          base('raid', 'Friday Raid', {
            mods: ownerMods,
            sync: { ...link('owner', 'K7QM4RZ2'), lastSynced: new Date(Date.now() - 2 * 3_600_000).toISOString() },
          }),
          base('kasia', 'Świat Kasi', { sync: link('follower', 'T3PX9WQA') }),
        ],
        check: (p) => {
          if (p.sync.role === 'follower') throw 'Błąd sieci: <b>timeout</b>';
          return ownerChanges;
        },
      });
      await withStandIn(ctx, fake, { locale: t.locale }, async (page) => {
        const shot = (name) => tallScreenshot(page, join(ctx.artifacts, `sync-${name}-${lang}.png`));
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await tabButton(page, t.sync).click();
        const tab = page.locator('.sync-tab');
        // The check at start-up reports the owner's own changes against what it last published.
        await tab.locator('.status-line').getByText(t.unpublished).waitFor();
        await tab.getByText(t.configs).waitFor();
        assert.deepEqual(await changeRows(tab), t.rows);
        await shot('owner-changes');

        // A failed check shows its text as it came, never as markup.
        await page.locator('aside').getByRole('button', { name: /Świat Kasi/ }).click();
        await tab.locator('.sync-error').getByText('Błąd sieci: <b>timeout</b>', { exact: true }).waitFor();
        assert.equal(await tab.locator('.sync-error b').count(), 0);
        assert.equal(await tab.locator('.sync-changes').count(), 0);
        await shot('follower-error');
        assert.deepEqual(fake.sent('sync_check'), [{ profileId: 'raid' }, { profileId: 'kasia' }]);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      });
    },
  })),
];
