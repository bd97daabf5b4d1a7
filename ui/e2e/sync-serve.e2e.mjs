// The Sync tab against the real back end in browser mode (`tovik --serve`) and the sync-server
// stand-in over plain HTTP: what sync_check answers for an owner and a follower, a new
// publication found by "Check" and by the change poll (with a desktop notification while the
// window has no focus), the layer's error as text, the confirmation before a layer change
// would publish pending changes, and an r2modman code.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { changeRows, dismissNotices, settle, tabButton, unexpectedProblems, watchNotifications, writeFile } from './helpers.mjs';
import { archivePath, packageManifest, startRemote } from './remote.mjs';
import { startSyncServer, syncServerBinary } from './sync-server.mjs';
import { startTovikServe } from './tovik.mjs';
import { makeZip } from './zip.mjs';

const PACK = { full_name: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true, custom: null };
const JOTUNN = { full_name: 'ValheimModding-Jotunn', version: '2.24.3', enabled: true, custom: null };

const manifest = (mods, extra = {}) => ({
  game_server: null,
  include_server_mods: true,
  mods,
  name: 'Friday Raid',
  push_config: false,
  server_exclude: ['Azumatt-AzuCraftyBoxes'],
  ...extra,
});

const entry = (m) => ({ fullName: m.full_name, version: m.version, enabled: true });

function writeProfile(dataDir, p) {
  const dir = join(dataDir, 'profiles', p.id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'profile.json'),
    JSON.stringify({ createdAt: '2026-05-01T10:00:00Z', gameServer: null, autoConnect: true, includeServerMods: false, serverExclude: [], ...p }, null, 2),
  );
}

const link = (server, code, role, extra = {}) => ({
  server,
  code,
  role,
  revision: 1,
  configSha256: null,
  lastSynced: '2026-05-01T10:00:00Z',
  configForced: 0,
  ...extra,
});

export default [
  {
    name: 'tovik --serve with the sync stand-in: owner and follower states, a new publication by Check and by the poll',
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const remote = await startRemote();
      remote.releaseList();
      const sync = await startSyncServer(ctx.root);
      let serve;
      let page;
      try {
        const { code, token } = await sync.share('Friday Raid');
        await sync.publish(code, token, manifest([PACK]));
        await sync.setPlugins(code, [
          { full_name: 'Azumatt-AzuCraftyBoxes', version: '1.8.9', source: 'thunderstore' },
          { full_name: 'Smoothbrain-Farming', version: '2.2.2' },
        ]);

        serve = await startTovikServe(ctx.root, ['--test-ca-file', remote.caFile, ...remote.connectTo]);
        const data = join(serve.home, 'data', 'Tovik');
        writeFileSync(
          join(data, 'settings.json'),
          JSON.stringify({ syncServer: sync.url, autoSync: true, notify: true, lastProfile: 'owner-1', language: 'en' }),
        );
        // The owner added a mod it has not published; the follower is at the first revision.
        writeProfile(data, {
          id: 'owner-1',
          name: 'Friday Raid',
          mods: [entry(PACK), entry(JOTUNN)],
          sync: link(sync.url, code, 'owner', { token }),
          includeServerMods: true,
          serverExclude: ['Azumatt-AzuCraftyBoxes'],
        });
        writeProfile(data, {
          id: 'follower-1',
          name: 'Raid u Kasi',
          createdAt: '2026-05-02T10:00:00Z',
          mods: [entry(PACK), { ...entry(JOTUNN), fullName: 'Smoothbrain-Farming', version: '2.2.2', fromServer: true }],
          sync: link(sync.url, code, 'follower'),
        });

        page = await ctx.openPage(serve.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.context().grantPermissions(['notifications', 'clipboard-read', 'clipboard-write'], { origin: new URL(serve.url).origin });
        await page.addInitScript(watchNotifications);
        await page.clock.install();
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await tabButton(page, 'Sync').click();
        const tab = page.locator('.sync-tab');

        // Owner: the unpublished mod, the configs never pushed, and the layer from the server.
        await tab.getByText('You have unpublished changes (1).').waitFor();
        await tab.getByText('Your configs differ from theirs.').waitFor();
        await tab.getByText("The server has changes you don't have yet (1).").waitFor();
        const rows = tab.locator('[aria-labelledby="server-mods-title"] li');
        assert.deepEqual(await rows.locator('.name').allInnerTexts(), ['AzuCraftyBoxes', 'Farming']);
        assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => r.classList.contains('kept-back'))), [true, false]);
        const section = tab.getByRole('heading', { name: 'What friends get after you publish' }).locator('..');
        assert.deepEqual(await changeRows(section), [
          ['added', 'ValheimModding-Jotunn 2.24.3'],
          ['settings', "your configs differ from your friends' (sent only with the box ticked)"],
        ]);

        // A layer change would publish the pending mod too: it asks first, and Cancel sends nothing.
        await sync.clearRequests();
        await tab.getByRole('switch', { name: 'Send Azumatt-AzuCraftyBoxes to players' }).click();
        const ask = page.getByRole('dialog', { name: 'Publish your changes too?' });
        await ask.getByText('your unpublished changes (1) will reach your friends too', { exact: false }).waitFor();
        await ask.getByRole('button', { name: 'Cancel' }).click();
        assert.deepEqual((await sync.requests()).filter((r) => r.method !== 'GET'), [], 'nothing published');

        await tab.getByTitle('Copy code').click();
        await page.getByText('Copied the code').waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);

        // An r2modman code of the profile, kept by Thunderstore's legacy profile service.
        await tab.getByRole('button', { name: 'Create code' }).click();
        const key = '00000000-0000-4000-8000-000000000001';
        await tab.getByRole('button', { name: key }).click();
        await page.getByText('Copied the r2modman code').waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
        assert.deepEqual(remote.r2Codes().map((c) => c.code.split('\n')[0]), ['#r2modman']);

        // The layer's error comes from the server and is shown as text.
        await sync.setLayerError(code, "Can't read <b>BepInEx/plugins</b>");
        await page.locator('aside').getByRole('button', { name: /Raid u Kasi/ }).click();
        await tab.getByText('You have exactly what the owner has.').waitFor();
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'sync-serve-follower-en.png') });
        await page.locator('aside').getByRole('button', { name: /Friday Raid/ }).click();
        await tab.locator('.layer-error').getByText("Can't read <b>BepInEx/plugins</b>").waitFor();
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'sync-serve-owner-en.png') });

        // The owner publishes the mod: the follower's "Check" finds it.
        await sync.publish(code, token, manifest([PACK, JOTUNN]));
        await page.locator('aside').getByRole('button', { name: /Raid u Kasi/ }).click();
        await tab.getByText('The owner changed something').waitFor();
        assert.deepEqual(await changeRows(tab), [['added', 'ValheimModding-Jotunn 2.24.3']]);

        // The next publication, while the window has no focus: the poll notices it.
        await sync.publish(code, token, manifest([PACK, JOTUNN, { ...JOTUNN, full_name: 'Azumatt-AzuCraftyBoxes', version: '1.8.9' }]));
        await page.evaluate(() => (window.__unfocused = true));
        await page.clock.fastForward(300_000);
        const card = page.getByRole('alert').filter({ hasText: 'New changes in “Raid u Kasi”' });
        await card.getByText('2 mods to add or update').waitFor();
        await page.waitForFunction(() => window.__notes.some(([title]) => title === 'Tovik: new changes in “Raid u Kasi”'));
        const notes = await page.evaluate(() => window.__notes.filter(([t]) => t.includes('Raid u Kasi')));
        assert.deepEqual(notes.at(-1), [
          'Tovik: new changes in “Raid u Kasi”',
          '2 mods to add or update. Open Tovik and click Sync now, or just Play.',
        ]);
        await tab.locator('.sync-changes li').nth(1).waitFor();
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await serve?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
  {
    name: "tovik --serve: an owner's install, switch and removal show as unpublished at once, in the header and the Sync tab",
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const archives = {
        [archivePath('denikson-BepInExPack_Valheim', '5.4.2202')]: makeZip([
          ['BepInExPack_Valheim/winhttp.dll', 'loader'],
          ['manifest.json', packageManifest('BepInExPack_Valheim', '5.4.2202')],
        ]),
        [archivePath('Azumatt-AzuCraftyBoxes', '1.8.9')]: makeZip([
          ['manifest.json', packageManifest('AzuCraftyBoxes', '1.8.9')],
          ['plugins/AzuCraftyBoxes.dll', 'crafty boxes'],
        ]),
      };
      const remote = await startRemote({ holdList: false, archives });
      const sync = await startSyncServer(ctx.root);
      let serve;
      let page;
      try {
        serve = await startTovikServe(ctx.root, ['--test-ca-file', remote.caFile, ...remote.connectTo], 20_000, (data) => {
          writeFile(
            join(data, 'settings.json'),
            JSON.stringify({ syncServer: sync.url, autoSync: false, notify: false, lastProfile: 'raid', language: 'en' }),
          );
          writeProfile(data, { id: 'raid', name: 'Friday Raid', mods: [] });
        });
        page = await ctx.openPage(serve.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        const header = page.locator('header');
        const tab = page.locator('.sync-tab');
        const inStep = async () => {
          await header.getByRole('button', { name: 'You share this profile, all in sync' }).waitFor();
          await tab.getByText('Your friends have the same mods as you.').waitFor();
        };
        /** After a change on another tab: the header at once, then the Sync tab, which publishes it. */
        const unpublished = async (count) => {
          await header.getByRole('button', { name: 'You share this profile, unpublished changes' }).waitFor();
          await tabButton(page, 'Sync').click();
          await tab.getByText(`You have unpublished changes (${count}).`).waitFor();
        };
        const publish = async () => {
          await tab.getByRole('button', { name: 'Publish changes' }).click();
          await inStep();
        };

        await tabButton(page, 'Sync').click();
        await tab.getByRole('button', { name: 'Share profile' }).click();
        await inStep();

        // An install from Browse brings the loader pack with it.
        await tabButton(page, 'Browse').click();
        await page.getByRole('searchbox').fill('crafty');
        await page.locator('.card').filter({ hasText: 'AzuCraftyBoxes' }).getByRole('button', { name: 'Install' }).click();
        await unpublished(2);
        await publish();

        await tabButton(page, 'Mods').click();
        await page.getByRole('switch', { name: 'Disable AzuCraftyBoxes' }).click();
        await unpublished(1);
        await publish();

        await tabButton(page, 'Mods').click();
        await page.getByRole('button', { name: 'Remove AzuCraftyBoxes' }).click();
        await page.getByRole('dialog', { name: 'Remove AzuCraftyBoxes?' }).getByRole('button', { name: 'Remove mod' }).click();
        await unpublished(1);
        await dismissNotices(page);
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'sync-serve-unpublished-en.png') });

        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const settings = page.getByRole('dialog', { name: 'Settings' });
        await settings.getByRole('radio', { name: 'Polski' }).click();
        await page.getByRole('dialog', { name: 'Ustawienia' }).getByRole('button', { name: 'Zapisz ustawienia' }).click();
        await header.getByRole('button', { name: 'Udostępniasz ten profil, są nieopublikowane zmiany' }).waitFor();
        await tab.getByText('Masz nieopublikowane zmiany (1).').waitFor();
        await dismissNotices(page);
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'sync-serve-unpublished-pl.png') });
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await serve?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
];
