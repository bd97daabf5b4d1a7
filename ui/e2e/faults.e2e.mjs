// When the network fails: the sync server answering 500, cutting its answer or hanging during a
// publish and during an apply, and Thunderstore cutting an archive during an install. The real
// back end in browser mode, the stand-ins on loopback, the real page clicked. Each failure ends
// with a notice in the page and the profile whole on disk, and the next try succeeds.
//
// A hang is a reply held back longer than the back end waits for a byte: the program's 60 s
// no-data time-out is shortened to 2 s with the browser-mode test option --test-stall-timeout.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { changeRows, eventually, readJson, settle, tabButton, unexpectedProblems, writeFile } from './helpers.mjs';
import { archivePath, packageManifest, startRemote } from './remote.mjs';
import { startSyncServer, syncServerBinary } from './sync-server.mjs';
import { startTovikServe } from './tovik.mjs';
import { makeZip } from './zip.mjs';

const stallSeconds = 2;
const hangMs = 2 * stallSeconds * 1000;
const pack = 'denikson-BepInExPack_Valheim';

const archives = {
  [archivePath(pack, '5.4.2202')]: makeZip([
    ['BepInExPack_Valheim/winhttp.dll', Buffer.alloc(16_000, 7)],
    ['BepInExPack_Valheim/BepInEx/core/BepInEx.dll', Buffer.alloc(16_000, 9)],
    ['manifest.json', packageManifest('BepInExPack_Valheim', '5.4.2202')],
  ]),
  [archivePath('ValheimModding-Jotunn', '2.24.3')]: makeZip([
    ['manifest.json', packageManifest('Jotunn', '2.24.3')],
    ['plugins/Jotunn.dll', Buffer.alloc(8_000, 3)],
  ]),
  [archivePath('Azumatt-AzuCraftyBoxes', '1.8.9')]: makeZip([
    ['manifest.json', packageManifest('AzuCraftyBoxes', '1.8.9')],
    ['plugins/AzuCraftyBoxes.dll', 'crafty boxes'],
  ]),
  [archivePath('Smoothbrain-Farming', '2.2.2')]: makeZip([
    ['manifest.json', packageManifest('Farming', '2.2.2')],
    ['plugins/Farming.dll', Buffer.alloc(20_000, 5)],
  ]),
};

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function writeSettings(dataDir, settings) {
  writeFile(join(dataDir, 'settings.json'), JSON.stringify({ autoSync: false, notify: false, language: 'en', ...settings }));
}

/** Every file below `dir`, relative to it. */
function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => relative(dir, join(e.parentPath ?? e.path, e.name)));
}

const halfWritten = (dir) => filesBelow(dir).filter((f) => /\.(tmp|part)$/.test(f));

/**
 * The profile as its profile.json has it, once that reads and matches the folder: the pack's
 * loader at the root exactly when the pack is recorded, one plugin folder for each other mod and
 * none besides, and no half-written file.
 */
function wholeProfile(dataDir, id) {
  const dir = join(dataDir, 'profiles', id);
  const profile = readJson(join(dir, 'profile.json'));
  assert.equal(profile.id, id);
  assert.deepEqual(halfWritten(dir), [], 'half-written files in the profile folder');
  const names = profile.mods.map((m) => m.fullName);
  assert.equal(existsSync(join(dir, 'winhttp.dll')), names.includes(pack), 'the pack is recorded as it is unpacked');
  const plugins = join(dir, 'BepInEx', 'plugins');
  const folders = existsSync(plugins) ? readdirSync(plugins).sort() : [];
  assert.deepEqual(folders, names.filter((n) => n !== pack).sort(), 'plugin folders and recorded mods');
  for (const f of folders) assert.ok(filesBelow(join(plugins, f)).length > 0, `${f} has its files`);
  return profile;
}

/** Waits for an error notice matching `text`, checks it reads as words, closes it and answers its text. */
async function errorNotice(page, text) {
  const toast = page.locator('.toast.error').filter({ hasText: text });
  await toast.waitFor();
  const shown = (await toast.locator('.toast-text').innerText()).trim();
  assert.match(shown, /^[\p{L} ]+: \S/u, `a notice that says what failed: ${shown}`);
  await toast.getByRole('button', { name: 'Close notification' }).click();
  await toast.waitFor({ state: 'detached' });
  return shown;
}

const testArgs = (remote) => ['--test-ca-file', remote.caFile, ...remote.connectTo, '--test-stall-timeout', String(stallSeconds)];

const listTexts = {
  en: {
    locale: 'en-GB',
    profile: 'My profile',
    browse: 'Browse',
    failed: "Couldn't download the mod list from Thunderstore",
    network: /^Network error: /,
    retry: 'Try again',
    refreshing: 'Refreshing the mod list…',
    results: '1 result',
  },
  pl: {
    locale: 'pl-PL',
    profile: 'Mój profil',
    browse: 'Przeglądaj',
    failed: 'Nie udało się pobrać listy modów z Thunderstore',
    network: /^Błąd sieci: /,
    retry: 'Spróbuj ponownie',
    refreshing: 'Odświeżam listę modów…',
    results: '1 wynik',
  },
};

/** A mod list that cannot be downloaded: the failure shows with no progress left running, in both languages. */
const failedListTests = Object.entries(listTexts).map(([lang, t]) => ({
  name: `the mod list failing (${lang}): the red card and no progress bar left; "${t.retry}" shows its progress and ends it either way`,
  requires: ['build/tovik'],
  run: async (ctx) => {
    const remote = await startRemote({ holdList: false });
    remote.failList(500);
    let serve;
    let page;
    try {
      serve = await startTovikServe(ctx.root, testArgs(remote), 20_000, (dataDir) => writeSettings(dataDir, { language: lang }));
      page = await ctx.openPage(serve.url, { locale: t.locale });
      page.setDefaultTimeout(15_000);
      await page.getByRole('heading', { level: 1, name: t.profile }).waitFor();
      const bar = page.locator('.status-layer .progress');
      const card = page.locator('.index-error');
      // The start-up load and then the tab's own search each try the list and fail; so does
      // every search typed while the card shows.
      await tabButton(page, t.browse).click();
      await card.getByRole('heading', { name: t.failed }).waitFor();
      await eventually(() => assert.equal(remote.listRequests(), 2));
      await page.getByRole('searchbox').fill('farm');
      await eventually(() => assert.equal(remote.listRequests(), 3));
      await bar.waitFor({ state: 'detached', timeout: 5_000 });
      await card.getByRole('heading', { name: t.failed }).waitFor();
      assert.match(await card.locator('.error-text').innerText(), t.network);
      await settle(page);
      await page.screenshot({ path: join(ctx.artifacts, `mod-list-failed-${lang}.png`) });

      // The retry shows its progress while it runs, and a dropped connection ends it too.
      remote.failList('cut');
      const release = remote.holdLists();
      await card.getByRole('button', { name: t.retry }).click();
      await bar.getByText(t.refreshing).waitFor();
      release();
      await card.getByRole('heading', { name: t.failed }).waitFor();
      await bar.waitFor({ state: 'detached', timeout: 5_000 });
      assert.equal(remote.listRequests(), 4);

      remote.failList(null);
      await card.getByRole('button', { name: t.retry }).click();
      await page.getByText(t.results, { exact: true }).waitFor();
      await bar.waitFor({ state: 'detached', timeout: 5_000 });
      assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
    } finally {
      await page?.closeAll();
      await serve?.stop();
      await remote.close();
    }
  },
}));

export default [
  ...failedListTests,
  {
    name: 'publishing while the sync server answers 500, cuts its answer or hangs: a notice, the profile whole, the retry publishes',
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const remote = await startRemote({ holdList: false, archives });
      const sync = await startSyncServer(ctx.root);
      let owner;
      let page;
      try {
        owner = await startTovikServe(ctx.root, testArgs(remote), 20_000, (dataDir) => {
          writeSettings(dataDir, { syncServer: sync.url, lastProfile: 'raid' });
          const dir = join(dataDir, 'profiles', 'raid');
          const mods = [{ fullName: 'Azumatt-AzuCraftyBoxes', version: '1.8.9', enabled: true }];
          writeFile(join(dir, 'profile.json'), JSON.stringify({ id: 'raid', name: 'Friday Raid', createdAt: '2026-05-01T10:00:00Z', mods }));
          writeFile(join(dir, 'BepInEx', 'plugins', 'Azumatt-AzuCraftyBoxes', 'AzuCraftyBoxes.dll'), 'crafty boxes');
          writeFile(join(dir, 'BepInEx', 'config', 'raid.cfg'), 'fov = 90\n');
        });
        page = await ctx.openPage(owner.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await tabButton(page, 'Sync').click();
        const sync_ = page.locator('.sync-tab');
        const ownerLink = () => wholeProfile(owner.dataDir, 'raid').sync;

        // Sharing registers the profile, then its first publication gets a 500 with the server's
        // reason: the profile stays the owner's, unpublished, and the page shows it so.
        await sync.addFault({ method: 'PUT', status: 500, body: JSON.stringify({ detail: 'The database is down' }), times: 1 });
        await sync_.getByRole('button', { name: 'Share profile' }).click();
        assert.equal(await errorNotice(page, 'The database is down'), 'Server replied: The database is down');
        const code = (await sync_.locator('.code').innerText()).replaceAll(' ', '');
        assert.equal(ownerLink().code, code);
        assert.equal(ownerLink().revision, 0);
        assert.equal((await sync.profile(code)).revision, 0);
        await sync_.getByText('You have unpublished changes (1).').waitFor();

        // New settings, to go out with the configs.
        writeFileSync(join(owner.dataDir, 'profiles', 'raid', 'BepInEx', 'config', 'raid.cfg'), 'fov = 100\n');
        const withConfigs = sync_.getByRole('checkbox', { name: 'Also send my configs' });
        await withConfigs.check();
        const publish = sync_.getByRole('button', { name: 'Publish changes' });
        const put = { method: 'PUT', path: `/api/profiles/${code}`, times: 1 };

        // The answer broken off: the server took the publication, the owner never heard of it.
        await sync.addFault({ ...put, shape: 'cut' });
        await publish.click();
        assert.match(await errorNotice(page, 'Network error'), /^Network error: .*\/api\/profiles\//);
        assert.equal((await sync.profile(code)).revision, 1);
        assert.equal(ownerLink().revision, 0);
        assert.equal(await withConfigs.isChecked(), true, 'the choice stays for the retry');

        // No answer for longer than the back end waits.
        await sync.addFault({ ...put, delayMs: hangMs });
        await publish.click();
        assert.match(await errorNotice(page, 'no data received'), new RegExp(`^Network error: .*no data received for ${stallSeconds} seconds$`));
        assert.equal(ownerLink().revision, 0);
        // The held request ends on the server before the retry, which must be the last word.
        await eventually(async () => assert.equal((await sync.profile(code)).revision, 2));

        await publish.click();
        await page.getByText('Changes published with configs', { exact: true }).waitFor();
        const server = await sync.profile(code);
        const link = ownerLink();
        assert.equal(link.revision, server.revision);
        assert.equal(server.revision, 3);
        assert.equal(link.configSha256, server.answer.config_sha256);
        assert.equal(link.configForced, server.answer.config_forced);
        assert.deepEqual(halfWritten(owner.dataDir), []);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await owner?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
  {
    name: "applying the owner's changes while the sync server answers 500, cuts the settings or hangs: a notice, the profile whole, the retry syncs",
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const remote = await startRemote({ holdList: false, archives });
      const sync = await startSyncServer(ctx.root);
      let follower;
      let page;
      try {
        // The owner, straight through the sync API: one mod and its settings, then two more mods
        // and new settings pushed to everyone.
        const { code, token } = await sync.share('Friday Raid');
        const mod = (full, version) => ({ custom: null, enabled: true, full_name: full, version });
        const publication = (mods, pushConfig) => ({
          game_server: null,
          include_server_mods: false,
          mods,
          name: 'Friday Raid',
          push_config: pushConfig,
          server_exclude: [],
        });
        await sync.publish(code, token, publication([mod('Azumatt-AzuCraftyBoxes', '1.8.9')], true), makeZip([['raid.cfg', 'fov = 90\n']]));

        follower = await startTovikServe(ctx.root, testArgs(remote), 20_000, (dataDir) =>
          writeSettings(dataDir, { syncServer: sync.url }),
        );
        page = await ctx.openPage(follower.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        await page.locator('aside').getByRole('button', { name: 'Join with code' }).click();
        const join_ = page.getByRole('dialog', { name: 'Join with code' });
        await join_.getByLabel('Code', { exact: true }).fill(code);
        await join_.getByRole('button', { name: 'Join', exact: true }).click();
        await page.getByText('Profile ready - you can play').waitFor();
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        const id = readdirSync(join(follower.dataDir, 'profiles')).find(
          (d) => readJson(join(follower.dataDir, 'profiles', d, 'profile.json')).sync?.code === code,
        );
        const config = join(follower.dataDir, 'profiles', id, 'BepInEx', 'config', 'raid.cfg');
        const joined = wholeProfile(follower.dataDir, id);
        assert.equal(readFileSync(config, 'utf8'), 'fov = 90\n');

        const settings = makeZip([['raid.cfg', 'fov = 100\n']]);
        const next = await sync.publish(
          code,
          token,
          publication(
            [mod('Azumatt-AzuCraftyBoxes', '1.8.9'), mod('Smoothbrain-Farming', '2.2.2'), mod('ValheimModding-Jotunn', '2.24.3')],
            true,
          ),
          settings,
        );
        await tabButton(page, 'Sync').click();
        const sync_ = page.locator('.sync-tab');
        const check = sync_.getByRole('button', { name: 'Check' });
        const download = sync_.getByRole('button', { name: 'Download changes' });
        await check.click();
        await sync_.getByText('The owner changed something').waitFor();
        const settingsPath = `/api/profiles/${code}/config`;
        const link = () => wholeProfile(follower.dataDir, id).sync;

        // The settings refused after the mods went in: the mods are recorded, the link stays behind.
        await sync.addFault({ method: 'GET', path: settingsPath, status: 500, body: JSON.stringify({ detail: 'The disk is full' }), times: 1 });
        await download.click();
        assert.equal(await errorNotice(page, 'The disk is full'), 'Server replied: The disk is full');
        const half = wholeProfile(follower.dataDir, id);
        assert.deepEqual(half.mods.map((m) => m.fullName), ['Azumatt-AzuCraftyBoxes', 'Smoothbrain-Farming', 'ValheimModding-Jotunn']);
        assert.deepEqual(half.sync, joined.sync, 'the link moves only when everything worked');
        assert.equal(readFileSync(config, 'utf8'), 'fov = 90\n');
        // The page shows the mods now in the folder and what is still to come.
        await page.getByText('3 mods', { exact: true }).first().waitFor();
        await eventually(async () =>
          assert.deepEqual(await changeRows(sync_), [['settings', 'new configs from the owner - they will replace yours']]),
        );

        // The settings broken off halfway: nothing of them is written.
        await sync.addFault({ method: 'GET', path: settingsPath, shape: 'cut', times: 1 });
        await download.click();
        assert.match(await errorNotice(page, 'Network error'), /^Network error: .*\/config\): /);
        assert.deepEqual(link(), joined.sync);
        assert.equal(readFileSync(config, 'utf8'), 'fov = 90\n');

        // The shared profile held back from the check before the download and from the download.
        await sync.addFault({ method: 'GET', path: `/api/profiles/${code}`, delayMs: hangMs, times: 2 });
        await download.click();
        assert.match(await errorNotice(page, 'no data received'), new RegExp(`no data received for ${stallSeconds} seconds$`));
        await sync_.getByText(`no data received for ${stallSeconds} seconds`).waitFor();
        assert.deepEqual(link(), joined.sync);

        await check.click();
        await sync_.getByText('The owner changed something').waitFor();
        await download.click();
        await page.getByText('Profile synced', { exact: true }).waitFor();
        await sync_.getByText('You have exactly what the owner has.').waitFor();
        const synced = wholeProfile(follower.dataDir, id);
        assert.equal(synced.sync.revision, next.revision);
        assert.equal(synced.sync.configSha256, sha256(settings));
        assert.equal(readFileSync(config, 'utf8'), 'fov = 100\n');
        assert.deepEqual(halfWritten(follower.dataDir), []);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await follower?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
  {
    name: 'installing while Thunderstore cuts an archive: a notice, the finished packages recorded, the retry installs',
    requires: ['build/tovik'],
    run: async (ctx) => {
      const remote = await startRemote({ holdList: false, archives });
      let serve;
      let page;
      try {
        serve = await startTovikServe(ctx.root, testArgs(remote), 20_000, (dataDir) => writeSettings(dataDir, {}));
        page = await ctx.openPage(serve.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        const id = readdirSync(join(serve.dataDir, 'profiles'))[0];
        await tabButton(page, 'Browse').click();
        await page.getByRole('searchbox').fill('farm');
        await page.getByText('1 result', { exact: true }).waitFor();
        const farming = page.locator('.card').filter({ hasText: 'Farming' });

        // The pack and Jotunn come first; Farming's archive breaks off halfway.
        remote.cutArchive(archivePath('Smoothbrain-Farming', '2.2.2'));
        await farming.getByRole('button', { name: 'Install' }).click();
        assert.match(await errorNotice(page, 'Network error'), /^Network error: .*\/package\/download\/Smoothbrain\/Farming\/2\.2\.2\/\): /);
        const half = wholeProfile(serve.dataDir, id);
        assert.deepEqual(half.mods.map((m) => m.fullName), [pack, 'ValheimModding-Jotunn']);
        assert.equal(existsSync(join(serve.dataDir, 'cache', 'packages', 'Smoothbrain-Farming-2.2.2.zip')), false);
        // The page shows what was installed, not the empty profile it had before.
        await page.getByText('2 mods', { exact: true }).first().waitFor();

        await farming.getByRole('button', { name: 'Install' }).click();
        await page.getByText('Installed Farming', { exact: true }).waitFor();
        const whole = wholeProfile(serve.dataDir, id);
        assert.deepEqual(whole.mods.map((m) => m.fullName), [pack, 'Smoothbrain-Farming', 'ValheimModding-Jotunn']);
        assert.equal(
          readFileSync(join(serve.dataDir, 'profiles', id, 'BepInEx', 'plugins', 'Smoothbrain-Farming', 'Farming.dll')).length,
          20_000,
        );
        assert.deepEqual(halfWritten(serve.dataDir), []);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await serve?.stop();
        await remote.close();
      }
    },
  },
];
