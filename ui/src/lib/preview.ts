// Sample back end for the page opened in an ordinary browser: believable data, changed in memory
// the way the real commands would change it, lost on reload.
import { tr } from './i18n.svelte';
import type {
  CustomFile,
  GameServer,
  ModEntry,
  PackageSummary,
  Profile,
  ServerModSummary,
  Settings,
  SyncPlan,
  SyncStatus,
} from './types';

const PACK = 'denikson-BepInExPack_Valheim';
const COMMUNITY_URL = 'https://thunderstore.io/c/valheim/p/';

interface PackageSeed {
  owner: string;
  name: string;
  latestVersion: string;
  downloads: number;
  description: string;
  categories: string[];
  dependencyCount?: number;
}

function makePackage(seed: PackageSeed): PackageSummary {
  return {
    fullName: `${seed.owner}-${seed.name}`,
    name: seed.name,
    owner: seed.owner,
    description: seed.description,
    icon: '',
    latestVersion: seed.latestVersion,
    downloads: seed.downloads,
    rating: Math.round(seed.downloads / 4000),
    dateUpdated: '2026-11-28T14:05:00Z',
    categories: seed.categories,
    deprecated: false,
    packageUrl: `${COMMUNITY_URL}${seed.owner}/${seed.name}/`,
    dependencyCount: seed.dependencyCount ?? 1,
    fileSize: 820_000,
  };
}

export const samplePackages: PackageSummary[] = [
  {
    owner: 'denikson',
    name: 'BepInExPack_Valheim',
    latestVersion: '5.4.2202',
    downloads: 9_812_447,
    description: 'BepInEx pack for Valheim. Preconfigured and includes unstripped Unity DLLs.',
    categories: ['Libraries'],
    dependencyCount: 0,
  },
  {
    owner: 'Runeforge',
    name: 'Jotunlib',
    latestVersion: '2.24.3',
    downloads: 4_206_118,
    description: 'Shared library for Valheim mods: items, pieces, localisation and config sync.',
    categories: ['Libraries', 'Mods'],
  },
  {
    owner: 'Skaldcraft',
    name: 'QuickStack',
    latestVersion: '3.1.2',
    downloads: 1_532_904,
    description: 'Stack items into nearby chests with one key, sort inventories and restock arrows.',
    categories: ['Tweaks', 'Client-side'],
  },
  {
    owner: 'Nordlys',
    name: 'MapPins',
    latestVersion: '1.8.0',
    downloads: 987_310,
    description: 'Automatic pins for ores, portals and boss altars, with filters on the large map.',
    categories: ['Client-side'],
  },
  {
    owner: 'Fjellhus',
    name: 'BetterHearths',
    latestVersion: '1.4.0',
    downloads: 421_775,
    description: 'Hearths and braziers that burn longer, warm wider and cast softer light.',
    categories: ['Building', 'Mods'],
  },
  {
    owner: 'Hearthwood',
    name: 'PlantEverything',
    latestVersion: '1.17.1',
    downloads: 2_318_450,
    description: 'Plant berries, mushrooms, trees and flowers anywhere you can build.',
    categories: ['Building', 'Mods'],
    dependencyCount: 2,
  },
  {
    owner: 'Ironbark',
    name: 'ServerCharacters',
    latestVersion: '1.3.5',
    downloads: 311_024,
    description: 'Keeps characters on the dedicated server so nobody brings items from other worlds.',
    categories: ['Server-side'],
  },
  {
    owner: 'Mistwalker',
    name: 'FarmingPlus',
    latestVersion: '0.9.4',
    downloads: 76_480,
    description: 'Bigger fields, crop rotation and a scarecrow that actually scares the crows.',
    categories: ['Mods', 'Tweaks'],
  },
].map(makePackage);

function isoAgo(ms: number): string {
  return new Date(Date.now() - ms).toISOString();
}

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const OWNER_ID = '4f1c2a9b7e01';
const LOCAL_ID = '9d3e6b0c5a72';
const FOLLOWER_ID = 'c2e87f14d9b3';
const SYNC_SERVER = 'https://sync.tovik.example';

const mod = (fullName: string, version: string, extra: Partial<ModEntry> = {}): ModEntry => ({
  fullName,
  version,
  enabled: true,
  ...extra,
});

interface RemoteSample {
  revision: number;
  mods: ModEntry[];
  configSha256: string;
  configForced: number;
  gameServer: GameServer;
}

export interface PreviewData {
  settings: Settings;
  profiles: Profile[];
  remote: Record<string, RemoteSample>;
  serverMods: ServerModSummary[];
}

export const previewData: PreviewData = {
  settings: {
    gameDir: 'C:\\Program Files (x86)\\Steam\\steamapps\\common\\Valheim',
    steamExe: 'C:\\Program Files (x86)\\Steam\\steam.exe',
    syncServer: SYNC_SERVER,
    autoSync: true,
    notify: true,
    lastProfile: OWNER_ID,
    language: null,
  },
  profiles: [
    {
      id: OWNER_ID,
      name: 'Friday Raid',
      createdAt: isoAgo(40 * DAY),
      mods: [
        mod(PACK, '5.4.2202'),
        mod('Nordlys-MapPins', '1.8.0'),
        mod('Fjellhus-BetterHearths', '1.4.0', { enabled: false }),
        mod('Runeforge-Jotunlib', '2.22.0'),
        mod('Skaldcraft-QuickStack', '3.1.2'),
      ],
      sync: {
        server: SYNC_SERVER,
        code: 'K7QM4RZ2',
        role: 'owner',
        revision: 6,
        configSha256: 'a3f1c9e07b2d4856e1f0c3a9b7d2e5f41c8a6b3d9e0f2a7c5b1d4e8f3a6c9b20',
        lastSynced: isoAgo(2 * HOUR + 12 * 60_000),
        configForced: 0,
      },
      gameServer: { address: '203.0.113.24:2456', password: 'hearth42' },
      autoConnect: true,
      includeServerMods: true,
      serverExclude: ['Ironbark-ServerCharacters'],
    },
    {
      id: LOCAL_ID,
      name: 'Vanilla',
      createdAt: isoAgo(21 * DAY),
      mods: [],
      sync: null,
      gameServer: null,
      autoConnect: true,
      includeServerMods: false,
      serverExclude: [],
    },
    {
      id: FOLLOWER_ID,
      name: 'Świat Kasi',
      createdAt: isoAgo(6 * DAY),
      mods: [
        mod(PACK, '5.4.2202'),
        mod('Hearthwood-PlantEverything', '1.17.1'),
        mod('Nordlys-MapPins', '1.8.0', { localExtra: true }),
        mod('Runeforge-Jotunlib', '2.24.3'),
      ],
      sync: {
        server: SYNC_SERVER,
        code: 'T3PX9WQA',
        role: 'follower',
        revision: 3,
        configSha256: '5be0d7a2c4f1e3968a0b7c2d5e4f1a3b6c9d8e7f0a1b2c3d4e5f60718293a4b5',
        lastSynced: isoAgo(3 * DAY),
        configForced: 3,
      },
      gameServer: null,
      autoConnect: true,
      includeServerMods: false,
      serverExclude: [],
    },
  ],
  remote: {
    [FOLLOWER_ID]: {
      revision: 4,
      mods: [
        mod(PACK, '5.4.2202'),
        mod('Hearthwood-PlantEverything', '1.17.1'),
        mod('Runeforge-Jotunlib', '2.24.3'),
        mod('Mistwalker-FarmingPlus', '0.9.4'),
        mod('Skaldcraft-QuickStack', '3.1.2'),
        mod('Custom-KasiaHouseRules', '1.0.0', {
          custom: {
            file_name: 'KasiaHouseRules.dll',
            sha256: '0d9f3b6a1c7e2f48b5a0c9d3e6f1a2b7c4d8e0f5a3b9c1d6e2f7a0b4c8d5e1f3',
            size: 18_432,
          },
        }),
      ],
      configSha256: '8c2e4a6f0b1d3e5a7c9f2b4d6e8a0c1e3f5b7d9a2c4e6f8b0d1a3c5e7f9b2d4a',
      configForced: 4,
      gameServer: { address: '198.51.100.7:2456', password: 'fjord-77' },
    },
  },
  serverMods: [
    { fullName: 'Hearthwood-PlantEverything', version: '1.17.1', source: 'thunderstore', excluded: false, fileName: null },
    { fullName: 'Ironbark-ServerCharacters', version: '1.3.5', source: 'thunderstore', excluded: false, fileName: null },
    { fullName: 'Mistwalker-FarmingPlus', version: '0.9.4', source: 'thunderstore', excluded: false, fileName: null },
    { fullName: 'Custom-RaidTweaks', version: '1.0.0', source: 'file', excluded: false, fileName: 'RaidTweaks.zip' },
  ],
};

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => new Date().toISOString();

export function previewRefusal(command: string): string {
  return `Tryb podglądu: ${command} działa tylko w aplikacji`;
}

function profileById(id: unknown): Profile {
  const p = previewData.profiles.find((x) => x.id === id);
  if (!p) throw tr('Nie ma takiego profilu', 'No such profile');
  return p;
}

function latestOf(fullName: string): string | undefined {
  return samplePackages.find((p) => p.fullName === fullName)?.latestVersion;
}

function serverFileRecord(m: ServerModSummary): CustomFile | undefined {
  return m.fileName ? { file_name: m.fileName, sha256: 'd'.repeat(64), size: 20_480 } : undefined;
}

function serverModEntry(m: ServerModSummary): ModEntry {
  const custom = serverFileRecord(m);
  return { fullName: m.fullName, version: m.version, enabled: true, ...(custom ? { custom } : {}), fromServer: true };
}

function bumpPatch(version: string): string {
  const parts = version.split('.');
  parts[2] = String((Number(parts[2]) || 0) + 1);
  return parts.join('.');
}

const emptyPlan = (): SyncPlan => ({ install: [], remove: [], toggle: [] });

function sameServer(a: GameServer | null, b: GameServer | null): boolean {
  return (a?.address ?? null) === (b?.address ?? null) && (a?.password ?? null) === (b?.password ?? null);
}

function syncCheck(p: Profile): SyncStatus {
  const link = p.sync!;
  const remote = previewData.remote[p.id];
  if (!remote) {
    const layer = p.includeServerMods
      ? previewData.serverMods.map((m) => ({ ...m, excluded: p.serverExclude.includes(m.fullName) }))
      : [];
    const install = layer
      .filter((m) => !m.excluded && !p.mods.some((x) => x.fromServer && x.fullName === m.fullName))
      .map(serverModEntry);
    return {
      remoteName: p.name,
      remoteRevision: link.revision,
      localRevision: link.revision,
      updatedAt: link.lastSynced ?? now(),
      plan: emptyPlan(),
      configChanged: false,
      serverChanged: false,
      serverPlan: { install, remove: [], toggle: [] },
      serverLayer: { enabled: p.includeServerMods, error: null },
      serverMods: layer,
      state: `s${install.length}`,
      upToDate: install.length === 0,
    };
  }
  const install = remote.mods.filter(
    (rm) => !p.mods.some((m) => m.fullName === rm.fullName && m.version === rm.version),
  );
  const remove = p.mods
    .filter((m) => !m.localExtra && !remote.mods.some((rm) => rm.fullName === m.fullName))
    .map((m) => m.fullName);
  const configChanged = remote.configForced > (link.configForced ?? 0);
  const serverChanged = !sameServer(p.gameServer, remote.gameServer);
  return {
    remoteName: p.name,
    remoteRevision: remote.revision,
    localRevision: link.revision,
    updatedAt: now(),
    plan: { install: copy(install), remove, toggle: [] },
    configChanged,
    serverChanged,
    serverPlan: emptyPlan(),
    serverLayer: null,
    serverMods: [],
    state: '',
    upToDate: install.length === 0 && remove.length === 0 && !configChanged && !serverChanged,
  };
}

function syncApply(p: Profile, approveCustom: boolean): Profile {
  const remote = previewData.remote[p.id];
  if (remote) {
    const has = (name: string) => p.mods.some((m) => m.fullName === name);
    const fromOwner = remote.mods.filter((rm) => !rm.custom || approveCustom || has(rm.fullName)).map(copy);
    const extras = p.mods.filter((m) => m.localExtra && !remote.mods.some((rm) => rm.fullName === m.fullName));
    p.mods = [...fromOwner, ...extras];
    if (p.sync) {
      p.sync.revision = remote.revision;
      p.sync.configSha256 = remote.configSha256;
      p.sync.configForced = remote.configForced;
    }
    p.gameServer = copy(remote.gameServer);
  } else if (p.includeServerMods) {
    for (const m of previewData.serverMods) {
      if (p.serverExclude.includes(m.fullName)) continue;
      if (p.mods.some((x) => x.fullName === m.fullName)) continue;
      p.mods.push(serverModEntry(m));
    }
  }
  if (p.sync) p.sync.lastSynced = now();
  return p;
}

function customModName(name: string): string {
  const base = (name || 'ComfyTorches').replace(/\.(dll|zip)$/i, '');
  return `Custom-${base.replace(/[^A-Za-z0-9]+/g, '_')}`;
}

function answer(command: string, args: Record<string, unknown>): unknown {
  const data = previewData;
  switch (command) {
    case 'get_settings':
      return copy(data.settings);
    case 'save_settings':
      data.settings = copy(args.settings as Settings);
      return copy(data.settings);
    case 'set_language':
      return null;
    case 'detect_game':
      return data.settings.gameDir;
    case 'list_profiles':
      return copy(data.profiles);
    case 'create_profile': {
      const p: Profile = {
        id: `p${Date.now()}`,
        name: args.name as string,
        createdAt: now(),
        mods: [],
        sync: null,
        gameServer: null,
        autoConnect: true,
        includeServerMods: false,
        serverExclude: [],
      };
      data.profiles.push(p);
      return copy(p);
    }
    case 'rename_profile': {
      const p = profileById(args.id);
      p.name = args.name as string;
      return copy(p);
    }
    case 'delete_profile':
      data.profiles = data.profiles.filter((p) => p.id !== args.id);
      return null;
    case 'profile_path':
      return `C:\\Users\\Gracz\\AppData\\Roaming\\Tovik\\profiles\\${args.id as string}`;
    case 'load_index':
      return {
        count: 4218,
        fetchedAt: now(),
        categories: [
          { name: 'Mods', count: 3120 },
          { name: 'Tweaks', count: 1504 },
          { name: 'Client-side', count: 1187 },
          { name: 'Server-side', count: 862 },
          { name: 'Building', count: 540 },
          { name: 'Libraries', count: 215 },
        ],
      };
    case 'search_packages': {
      const query = String(args.query ?? '').toLowerCase();
      const category = args.category as string | null;
      const found = samplePackages
        .filter((p) => p.name.toLowerCase().includes(query))
        .filter((p) => !category || p.categories.includes(category))
        .sort((a, b) => (args.sort === 'name' ? a.name.localeCompare(b.name) : b.downloads - a.downloads));
      const offset = Number(args.offset ?? 0);
      const limit = Number(args.limit ?? 20);
      return { total: found.length, items: copy(found.slice(offset, offset + limit)) };
    }
    case 'package_details': {
      const names = (args.names as string[] | null) ?? [];
      const out: Record<string, PackageSummary> = {};
      for (const p of samplePackages) if (names.includes(p.fullName)) out[p.fullName] = copy(p);
      return out;
    }
    case 'install_package': {
      const p = profileById(args.profileId);
      const fullName = args.fullName as string;
      if (!p.mods.some((m) => m.fullName === fullName)) {
        const entry = mod(fullName, latestOf(fullName) ?? '1.0.0');
        if (p.sync?.role === 'follower') entry.localExtra = true;
        p.mods.push(entry);
      }
      return copy(p);
    }
    case 'uninstall_mod': {
      const p = profileById(args.profileId);
      p.mods = p.mods.filter((m) => m.fullName !== args.fullName);
      return copy(p);
    }
    case 'toggle_mod': {
      const p = profileById(args.profileId);
      const m = p.mods.find((x) => x.fullName === args.fullName);
      if (m) m.enabled = Boolean(args.enabled);
      return copy(p);
    }
    case 'set_mod_local': {
      const p = profileById(args.profileId);
      const m = p.mods.find((x) => x.fullName === args.fullName);
      if (m) m.localExtra = Boolean(args.local);
      return copy(p);
    }
    case 'update_mods': {
      const p = profileById(args.profileId);
      for (const m of p.mods) m.version = latestOf(m.fullName) ?? m.version;
      return copy(p);
    }
    case 'check_app_update':
      return null;
    case 'sync_check':
      return syncCheck(profileById(args.profileId));
    case 'sync_apply':
      return copy(syncApply(profileById(args.profileId), Boolean(args.approveCustom)));
    case 'sync_share': {
      const p = profileById(args.profileId);
      p.sync = {
        server: data.settings.syncServer,
        code: 'WQ8N3LHD',
        role: 'owner',
        revision: 1,
        configSha256: 'e4b7a1c0d9f2e6a3b8c5d0f7e2a9b4c1d6e3f8a5b2c7d0e9f4a1b6c3d8e5f2a7',
        lastSynced: now(),
        configForced: 0,
      };
      return copy(p);
    }
    case 'sync_publish': {
      const p = profileById(args.profileId);
      if (p.sync) {
        p.sync.revision += 1;
        p.sync.lastSynced = now();
      }
      return copy(p);
    }
    case 'sync_unlink': {
      const p = profileById(args.profileId);
      p.sync = null;
      return copy(p);
    }
    case 'add_custom_mod': {
      const p = profileById(args.profileId);
      const fullName = customModName(String(args.name ?? ''));
      const file: CustomFile = {
        file_name: String(args.path ?? '').split(/[/\\]/).pop() ?? '',
        sha256: 'c'.repeat(64),
        size: 31_744,
      };
      const existing = p.mods.find((m) => m.fullName === fullName);
      if (existing) {
        existing.version = bumpPatch(existing.version);
        existing.custom = file;
      } else {
        p.mods.push({ fullName, version: '1.0.0', enabled: true, custom: file });
      }
      return copy(p);
    }
    case 'set_server_layer': {
      const p = profileById(args.profileId);
      p.includeServerMods = Boolean(args.include);
      p.serverExclude = [...((args.exclude as string[] | null) ?? [])];
      p.mods = p.mods.filter((m) => !m.fromServer);
      if (p.includeServerMods) {
        for (const m of data.serverMods) if (!p.serverExclude.includes(m.fullName)) p.mods.push(serverModEntry(m));
      }
      return copy(p);
    }
    case 'set_game_server': {
      const p = profileById(args.profileId);
      if (p.sync?.role !== 'follower') {
        const server = args.server as GameServer | null;
        const address = (server?.address ?? '').trim();
        p.gameServer = address ? { address, password: (server?.password ?? '').trim() } : null;
      }
      p.autoConnect = Boolean(args.autoConnect);
      return copy(p);
    }
    case 'r2_export_code':
      return '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83';
    case 'launch_game':
      return null;
    default:
      throw previewRefusal(command);
  }
}

/** Answers a command from the sample data, after the delay a real round trip would take. */
export async function previewBackend(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  await wait(120);
  if (command === 'launch_game') await wait(500);
  return answer(command, args);
}
