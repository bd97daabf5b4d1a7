import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleLink, sampleProfile, sampleSettings, sampleStatus } from '../test/support';
import type { Profile, Settings, SyncStatus } from './types';

// The page state against a scripted back end.
const backend = vi.hoisted(() => ({
  api: {} as Record<string, ReturnType<typeof vi.fn>>,
  events: {} as Record<string, (payload: unknown) => void>,
}));

vi.mock('./bridge', () => ({
  api: new Proxy({}, { get: (_t, name: string) => (backend.api[name] ??= vi.fn(async () => null)) }),
  onBackendEvent: (event: string, cb: (payload: unknown) => void) => {
    backend.events[event] = cb;
    return () => {};
  },
  showDesktopNotification: vi.fn(async () => true),
  inApp: false,
}));

type State = typeof import('./state.svelte');
let S: State;

const profile = (id: string, extra: Partial<Profile> = {}): Profile => sampleProfile({ id, name: `Profile ${id}`, ...extra });

const settings = sampleSettings;

beforeEach(async () => {
  vi.useFakeTimers();
  backend.api = {};
  backend.events = {};
  vi.resetModules();
  S = await import('./state.svelte');
  (await import('./i18n.svelte')).uiLanguage.current = 'en';
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('performAction', () => {
  it('shows the success text, returns the result and clears busy and progress', async () => {
    S.uiStore.progress = { label: 'x', done: 1, total: 2 };
    const result = await S.performAction(async () => 42, 'Done');
    expect(result).toBe(42);
    expect(S.uiStore.toasts.map((t) => [t.text, t.kind])).toEqual([['Done', 'ok']]);
    expect(S.uiStore.busy).toBe(false);
    expect(S.uiStore.progress).toBeNull();
  });

  it.each([
    ['a back end text', 'Invalid profile ID', 'Invalid profile ID'],
    ['a page error', new Error('broken'), 'broken'],
  ])('shows %s as an error toast and does not pass it on', async (_what, failure, text) => {
    const result = await S.performAction(() => Promise.reject(failure), 'Done');
    expect(result).toBeUndefined();
    expect(S.uiStore.toasts.map((t) => [t.text, t.kind])).toEqual([[text, 'error']]);
    expect(S.uiStore.busy).toBe(false);
  });

  it('drops a second action while one runs, silently', async () => {
    let finish!: () => void;
    const first = S.performAction(() => new Promise<void>((r) => (finish = r)));
    const second = vi.fn();
    expect(await S.performAction(second, 'never')).toBeUndefined();
    expect(second).not.toHaveBeenCalled();
    expect(S.uiStore.toasts).toEqual([]);
    finish();
    await first;
    expect(S.uiStore.busy).toBe(false);
  });
});

describe('savedEvenOnFailure', () => {
  it('takes the profile as saved when its command fails, checks it when linked, and passes the failure on', async () => {
    // The command saved a link and an installed mod before it failed.
    const saved = profile('a', {
      mods: [{ fullName: 'Own-Mod', version: '1.0.0', enabled: true }],
      sync: { server: 'https://sync.example', code: 'K7QM4RZ2', role: 'owner', revision: 0, configSha256: null, lastSynced: null, configForced: 0 },
    });
    S.uiStore.profiles = [profile('a'), profile('b')];
    S.uiStore.currentId = 'a';
    backend.api.listProfiles = vi.fn(async () => [saved, profile('b', { name: 'changed elsewhere' })]);
    backend.api.syncCheck = vi.fn(async () => ({ upToDate: false }) as unknown as SyncStatus);
    const result = await S.performAction(() => S.savedEvenOnFailure('a', () => Promise.reject('Server replied with code 500')));
    expect(result).toBeUndefined();
    expect(S.uiStore.toasts.map((t) => t.text)).toEqual(['Server replied with code 500']);
    // Only the command's own profile is taken.
    expect(JSON.parse(JSON.stringify(S.uiStore.profiles))).toEqual([saved, profile('b')]);
    expect(backend.api.syncCheck).toHaveBeenCalledWith('a');
  });

  it('reads nothing back when the command works', async () => {
    const listProfiles = (backend.api.listProfiles = vi.fn(async () => []));
    expect(await S.savedEvenOnFailure('a', async () => 7)).toBe(7);
    expect(listProfiles).not.toHaveBeenCalled();
  });
});

describe('toasts', () => {
  it.each([
    ['error', 9_000],
    ['ok', 4_500],
    ['info', 4_500],
  ] as const)('a %s toast goes after %d ms', (kind, ms) => {
    S.showToast('hello', kind);
    vi.advanceTimersByTime(ms - 1);
    expect(S.uiStore.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(S.uiStore.toasts).toHaveLength(0);
  });

  it('keeps sticky cards and replaces a toast with the same key at the end with a new id', () => {
    const first = S.showToast('v1', 'update', { sticky: true, key: 'app-update', title: 'T' });
    S.showToast('other', 'info');
    const second = S.showToast('v2', 'update', { sticky: true, key: 'app-update', title: 'T' });
    expect(second).toBeGreaterThan(first);
    expect(S.uiStore.toasts.map((t) => t.text)).toEqual(['other', 'v2']);
    vi.advanceTimersByTime(60_000);
    expect(S.uiStore.toasts.map((t) => t.text)).toEqual(['v2']);
    S.dismissToast(first); // already gone: nothing happens
    S.dismissToastByKey('app-update');
    expect(S.uiStore.toasts).toEqual([]);
  });
});

describe('startUp', () => {
  it('creates and selects "My profile" when there are none', async () => {
    backend.api.getSettings = vi.fn(async () => settings({ lastProfile: 'gone' }));
    backend.api.listProfiles = vi.fn(async () => []);
    backend.api.createProfile = vi.fn(async (name: string) => profile('new1', { name }));
    backend.api.saveSettings = vi.fn(async (s: Settings) => s);
    await S.startUp();
    expect(backend.api.setLanguage).toHaveBeenCalledWith('en');
    expect(backend.api.createProfile).toHaveBeenCalledWith('My profile');
    expect(S.uiStore.profiles.map((p) => p.id)).toEqual(['new1']);
    expect(S.uiStore.currentId).toBe('new1');
    expect(S.uiStore.ready).toBe(true);
    expect(backend.api.saveSettings.mock.calls[0][0].lastProfile).toBe('new1');
  });

  it('names the first profile in Polish when the settings ask for Polish', async () => {
    backend.api.getSettings = vi.fn(async () => settings({ language: 'pl' }));
    backend.api.listProfiles = vi.fn(async () => []);
    backend.api.createProfile = vi.fn(async (name: string) => profile('new1', { name }));
    await S.startUp();
    expect(backend.api.createProfile).toHaveBeenCalledWith('Mój profil');
  });

  it('selects the first profile for a stale lastProfile and stores its id', async () => {
    backend.api.getSettings = vi.fn(async () => settings({ lastProfile: 'deleted' }));
    backend.api.listProfiles = vi.fn(async () => [profile('a'), profile('b')]);
    backend.api.saveSettings = vi.fn(async (s: Settings) => s);
    await S.startUp();
    expect(S.uiStore.currentId).toBe('a');
    expect(S.uiStore.settings?.lastProfile).toBe('a');
    expect(backend.api.saveSettings).toHaveBeenCalledTimes(1);
    expect(backend.api.createProfile).toBeUndefined();
  });

  it('keeps a valid lastProfile without saving, checks it when linked, and wires the events', async () => {
    const link = {
      server: 'https://s',
      code: 'ABCDEFGH',
      role: 'follower' as const,
      revision: 1,
      configSha256: null,
      lastSynced: null,
      configForced: 0,
    };
    backend.api.getSettings = vi.fn(async () => settings({ lastProfile: 'b', notify: false }));
    backend.api.listProfiles = vi.fn(async () => [profile('a'), profile('b', { sync: link })]);
    backend.api.syncCheck = vi.fn(async () => Promise.reject('Server replied with code 502'));
    await S.startUp();
    expect(S.uiStore.currentId).toBe('b');
    expect(backend.api.saveSettings).toBeUndefined();
    expect(backend.api.syncCheck).toHaveBeenCalledWith('b');
    await vi.waitFor(() => expect(S.uiStore.syncStatus.b).toMatchObject({ error: 'Server replied with code 502' }));

    // Reports within one frame are drawn once, with the latest.
    backend.events.progress({ label: 'Downloading', done: 1, total: 4 });
    backend.events.progress({ label: 'Downloading', done: 2, total: 4 });
    expect(S.uiStore.progress).toBeNull();
    vi.advanceTimersToNextFrame();
    expect(S.uiStore.progress).toEqual({ label: 'Downloading', done: 2, total: 4 });
    // A report still waiting for its frame never outlives the end of the operation.
    backend.events.progress({ label: 'Downloading', done: 3, total: 4 });
    backend.events['progress-done'](null);
    vi.advanceTimersToNextFrame();
    expect(S.uiStore.progress).toBeNull();
    backend.events.toast('Sync failed: x');
    expect(S.uiStore.toasts.at(-1)).toMatchObject({ text: 'Sync failed: x', kind: 'error' });
  });

  it('shows an update card 4 s after start and checks again every 6 hours', async () => {
    backend.api.getSettings = vi.fn(async () => settings({ lastProfile: 'a' }));
    backend.api.listProfiles = vi.fn(async () => [profile('a')]);
    backend.api.checkAppUpdate = vi.fn(async () => ({ version: '0.3.0', current: '0.2.3', notes: null }));
    await S.startUp();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(backend.api.checkAppUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(S.uiStore.toasts).toEqual([
      expect.objectContaining({ kind: 'update', key: 'app-update', title: 'New Tovik version: 0.3.0', text: 'You have version 0.2.3.' }),
    ]);
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(backend.api.checkAppUpdate).toHaveBeenCalledTimes(2);
    expect(S.uiStore.toasts).toHaveLength(1);
  });
});

describe('refreshIndex', () => {
  it('keeps the error and takes down the bar the failed download left up', async () => {
    S.uiStore.progress = { label: 'Downloading the mod list from Thunderstore…', done: 0, total: 0 };
    backend.api.loadIndex = vi.fn(async () => Promise.reject('Network error: refused'));
    await S.refreshIndex();
    expect(S.uiStore.indexError).toBe('Network error: refused');
    expect(S.uiStore.progress).toBeNull();
    // A user action's bar is left to the action, which ends it itself.
    S.uiStore.busy = true;
    S.uiStore.progress = { label: '[1/2] Jotunn 2.24.3', done: 10, total: 90 };
    await S.refreshIndex();
    expect(S.uiStore.progress).toEqual({ label: '[1/2] Jotunn 2.24.3', done: 10, total: 90 });
  });

  it('joins a forced download that is still running instead of starting another', async () => {
    let finish!: (info: unknown) => void;
    backend.api.loadIndex = vi.fn(() => new Promise((r) => (finish = r)));
    const first = S.refreshIndex(true);
    const second = S.refreshIndex(true);
    expect(backend.api.loadIndex).toHaveBeenCalledTimes(1);
    finish({ count: 1, fetchedAt: '2026-01-01T00:00:00Z', categories: [] });
    await Promise.all([first, second]);
    expect(S.uiStore.index?.count).toBe(1);
    // Once it has ended, the next one downloads again.
    backend.api.loadIndex = vi.fn(async () => Promise.reject('Network error: refused'));
    await S.refreshIndex(true);
    expect(backend.api.loadIndex).toHaveBeenCalledWith(true);
    expect(S.uiStore.indexError).toBe('Network error: refused');
  });
});

describe('sync checks', () => {
  it('checks a linked profile again once a change to it is stored, and an unlinked one never', async () => {
    const link = sampleLink('owner');
    backend.api.syncCheck = vi.fn(async () => sampleStatus({ upToDate: false }));
    S.storeChangedProfile(profile('plain'));
    S.storeChangedProfile(profile('shared', { sync: link }));
    await vi.waitFor(() => expect(S.uiStore.syncStatus.shared).toMatchObject({ upToDate: false }));
    expect(backend.api.syncCheck.mock.calls).toEqual([['shared']]);
    expect(S.uiStore.profiles.map((p) => p.id)).toEqual(['plain', 'shared']);
  });

  type Answer = { ok: (s: SyncStatus) => void; fail: (e: string) => void };
  it.each<[string, (a: Answer) => void]>([
    ['answer', (a) => a.ok(sampleStatus({ upToDate: true }))],
    ['failure', (a) => a.fail('timed out')],
  ])('keeps the answer of the check started last when an older %s arrives after it', async (_what, late) => {
    const answers: Answer[] = [];
    backend.api.syncCheck = vi.fn(() => new Promise<SyncStatus>((ok, fail) => answers.push({ ok, fail })));
    // One check from before a change, one from after it.
    const before = S.checkSync('p');
    const after = S.checkSync('p');
    answers[1].ok(sampleStatus({ upToDate: false, remoteRevision: 7 }));
    await after;
    late(answers[0]);
    await before;
    expect(S.uiStore.syncStatus.p).toMatchObject({ upToDate: false, remoteRevision: 7 });
  });
});

describe('sync summaries and change polling', () => {
  const plan = (install = 0, custom = 0, remove = 0, toggle = 0) => ({
    install: [
      ...Array.from({ length: install }, (_, i) => ({ fullName: `a-m${i}`, version: '1.0.0', enabled: true })),
      ...Array.from({ length: custom }, (_, i) => ({
        fullName: `Custom-c${i}`,
        version: '1.0.0',
        enabled: true,
        custom: { file_name: `c${i}.dll`, sha256: 'c'.repeat(64), size: 1 },
      })),
    ],
    remove: Array.from({ length: remove }, (_, i) => `a-r${i}`),
    toggle: Array.from({ length: toggle }, (_, i) => ({ fullName: `a-t${i}`, version: '1.0.0', enabled: false })),
  });
  const status = (extra: Partial<SyncStatus> = {}): SyncStatus =>
    sampleStatus({ remoteName: 'R', remoteRevision: 4, localRevision: 3, updatedAt: '', ...extra });

  it.each([
    [status({ plan: plan(3, 2) }), undefined, '3 mods to add or update, 2 custom mods (need your approval)'],
    [status({ plan: plan(1, 1, 2, 1), configChanged: true, serverChanged: true }), undefined,
      '1 mod to add or update, 2 to remove, 1 to turn on or off, 1 custom mod (needs your approval), new mod settings, new game server address or password'],
    [status({ configChanged: true }), plan(2, 1), '2 mods to add or update, 1 mod file'],
    [status(), undefined, ''],
  ])('summarizes %#', (st, separate, text) => {
    expect(S.summarizeChanges(st, separate)).toBe(text);
  });

  it.each([
    [status({ plan: plan(5, 5) }), undefined, '5 modów do dodania lub aktualizacji, 5 własnych modów (wymaga zgody)'],
    [status({ plan: plan(2, 3) }), undefined, '2 mody do dodania lub aktualizacji, 3 własne mody (wymagają zgody)'],
    [status({ plan: plan(1, 1) }), undefined, '1 mod do dodania lub aktualizacji, 1 własny mod (wymaga zgody)'],
    [status(), plan(0, 5), '5 plików modów'],
    [status(), plan(0, 22), '22 pliki modów'],
    [status(), plan(0, 1), '1 plik moda'],
  ])('summarizes in Polish %#', async (st, separate, text) => {
    (await import('./i18n.svelte')).uiLanguage.current = 'pl';
    expect(S.summarizeChanges(st, separate)).toBe(text);
  });

  it('notifies a follower change once per marker and ignores an owner’s own changes', async () => {
    const link = (role: 'owner' | 'follower') => ({
      server: 'https://s',
      code: 'ABCDEFGH',
      role,
      revision: 3,
      configSha256: null,
      lastSynced: null,
      configForced: 0,
    });
    S.uiStore.settings = settings();
    S.uiStore.profiles = [
      profile('own', { sync: link('owner'), includeServerMods: true }),
      profile('fol', { sync: link('follower'), name: 'Kasia' }),
    ];
    backend.api.syncCheck = vi.fn(async (id: string) =>
      id === 'own' ? status({ plan: plan(2) }) : status({ plan: plan(1), remoteRevision: 4 }),
    );
    await S.pollChanges();
    expect(S.uiStore.toasts.map((t) => [t.key, t.title, t.text])).toEqual([
      ['sync-fol', 'New changes in “Kasia”', '1 mod to add or update'],
    ]);
    S.dismissToastByKey('sync-fol');
    await S.pollChanges();
    expect(S.uiStore.toasts).toEqual([]);

    S.uiStore.settings.notify = false;
    await S.pollChanges();
    expect(backend.api.syncCheck).toHaveBeenCalledTimes(4);
  });
});

describe('deleting a profile', () => {
  it.each([
    [['a', 'b', 'c', 'd', 'e'], 'c', ['a', 'b', 'd', 'e'], 'a'],
    [['only'], 'only', ['fresh'], 'fresh'],
  ])('from %j deleting %s leaves %j with %s selected', async (ids, gone, left, selected) => {
    S.uiStore.profiles = ids.map((id) => profile(id));
    S.uiStore.currentId = gone;
    backend.api.createProfile = vi.fn(async (name: string) => profile('fresh', { name }));
    await S.deleteProfile(gone);
    expect(backend.api.deleteProfile).toHaveBeenCalledWith(gone);
    expect(S.uiStore.profiles.map((p) => p.id)).toEqual(left);
    expect(S.uiStore.currentId).toBe(selected);
    expect(S.uiStore.toasts.at(-1)).toMatchObject({ text: 'Profile deleted', kind: 'ok' });
  });

  it('leaves the list alone when the back end refuses', async () => {
    S.uiStore.profiles = [profile('a'), profile('b')];
    backend.api.deleteProfile = vi.fn(async () => Promise.reject('File error: denied'));
    await S.deleteProfile('b');
    expect(S.uiStore.profiles.map((p) => p.id)).toEqual(['a', 'b']);
    expect(S.uiStore.toasts.at(-1)).toMatchObject({ text: 'File error: denied', kind: 'error' });
  });
});
