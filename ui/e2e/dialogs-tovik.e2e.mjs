// The dialogs against the real back end in browser mode (`tovik --serve`), with Thunderstore on
// loopback: new and rename profile, a custom mod by typed path, and the settings, checked on disk.
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { noticeOnTop, readJson, tabButton, unexpectedProblems } from './helpers.mjs';
import { startRemote } from './remote.mjs';
import { startTovikServe } from './tovik.mjs';

/** Waits until `read()` gives something `ok` accepts; the page saves some things unawaited. */
async function eventually(read, ok, what) {
  for (let i = 0; i < 100; i++) {
    const value = read();
    if (ok(value)) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never happened: ${what}`);
}

export default [
  {
    name: 'tovik --serve: create and rename a profile, add a custom mod by path, save the settings',
    requires: ['build/tovik'],
    run: async (ctx) => {
      const remote = await startRemote();
      remote.releaseList();
      let serve;
      let page;
      try {
        serve = await startTovikServe(ctx.root, ['--test-ca-file', remote.caFile, ...remote.connectTo]);
        const data = join(serve.home, 'data', 'Tovik');
        const profileFile = (id) => join(data, 'profiles', id, 'profile.json');
        page = await ctx.openPage(serve.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();
        // The id of the profile stored under `name`.
        const idOf = (name) => readdirSync(join(data, 'profiles')).find((id) => readJson(profileFile(id)).name === name);

        // New profile: it opens on Browse and is on disk.
        await page.getByRole('button', { name: 'New profile', exact: true }).click();
        const create = page.getByRole('dialog', { name: 'New profile' });
        await create.getByLabel('Name').fill(' Raid night ');
        await create.getByLabel('Name').press('Enter');
        await page.getByRole('heading', { level: 1, name: 'Raid night' }).waitFor();
        await create.waitFor({ state: 'detached' });
        assert.equal(await page.getByRole('navigation').locator('[aria-current="page"]').innerText(), 'Browse');
        const id = idOf('Raid night');
        assert.ok(id, 'the back end trims the name');
        assert.equal(readdirSync(join(data, 'profiles')).length, 2);

        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        const rename = page.getByRole('dialog', { name: 'Rename profile' });
        await rename.getByRole('textbox', { name: 'Profile name' }).fill('Nocny rajd');
        await rename.getByRole('button', { name: 'Save name' }).click();
        await page.getByRole('heading', { level: 1, name: 'Nocny rajd' }).waitFor();
        assert.equal(readJson(profileFile(id)).name, 'Nocny rajd');

        // A custom mod by typed path. The profile already holds the loader pack, so adding the
        // file needs no download.
        const stored = readJson(profileFile(id));
        stored.mods.push({ fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true });
        writeFileSync(profileFile(id), JSON.stringify(stored, null, 2));
        const dll = join(serve.home, 'House_Rules.dll');
        writeFileSync(dll, Buffer.from('MZ custom mod bytes'));

        // Browse mode has no file dialog: the path is typed into the browser's prompt. The page
        // still holds the profile without mods, so the empty view offers the custom mod.
        await tabButton(page, 'Mods').click();
        const custom = page.getByRole('dialog', { name: 'Custom mod' });
        const prompts = [];
        const openCustom = async (path, button) => {
          page.once('dialog', (prompt) => {
            prompts.push(prompt.message());
            void prompt.accept(path);
          });
          await page.getByRole('button', { name: button, exact: true }).click();
          await custom.waitFor();
        };
        await openCustom(join(serve.home, 'missing.dll'), 'Add a custom mod (.dll / .zip)');
        assert.equal(await custom.getByLabel('Name in the profile').inputValue(), 'missing');
        await custom.getByLabel('Name in the profile').press('Enter');
        const refused = page.locator('.toast').filter({ hasText: "Can't open this file" });
        await refused.waitFor();
        assert.equal(await noticeOnTop(page, refused), true, 'the notice is drawn above the dialog');
        assert.equal(await custom.isVisible(), true);

        await page.keyboard.press('Escape');
        await custom.waitFor({ state: 'detached' });
        // After the failed add the page reads the profile back: it shows the pack now on disk.
        await page.getByText('1 mod', { exact: true }).first().waitFor();
        await openCustom(dll, 'Custom mod');
        await custom.getByText(dll, { exact: true }).waitFor();
        assert.equal(await custom.getByLabel('Name in the profile').inputValue(), 'House Rules');
        // The browser's prompt asks in the page's language.
        assert.deepEqual(prompts, ['Path of the mod file (.dll or .zip):', 'Path of the mod file (.dll or .zip):']);
        await custom.getByRole('button', { name: 'Add mod' }).click();
        await page.getByText('Custom mod added').waitFor();
        await custom.waitFor({ state: 'detached' });
        const added = readJson(profileFile(id)).mods.find((m) => m.fullName.startsWith('Custom-'));
        assert.equal(added?.custom?.file_name, 'House_Rules.dll');
        assert.equal(added.version, '1.0.0');

        // Settings: the language is stored at once, a refused address keeps the dialog.
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        let settings = page.getByRole('dialog', { name: 'Settings' });
        await settings.getByText('Mod list: 4, downloaded just now').waitFor();
        assert.equal(await settings.getByRole('button', { name: 'Choose folder' }).count(), 0, 'no folder dialog in browser mode');
        await settings.getByRole('radio', { name: 'Polski' }).click();
        settings = page.getByRole('dialog', { name: 'Ustawienia' });
        await settings.waitFor();
        const settingsFile = join(data, 'settings.json');
        await eventually(() => readJson(settingsFile).language, (l) => l === 'pl', 'language stored');
        const server = settings.getByLabel('Serwer synchronizacji');
        await server.fill('ftp://sync.tovik.app');
        await server.press('Enter');
        const bad = page.locator('.toast').filter({ hasText: 'Adres serwera musi zaczynać się od http:// albo https://' });
        await bad.waitFor();
        assert.equal(await noticeOnTop(page, bad), true);
        assert.equal(await server.inputValue(), 'ftp://sync.tovik.app');
        await server.fill(' https://sync.tovik.app/ ');
        await settings.getByRole('switch', { name: 'Synchronizuj przed grą' }).click();
        await settings.getByRole('button', { name: 'Zapisz ustawienia' }).click();
        await page.getByText('Zapisano ustawienia').waitFor();
        await settings.waitFor({ state: 'detached' });
        const saved = readJson(settingsFile);
        assert.deepEqual(
          [saved.syncServer, saved.autoSync, saved.language, saved.lastProfile],
          ['https://sync.tovik.app', false, 'pl', id],
        );
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await serve?.stop();
        await remote.close();
      }
    },
  },
];
