import { afterEach, describe, expect, it } from 'vitest';
import { uiLanguage } from './i18n.svelte';
import {
  avatarHue,
  avatarLetter,
  cardAction,
  isThunderstoreUrl,
  modRow,
  rowControls,
  rowMatches,
  suggestedCustomName,
  updatableCount,
  type Role,
} from './mods';
import { playState } from './play';
import { sampleLink, sampleMod, samplePlan, sampleProfile, sampleStatus } from '../test/support';
import type { ModEntry, PackageSummary, Profile, SyncStatusEntry } from './types';

afterEach(() => {
  uiLanguage.current = 'en';
});

const pkg = (fullName: string, extra: Partial<PackageSummary> = {}): PackageSummary => {
  const [owner, name] = fullName.split('-');
  return {
    fullName,
    name,
    owner,
    description: `About ${name}`,
    icon: `https://gcdn.thunderstore.io/live/repository/icons/${fullName}-1.0.0.png`,
    latestVersion: '1.0.0',
    downloads: 10,
    rating: 1,
    dateUpdated: '',
    categories: [],
    deprecated: false,
    packageUrl: `https://thunderstore.io/c/valheim/p/${owner}/${name}/`,
    dependencyCount: 0,
    fileSize: 1,
    ...extra,
  };
};

const mod = sampleMod;

const profile = (role: Role, mods: ModEntry[]): Profile => sampleProfile({ name: 'P', mods, sync: role ? sampleLink(role) : null });

describe('Mods tab rows', () => {
  it('takes name, icon, text and link from the details, and offers a newer version', () => {
    const row = modRow(mod('Azumatt-Azu_Crafty', { version: '1.2.0' }), pkg('Azumatt-Azu_Crafty', { name: 'Azu_Crafty', latestVersion: '1.10.0' }));
    expect(row).toMatchObject({ owner: 'Azumatt', name: 'Azu_Crafty', description: 'About Azu_Crafty', latest: '1.10.0' });
    expect(row.url).toBe('https://thunderstore.io/c/valheim/p/Azumatt/Azu_Crafty/');
    expect(modRow(mod('a-b', { version: '1.10.0' }), pkg('a-b', { latestVersion: '1.10.0' })).latest).toBeNull();
  });

  it('without details keeps the name after the first hyphen, with no icon, text, link or update', () => {
    expect(modRow(mod('Owner-Name-With-Hyphens'), undefined)).toMatchObject({
      owner: 'Owner',
      name: 'Name-With-Hyphens',
      icon: '',
      description: '',
      url: null,
      latest: null,
    });
  });

  it('describes a custom mod by its file and never offers it a Thunderstore update', () => {
    const custom = (size: number) => mod('Custom-My_Mod', { custom: { file_name: 'My_Mod.dll', sha256: 'c'.repeat(64), size } });
    const sameName = pkg('Custom-My_Mod', { latestVersion: '9.0.0' });
    expect(modRow(custom(100), sameName)).toMatchObject({
      owner: '',
      name: 'My_Mod',
      icon: '',
      url: null,
      latest: null,
      description: 'My_Mod.dll, 1 KB, not from Thunderstore',
    });
    uiLanguage.current = 'pl';
    expect(modRow(custom(1536), undefined).description).toBe('My_Mod.dll, 2 KB, spoza Thunderstore');
  });

  it('takes links only from Thunderstore', () => {
    const row = modRow(mod('a-b'), pkg('a-b', { packageUrl: 'javascript:alert(1)//thunderstore.io' }));
    expect(row.url).toBeNull();
  });

  it('searches the stored name and the owner, ignoring letter case and keeping spaces', () => {
    const rows = [mod('Owner1-Valheim_Plus'), mod('Owner1-Other'), mod('Someone-Thing')].map((m) => modRow(m, undefined));
    const hits = (q: string) => rows.filter((r) => rowMatches(r, q)).map((r) => r.fullName);
    expect(hits('')).toHaveLength(3);
    expect(hits('valheim plus')).toEqual([]);
    expect(hits('VALHEIM_p')).toEqual(['Owner1-Valheim_Plus']);
    expect(hits('owner1')).toEqual(['Owner1-Valheim_Plus', 'Owner1-Other']);
    expect(hits('plus owner1')).toEqual(['Owner1-Valheim_Plus']);
  });
});

describe('Mods tab controls per role and flags', () => {
  const core = 'denikson-BepInExPack_Valheim';
  // role, the mod, whether an update is offered, then the controls expected
  const table: [string, Role, ModEntry, boolean, Partial<ReturnType<typeof rowControls>>][] = [
    ['local mod', null, mod('a-b'), true, { locked: false, packToggle: false, update: true, label: null, switch: true, remove: true, extraBadge: false }],
    ['local core', null, mod(core), true, { packToggle: false, update: true, label: 'core', switch: false, remove: true }],
    ['owner mod in pack', 'owner', mod('a-b'), false, { packToggle: true, update: false, switch: true, remove: true, extraBadge: false }],
    ['owner mod kept out', 'owner', mod('a-b', { localExtra: true }), false, { packToggle: true, extraBadge: false }],
    ['owner core', 'owner', mod(core), false, { packToggle: false, label: 'core', switch: false, remove: true }],
    ['owner game-server mod', 'owner', mod('a-b', { fromServer: true }), true, { packToggle: false, update: false, label: 'server', switch: false, remove: false }],
    ['follower mod from owner', 'follower', mod('a-b'), true, { locked: true, update: false, switch: true, remove: false, extraBadge: false }],
    ['follower core from owner', 'follower', mod(core), true, { locked: true, update: false, label: 'core', switch: false, remove: false }],
    ['follower extra', 'follower', mod('a-b', { localExtra: true }), true, { locked: false, update: true, switch: true, remove: true, extraBadge: true }],
    ['follower game-server mod', 'follower', mod('a-b', { fromServer: true }), true, { locked: true, update: false, label: 'server', switch: false, remove: false }],
    ['local game-server core', null, mod(core, { fromServer: true }), true, { label: 'core', switch: false, remove: false, update: false }],
  ];
  it.each(table)('%s', (_what, role, entry, offered, expected) => {
    expect(rowControls({ ...entry, latest: offered ? '9.9.9' : null }, role)).toMatchObject(expected);
  });

  it('counts for "Update all" only the shown rows the user may update', () => {
    const details = { 'a-one': pkg('a-one', { latestVersion: '2.0.0' }), 'a-two': pkg('a-two', { latestVersion: '2.0.0' }), 'a-srv': pkg('a-srv', { latestVersion: '2.0.0' }) };
    const mods = [mod('a-one'), mod('a-two', { localExtra: true }), mod('a-srv', { fromServer: true }), mod('a-new')];
    const rows = mods.map((m) => modRow(m, details[m.fullName as keyof typeof details]));
    expect(updatableCount(rows, null)).toBe(2);
    expect(updatableCount(rows, 'follower')).toBe(1);
    expect(updatableCount(rows.filter((r) => rowMatches(r, 'new')), null)).toBe(0);
  });
});

describe('Browse card action', () => {
  const latest = pkg('a-b', { latestVersion: '1.10.0' });
  it.each([
    ['not installed', null, [], 'install'],
    ['older version', null, [mod('a-b', { version: '1.2.0' })], 'update'],
    ['latest version', null, [mod('a-b', { version: '1.10.0' })], 'installed'],
    ['follower, from the owner, even when older', 'follower', [mod('a-b', { version: '1.2.0' })], 'owner'],
    ['follower extra, older', 'follower', [mod('a-b', { version: '1.2.0', localExtra: true })], 'update'],
    ['custom mod of that name', null, [mod('a-b', { version: '1.0.0', custom: { file_name: 'b.dll', sha256: 'c'.repeat(64), size: 1 } })], 'installed'],
    ['game-server mod, older', 'owner', [mod('a-b', { version: '1.2.0', fromServer: true })], 'installed'],
  ] as const)('%s: %s', (_what, role, mods, expected) => {
    expect(cardAction(latest, profile(role, [...mods]))).toBe(expected);
  });
});

describe('avatar letter tiles', () => {
  it.each([
    ['_mod', 'M'],
    ['123abc', '1'],
    ['___', '?'],
    ['', '?'],
    ['Ærø_Valheim', 'R'],
    ['valheim', 'V'],
  ])('%j gives %s', (name, letter) => expect(avatarLetter(name)).toBe(letter));

  it('picks the hue from the code units of the name, the same for the same name', () => {
    expect(avatarHue('')).toBe(38);
    // "A" is 65: 65 % 6 = 5.
    expect(avatarHue('A')).toBe(96);
    // A character outside the basic plane counts its high surrogate once: 0xd83d % 6 = 1.
    expect(avatarHue('😀')).toBe(168);
    expect(avatarHue('Jotunn')).toBe(avatarHue('Jotunn'));
  });
});

describe('addresses from a package list', () => {
  it.each([
    ['https://thunderstore.io/c/valheim/p/a/b/', true],
    ['https://gcdn.thunderstore.io/live/repository/icons/a-b-1.0.0.png', true],
    ['HTTPS://Thunderstore.IO/x', true],
    ['http://thunderstore.io/x', false],
    ['https://thunderstore.io.evil.example/x', false],
    ['https://evilthunderstore.io/x', false],
    ['https://thunderstore.io:8443/x', false],
    ['https://user@thunderstore.io/x', false],
    ['javascript:alert(1)', false],
    ['data:image/png;base64,AAAA', false],
    ['', false],
    ['not a url', false],
  ])('%s: %s', (url, ok) => expect(isThunderstoreUrl(url)).toBe(ok));
});

describe('custom mod name suggestion', () => {
  it.each([
    ['C:\\Users\\G\\Downloads\\My_Mod.DLL', 'My Mod'],
    ['/home/g/mods/Pack.v2.zip', 'Pack.v2'],
    ['/home/g/readme.txt', 'readme.txt'],
    ['plain_name.dll.zip', 'plain name.dll'],
    ['C:\\Users\\Gracz\\Downloads\\Comfy_Torches.DLL', 'Comfy Torches'],
    ['C:\\mods\\noext', 'noext'],
  ])('%s suggests %s', (path, name) => expect(suggestedCustomName(path)).toBe(name));
});

describe('play ring', () => {
  const status = (upToDate: boolean): SyncStatusEntry => ({
    ...sampleStatus({ remoteName: 'P', remoteRevision: 1, localRevision: 1, updatedAt: '', serverPlan: samplePlan({ install: [mod('a-b')] }), upToDate }),
    checkedAt: 1,
  });
  it.each([
    [null, undefined, 'var(--color-mead-ink)', 'Local profile'],
    ['owner', undefined, '#8a6a2a', 'No connection to the server'],
    ['follower', { error: 'Server replied with code 502', checkedAt: 1 }, '#8a6a2a', 'No connection to the server'],
    ['follower', status(true), '#1d5c4f', 'In sync with the server'],
    // Only the game-server layer differs: still the owner's to publish.
    ['owner', status(false), '#9c3d2c', 'You have unpublished changes'],
    ['follower', status(false), '#9c3d2c', "New changes - I'll download them before launch"],
  ] as const)('%s with %j', (role, entry, ring, label) => {
    expect(playState(profile(role, []), entry)).toEqual({ ring, label });
  });
});
