// Loopback HTTPS stand-ins for the hosts the back end reaches: Thunderstore's package list and the
// update manifest. The CA and certificate are made per run in a temp folder and never kept.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const listPath = '/c/valheim/api/v1/package/';
const legacyCreatePath = '/api/experimental/legacyprofile/create/';
const legacyGetPrefix = '/api/experimental/legacyprofile/get/';
const legacyFilePrefix = '/live/modpacks/legacyprofile/';
const hosts = ['thunderstore.io', 'gcdn.thunderstore.io', 'sync.tovik.app'];

export function version(full, number, description, dependencies, downloads, fileSize) {
  const [owner, name] = full.split('-');
  return {
    name,
    full_name: `${full}-${number}`,
    description,
    icon: `https://gcdn.thunderstore.io/live/repository/icons/${full}-${number}.png`,
    version_number: number,
    dependencies,
    download_url: `https://thunderstore.io/package/download/${owner}/${name}/${number}/`,
    downloads,
    date_created: '2025-11-02T18:04:11.512000Z',
    website_url: '',
    is_active: true,
    file_size: fileSize,
  };
}

export function pack(full, categories, rating, versions) {
  const [owner, name] = full.split('-');
  return {
    name,
    full_name: full,
    owner,
    package_url: `https://thunderstore.io/c/valheim/p/${owner}/${name}/`,
    date_created: '2024-02-10T12:00:00.000000Z',
    date_updated: '2025-11-02T18:04:11.512000Z',
    rating_score: rating,
    is_pinned: full === 'denikson-BepInExPack_Valheim',
    is_deprecated: false,
    has_nsfw_content: false,
    categories,
    versions,
  };
}

const bepinex = 'denikson-BepInExPack_Valheim-5.4.2202';
const jotunn = 'ValheimModding-Jotunn-2.24.3';

/** A small list in Thunderstore's shape: four packages, newest version first. */
export const packages = [
  pack('denikson-BepInExPack_Valheim', ['Libraries'], 2140, [
    version('denikson-BepInExPack_Valheim', '5.4.2202', 'BepInEx pack for Valheim.', [], 41_000_000, 1_120_000),
    version('denikson-BepInExPack_Valheim', '5.4.2201', 'BepInEx pack for Valheim.', [], 9_000_000, 1_118_000),
  ]),
  pack('ValheimModding-Jotunn', ['Libraries', 'Tools'], 610, [
    version('ValheimModding-Jotunn', '2.24.3', 'Jötunn, the Valheim Library.', [bepinex], 12_500_000, 690_000),
  ]),
  pack('Azumatt-AzuCraftyBoxes', ['Mods', 'Crafting'], 310, [
    version('Azumatt-AzuCraftyBoxes', '1.8.9', 'Craft from nearby containers.', [bepinex], 3_200_000, 98_000),
  ]),
  pack('Smoothbrain-Farming', ['Mods', 'Skills'], 95, [
    version('Smoothbrain-Farming', '2.2.2', 'Adds a farming skill.', [bepinex, jotunn], 1_400_000, 41_000),
  ]),
];

function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tovik e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${hosts[0]}`);
  writeFileSync(
    join(dir, 'server.ext'),
    `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`,
  );
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');
}

/** The manifest.json text of a package archive. */
export const packageManifest = (name, number) => JSON.stringify({ name, version_number: number, description: '', dependencies: [] });

/** The download path of a version's archive, as its `download_url` names it. */
export const archivePath = (full, number) => {
  const [owner, name] = full.split('-');
  return `/package/download/${owner}/${name}/${number}/`;
};

/**
 * Starts the stand-in. The legacy profile service keeps the r2modman codes posted to it and gives
 * them back by key through the download host. The package list goes out in two chunks and the second waits for
 * `releaseList()`, so a test sees the download in progress however fast the machine is.
 * Options: `list` (packages in the site's shape), `holdList` (false sends the list at once),
 * `archives` (download path to the archive's bytes) and `holdArchive` (a path whose second
 * half waits for `releaseArchive()`).
 * Resolves to { caFile, connectTo, listRequests(), listStarted(), releaseList(), setList(list),
 * failList(how), holdLists(), cutArchive(path), archiveStarted(), releaseArchive(), close() }.
 */
export async function startRemote({ list = packages, holdList = true, archives = {}, holdArchive = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tovik-remote-'));
  makeCertificates(dir);
  let body = Buffer.from(JSON.stringify(list));
  let release;
  const released = holdList ? new Promise((r) => (release = r)) : Promise.resolve();
  let releaseArchive = () => {};
  const archiveReleased = new Promise((r) => (releaseArchive = r));
  let archiveStartedNow;
  const archiveStarted = new Promise((r) => (archiveStartedNow = r));
  let started;
  const listStarted = new Promise((r) => (started = r));
  let listRequests = 0;
  let listFailure = null;
  let listGate = null;
  const r2Codes = [];
  const cuts = new Set();
  const sockets = new Set();

  const server = createServer(
    { key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) },
    async (req, res) => {
      const host = (req.headers.host ?? '').replace(/:\d+$/, '');
      const path = new URL(req.url ?? '/', 'https://x').pathname;
      if (host === 'thunderstore.io' && req.method === 'GET' && path === listPath) {
        listRequests++;
        if (listGate) await listGate;
        if (listFailure === 'cut') return req.socket.destroy();
        if (listFailure) return res.writeHead(listFailure, { 'Content-Type': 'text/html' }).end('<h1>Server Error</h1>');
        res.writeHead(200, { 'Content-Type': 'application/json' }); // no length: chunked
        const half = body.length >> 1;
        res.write(body.subarray(0, half));
        started();
        await released;
        res.end(body.subarray(half));
      } else if (host === 'thunderstore.io' && req.method === 'GET' && archives[path]) {
        const zip = archives[path];
        res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': zip.length });
        if (cuts.delete(path)) {
          // Half of the announced length, then the connection is gone.
          return res.write(zip.subarray(0, zip.length >> 1), () => req.socket.destroy());
        }
        if (path !== holdArchive) return res.end(zip);
        const half = zip.length >> 1;
        res.write(zip.subarray(0, half));
        archiveStartedNow();
        await archiveReleased;
        res.end(zip.subarray(half));
      } else if (host === 'sync.tovik.app' && path === '/updates/latest.json') {
        res.writeHead(204).end(); // no newer version
      } else if (host === 'thunderstore.io' && req.method === 'POST' && path === legacyCreatePath) {
        // The legacy profile service keeps an r2modman code under a key of its making.
        const chunks = [];
        for await (const c of req) chunks.push(c);
        const key = `00000000-0000-4000-8000-${String(r2Codes.length + 1).padStart(12, '0')}`;
        r2Codes.push({ key, code: Buffer.concat(chunks).toString('latin1') });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ key }));
      } else if (host === 'thunderstore.io' && req.method === 'GET' && path.startsWith(legacyGetPrefix)) {
        // As the real service does: the site sends the reader on to the download host.
        const key = path.slice(legacyGetPrefix.length).replace(/\/$/, '');
        if (!r2Codes.some((c) => c.key === key)) return res.writeHead(404).end();
        res.writeHead(302, { Location: `https://gcdn.thunderstore.io${legacyFilePrefix}${key}` }).end();
      } else if (host === 'gcdn.thunderstore.io' && req.method === 'GET' && path.startsWith(legacyFilePrefix)) {
        const stored = r2Codes.find((c) => c.key === path.slice(legacyFilePrefix.length));
        if (!stored) return res.writeHead(404).end();
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.from(stored.code, 'latin1'));
      } else {
        res.writeHead(404).end();
      }
    },
  );
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    caFile: join(dir, 'ca.pem'),
    connectTo: hosts.flatMap((h) => ['--test-connect-to', `${h}:443:127.0.0.1:${port}`]),
    listRequests: () => listRequests,
    /** The r2modman codes stored so far: { key, code }. */
    r2Codes: () => r2Codes,
    /** Resolves once the list's first half is out; rejects after `ms` (a refused handshake never asks). */
    listStarted: (ms = 60_000) =>
      Promise.race([
        listStarted,
        new Promise((_, reject) => setTimeout(() => reject(new Error(`no list request in ${ms} ms`)), ms).unref()),
      ]),
    releaseList: () => release?.(),
    /** Later list requests get this list. */
    setList: (next) => (body = Buffer.from(JSON.stringify(next))),
    /** Later list requests fail: with an HTTP status, or 'cut' (the connection drops); null ends it. */
    failList: (how) => (listFailure = how),
    /** Holds list requests until the returned function is called, so a test sees one running. */
    holdLists: () => {
      let open;
      listGate = new Promise((r) => (open = r));
      return () => {
        listGate = null;
        open();
      };
    },
    /** The next download of this archive breaks off halfway. */
    cutArchive: (path) => cuts.add(path),
    archiveStarted: () => archiveStarted,
    releaseArchive: () => releaseArchive(),
    close: () =>
      new Promise((r) => {
        release?.();
        releaseArchive();
        for (const s of sockets) s.destroy();
        server.close(() => {
          rmSync(dir, { recursive: true, force: true });
          r();
        });
      }),
  };
}
