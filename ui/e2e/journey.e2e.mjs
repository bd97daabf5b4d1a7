// Two players, each with a data folder of their own and their own `tovik --serve`, go through the
// program by clicking the real page, against loopback stand-ins for Thunderstore (list, archives,
// legacy profile service) and for the sync server. The owner plays in English, the friend in
// Polish. Steam and the game are small scripts that record how they were started.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { readJson } from './helpers.mjs';
import { archivePath, packageManifest, startRemote } from './remote.mjs';
import { startSyncServer, syncServerBinary } from './sync-server.mjs';
import { startTovikServe } from './tovik.mjs';
import { makeZip } from './zip.mjs';

const archives = {
  [archivePath('denikson-BepInExPack_Valheim', '5.4.2202')]: makeZip([
    ['BepInExPack_Valheim/winhttp.dll', Buffer.alloc(4096, 7)],
    ['BepInExPack_Valheim/doorstop_config.ini', '[General]\nenabled=true\ntarget_assembly=BepInEx\\core\\BepInEx.Preloader.dll\n'],
    ['BepInExPack_Valheim/BepInEx/core/BepInEx.Preloader.dll', Buffer.alloc(4096, 9)],
    ['manifest.json', packageManifest('BepInExPack_Valheim', '5.4.2202')],
  ]),
  [archivePath('ValheimModding-Jotunn', '2.24.3')]: makeZip([
    ['manifest.json', packageManifest('Jotunn', '2.24.3')],
    ['plugins/Jotunn.dll', 'jotunn'],
  ]),
  [archivePath('Azumatt-AzuCraftyBoxes', '1.8.9')]: makeZip([
    ['manifest.json', packageManifest('AzuCraftyBoxes', '1.8.9')],
    ['plugins/AzuCraftyBoxes.dll', 'crafty boxes'],
  ]),
  [archivePath('Smoothbrain-Farming', '2.2.2')]: makeZip([
    ['manifest.json', packageManifest('Farming', '2.2.2')],
    ['plugins/Farming.dll', 'farming 2.2.2'],
    ['config/Smoothbrain.Farming.cfg', 'Seasons = false\n'],
  ]),
};

const farmingCfg = ['BepInEx', 'config', 'Smoothbrain.Farming.cfg'];
const preloader = ['BepInEx', 'core', 'BepInEx.Preloader.dll'];
/** A program that records its working folder and arguments (NUL-separated), as Steam or the game would be started. */
function writeRecorder(program, record) {
  mkdirSync(join(program, '..'), { recursive: true });
  writeFileSync(
    program,
    `#!/bin/sh\nout='${record}'\nprintf '%s\\0' "$(pwd -P)" "$@" > "$out.part" && mv "$out.part" "$out"\n`,
  );
  chmodSync(program, 0o755);
}

/** Waits for the record of the next start and takes it away: { cwd, args }. */
async function nextStart(record, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  while (!existsSync(record)) {
    if (Date.now() > end) throw new Error(`nothing was started (no ${record})`);
    await new Promise((r) => setTimeout(r, 25));
  }
  const [cwd, ...args] = readFileSync(record, 'latin1').split('\0').slice(0, -1);
  rmSync(record);
  return { cwd, args };
}

/** The folder of the profile named `name` in a data folder. */
function profileDir(dataDir, name) {
  const root = join(dataDir, 'profiles');
  const found = readdirSync(root).filter((id) => readJson(join(root, id, 'profile.json')).name === name);
  assert.equal(found.length, 1, `one profile named ${name}`);
  return join(root, found[0]);
}

/** Every file below `dir` whose name ends in ".tmp" or ".part": a write that never finished. */
function halfWritten(dir) {
  return readdirSync(dir, { recursive: true }).filter((f) => /\.(tmp|part)$/.test(f));
}

/** The profiles of a data folder as their profile.json files hold them, oldest first. */
function profilesOnDisk(dataDir) {
  const root = join(dataDir, 'profiles');
  return readdirSync(root)
    .map((id) => readJson(join(root, id, 'profile.json')))
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt));
}

/** The sidebar as the player sees it: [name, number of mods]. */
const sidebarRows = (page) =>
  page.locator('aside .row').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('.row-name').textContent.trim(), parseInt(r.querySelector('.row-meta span').textContent, 10)]),
  );

/** The installed mods' names as the Mods tab shows them. */
const modNames = (page) => page.locator('.row .mod-name').allInnerTexts();
/** The names the Mods tab should show for a profile.json: each name part, "_" read as a blank. */
const shownMods = (profile) => profile.mods.map((m) => m.fullName.slice(m.fullName.indexOf('-') + 1).replaceAll('_', ' '));

async function shoot(ctx, page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(200); // notices finish rising
  await page.screenshot({ path: join(ctx.artifacts, `journey-${name}.png`) });
}

/** Fails at once when the page shows an error notice: a step that should work did not. */
async function noErrorNotice(page) {
  const errors = await page.locator('.toast.error .toast-text').allInnerTexts();
  assert.deepEqual(errors, [], 'error notices');
}

export default [
  {
    name: 'two players: first start, browse and install, custom mod, share, join with consent, forced configs, game server, launch through Steam and directly, r2modman code, unlink, delete',
    requires: ['build/tovik', syncServerBinary],
    run: async (ctx) => {
      const remote = await startRemote({ holdList: false, archives });
      const sync = await startSyncServer(ctx.root);
      const args = ['--test-ca-file', remote.caFile, ...remote.connectTo];
      const pages = [];
      let owner;
      let friend;
      try {
        owner = await startTovikServe(ctx.root, args);
        friend = await startTovikServe(ctx.root, args);
        // The owner starts the game through Steam; the friend has no Steam program set and
        // starts the game's own executable.
        const ownerSteam = join(owner.home, 'Steam', 'steam.exe');
        const ownerGame = join(owner.home, 'Games', 'Valheim');
        const friendGame = join(friend.home, 'Gry', 'Valheim');
        const ownerRecord = join(owner.home, 'started');
        const friendRecord = join(friend.home, 'started');
        writeRecorder(ownerSteam, ownerRecord);
        const ownerGameRecord = join(owner.home, 'valheim-started');
        writeRecorder(join(ownerGame, 'valheim.exe'), ownerGameRecord);
        writeRecorder(join(friendGame, 'valheim.exe'), friendRecord);
        const dll = join(owner.home, 'Downloads', 'House_Rules.dll');
        mkdirSync(join(dll, '..'), { recursive: true });
        writeFileSync(dll, Buffer.alloc(2048, 0x4d));

        // ── Owner: the first start makes the first profile.
        const op = await ctx.openPage(owner.url, { locale: 'en-GB' });
        pages.push(op);
        op.setDefaultTimeout(20_000);
        await op.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        await op.getByRole('heading', { name: 'This profile is empty' }).waitFor();
        assert.deepEqual(await sidebarRows(op), [['My profile', 0]]);
        assert.deepEqual(profilesOnDisk(owner.dataDir).map((p) => p.name), ['My profile']);
        await shoot(ctx, op, '01-first-start');

        // Settings: the sync server, the Steam program and the game folder.
        await op.locator('aside').getByRole('button', { name: 'Settings' }).click();
        const settings = op.getByRole('dialog', { name: 'Settings' });
        await settings.getByLabel('Valheim folder').fill(ownerGame);
        await settings.getByLabel('Steam (steam.exe)').fill(ownerSteam);
        await settings.getByLabel('Sync server').fill(sync.url);
        await shoot(ctx, op, '02-settings');
        await settings.getByRole('button', { name: 'Save settings' }).click();
        await op.getByText('Settings saved', { exact: true }).waitFor();
        const { gameDir, steamExe, syncServer } = readJson(join(owner.dataDir, 'settings.json'));
        assert.deepEqual({ gameDir, steamExe, syncServer }, { gameDir: ownerGame, steamExe: ownerSteam, syncServer: sync.url });

        // A name of the player's own.
        await op.getByRole('button', { name: 'Rename' }).click();
        const rename = op.getByRole('dialog', { name: 'Rename profile' });
        await rename.getByRole('textbox').fill('Friday Raid');
        await rename.getByRole('button', { name: 'Save name' }).click();
        await op.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        const ownerDir = profileDir(owner.dataDir, 'Friday Raid');

        // Browse and install a mod with its dependencies and the loader pack.
        await op.getByRole('button', { name: 'Browse mods' }).click();
        await op.getByText('4 results', { exact: true }).waitFor();
        await op.getByRole('searchbox').fill('farm');
        await op.getByText('1 result', { exact: true }).waitFor();
        const farming = op.locator('.card').filter({ hasText: 'Farming' });
        await farming.getByRole('button', { name: 'Install' }).click();
        await op.getByText('Installed Farming', { exact: true }).waitFor();
        await farming.getByText('Installed', { exact: true }).waitFor();
        await shoot(ctx, op, '03-browse-installed');
        assert.ok(existsSync(join(ownerDir, 'winhttp.dll')));
        assert.ok(existsSync(join(ownerDir, 'BepInEx', 'plugins', 'Smoothbrain-Farming', 'Farming.dll')));
        assert.ok(existsSync(join(ownerDir, 'BepInEx', 'plugins', 'ValheimModding-Jotunn', 'Jotunn.dll')));

        // A custom mod: browser mode has no file dialog, so its path is typed.
        const nav = op.getByRole('navigation');
        await nav.getByRole('button', { name: 'Mods' }).click();
        op.once('dialog', (d) => d.accept(dll));
        await op.getByRole('button', { name: 'Custom mod' }).click();
        const custom = op.getByRole('dialog', { name: 'Custom mod' });
        assert.equal(await custom.getByLabel('Name in the profile').inputValue(), 'House Rules');
        await custom.getByRole('button', { name: 'Add mod' }).click();
        await op.getByText('Custom mod added', { exact: true }).waitFor();
        await shoot(ctx, op, '04-mods-with-custom');
        assert.deepEqual((await modNames(op)).sort(), ['BepInExPack Valheim', 'Farming', 'House Rules', 'Jotunn']);
        assert.deepEqual(await modNames(op), shownMods(readJson(join(ownerDir, 'profile.json'))));
        await noErrorNotice(op);

        // Share, set the game server, change a setting and publish it to everyone.
        await nav.getByRole('button', { name: 'Sync', exact: true }).click();
        const otab = op.locator('.sync-tab');
        await otab.getByRole('button', { name: 'Share profile' }).click();
        await op.getByText('Profile shared - send your friends the code').waitFor();
        const code = (await otab.locator('.code').innerText()).replaceAll(' ', '');
        await otab.getByText('Your friends have the same mods as you.').waitFor();
        const shared = await sync.profile(code);
        assert.deepEqual(
          shared.answer.mods.map((m) => m.full_name).sort(),
          ['Custom-House_Rules', 'Smoothbrain-Farming', 'ValheimModding-Jotunn', 'denikson-BepInExPack_Valheim'],
        );
        const customMod = shared.answer.mods.find((m) => m.full_name === 'Custom-House_Rules');
        assert.deepEqual(shared.files, [customMod.custom.sha256], 'the custom file went up with the share');
        await shoot(ctx, op, '05-shared');

        // ── Friend: first start in Polish, then join with the code.
        const fp = await ctx.openPage(friend.url, { locale: 'pl-PL' });
        pages.push(fp);
        fp.setDefaultTimeout(20_000);
        await fp.getByRole('heading', { level: 1, name: 'Mój profil' }).waitFor();
        await fp.locator('aside').getByRole('button', { name: 'Ustawienia' }).click();
        const fsettings = fp.getByRole('dialog', { name: 'Ustawienia' });
        await fsettings.getByLabel('Folder Valheima').fill(friendGame);
        await fsettings.getByRole('button', { name: 'Zapisz ustawienia' }).click();
        await fp.getByText('Zapisano ustawienia', { exact: true }).waitFor();
        await fp.locator('aside').getByRole('button', { name: 'Dołącz kodem' }).click();
        const join_ = fp.getByRole('dialog', { name: 'Dołącz kodem' });
        // The owner's server is not the default one.
        await join_.getByRole('button', { name: 'Kod jest z innego serwera?' }).click();
        await join_.getByLabel('Adres serwera').fill(sync.url);
        await join_.getByLabel('Kod', { exact: true }).fill(code);
        await shoot(ctx, fp, '06-friend-join');
        await join_.getByRole('button', { name: 'Dołącz', exact: true }).click();
        await fp.getByText('Profil gotowy - możesz grać').waitFor();
        await fp.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();

        // The owner's custom mod waits for the friend's consent.
        const consent = fp.getByRole('dialog', { name: 'Zainstalować własne mody?' });
        await consent.getByText('House Rules', { exact: true }).waitFor();
        await consent.getByText('House_Rules.dll, 2 KB').waitFor();
        await shoot(ctx, fp, '07-friend-consent');
        await consent.getByRole('button', { name: 'Zainstaluj' }).click();
        await fp.getByText('Profil zsynchronizowany razem z własnymi modami').waitFor();
        const friendDir = profileDir(friend.dataDir, 'Friday Raid');
        const friendProfile = readJson(join(friendDir, 'profile.json'));
        assert.equal(friendProfile.sync.role, 'follower');
        assert.deepEqual(
          friendProfile.mods.map((m) => m.fullName).sort(),
          ['Custom-House_Rules', 'Smoothbrain-Farming', 'ValheimModding-Jotunn', 'denikson-BepInExPack_Valheim'],
        );
        assert.deepEqual(readFileSync(join(friendDir, 'BepInEx', 'plugins', 'Custom-House_Rules', 'House_Rules.dll')), readFileSync(dll));

        // An extra of the friend's own, which syncing leaves alone.
        const fnav = fp.getByRole('navigation');
        await fnav.getByRole('button', { name: 'Przeglądaj' }).click();
        const boxes = fp.locator('.card').filter({ hasText: 'AzuCraftyBoxes' });
        await boxes.getByRole('button', { name: 'Zainstaluj' }).click();
        await fp.getByText('Zainstalowano AzuCraftyBoxes', { exact: true }).waitFor();
        await fnav.getByRole('button', { name: 'Mody' }).click();
        await fp.locator('.row').filter({ hasText: 'AzuCraftyBoxes' }).getByText('mój dodatek').waitFor();
        assert.deepEqual(await modNames(fp), shownMods(readJson(join(friendDir, 'profile.json'))));
        await shoot(ctx, fp, '08-friend-mods');
        await noErrorNotice(fp);

        // ── Owner: a game server joined on launch, new settings, published with the configs.
        await op.getByRole('button', { name: 'Set server' }).click();
        const server = op.getByRole('dialog', { name: 'Game server' });
        await server.getByLabel('Address and port').fill('203.0.113.24:2456');
        await server.getByLabel('Password', { exact: true }).fill('mead hall');
        assert.equal(await server.getByRole('switch', { name: 'Join right away' }).getAttribute('aria-checked'), 'true');
        await server.getByRole('button', { name: 'Save server' }).click();
        await op.getByText('Server saved - publish changes so your friends get it').waitFor();
        await op.getByRole('button', { name: '203.0.113.24:2456' }).waitFor();
        writeFileSync(join(ownerDir, ...farmingCfg), 'Seasons = true\n');
        await otab.getByRole('checkbox', { name: 'Also send my configs' }).check();
        await otab.getByRole('button', { name: 'Publish changes' }).click();
        await op.getByText('Changes published with configs').waitFor();
        assert.deepEqual((await sync.profile(code)).answer.game_server, { address: '203.0.113.24:2456', password: 'mead hall' });
        await shoot(ctx, op, '09-published-with-configs');

        // ── Friend: the owner's revision is waiting.
        await fnav.getByRole('button', { name: 'Synchronizacja' }).click();
        const ftab = fp.locator('.sync-tab');
        await ftab.getByRole('button', { name: 'Sprawdź' }).click();
        await ftab.getByText('Właściciel coś zmienił').waitFor();
        await ftab.getByText('nowe configi od właściciela - zastąpią twoje').waitFor();
        await ftab.getByText('nowy adres lub hasło').waitFor();
        await shoot(ctx, fp, '10-friend-changes');

        // ── Both play, each joining the game server: the owner through Steam; the friend
        // through the game's own executable, and without downloading first: Play brings the
        // owner's revision (automatic sync is on) and joins the server it has just brought.
        await op.getByRole('button', { name: 'Play 4 mods enabled' }).click();
        await op.getByText('Starting Valheim with mods').waitFor();
        let started = await nextStart(ownerRecord);
        assert.deepEqual(started, {
          cwd: realpathSync(process.cwd()), // Steam keeps the program's own working folder
          args: [
            '-applaunch', '892970',
            '--doorstop-enabled', 'true', '--doorstop-target-assembly', join(ownerDir, ...preloader),
            '+connect', '203.0.113.24:2456', '+password', 'mead hall',
          ],
        });
        for (const file of ['winhttp.dll', 'doorstop_config.ini']) {
          assert.deepEqual(readFileSync(join(ownerGame, file)), readFileSync(join(ownerDir, file)), file);
        }
        await op.getByRole('button', { name: 'Play vanilla' }).click();
        await op.getByText('Starting Valheim without mods').waitFor();
        started = await nextStart(ownerRecord);
        assert.deepEqual(started.args, ['-applaunch', '892970', '--doorstop-enable', 'false', '--doorstop-enabled', 'false']);
        assert.equal(existsSync(ownerGameRecord), false, 'with Steam set, the game is never started directly');

        await fp.locator('button.play').click();
        await fp.getByText('Uruchamiam Valheima z modami').waitFor();
        started = await nextStart(friendRecord);
        assert.deepEqual(started, {
          cwd: realpathSync(friendGame),
          args: [
            '--doorstop-enabled', 'true', '--doorstop-target-assembly', join(friendDir, ...preloader),
            '+connect', '203.0.113.24:2456', '+password', 'mead hall',
          ],
        });
        assert.equal(readFileSync(join(friendDir, ...farmingCfg), 'utf8'), 'Seasons = true\n');
        const extra = readJson(join(friendDir, 'profile.json')).mods.find((m) => m.fullName === 'Azumatt-AzuCraftyBoxes');
        assert.equal(extra?.localExtra, true, "the friend's own extra stays");
        assert.ok(existsSync(join(friendDir, 'BepInEx', 'plugins', 'Azumatt-AzuCraftyBoxes', 'AzuCraftyBoxes.dll')));
        await ftab.getByText('Masz dokładnie to samo co właściciel.').waitFor();
        await fp.getByRole('button', { name: '203.0.113.24:2456' }).waitFor();
        await shoot(ctx, fp, '11-friend-playing');
        await noErrorNotice(op);
        await noErrorNotice(fp);

        // ── r2modman: the owner makes a code, the friend imports it as a profile of its own.
        await otab.getByRole('button', { name: 'Create code' }).click();
        const r2Button = otab.locator('.r2-code');
        await r2Button.waitFor();
        const r2Key = (await r2Button.innerText()).trim();
        assert.equal(remote.r2Codes().length, 1);
        await shoot(ctx, op, '12-r2modman-code');
        await fp.locator('aside').getByRole('button', { name: 'Dołącz kodem' }).click();
        const importDialog = fp.getByRole('dialog', { name: 'Dołącz kodem' });
        await importDialog.getByRole('radio', { name: 'Kod r2modman' }).click();
        await importDialog.getByLabel('Kod', { exact: true }).fill(r2Key);
        await importDialog.getByRole('button', { name: 'Dołącz', exact: true }).click();
        await importDialog.waitFor({ state: 'detached' });
        await noErrorNotice(fp);
        // The code names the profile like the owner's: the friend renames the copy.
        await fp.locator('aside .row').nth(2).getByText('Friday Raid').waitFor();
        await fp.getByRole('button', { name: 'Zmień nazwę' }).click();
        const renameCopy = fp.getByRole('dialog', { name: 'Zmień nazwę profilu' });
        await renameCopy.getByRole('textbox').fill('Raid z r2modman');
        await renameCopy.getByRole('button', { name: 'Zapisz nazwę' }).click();
        await fp.getByRole('heading', { level: 1, name: 'Raid z r2modman' }).waitFor();
        const importedDir = profileDir(friend.dataDir, 'Raid z r2modman');
        const imported = readJson(join(importedDir, 'profile.json'));
        assert.equal(imported.sync ?? null, null);
        assert.deepEqual(
          imported.mods.map((m) => `${m.fullName} ${m.version}`).sort(),
          ['Smoothbrain-Farming 2.2.2', 'ValheimModding-Jotunn 2.24.3', 'denikson-BepInExPack_Valheim 5.4.2202'],
        );
        assert.equal(readFileSync(join(importedDir, ...farmingCfg), 'utf8'), 'Seasons = true\n');
        await shoot(ctx, fp, '13-r2modman-imported');

        // ── Friend: unlink the followed profile, delete the imported one.
        await fp.locator('aside .row').filter({ hasText: 'Friday Raid' }).click();
        await fp.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await fnav.getByRole('button', { name: 'Synchronizacja' }).click();
        await ftab.getByRole('button', { name: 'Odłącz synchronizację' }).click();
        await fp.getByRole('dialog', { name: 'Odłączyć synchronizację?' }).getByRole('button', { name: 'Odłącz' }).click();
        await fp.getByText('Odłączono synchronizację').waitFor();
        await ftab.getByText('Udostępnij znajomym').waitFor();
        assert.equal(readJson(join(friendDir, 'profile.json')).sync ?? null, null);
        assert.ok(existsSync(join(friendDir, 'BepInEx', 'plugins', 'Custom-House_Rules', 'House_Rules.dll')), 'the mods stay');

        await fp.locator('aside .row').filter({ hasText: 'Raid z r2modman' }).click();
        await fp.getByRole('heading', { level: 1, name: 'Raid z r2modman' }).waitFor();
        await fp.getByRole('button', { name: 'Usuń', exact: true }).click();
        await fp.getByRole('dialog', { name: 'Usunąć profil „Raid z r2modman”?' }).getByRole('button', { name: 'Usuń profil' }).click();
        await fp.getByText('Usunięto profil').waitFor();
        assert.equal(existsSync(importedDir), false);
        await shoot(ctx, fp, '14-friend-after-delete');

        // ── At the end: nothing half-written, every profile.json whole and as the page shows it.
        for (const [player, page] of [[owner, op], [friend, fp]]) {
          assert.deepEqual(halfWritten(player.dataDir), [], 'half-written files');
          const onDisk = profilesOnDisk(player.dataDir);
          assert.deepEqual(await sidebarRows(page), onDisk.map((p) => [p.name, p.mods.length]));
        }
        assert.deepEqual(profilesOnDisk(friend.dataDir).map((p) => p.name), ['Mój profil', 'Friday Raid']);
        // The owner's sync server speaks plain HTTP, so the update check under its address is
        // refused (releases come only over HTTPS); the page says nothing of it. Nothing else failed.
        const refusedUpdateCheck = (p) => /^400 for .*\/api\/invoke\/check_app_update$/.test(p);
        assert.deepEqual(op.problems.filter((p) => !refusedUpdateCheck(p)), [], 'policy violations or page errors');
        assert.deepEqual(fp.problems, [], 'policy violations or page errors');
      } catch (err) {
        // What each player saw when the journey broke off.
        for (const [i, p] of pages.entries()) {
          await p.screenshot({ path: join(ctx.artifacts, `journey-failed-${i + 1}.png`) }).catch(() => {});
        }
        throw err;
      } finally {
        for (const p of pages) await p.closeAll();
        await owner?.stop();
        await friend?.stop();
        await sync.stop();
        await remote.close();
      }
    },
  },
];
