// A stand-in back end over the browser-mode contract (../docs/bridge.md), for tests that need
// answers the preview's sample data never gives: commands by POST to /api/invoke/<command> with
// the key, events as a server-sent stream at /api/events?key=...

/** The start-up commands whose answers no test needs a say in; a test's own answers win. */
const startUp = {
  set_language: () => null,
  load_index: () => ({ count: 4, fetchedAt: new Date().toISOString(), categories: [] }),
  package_details: () => ({}),
  check_app_update: () => null,
};

/**
 * A back end for `ctx.serveStatic(ctx.dist, handler)` taking the per-run `key`. `answers[command](args)`
 * gives a command's value (it may be async); what it throws is the refusal's text, and a command it
 * lacks is refused. Answers `key`, `handler`, `commands` ([command, args] in the order they came), `sent(name)` (the
 * arguments of each such call), `send(event, data)`, `connected()` and `keyless()` (requests refused
 * for a missing or wrong key).
 */
export function standIn(key, answers) {
  const all = { ...startUp, ...answers };
  const commands = [];
  let stream = null;
  let keyless = 0;
  const handler = (req, res, path) => {
    if (path === '/api/events') {
      if (new URL(req.url, 'http://x').searchParams.get('key') !== key) return res.writeHead(403).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      stream = res;
      return;
    }
    if (req.headers['x-tovik-key'] !== key) {
      keyless++;
      return res.writeHead(403).end();
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const command = path.replace('/api/invoke/', '');
      const args = JSON.parse(body);
      commands.push([command, args]);
      try {
        if (!all[command]) throw `Command ${command} not found`;
        const value = await all[command](args);
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
      } catch (text) {
        res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(text));
      }
    });
  };
  return {
    key,
    handler,
    commands,
    sent: (name) => commands.filter(([c]) => c === name).map(([, a]) => a),
    send: (event, data) => stream?.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`),
    connected: () => stream !== null,
    keyless: () => keyless,
  };
}

/** A profile as list_profiles answers it: no mods, no link, no game server unless `extra` says. */
export const sampleProfile = (id, name, extra = {}) => ({
  id,
  name,
  createdAt: '2026-05-01T10:00:00Z',
  mods: [],
  sync: null,
  gameServer: null,
  autoConnect: true,
  includeServerMods: false,
  serverExclude: [],
  ...extra,
});

/** Settings as get_settings answers them: nothing set but what `extra` sets. */
export const sampleSettings = (extra = {}) => ({
  gameDir: null,
  steamExe: null,
  syncServer: '',
  autoSync: true,
  notify: false,
  lastProfile: null,
  language: null,
  ...extra,
});

export const emptyPlan = () => ({ install: [], remove: [], toggle: [] });

/** A sync_check answer: no config, game-server or layer news unless `fields` says. */
export const syncStatus = (fields) => ({
  plan: emptyPlan(),
  configChanged: false,
  serverChanged: false,
  serverPlan: emptyPlan(),
  serverLayer: null,
  serverMods: [],
  state: '',
  ...fields,
});

/** Serves the page with the stand-in `fake` behind it, opens it with the key and `options`, runs `fn(page)`, then closes both. */
export async function withStandIn(ctx, fake, options, fn) {
  const server = await ctx.serveStatic(ctx.dist, fake.handler);
  const page = await ctx.openPage(`${server.url}#key=${fake.key}`, options);
  try {
    await fn(page);
  } finally {
    await page.closeAll();
    await server.close();
  }
}
