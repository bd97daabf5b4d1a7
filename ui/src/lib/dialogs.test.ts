import { beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleLink, samplePlan, sampleProfile, sampleSettings, sampleStatus } from '../test/support';
import type { ModEntry, Profile, Settings, SyncStatus } from './types';

// The dialogs' submits against a scripted back end.
const backend = vi.hoisted(() => ({
  api: {} as Record<string, ReturnType<typeof vi.fn>>,
  pickFolder: null as null | ((title: string) => Promise<string | null>),
}));

vi.mock('./bridge', () => ({
  api: new Proxy({}, { get: (_t, name: string) => (backend.api[name] ??= vi.fn(async () => null)) }),
  onBackendEvent: () => () => {},
  showDesktopNotification: vi.fn(async () => false),
  pickFolder: (title: string) => backend.pickFolder!(title),
  inApp: false,
}));

type State = typeof import('./state.svelte');
type Dialogs = typeof import('./dialogs.svelte');
let S: State;
let D: Dialogs;

const profile = (id: string, extra: Partial<Profile> = {}): Profile => sampleProfile({ id, name: `Profile ${id}`, ...extra });

const link = (role: 'owner' | 'follower') => sampleLink(role, { server: 'https://s.example' });

const settings = (extra: Partial<Settings> = {}): Settings =>
  sampleSettings({ gameDir: 'D:\\Games\\Valheim', syncServer: 'https://s.example', notify: false, lastProfile: 'a', ...extra });

const customMod: ModEntry = {
  fullName: 'Custom-House_Rules',
  version: '1.0.0',
  enabled: true,
  custom: { file_name: 'House_Rules.dll', sha256: 'a'.repeat(64), size: 1536 },
};

const status = (install: ModEntry[]): SyncStatus =>
  sampleStatus({ remoteName: 'R', remoteRevision: 2, localRevision: 1, updatedAt: '', plan: samplePlan({ install }), upToDate: install.length === 0 });

/** Opens a dialog the way the page does and answers the record the dialog itself holds. */
function open<T extends import('./state.svelte').DialogRecord>(record: T): T {
  S.uiStore.dialog = record;
  return S.uiStore.dialog as T;
}

const toasts = () => S.uiStore.toasts.map((t) => [t.text, t.kind]);

beforeEach(async () => {
  backend.api = {};
  backend.pickFolder = null;
  vi.resetModules();
  S = await import('./state.svelte');
  D = await import('./dialogs.svelte');
  (await import('./i18n.svelte')).uiLanguage.current = 'en';
  S.uiStore.profiles = [profile('a')];
  S.uiStore.currentId = 'a';
  S.uiStore.settings = settings();
});

describe('new and rename', () => {
  it('creates a profile with the name as typed, selects it on Browse and closes', async () => {
    backend.api.createProfile = vi.fn(async (name: string) => profile('b', { name }));
    const record = open({ type: 'new' } as const);
    await D.createProfile(record, '  Raid night ');
    expect(backend.api.createProfile).toHaveBeenCalledWith('  Raid night ');
    expect(S.uiStore.profiles.map((p) => p.id)).toEqual(['a', 'b']);
    expect([S.uiStore.currentId, S.uiStore.tab, S.uiStore.dialog]).toEqual(['b', 'browse', null]);
    expect(toasts()).toEqual([]);
  });

  it('keeps the dialog open with the back end’s error', async () => {
    backend.api.renameProfile = vi.fn(async () => Promise.reject('Name is too long'));
    const record = open({ type: 'rename', profile: profile('a') } as const);
    await D.renameProfile(record, 'x');
    expect(S.uiStore.dialog).toBe(record);
    expect(toasts()).toEqual([['Name is too long', 'error']]);
  });
});

describe('join', () => {
  it('joins with the texts as typed, reads the settings again and asks about custom mods', async () => {
    const joined = profile('j', { sync: link('follower') });
    backend.api.syncJoin = vi.fn(async () => joined);
    backend.api.getSettings = vi.fn(async () => settings({ lastProfile: 'j', syncServer: 'https://other.example' }));
    backend.api.syncCheck = vi.fn(async () => status([customMod]));
    const record = open({ type: 'join' } as const);
    await D.joinWithCode(record, 'tovik', ' https://other.example ', 'abcd 1234');
    expect(backend.api.syncJoin).toHaveBeenCalledWith(' https://other.example ', 'abcd 1234');
    expect([S.uiStore.currentId, S.uiStore.tab]).toEqual(['j', 'mods']);
    expect(S.uiStore.settings?.syncServer).toBe('https://other.example');
    expect(toasts()).toEqual([['Profile ready - you can play', 'ok']]);
    expect(S.uiStore.dialog).toMatchObject({ type: 'consent', profileId: 'j', mods: [customMod] });
  });

  it('keeps the joined profile as the last one when the settings are read before its save lands', async () => {
    // The back end's stored settings: a save lands a moment later, a read answers at once.
    let stored = settings();
    backend.api.saveSettings = vi.fn(
      (s: Settings) => new Promise((done) => setTimeout(() => done((stored = { ...s })), 0)),
    );
    backend.api.getSettings = vi.fn(async () => ({ ...stored }));
    backend.api.syncJoin = vi.fn(async () => profile('j', { sync: link('follower') }));
    backend.api.syncCheck = vi.fn(async () => status([]));
    await D.joinWithCode(open({ type: 'join' } as const), 'tovik', 'https://s.example', 'ABCD1234');
    expect(S.uiStore.settings?.lastProfile).toBe('j');
    await D.saveSettings(open({ type: 'settings' } as const), D.settingsForm());
    expect(stored.lastProfile).toBe('j');
  });

  it('imports an r2modman code without the server, the settings or a sync check', async () => {
    backend.api.r2Import = vi.fn(async () => profile('r'));
    const record = open({ type: 'join' } as const);
    await D.joinWithCode(record, 'r2', 'ignored', '8f0e2c9a-3b71');
    expect(backend.api.r2Import).toHaveBeenCalledWith('8f0e2c9a-3b71');
    expect(backend.api.syncJoin).toBeUndefined();
    expect(backend.api.getSettings).toBeUndefined();
    expect(backend.api.syncCheck).toBeUndefined();
    expect([S.uiStore.currentId, S.uiStore.dialog]).toEqual(['r', null]);
  });

  it.each(['tovik', 'r2'] as const)(
    'a %s join that fails after the profile was saved shows that profile and keeps the dialog',
    async (kind) => {
      backend.api.syncJoin = backend.api.r2Import = vi.fn(async () => Promise.reject('Network error: timed out'));
      backend.api.listProfiles = vi.fn(async () => [profile('a'), profile('half')]);
      const record = open({ type: 'join' } as const);
      await D.joinWithCode(record, kind, 'https://s.example', 'ABCD1234');
      expect(S.uiStore.profiles.map((p) => p.id)).toEqual(['a', 'half']);
      expect(S.uiStore.currentId).toBe('a');
      expect(S.uiStore.dialog).toBe(record);
      expect(toasts()).toEqual([['Network error: timed out', 'error']]);
    },
  );

  it('a join finishing after the user moved on leaves the other dialog and opens no consent', async () => {
    let answer!: (p: Profile) => void;
    backend.api.syncJoin = vi.fn(() => new Promise<Profile>((r) => (answer = r)));
    backend.api.getSettings = vi.fn(async () => settings());
    backend.api.syncCheck = vi.fn(async () => status([customMod]));
    const record = open({ type: 'join' } as const);
    const running = D.joinWithCode(record, 'tovik', 'https://s.example', 'ABCD1234');
    S.uiStore.dialog = null; // Escape
    const settingsDialog = open({ type: 'settings' } as const);
    answer(profile('j', { sync: link('follower') }));
    await running;
    expect(S.uiStore.dialog).toBe(settingsDialog);
    expect(S.uiStore.currentId).toBe('j');
    expect(backend.api.syncCheck).toHaveBeenCalledWith('j');
  });
});

describe('custom mod', () => {
  it.each([
    ['a linked profile is checked again', link('owner'), 1],
    ['an unlinked one is not', null, 0],
  ])('adds the file under the name as typed, closes after the notice; %s', async (_what, sync, checks) => {
    S.uiStore.profiles = [profile('a', { sync })];
    backend.api.addCustomMod = vi.fn(async () => profile('a', { sync, mods: [customMod] }));
    backend.api.syncCheck = vi.fn(async () => status([]));
    const record = open({ type: 'custom', profileId: 'a', path: '/tmp/House_Rules.dll', name: 'House Rules' } as const);
    await D.addCustomMod(record, ' House ');
    expect(backend.api.addCustomMod).toHaveBeenCalledWith('a', '/tmp/House_Rules.dll', ' House ');
    expect(S.uiStore.profiles[0].mods).toHaveLength(1);
    expect(backend.api.syncCheck).toHaveBeenCalledTimes(checks);
    expect(toasts()).toEqual([['Custom mod added', 'ok']]);
    expect(S.uiStore.dialog).toBeNull();
  });

  it('keeps the dialog open when the file is refused', async () => {
    backend.api.addCustomMod = vi.fn(async () => Promise.reject('The file is larger than 50 MB'));
    const record = open({ type: 'custom', profileId: 'a', path: '/tmp/big.zip', name: 'big' } as const);
    await D.addCustomMod(record, 'big');
    expect(S.uiStore.dialog).toBe(record);
    expect(toasts()).toEqual([['The file is larger than 50 MB', 'error']]);
  });
});

describe('game server', () => {
  it.each([
    ['', 'secret', null],
    ['   ', 'secret', null],
    [' 10.0.0.5:2456 ', ' pw ', { address: ' 10.0.0.5:2456 ', password: ' pw ' }],
    ['10.0.0.5:2456', '', { address: '10.0.0.5:2456', password: '' }],
  ])('address %j and password %j send %j', (address, password, server) => {
    expect(D.gameServerArg(address, password)).toEqual(server);
  });

  it.each([
    ['owner', link('owner'), 'Server saved - publish changes so your friends get it'],
    ['follower', link('follower'), 'Server saved'],
    ['unlinked', null, 'Server saved'],
  ])('saving for an %s profile says so', async (_role, sync, text) => {
    const p = profile('a', { sync });
    S.uiStore.profiles = [p];
    backend.api.setGameServer = vi.fn(async () => p);
    backend.api.syncCheck = vi.fn(async () => status([]));
    const record = open({ type: 'server', profile: p } as const);
    await D.saveGameServer(record, '', 'pw', false);
    expect(backend.api.setGameServer).toHaveBeenCalledWith('a', null, false);
    expect(backend.api.syncCheck).toHaveBeenCalledTimes(sync ? 1 : 0);
    expect(toasts()).toEqual([[text, 'ok']]);
    expect(S.uiStore.dialog).toBeNull();
  });
});

describe('settings', () => {
  it('saves trimmed paths, blanks as null, the sync server as typed and lastProfile as it is now', async () => {
    backend.api.saveSettings = vi.fn(async (s: Settings) => ({ ...s, syncServer: 'https://new.example' }));
    const record = open({ type: 'settings' } as const);
    const form = D.settingsForm();
    form.gameDir = '  E:\\Valheim  ';
    form.steamExe = '   ';
    form.syncServer = ' https://new.example/ ';
    form.notify = true;
    S.uiStore.settings!.lastProfile = 'b'; // another profile chosen while the dialog was open
    await D.saveSettings(record, form);
    expect(backend.api.saveSettings).toHaveBeenCalledWith({
      gameDir: 'E:\\Valheim',
      steamExe: null,
      syncServer: ' https://new.example/ ',
      autoSync: true,
      notify: true,
      lastProfile: 'b',
      language: 'en',
    });
    expect(S.uiStore.settings?.syncServer).toBe('https://new.example');
    expect(S.uiStore.dialog).toBeNull();
    expect(toasts()).toEqual([['Settings saved', 'ok']]);
  });

  it('a refused address keeps the dialog open and the stored settings unchanged', async () => {
    backend.api.saveSettings = vi.fn(async () => Promise.reject('Sync server address must start with http'));
    const record = open({ type: 'settings' } as const);
    const form = D.settingsForm();
    form.syncServer = 'ftp://x';
    await D.saveSettings(record, form);
    expect(S.uiStore.dialog).toBe(record);
    expect(S.uiStore.settings?.syncServer).toBe('https://s.example');
  });

  it('a language applies and is stored at once, without the other edits, even while busy', async () => {
    backend.api.saveSettings = vi.fn(async () => Promise.reject('disk full'));
    const form = D.settingsForm();
    form.gameDir = 'edited';
    S.uiStore.busy = true;
    await D.chooseLanguage(form, 'pl');
    expect(form.language).toBe('pl');
    expect(document.documentElement.lang).toBe('pl');
    expect(backend.api.setLanguage).toHaveBeenCalledWith('pl');
    expect(backend.api.saveSettings).toHaveBeenCalledWith(settings({ language: 'pl' }));
    expect(toasts()).toEqual([]); // a failed save is silent
    await D.chooseLanguage(form, null);
    expect(S.uiStore.settings?.language).toBeNull();
    expect(form.gameDir).toBe('edited');
  });

  it.each([
    ['a found folder replaces the field', 'C:\\Valheim', 'C:\\Valheim'],
    ['nothing found leaves it', null, 'typed'],
  ])('%s', async (_what, found, shown) => {
    backend.api.detectGame = vi.fn(async () => found);
    const picked = vi.fn(async (_title: string) => found);
    backend.pickFolder = picked;
    for (const step of [D.findGameFolder, D.chooseGameFolder]) {
      const form = D.settingsForm();
      form.gameDir = 'typed';
      await step(form);
      expect(form.gameDir).toBe(shown);
    }
    expect(picked).toHaveBeenCalledWith('Choose the Valheim folder');
  });
});

describe('consent', () => {
  it('opens only when no other dialog is open', async () => {
    S.uiStore.profiles = [profile('f', { sync: link('follower') })];
    backend.api.syncCheck = vi.fn(async () => status([customMod]));
    const typing = open({ type: 'new' } as const);
    await S.checkAfterJoin('f');
    expect(S.uiStore.dialog).toBe(typing);
    S.uiStore.dialog = null;
    await S.syncNow('f');
    expect(S.uiStore.dialog).toMatchObject({ type: 'consent', profileId: 'f' });
  });

  it('Sync now on a notice over another dialog gives the notice back; with none open it asks', async () => {
    const f = profile('f', { sync: link('follower') });
    S.uiStore.profiles = [f];
    backend.api.syncCheck = vi.fn(async () => status([customMod]));
    await S.notifyChanges(f, status([customMod]));
    const notices = () => S.uiStore.toasts.filter((t) => t.key === 'sync-f');
    const typing = open({ type: 'new' } as const);
    await notices()[0].action!.run();
    expect(S.uiStore.dialog).toBe(typing);
    expect(notices()).toHaveLength(1);
    S.uiStore.dialog = null;
    await notices()[0].action!.run();
    expect(S.uiStore.dialog).toMatchObject({ type: 'consent', profileId: 'f', mods: [customMod] });
    expect(notices()).toEqual([]);
    expect(backend.api.syncApply).toBeUndefined();
  });
});
