// The browser-mode transport in a real browser, against a stand-in back end that follows the
// bridge contract: commands by POST with the key, events as a server-sent stream.
import assert from 'node:assert/strict';
import { sampleProfile, sampleSettings, standIn as backEnd, withStandIn } from './standin.mjs';

const KEY = 'k-3f9a1c';

function standIn() {
  const profile = sampleProfile('b0b0b0b0b0b0', 'Wieczór w Mistlands');
  return backEnd(KEY, {
    get_settings: () => sampleSettings({ syncServer: 'https://s.example', notify: true, lastProfile: profile.id, language: 'pl' }),
    list_profiles: () => [profile],
    profile_path: () => {
      throw 'Nieprawidłowe ID profilu';
    },
  });
}

export default [
  {
    name: 'browser mode sends commands with the key and shows streamed progress and toasts',
    run: async (ctx) => {
      const fake = standIn();
      await withStandIn(ctx, fake, { locale: 'en-GB' }, async (page) => {
        // The settings ask for Polish, whatever the system's language.
        await page.getByRole('heading', { level: 1, name: 'Wieczór w Mistlands' }).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), 'pl');
        const tabs = await page.getByRole('navigation').getByRole('button').allInnerTexts();
        assert.deepEqual(tabs.map((s) => s.trim()), ['Mody', 'Przeglądaj', 'Synchronizacja']);
        assert.deepEqual(fake.commands.slice(0, 3), [
          ['get_settings', {}],
          ['set_language', { lang: 'pl' }],
          ['list_profiles', {}],
        ]);
        for (let i = 0; i < 50 && !fake.connected(); i++) await new Promise((r) => setTimeout(r, 50));
        assert.ok(fake.connected(), 'the page opened the event stream');

        fake.send('progress', { label: 'Pobieram listę modów z Thunderstore…', done: 3, total: 4 });
        const bar = page.getByRole('status');
        await bar.getByText('Pobieram listę modów z Thunderstore…').waitFor();
        await bar.getByText('75%').waitFor();
        fake.send('progress-done', null);
        await bar.waitFor({ state: 'detached' });

        fake.send('toast', 'Synchronizacja nie powiodła się: <b>x</b>');
        await page.getByText('Synchronizacja nie powiodła się: <b>x</b>').waitFor();
        assert.equal(fake.keyless(), 0);
        // No native file manager in browser mode.
        assert.equal(await page.getByRole('button', { name: 'Folder profilu' }).count(), 0);
        assert.deepEqual(page.problems, [], 'policy violations or page errors');
      });
    },
  },
];
