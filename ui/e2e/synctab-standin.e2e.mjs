// The Sync tab in browser mode against a stand-in back end that follows the bridge contract:
// the exact arguments of every sharing command on the wire, the progress that the layer and the
// download send, and refusals shown as notices that leave the page's profile as it was.
import assert from 'node:assert/strict';
import { unexpectedProblems } from './dialogs-helpers.mjs';

const KEY = 'k-5ync7a';
const PACK = { fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true };

const link = (role, code) => ({ server: 'http://127.0.0.1:9', code, role, revision: 1, configSha256: null, lastSynced: null, configForced: 0 });

const base = (id, name, extra = {}) => ({
  id,
  name,
  createdAt: '2026-05-01T10:00:00Z',
  mods: [PACK],
  sync: null,
  gameServer: null,
  autoConnect: true,
  includeServerMods: false,
  serverExclude: [],
  ...extra,
});

const emptyPlan = () => ({ install: [], remove: [], toggle: [] });
const serverMods = [
  { fullName: 'Azumatt-AzuCraftyBoxes', version: '1.8.9', source: 'thunderstore', excluded: false, fileName: null },
  { fullName: 'Custom-Save_Hook', version: '1.0.0', source: 'file', excluded: false, fileName: 'SaveHook.zip' },
];

function standIn() {
  const commands = [];
  let stream = null;
  const profiles = [base('raid', 'Raid'), base('kasia', 'Raid u Kasi', { sync: link('follower', 'T3PX9WQA') })];
  let followerBehind = true;
  let refuseLayer = false;
  const find = (id) => profiles.find((p) => p.id === id);
  const send = (event, data) => stream?.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);

  const status = (p) => {
    const owner = p.sync.role === 'owner';
    const layer = owner && p.includeServerMods ? serverMods.map((m) => ({ ...m, excluded: p.serverExclude.includes(m.fullName) })) : [];
    const plan = !owner && followerBehind ? { ...emptyPlan(), install: [{ fullName: 'Smoothbrain-Farming', version: '2.2.2', enabled: true }] } : emptyPlan();
    return {
      remoteName: p.name,
      remoteRevision: p.sync.revision,
      localRevision: p.sync.revision,
      updatedAt: new Date().toISOString(),
      plan,
      configChanged: false,
      serverChanged: false,
      serverPlan: emptyPlan(),
      serverLayer: owner ? { enabled: p.includeServerMods, error: null } : null,
      serverMods: layer,
      state: '',
      upToDate: plan.install.length === 0,
    };
  };
  const answers = {
    get_settings: () => ({ gameDir: null, steamExe: null, syncServer: 'http://127.0.0.1:9', autoSync: true, notify: false, lastProfile: 'raid', language: 'en' }),
    set_language: () => null,
    save_settings: ({ settings }) => settings,
    list_profiles: () => profiles,
    load_index: () => ({ count: 4, fetchedAt: new Date().toISOString(), categories: [] }),
    package_details: () => ({}),
    check_app_update: () => null,
    sync_check: ({ profileId }) => status(find(profileId)),
    sync_share: ({ profileId }) => Object.assign(find(profileId), { sync: link('owner', 'SYNC0001') }),
    sync_publish: ({ profileId }) => {
      const p = find(profileId);
      p.sync.revision += 1;
      p.sync.lastSynced = new Date().toISOString();
      return p;
    },
    set_server_layer: async ({ profileId, include, exclude }) => {
      if (refuseLayer) throw 'No permission - only the owner can publish changes';
      send('progress', { label: '[1/1] Azumatt-AzuCraftyBoxes - installing', done: 1, total: 2 });
      await new Promise((r) => setTimeout(r, 300));
      send('progress-done', null);
      return Object.assign(find(profileId), { includeServerMods: include, serverExclude: exclude });
    },
    sync_apply: async ({ profileId }) => {
      send('progress', { label: '[1/1] Smoothbrain-Farming - installing', done: 0, total: 0 });
      await new Promise((r) => setTimeout(r, 300));
      send('progress-done', null);
      followerBehind = false;
      const p = find(profileId);
      p.mods = [...p.mods, { fullName: 'Smoothbrain-Farming', version: '2.2.2', enabled: true }];
      return p;
    },
    sync_unlink: ({ profileId }) => Object.assign(find(profileId), { sync: null }),
    r2_export_code: () => '0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9',
  };

  const handler = (req, res, path) => {
    if (path === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      stream = res;
      return;
    }
    if (req.headers['x-tovik-key'] !== KEY) return res.writeHead(403).end();
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const command = path.replace('/api/invoke/', '');
      const args = JSON.parse(body);
      commands.push([command, args]);
      try {
        if (!answers[command]) throw `Command ${command} not found`;
        const value = await answers[command](args);
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
      } catch (text) {
        res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(text));
      }
    });
  };
  const sent = (name) => commands.filter(([c]) => c === name).map(([, a]) => a);
  return { handler, sent, refuseLayer: (on) => (refuseLayer = on) };
}

export default [
  {
    name: 'browser mode: share, publish with configs, the server layer, a refused change, download, unlink, r2modman code',
    run: async (ctx) => {
      const fake = standIn();
      const server = await ctx.serveStatic(ctx.dist, fake.handler);
      const page = await ctx.openPage(`${server.url}#key=${KEY}`, { locale: 'en-GB' });
      try {
        await page.getByRole('heading', { level: 1, name: 'Raid' }).waitFor();
        await page.getByRole('navigation').getByRole('button', { name: 'Sync', exact: true }).click();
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
        await page.waitForFunction(() => window.tovikPage.uiStore.settings.autoSync === false);
        assert.equal(fake.sent('save_settings').at(-1).settings.autoSync, false);

        await tab.getByRole('button', { name: 'Unlink sync' }).click();
        await page.getByRole('dialog', { name: 'Unlink sync?' }).getByRole('button', { name: 'Unlink' }).click();
        await page.getByText('Sync unlinked').waitFor();
        await tab.getByText('Share with friends').waitFor();
        assert.deepEqual(fake.sent('sync_unlink'), [{ profileId: 'kasia' }]);
        assert.deepEqual(unexpectedProblems(page), [], 'policy violations or page errors');
      } finally {
        await page.closeAll();
        await server.close();
      }
    },
  },
];
