// Sharing a profile between two data folders, each with its own `tovik --serve`, through the
// sync-server stand-in over plain HTTP: the owner shares and publishes, the follower joins,
// sees the owner's next publication as changes waiting (with a desktop notification while its
// window has no focus), downloads them; the owner turns the game-server layer on and keeps one
// of its mods from the players, and the follower finds the rest; the follower unlinks; the owner
// makes an r2modman code.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { changeRows, eventually, readJson, settle, tabButton, unexpectedProblems, watchNotifications, writeFile } from './helpers.mjs';
import { archivePath, packageManifest, startRemote } from './remote.mjs';
import { startSyncServer, syncServerBinary } from './sync-server.mjs';
import { startTovikServe } from './tovik.mjs';
import { makeZip } from './zip.mjs';

// The two mods of the game server's plugin folder, as Thunderstore serves them.
const archives = {
  [archivePath('Azumatt-AzuCraftyBoxes', '1.8.9')]: makeZip([
    ['manifest.json', packageManifest('AzuCraftyBoxes', '1.8.9')],
    ['plugins/AzuCraftyBoxes.dll', 'crafty boxes'],
  ]),
  [archivePath('Smoothbrain-Farming', '2.2.2')]: makeZip([
    ['manifest.json', packageManifest('Farming', '2.2.2')],
    ['plugins/Farming.dll', 'farming'],
  ]),
};

function writeSettings(dataDir, settings) {
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ autoSync: true, language: 'en', ...settings }));
}


export default [
  {
    name: 'two data folders: share, publish, join, changes waiting and notified, download, the server layer with one mod kept back, unlink, r2modman code',
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const remote = await startRemote({ holdList: false, archives });
      const sync = await startSyncServer(ctx.root);
      const args = ['--test-ca-file', remote.caFile, ...remote.connectTo];
      let owner;
      let follower;
      const pages = [];
      try {
        owner = await startTovikServe(ctx.root, args);
        follower = await startTovikServe(ctx.root, args);
        const ownerData = join(owner.home, 'data', 'Tovik');
        const followerData = join(follower.home, 'data', 'Tovik');
        writeSettings(ownerData, { syncServer: sync.url, notify: false, lastProfile: 'raid' });
        writeSettings(followerData, { syncServer: sync.url, notify: true });
        // The owner's loader pack stays out of the shared pack (no download for the follower),
        // but goes into an r2modman code; its settings go out with the share.
        const ownerDir = join(ownerData, 'profiles', 'raid');
        writeFile(
          join(ownerDir, 'profile.json'),
          JSON.stringify({
            id: 'raid',
            name: 'Friday Raid',
            createdAt: '2026-05-01T10:00:00Z',
            mods: [{ fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true, localExtra: true }],
          }),
        );
        writeFile(join(ownerDir, 'BepInEx', 'config', 'raid.cfg'), 'fov = 90\n');

        // Owner: share, then publish.
        const op = await ctx.openPage(owner.url, { locale: 'en-GB' });
        pages.push(op);
        op.setDefaultTimeout(30_000);
        await op.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await tabButton(op, 'Sync').click();
        const otab = op.locator('.sync-tab');
        await otab.getByRole('button', { name: 'Share profile' }).click();
        await op.getByText('Profile shared - send your friends the code').waitFor();
        const code = (await otab.locator('.code').innerText()).replaceAll(' ', '');
        await otab.getByText('Your friends have the same mods as you.').waitFor();
        await otab.getByText('Right now they have the same as you.').waitFor();
        assert.equal(readJson(join(ownerDir, 'profile.json')).sync.code, code);
        await otab.getByRole('button', { name: 'Publish changes' }).click();
        await op.getByText('Changes published', { exact: true }).waitFor();
        assert.equal((await sync.profile(code)).revision, 2);

        // Follower: join with the code; the owner's settings come with the first sync.
        const fp = await ctx.openPage(follower.url, { locale: 'en-GB' });
        pages.push(fp);
        fp.setDefaultTimeout(30_000);
        await fp.context().grantPermissions(['notifications'], { origin: new URL(follower.url).origin });
        await fp.addInitScript(watchNotifications);
        await fp.clock.install();
        await fp.reload();
        await fp.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        await fp.locator('aside').getByRole('button', { name: 'Join with code', exact: true }).click();
        const join_ = fp.getByRole('dialog', { name: 'Join with code' });
        await join_.getByLabel('Code', { exact: true }).fill(code);
        await join_.getByRole('button', { name: 'Join', exact: true }).click();
        await fp.getByText('Profile ready - you can play').waitFor();
        await fp.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        // The joined profile is the one on disk that follows the code, and the page's current one.
        const followerIds = readdirSync(join(followerData, 'profiles')).filter(
          (id) => readJson(join(followerData, 'profiles', id, 'profile.json')).sync?.code === code,
        );
        assert.equal(followerIds.length, 1);
        const [followerId] = followerIds;
        assert.equal(readJson(join(followerData, 'profiles', followerId, 'profile.json')).sync.role, 'follower');
        await eventually(() => assert.equal(readJson(join(followerData, 'settings.json')).lastProfile, followerId));
        const followerDir = join(followerData, 'profiles', followerId);
        assert.equal(readFileSync(join(followerDir, 'BepInEx', 'config', 'raid.cfg'), 'utf8'), 'fov = 90\n');
        await tabButton(fp, 'Sync').click();
        const ftab = fp.locator('.sync-tab');
        await ftab.getByText('You have exactly what the owner has.').waitFor();

        // Owner: new settings, published with the configs.
        writeFileSync(join(ownerDir, 'BepInEx', 'config', 'raid.cfg'), 'fov = 100\n');
        await otab.getByRole('checkbox', { name: 'Also send my configs' }).check();
        await otab.getByRole('button', { name: 'Publish changes' }).click();
        await op.getByText('Changes published with configs').waitFor();
        assert.equal(await otab.getByRole('checkbox', { name: 'Also send my configs' }).isChecked(), false);

        // Follower, its window in the background: the next poll finds the publication.
        await fp.evaluate(() => (window.__unfocused = true));
        await fp.clock.fastForward(300_000);
        const card = fp.getByRole('alert').filter({ hasText: 'New changes in “Friday Raid”' });
        await card.getByText('new mod settings').waitFor();
        await fp.waitForFunction(() => window.__notes.length > 0);
        assert.deepEqual(await fp.evaluate(() => window.__notes), [
          ['Tovik: new changes in “Friday Raid”', 'new mod settings. Open Tovik and click Sync now, or just Play.'],
        ]);
        await ftab.getByText('The owner changed something').waitFor();
        await ftab.getByText('new configs from the owner - they will replace yours').waitFor();
        await settle(fp);
        await fp.screenshot({ path: join(ctx.artifacts, 'sync-tovik-follower-en.png') });

        await ftab.getByRole('button', { name: 'Download changes' }).click();
        await fp.getByText('Profile synced', { exact: true }).waitFor();
        await ftab.getByText('You have exactly what the owner has.').waitFor();
        await card.waitFor({ state: 'detached' });
        assert.equal(readFileSync(join(followerDir, 'BepInEx', 'config', 'raid.cfg'), 'utf8'), 'fov = 100\n');

        // Owner: the game server's mods go to the players, all but one; the owner's own copy
        // follows what the server reports.
        await sync.setPlugins(code, [
          { full_name: 'Azumatt-AzuCraftyBoxes', version: '1.8.9' },
          { full_name: 'Smoothbrain-Farming', version: '2.2.2' },
        ]);
        await otab.getByRole('switch', { name: 'Include game server mods' }).click();
        await op.getByText('Saved - players get the changes on their next sync').waitFor();
        const serverRows = otab.locator('[aria-labelledby="server-mods-title"] li');
        await serverRows.nth(1).waitFor();
        assert.deepEqual(await serverRows.locator('.name').allInnerTexts(), ['AzuCraftyBoxes', 'Farming']);
        await otab.getByRole('switch', { name: "Don't send Azumatt-AzuCraftyBoxes to players" }).click();
        await otab.getByRole('switch', { name: 'Send Azumatt-AzuCraftyBoxes to players' }).waitFor();
        await eventually(async () => {
          const shared = await sync.profile(code);
          assert.deepEqual([shared.include_server_mods, shared.server_exclude], [true, ['Azumatt-AzuCraftyBoxes']]);
        });
        const plugins = join(ownerDir, 'BepInEx', 'plugins');
        await eventually(() => {
          const ownerProfile = readJson(join(ownerDir, 'profile.json'));
          assert.deepEqual([ownerProfile.includeServerMods, ownerProfile.serverExclude], [true, ['Azumatt-AzuCraftyBoxes']]);
          assert.deepEqual(ownerProfile.mods.filter((m) => m.fromServer).map((m) => m.fullName), ['Smoothbrain-Farming']);
          assert.ok(existsSync(join(plugins, 'Smoothbrain-Farming', 'Farming.dll')));
          assert.ok(!existsSync(join(plugins, 'Azumatt-AzuCraftyBoxes')), 'the excluded mod left the owner\'s copy');
        });

        await ftab.getByRole('button', { name: 'Check' }).click();
        await ftab.getByText('The owner changed something').waitFor();
        assert.deepEqual(await changeRows(ftab), [['added', 'Smoothbrain-Farming 2.2.2']]);

        // Owner: an r2modman code of the profile, stored on the legacy profile service.
        await otab.getByRole('button', { name: 'Create code' }).click();
        await otab.getByRole('button', { name: '00000000-0000-4000-8000-000000000001' }).waitFor();
        assert.equal(remote.r2Codes().length, 1);
        assert.match(remote.r2Codes()[0].code, /^#r2modman\n/);
        await settle(op);
        await op.screenshot({ path: join(ctx.artifacts, 'sync-tovik-owner-en.png') });

        // Follower: unlink; only its own profile changes.
        const before = (await sync.requests()).length;
        await ftab.getByRole('button', { name: 'Unlink sync' }).click();
        await fp.getByRole('dialog', { name: 'Unlink sync?' }).getByRole('button', { name: 'Unlink' }).click();
        await fp.getByText('Sync unlinked').waitFor();
        await ftab.getByText('Share with friends').waitFor();
        assert.equal(readJson(join(followerDir, 'profile.json')).sync ?? null, null);
        assert.ok(existsSync(join(followerDir, 'BepInEx', 'config', 'raid.cfg')), 'files stay');
        assert.equal((await sync.requests()).length, before, 'the server is not told');
        for (const p of pages) assert.deepEqual(unexpectedProblems(p), [], 'policy violations or page errors');
      } finally {
        for (const p of pages) await p.closeAll();
        await owner?.stop();
        await follower?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
];
