// The rules the Mods and Browse tabs draw by: what a row or card shows and which controls it
// gets. Pure functions of a profile, its mods and the package details.
import { formatKilobytes, isNewerVersion } from './format';
import { tr } from './i18n.svelte';
import type { ModEntry, PackageSummary, Profile, SyncRole } from './types';

/** The BepInEx pack: every other mod needs it. */
export const CORE_MOD = 'denikson-BepInExPack_Valheim';

export const avatarHues = [38, 168, 205, 12, 262, 96] as const;

/**
 * Whether an address from a package list may be shown as a picture or opened: https on
 * thunderstore.io or one of its sub-domains, on the default port, without credentials.
 */
export function isThunderstoreUrl(url: string | null | undefined): boolean {
  if (!url) return false;
  // Every row and card asks again on each redraw; an answer per address is kept.
  let ok = checkedUrls.get(url);
  if (ok === undefined) {
    ok = checkUrl(url);
    if (checkedUrls.size >= maxCheckedUrls) checkedUrls.clear();
    checkedUrls.set(url, ok);
  }
  return ok;
}

const checkedUrls = new Map<string, boolean>();
const maxCheckedUrls = 50_000;

function checkUrl(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== 'https:' || u.port !== '' || u.username !== '' || u.password !== '') return false;
  return u.hostname === 'thunderstore.io' || u.hostname.endsWith('.thunderstore.io');
}

/** The character of a letter tile: the first ASCII letter or digit, after any leading others. */
export function avatarLetter(name: string): string {
  const m = /[A-Za-z0-9]/.exec(name);
  return m ? m[0].toUpperCase() : '?';
}

/** The tile's hue: the first UTF-16 unit of every code point, summed, picks one of six. */
export function avatarHue(name: string): number {
  let sum = 0;
  for (const ch of name) sum += ch.charCodeAt(0);
  return avatarHues[sum % avatarHues.length];
}

/** A stored name as the page shows it. */
export const shownName = (name: string): string => name.replaceAll('_', ' ');

/** The name the custom mod dialog suggests for a chosen file's path. */
export function suggestedCustomName(path: string): string {
  const file = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return shownName(file.replace(/\.(dll|zip)$/i, ''));
}

export type Role = SyncRole | null;

export const roleOf = (profile: Profile): Role => profile.sync?.role ?? null;

export interface ModRow extends ModEntry {
  owner: string;
  name: string;
  icon: string;
  description: string;
  url: string | null;
  /** The newer version the package list offers, when an update applies. */
  latest: string | null;
}

/**
 * One row of the Mods tab. A custom mod is no Thunderstore package, even when one of that
 * name exists: it takes nothing from the details, so it is never offered an update.
 */
export function modRow(mod: ModEntry, details: PackageSummary | undefined): ModRow {
  const dash = mod.fullName.indexOf('-');
  const ownerPart = dash >= 0 ? mod.fullName.slice(0, dash) : '';
  const namePart = dash >= 0 ? mod.fullName.slice(dash + 1) : mod.fullName;
  if (mod.custom) {
    const c = mod.custom;
    return {
      ...mod,
      owner: '',
      name: namePart,
      icon: '',
      description: `${c.file_name}, ${formatKilobytes(c.size)} KB, ${tr('spoza Thunderstore', 'not from Thunderstore')}`,
      url: null,
      latest: null,
    };
  }
  return {
    ...mod,
    owner: ownerPart,
    name: details?.name ?? namePart,
    icon: details?.icon ?? '',
    description: details?.description ?? '',
    url: details && isThunderstoreUrl(details.packageUrl) ? details.packageUrl : null,
    latest: details && isNewerVersion(details.latestVersion, mod.version) ? details.latestVersion : null,
  };
}

/** Whether two entries draw the same row. */
export function sameEntry(a: ModEntry, b: ModEntry): boolean {
  return (
    a.fullName === b.fullName &&
    a.version === b.version &&
    a.enabled === b.enabled &&
    (a.fromServer ?? false) === (b.fromServer ?? false) &&
    (a.localExtra ?? false) === (b.localExtra ?? false) &&
    a.custom?.file_name === b.custom?.file_name &&
    a.custom?.sha256 === b.custom?.sha256 &&
    a.custom?.size === b.custom?.size
  );
}

/** The search of the Mods tab: stored name, a space, the owner; letter case ignored, spaces kept. */
export function rowMatches(row: ModRow, query: string): boolean {
  if (query === '') return true;
  return `${row.name} ${row.owner}`.toLowerCase().includes(query.toLowerCase());
}

export interface RowControls {
  /** A follower's mod from the owner: nothing of it can be changed. */
  locked: boolean;
  packToggle: boolean;
  /** The update button; otherwise the version chip. */
  update: boolean;
  /** A label in place of the switch. */
  label: 'core' | 'server' | null;
  switch: boolean;
  remove: boolean;
  extraBadge: boolean;
}

export function rowControls(row: ModEntry & { latest: string | null }, role: Role): RowControls {
  const core = row.fullName === CORE_MOD;
  const fromServer = row.fromServer === true;
  const locked = role === 'follower' && row.localExtra !== true;
  return {
    locked,
    packToggle: role === 'owner' && !fromServer && !core,
    update: row.latest !== null && !locked && !fromServer,
    label: core ? 'core' : fromServer ? 'server' : null,
    switch: !core && !fromServer,
    remove: !locked && !fromServer,
    extraBadge: row.localExtra === true && role !== 'owner',
  };
}

/** Rows that "Update all" counts: shown, offered an update, and the user's to change. */
export function updatableCount(rows: ModRow[], role: Role): number {
  return rows.filter((r) => rowControls(r, role).update).length;
}

export type CardAction = 'owner' | 'installed' | 'update' | 'install';

/**
 * What a Browse card offers for the profile. A custom mod or a game-server mod of the same name
 * counts as installed: installing over it would turn it into an ordinary pack mod.
 */
export function cardAction(pkg: PackageSummary, profile: Profile): CardAction {
  const mod = profile.mods.find((m) => m.fullName === pkg.fullName);
  if (!mod) return 'install';
  if (roleOf(profile) === 'follower' && !mod.localExtra) return 'owner';
  if (mod.custom || mod.fromServer) return 'installed';
  return isNewerVersion(pkg.latestVersion, mod.version) ? 'update' : 'installed';
}
