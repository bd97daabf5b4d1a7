// The browser-mode transport in a real browser, against a stand-in back end that follows the
// bridge contract: commands by POST with the key, events as a server-sent stream.
import assert from 'node:assert/strict';

const KEY = 'k-3f9a1c';

function standIn() {
  const seen = { commands: [], keyless: 0 };
  let stream = null;
  const profile = {
    id: 'b0b0b0b0b0b0',
    name: 'Wieczór w Mistlands',
    createdAt: '2026-05-01T10:00:00Z',
    mods: [],
    sync: null,
    gameServer: null,
    autoConnect: true,
    includeServerMods: false,
    serverExclude: [],
  };
  const answers = {
    get_settings: () => ({ gameDir: null, steamExe: null, syncServer: 'https://s.example', autoSync: true, notify: true, lastProfile: profile.id, language: 'pl' }),
    set_language: () => null,
    list_profiles: () => [profile],
    load_index: () => ({ count: 10, fetchedAt: new Date().toISOString(), categories: [] }),
    package_details: () => ({}),
    check_app_update: () => null,
    profile_path: () => {
      throw 'Nieprawidłowe ID profilu';
    },
  };
  const send = (event, data) => stream?.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  const handler = (req, res, path) => {
    if (path === '/api/events') {
      if (new URL(req.url, 'http://x').searchParams.get('key') !== KEY) return res.writeHead(403).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      stream = res;
      return;
    }
    if (req.headers['x-tovik-key'] !== KEY) {
      seen.keyless++;
      return res.writeHead(403).end();
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const command = path.replace('/api/invoke/', '');
      seen.commands.push([command, JSON.parse(body)]);
      const answer = answers[command];
      try {
        if (!answer) throw `unknown command ${command}`;
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer()));
      } catch (text) {
        res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(text));
      }
    });
  };
  return { handler, seen, send, connected: () => stream !== null };
}

export default [
  {
    name: 'browser mode sends commands with the key and shows streamed progress and toasts',
    run: async (ctx) => {
      const fake = standIn();
      const server = await ctx.serveStatic(ctx.dist, fake.handler);
      const page = await ctx.openPage(`${server.url}#key=${KEY}`, { locale: 'en-GB' });
      try {
        // The settings ask for Polish, whatever the system's language.
        await page.getByRole('heading', { level: 1, name: 'Wieczór w Mistlands' }).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), 'pl');
        const tabs = await page.getByRole('navigation').getByRole('button').allInnerTexts();
        assert.deepEqual(tabs.map((s) => s.trim()), ['Mody', 'Przeglądaj', 'Synchronizacja']);
        assert.deepEqual(fake.seen.commands.slice(0, 3), [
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
        assert.equal(fake.seen.keyless, 0);
        // No native file manager in browser mode.
        assert.equal(await page.getByRole('button', { name: 'Folder profilu' }).count(), 0);
        assert.deepEqual(page.problems, [], 'policy violations or page errors');
      } finally {
        await page.closeAll();
        await server.close();
      }
    },
  },
];
