// The sidebar, play panel, Mods and Browse tabs on the preview back end, and the play panel
// against a stand-in back end over the browser-mode contract.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { settle, withPreview } from './helpers.mjs';
import { emptyPlan, sampleProfile, sampleSettings, standIn as backEnd, syncStatus, withStandIn } from './standin.mjs';

/** Closes the change notices of the start-up poll, so they hide nothing. */
async function closeNotices(page, later) {
  const cards = page.getByRole('alert');
  await cards.first().waitFor();
  while ((await cards.count()) > 0) await cards.first().getByRole('button', { name: later, exact: true }).first().click();
}

async function shot(page, ctx, name) {
  await settle(page);
  await page.screenshot({ path: join(ctx.artifacts, `${name}.png`) });
}

/** Whether the status line shares the mod count's row, whether the "·" between them shows, and
 *  how the status line aligns its text. */
const metaLayout = (page) =>
  page.locator('.meta').evaluate((meta) => {
    const clip = meta.getBoundingClientRect();
    const box = (sel) => meta.querySelector(sel).getBoundingClientRect();
    const [count, status, sep] = [box('.count'), box('.status-link'), box('.sep')];
    return {
      sameRow: Math.abs(status.top - count.top) < 2,
      sepShown: sep.left >= clip.left && sep.right <= clip.right,
      align: getComputedStyle(meta.querySelector('.status-link')).textAlign,
    };
  });

const texts = {
  'pl-PL': {
    lang: 'pl',
    later: 'Później',
    tabs: ['Mody', 'Przeglądaj', 'Synchronizacja'],
    rows: ['Friday Raid 5 modów udostępniony', 'Vanilla 0 modów', 'Świat Kasi 4 mody od znajomego'],
    play: 'Graj',
    enabled: '4 mody włączone',
    core: 'baza',
    inPack: 'w paczce',
    results: '8 wyników',
    dep: '1 zależność',
    fromOwner: 'Od właściciela',
    extra: 'mój dodatek',
    empty: 'Ten profil jest pusty',
  },
  'en-GB': {
    lang: 'en',
    later: 'Later',
    tabs: ['Mods', 'Browse', 'Sync'],
    rows: ['Friday Raid 5 mods shared', 'Vanilla 0 mods', 'Świat Kasi 4 mods from a friend'],
    play: 'Play',
    enabled: '4 mods enabled',
    core: 'core',
    inPack: 'in pack',
    results: '8 results',
    dep: '1 dep',
    fromOwner: 'From the owner',
    extra: 'my extra',
    empty: 'This profile is empty',
  },
};

// A stand-in back end with one follower profile, answering the commands the play panel sends.
const KEY = 'k-play-7';
function standIn() {
  const base = sampleProfile('f0f0f0f0f0f0', 'Wieczór w Mistlands', {
    mods: [{ fullName: 'denikson-BepInExPack_Valheim', version: '5.4.2202', enabled: true }],
    sync: { server: 'https://s.example', code: 'ABCD2345', role: 'follower', revision: 3, configSha256: null, lastSynced: null, configForced: 0 },
    gameServer: { address: '203.0.113.9:2456', password: 'x' },
  });
  let launched = false;
  let failLaunch = false;
  const status = (upToDate) =>
    syncStatus({
      remoteName: base.name,
      remoteRevision: 4,
      localRevision: upToDate ? 4 : 3,
      updatedAt: '2026-05-02T10:00:00Z',
      plan: { ...emptyPlan(), install: upToDate ? [] : [{ fullName: 'a-b', version: '1.0.0', enabled: true }] },
      upToDate,
    });
  // After a launch, the automatic sync has brought the profile in step.
  const current = () =>
    launched ? { ...base, mods: [...base.mods, { fullName: 'a-b', version: '1.0.0', enabled: true }], sync: { ...base.sync, revision: 4 } } : base;
  const fake = backEnd(KEY, {
    get_settings: () => sampleSettings({ syncServer: 'https://s.example', lastProfile: base.id, language: 'en' }),
    list_profiles: () => [current()],
    sync_check: () => status(launched),
    launch_game: (args) => {
      if (failLaunch) throw 'Game folder not set';
      if (args.profileId !== null) {
        launched = true;
        fake.send('toast', 'Sync failed: server away');
      }
      return null;
    },
  });
  return { ...fake, failNextLaunches: () => (failLaunch = true) };
}

export default [
  ...Object.entries(texts).map(([locale, t]) => ({
    name: `each main screen in ${t.lang}, at full size and at 920 x 600`,
    run: (ctx) =>
      withPreview(ctx, { locale }, async (page) => {
        await closeNotices(page, t.later);
        const sidebar = page.locator('aside');
        const rows = sidebar.locator('.row');
        assert.deepEqual((await rows.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim()), t.rows);
        assert.equal(await rows.first().getAttribute('aria-current'), 'page');
        const play = page.locator('.play');
        assert.equal(await play.locator('.title').innerText(), t.play);
        assert.equal(await play.locator('.sub').innerText(), t.enabled);
        await page.getByText(t.core, { exact: true }).waitFor();
        assert.equal(await page.getByRole('button', { name: t.inPack, exact: true }).count(), 4);
        assert.deepEqual(await metaLayout(page), { sameRow: true, sepShown: true, align: 'left' });
        await shot(page, ctx, `screens-mods-owner-${t.lang}`);

        const nav = page.getByRole('navigation');
        await nav.getByRole('button', { name: t.tabs[1], exact: true }).click();
        await page.getByText(t.results, { exact: true }).waitFor();
        await page.locator('.fact').getByText(t.dep, { exact: true }).first().waitFor();
        await shot(page, ctx, `screens-browse-${t.lang}`);

        await rows.nth(2).click();
        await page.getByRole('heading', { level: 1, name: 'Świat Kasi' }).waitFor();
        await page.getByText(t.fromOwner, { exact: true }).nth(2).waitFor();
        assert.equal(await page.getByText(t.fromOwner, { exact: true }).count(), 3);
        await nav.getByRole('button', { name: t.tabs[0], exact: true }).click();
        await page.getByText(t.extra, { exact: true }).waitFor();
        await shot(page, ctx, `screens-mods-follower-${t.lang}`);

        await rows.nth(1).click();
        await page.getByRole('heading', { name: t.empty }).waitFor();
        await shot(page, ctx, `screens-empty-${t.lang}`);

        // The smallest window: nothing spills out of it; the tab area scrolls instead.
        await page.setViewportSize({ width: 920, height: 600 });
        await rows.first().click();
        await page.getByText(t.core, { exact: true }).waitFor();
        // The status line wraps below the count: the "·" does not stay behind alone.
        assert.deepEqual(await metaLayout(page), { sameRow: false, sepShown: false, align: 'left' });
        for (const tab of [0, 1]) {
          await nav.getByRole('button', { name: t.tabs[tab], exact: true }).click();
          await page.waitForTimeout(300);
          const box = await page.evaluate(() => {
            const root = document.documentElement;
            const right = (sel) => Math.max(...[...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect().right));
            return { width: root.scrollWidth, height: root.scrollHeight, play: right('.play'), content: right('.tab-area *') };
          });
          assert.ok(box.width <= 920 && box.height <= 600, `the page scrolls: ${JSON.stringify(box)}`);
          assert.ok(box.play <= 920 && box.content <= 920, `content past the window: ${JSON.stringify(box)}`);
          await shot(page, ctx, `screens-${tab ? 'browse' : 'mods'}-920x600-${t.lang}`);
        }
      }),
  })),
  {
    name: 'preview: pack toggle, follower locks, browsing and installing, the custom mod flow and a launch',
    run: (ctx) =>
      withPreview(ctx, { locale: 'en-GB' }, async (page) => {
        await closeNotices(page, 'Later');
        const sidebar = page.locator('aside');
        const nav = page.getByRole('navigation');
        const row = (name) => page.locator('.row').filter({ has: page.locator('.mod-name', { hasText: name }) });

        // The owner keeps a mod out of the pack, and is told to publish.
        await row('MapPins').getByRole('button', { name: 'in pack' }).click();
        await page.getByText('MapPins is now only yours - publish to remove it from the pack').waitFor();
        await row('MapPins').getByRole('button', { name: 'only mine' }).waitFor();
        assert.equal(await row('BepInExPack Valheim').getByRole('switch').count(), 0);

        // A tab made anew starts at its top, however far the last one was scrolled.
        const area = page.locator('.tab-area');
        await page.setViewportSize({ width: 920, height: 600 });
        await area.evaluate((el) => el.scrollTo(0, el.scrollHeight));
        assert.ok((await area.evaluate((el) => el.scrollTop)) > 0);

        // A follower: the owner's mods are locked, the extra is the user's.
        await sidebar.getByRole('button', { name: /Świat Kasi/ }).click();
        await page.getByRole('heading', { level: 1, name: 'Świat Kasi' }).waitFor();
        assert.equal(await area.evaluate((el) => el.scrollTop), 0);
        await page.setViewportSize({ width: 1200, height: 780 });
        await page.getByRole('heading', { level: 1, name: 'Świat Kasi' }).waitFor();
        assert.equal(await row('PlantEverything').getByRole('switch').isDisabled(), true);
        assert.equal(await row('PlantEverything').getByRole('button', { name: /Remove/ }).count(), 0);
        assert.equal(await row('MapPins').getByRole('switch').isDisabled(), false);
        await row('MapPins').getByRole('button', { name: 'Remove MapPins' }).waitFor();
        await page.getByText('Your extras: 1.').waitFor();

        // Browse in an empty profile: search, a category, install.
        await sidebar.getByRole('button', { name: /Vanilla/ }).click();
        await page.getByRole('button', { name: 'Browse mods' }).click();
        await page.getByText('8 results', { exact: true }).waitFor();
        await page.getByRole('button', { name: 'Building', exact: true }).click();
        await page.getByText('2 results', { exact: true }).waitFor();
        await page.getByRole('button', { name: 'Building', exact: true }).click();
        await page.getByText('8 results', { exact: true }).waitFor();

        await page.getByRole('searchbox').fill('farm');
        await page.getByText('1 result', { exact: true }).waitFor();
        const card = page.locator('.card', { hasText: 'FarmingPlus' });
        await card.getByRole('button', { name: 'Install' }).click();
        await page.getByText('Installed FarmingPlus').waitFor();
        await card.getByText('Installed', { exact: true }).waitFor();

        // The custom mod flow opens its dialog with the file's name.
        await nav.getByRole('button', { name: 'Mods', exact: true }).click();
        await page.getByRole('button', { name: 'Custom mod' }).click();
        const dialog = page.getByRole('dialog', { name: 'Custom mod' });
        await dialog.waitFor();
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        // Play: "Starting…" while the game starts and for a moment after.
        const play = page.locator('.play');
        await play.click();
        await play.getByText('Starting…').waitFor();
        assert.equal(await play.isDisabled(), true);
        await page.getByText('Starting Valheim with mods').waitFor();
        // It reads "Play" again 2.5 s later (the unit tests time that); the vanilla start stays open.
        assert.equal(await page.getByRole('button', { name: 'Play vanilla' }).isDisabled(), false);
      }),
  },
  {
    name: 'play panel over the browser-mode contract: a linked launch reads the profile back and checks it',
    run: async (ctx) => {
      const fake = standIn();
      await withStandIn(ctx, fake, { locale: 'en-GB' }, async (page) => {
        await page.getByRole('heading', { level: 1, name: 'Wieczór w Mistlands' }).waitFor();
        const play = page.locator('.play');
        await page.waitForFunction(() => document.querySelector('.play')?.title === "New changes - I'll download them before launch");
        assert.equal(await page.getByRole('button', { name: '203.0.113.9:2456' }).count(), 1);

        const sent = () => fake.commands.map(([c]) => c).filter((c) => ['launch_game', 'list_profiles', 'sync_check'].includes(c));
        const before = sent().length;
        await play.click();
        await page.getByText('Sync failed: server away').waitFor();
        await page.getByText('Starting Valheim with mods').waitFor();
        await page.waitForFunction(() => document.querySelector('.play')?.title === 'In sync with the server');
        await play.getByText('2 mods enabled').waitFor();
        assert.deepEqual(sent().slice(before), ['launch_game', 'list_profiles', 'sync_check']);
        assert.deepEqual(fake.commands.find(([c]) => c === 'launch_game')[1], { profileId: 'f0f0f0f0f0f0' });

        // Without mods: profileId null, nothing read back. A failure is shown as it came.
        fake.failNextLaunches();
        const mark = sent().length;
        await page.getByRole('button', { name: 'Play vanilla' }).click();
        await page.getByText('Game folder not set').waitFor();
        assert.deepEqual(sent().slice(mark), ['launch_game']);
        assert.deepEqual(fake.commands.at(-1), ['launch_game', { profileId: null }]);
        // The refused launch is the one failed answer expected.
        const problems = page.problems.filter((p) => !/^400 for .*\/api\/invoke\/launch_game$/.test(p));
        assert.deepEqual(problems, [], 'policy violations or page errors');
      });
    },
  },
];
