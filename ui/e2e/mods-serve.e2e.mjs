// The Mods and Browse tabs against the real back end in browser mode, with Thunderstore on
// loopback serving a list of 49 packages and real package archives.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { archivePath, pack, packageManifest, packages, startRemote, version } from './remote.mjs';
import { startTovikServe } from './tovik.mjs';
import { makeZip } from './zip.mjs';

const bepinex = 'denikson-BepInExPack_Valheim-5.4.2202';
const jotunn = 'ValheimModding-Jotunn-2.24.3';

// Enough packages for two pages: the four of the shared fixture and 45 more.
const fillers = Array.from({ length: 45 }, (_, i) => {
  const full = `Hearth-Trinket${String(i).padStart(2, '0')}`;
  return pack(full, ['Mods'], 5, [version(full, '1.0.0', `Trinket number ${i}.`, [bepinex], 1000 + i, 10_000)]);
});

const farming230 = version('Smoothbrain-Farming', '2.3.0', 'Adds a farming skill, now with seasons.', [bepinex, jotunn], 20_000, 42_000);
const withNewerFarming = [...packages, ...fillers].map((p) =>
  p.full_name === 'Smoothbrain-Farming' ? { ...p, versions: [farming230, ...p.versions] } : p,
);

const archives = {
  [archivePath('denikson-BepInExPack_Valheim', '5.4.2202')]: makeZip([
    ['BepInExPack_Valheim/winhttp.dll', Buffer.alloc(64_000, 7)],
    ['BepInExPack_Valheim/doorstop_config.ini', '[General]\nenabled=true\n'],
    ['BepInExPack_Valheim/BepInEx/core/BepInEx.dll', Buffer.alloc(64_000, 9)],
    ['manifest.json', packageManifest('BepInExPack_Valheim', '5.4.2202')],
  ]),
  [archivePath('ValheimModding-Jotunn', '2.24.3')]: makeZip([
    ['manifest.json', packageManifest('Jotunn', '2.24.3')],
    ['plugins/Jotunn.dll', 'jotunn'],
  ]),
  [archivePath('Smoothbrain-Farming', '2.2.2')]: makeZip([
    ['manifest.json', packageManifest('Farming', '2.2.2')],
    ['icon.png', 'png'],
    ['plugins/Farming.dll', 'farming 2.2.2'],
    ['config/Smoothbrain.Farming.cfg', 'Seasons = false\n'],
  ]),
  [archivePath('Smoothbrain-Farming', '2.3.0')]: makeZip([
    ['manifest.json', packageManifest('Farming', '2.3.0')],
    ['plugins/Farming.dll', 'farming 2.3.0'],
  ]),
};

/** Calls a command the way the page's bridge does in browser mode. */
function invoke(page, command, args = {}) {
  return page.evaluate(
    async ([command, args]) => {
      const key = /(?:^#|&)key=([^&]+)/.exec(location.hash)[1];
      const res = await fetch(`/api/invoke/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tovik-Key': key },
        body: JSON.stringify(args),
      });
      const body = await res.json();
      if (!res.ok) throw new Error(String(body));
      return body;
    },
    [command, args],
  );
}

async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250);
}

export default [
  {
    name: 'a new profile: browse, sort, search, page, install with dependencies, switch, update and remove a mod',
    requires: ['build/tovik'],
    run: async (ctx) => {
      const remote = await startRemote({
        list: [...packages, ...fillers],
        holdList: false,
        archives,
        holdArchive: archivePath('denikson-BepInExPack_Valheim', '5.4.2202'),
      });
      let serve;
      let page;
      try {
        serve = await startTovikServe(ctx.root, ['--test-ca-file', remote.caFile, ...remote.connectTo]);
        page = await ctx.openPage(serve.url, { locale: 'en-GB' });
        page.setDefaultTimeout(30_000);
        const sidebar = page.locator('aside');
        const nav = page.getByRole('navigation');
        const bar = page.getByRole('status');
        await page.getByRole('heading', { level: 1, name: 'My profile' }).waitFor();

        // A second profile, made in the page.
        await sidebar.getByRole('button', { name: 'New profile' }).click();
        const dialog = page.getByRole('dialog', { name: 'New profile' });
        await dialog.getByRole('textbox').fill('Friday Raid');
        await dialog.getByRole('button', { name: 'Create profile' }).click();
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        const id = (await invoke(page, 'list_profiles')).find((p) => p.name === 'Friday Raid').id;
        const folder = join(serve.dataDir, 'profiles', id);
        // The dialog opens the new profile on Browse; its Mods tab is the empty view.
        assert.equal(await nav.locator('[aria-current="page"]').innerText(), 'Browse');
        await nav.getByRole('button', { name: 'Mods' }).click();
        await page.getByRole('heading', { name: 'This profile is empty' }).waitFor();
        await page.getByRole('button', { name: 'Browse mods' }).click();
        assert.equal(await nav.locator('[aria-current="page"]').innerText(), 'Browse');

        // Most popular first; two pages of the 49 packages.
        const cards = page.locator('.card');
        const names = () => cards.locator('.name').allInnerTexts();
        await page.getByText('49 results', { exact: true }).waitFor();
        assert.equal(await cards.count(), 40);
        assert.equal((await names())[0], 'BepInExPack Valheim');
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'serve-browse-en.png') });
        await page.getByRole('button', { name: 'Show more' }).click();
        await page.waitForFunction(() => document.querySelectorAll('.card').length === 49);
        assert.equal(await page.getByRole('button', { name: 'Show more' }).count(), 0);

        await page.getByRole('combobox', { name: 'Sort by' }).selectOption('name');
        await page.waitForFunction(() => document.querySelector('.card .name')?.textContent === 'AzuCraftyBoxes');
        assert.equal(await cards.count(), 40, 'a new sort starts from the first page');

        await page.getByRole('searchbox').fill('farm');
        await page.getByText('1 result', { exact: true }).waitFor();
        const farming = cards.filter({ hasText: 'Farming' });
        assert.match(await farming.innerText(), /2 deps/);

        // The pack comes first and is held halfway: the bar shows its download going.
        await farming.getByRole('button', { name: 'Install' }).click();
        await remote.archiveStarted();
        await bar.getByText(/BepInExPack_Valheim 5\.4\.2202/).waitFor();
        await bar.getByText('50%', { exact: true }).waitFor();
        assert.equal(await farming.getByRole('button', { name: 'Install' }).isDisabled(), true);
        remote.releaseArchive();
        await page.getByText('Installed Farming', { exact: true }).waitFor();
        await farming.getByText('Installed', { exact: true }).waitFor();
        await bar.waitFor({ state: 'detached' });
        await page.getByText('3 mods', { exact: true }).first().waitFor();
        assert.ok(existsSync(join(folder, 'winhttp.dll')), 'the pack is unpacked at the root');
        assert.ok(existsSync(join(folder, 'BepInEx/plugins/Smoothbrain-Farming/Farming.dll')));
        assert.ok(existsSync(join(folder, 'BepInEx/plugins/ValheimModding-Jotunn/Jotunn.dll')));

        // Off and on again: the switch follows the back end, and so do the files.
        await nav.getByRole('button', { name: 'Mods' }).click();
        const rows = page.locator('.row');
        assert.deepEqual(await rows.locator('.mod-name').allInnerTexts(), ['BepInExPack Valheim', 'Farming', 'Jotunn']);
        // Their pictures come from Thunderstore's picture host (a local stand-in here), at their size.
        await page.waitForFunction(() => [...document.querySelectorAll('.row img')].filter((i) => i.naturalWidth === 2).length === 3);
        await page.getByRole('switch', { name: 'Disable Farming' }).click();
        await page.getByRole('switch', { name: 'Enable Farming' }).waitFor();
        assert.ok(existsSync(join(folder, 'BepInEx/plugins/Smoothbrain-Farming/Farming.dll.old')));
        await page.getByText('2 mods enabled', { exact: true }).waitFor();
        await page.getByRole('switch', { name: 'Enable Farming' }).click();
        await page.getByRole('switch', { name: 'Disable Farming' }).waitFor();
        assert.ok(existsSync(join(folder, 'BepInEx/plugins/Smoothbrain-Farming/Farming.dll')));

        // Thunderstore offers 2.3.0: after a fresh list the row offers the update.
        remote.setList(withNewerFarming);
        await invoke(page, 'load_index', { force: true });
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
        await page.getByRole('button', { name: 'Update all (1)' }).waitFor();
        await page.getByRole('button', { name: '2.2.2 → 2.3.0' }).click();
        await page.getByText('Mod updated', { exact: true }).waitFor();
        await rows.filter({ hasText: 'Farming' }).getByText('2.3.0', { exact: true }).waitFor();
        assert.equal(await page.getByRole('button', { name: /Update all/ }).count(), 0);
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'serve-mods-en.png') });

        // Removed only after the question is answered.
        await page.getByRole('button', { name: 'Remove Farming' }).click();
        const confirm = page.getByRole('dialog', { name: 'Remove Farming?' });
        await confirm.getByRole('button', { name: 'Remove mod' }).click();
        await page.getByText('Removed Farming', { exact: true }).waitFor();
        await rows.filter({ hasText: 'Farming' }).waitFor({ state: 'detached' });
        assert.equal(existsSync(join(folder, 'BepInEx/plugins/Smoothbrain-Farming')), false);
        assert.ok(existsSync(join(folder, 'BepInEx/config/Smoothbrain.Farming.cfg')), 'its settings stay');

        // The smallest window still holds the layout.
        await page.setViewportSize({ width: 920, height: 600 });
        const overflow = await page.evaluate(() => [
          document.documentElement.scrollWidth,
          document.documentElement.scrollHeight,
          document.querySelector('.play').getBoundingClientRect().right,
        ]);
        assert.ok(overflow[0] <= 920 && overflow[1] <= 600 && overflow[2] <= 920, `layout overflows: ${overflow}`);
        await settle(page);
        await page.screenshot({ path: join(ctx.artifacts, 'serve-mods-920x600-en.png') });
        assert.deepEqual(page.problems, [], 'policy violations or page errors');
      } finally {
        await page?.closeAll();
        await serve?.stop();
        await remote.close();
      }
    },
  },
];
