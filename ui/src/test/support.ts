// What the page's unit tests share: sample records (each builder takes only what a test
// changes) and mounting components into the document.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { vi } from 'vitest';
import type { ModEntry, Profile, Settings, SyncLink, SyncPlan, SyncRole, SyncStatus } from '../lib/types';

export const sampleMod = (fullName: string, extra: Partial<ModEntry> = {}): ModEntry => ({
  fullName,
  version: '1.0.0',
  enabled: true,
  ...extra,
});

export const samplePlan = (p: Partial<SyncPlan> = {}): SyncPlan => ({ install: [], remove: [], toggle: [], ...p });

export const sampleLink = (role: SyncRole, extra: Partial<SyncLink> = {}): SyncLink => ({
  server: 'https://s',
  code: 'ABCDEFGH',
  role,
  revision: 1,
  configSha256: null,
  lastSynced: null,
  configForced: 0,
  ...extra,
});

export const sampleProfile = (extra: Partial<Profile> = {}): Profile => ({
  id: 'p1',
  name: 'Raid',
  createdAt: '2026-01-01T00:00:00Z',
  mods: [],
  sync: null,
  gameServer: null,
  autoConnect: true,
  includeServerMods: false,
  serverExclude: [],
  ...extra,
});

export const sampleSettings = (extra: Partial<Settings> = {}): Settings => ({
  gameDir: null,
  steamExe: null,
  syncServer: 'https://sync.example',
  autoSync: true,
  notify: true,
  lastProfile: null,
  language: 'en',
  ...extra,
});

export const sampleStatus = (extra: Partial<SyncStatus> = {}): SyncStatus => ({
  remoteName: 'Raid',
  remoteRevision: 2,
  localRevision: 2,
  updatedAt: '2026-01-01T00:00:00Z',
  plan: samplePlan(),
  configChanged: false,
  serverChanged: false,
  serverPlan: samplePlan(),
  serverLayer: null,
  serverMods: [],
  state: '',
  upToDate: false,
  ...extra,
});

/** What `render` mounted, oldest first. */
export const mounted: ReturnType<typeof mount>[] = [];

/** Mounts a component into a new element of the document and draws it; answers that element. */
export function render(component: Component<any>, props: Record<string, unknown> = {}, target = newTarget()) {
  mounted.push(mount(component, { target, props }));
  flushSync();
  return target;
}

function newTarget() {
  return document.body.appendChild(document.createElement('div'));
}

/** Takes down what `render` mounted, newest first, and empties the document. */
export function unmountAll() {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
}

/** Lets pending answers and timers run, then draws. */
export async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
}
