import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, unmount } from 'svelte';
import type { Profile, Settings, SyncRole, SyncStatus } from '../lib/types';
import {
  mounted,
  render as mountInto,
  sampleLink,
  sampleMod as mod,
  samplePlan as plan,
  sampleProfile,
  sampleSettings,
  sampleStatus,
  settle,
  unmountAll,
} from '../test/support';

// The Sync tab against a scripted back end: every api method is a mock a test can replace.
const backend = vi.hoisted(() => ({ api: {} as Record<string, ReturnType<typeof vi.fn>> }));

vi.mock('../lib/bridge', () => ({
  api: new Proxy({}, { get: (_t, name: string) => (backend.api[name] ??= vi.fn(async () => null)) }),
  onBackendEvent: () => () => {},
  showDesktopNotification: vi.fn(async () => false),
  inApp: false,
}));

const { uiStore } = await import('../lib/state.svelte');
const { uiLanguage } = await import('../lib/i18n.svelte');
const SyncTab = (await import('./SyncTab.svelte')).default;
const Dialogs = (await import('../dialogs/Dialogs.svelte')).default;

function render(profile: Profile) {
  // The tab reads the page's copy of the profile, as the layout hands it over.
  uiStore.profiles = [profile];
  uiStore.currentId = profile.id;
  const target = mountInto(SyncTab, layoutProps());
  mountInto(Dialogs);
  return target;
}

// The current profile as the layout passes it: always the store's own entry.
function layoutProps() {
  return {
    get profile() {
      return uiStore.profiles.find((p) => p.id === uiStore.currentId)!;
    },
  };
}

const button = (el: ParentNode, text: string) =>
  [...el.querySelectorAll('button')].find(
    (b) => b.textContent!.trim() === text || b.getAttribute('aria-label') === text || b.title === text,
  );
const click = async (el: Element | undefined) => {
  if (!el) throw new Error('no such control');
  (el as HTMLElement).click();
  await settle();
};
const toasts = () => uiStore.toasts.map((t) => [t.kind, t.text]);
const dialogEl = () => document.querySelector('dialog');

const profile = (role: SyncRole | null, extra: Partial<Profile> = {}): Profile =>
  sampleProfile({
    mods: [mod('denikson-BepInExPack_Valheim'), mod('Azure-Lamp')],
    sync: role ? sampleLink(role, { code: 'K7QM4RZ2', revision: 6 }) : null,
    ...extra,
  });

const status = (extra: Partial<SyncStatus> = {}): SyncStatus & { checkedAt: number } => ({
  ...sampleStatus({ remoteRevision: 6, localRevision: 6, serverLayer: { enabled: false, error: null }, upToDate: true }),
  checkedAt: 1,
  ...extra,
});

const settings = (extra: Partial<Settings> = {}): Settings => sampleSettings({ lastProfile: 'p1', ...extra });

function held<T>() {
  let release!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    release = res;
    fail = rej;
  });
  return { promise, release, fail };
}

let clipboard: { writeText: ReturnType<typeof vi.fn> };

beforeEach(() => {
  vi.useFakeTimers();
  backend.api = {};
  uiLanguage.current = 'en';
  Object.assign(uiStore, { settings: settings(), syncStatus: {}, toasts: [], busy: false, dialog: null, progress: null });
  clipboard = { writeText: vi.fn(async () => {}) };
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
});

afterEach(() => {
  unmountAll();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('not linked', () => {
  it('shares through the sync server and checks the new link', async () => {
    const el = render(profile(null));
    expect(el.textContent).toContain('via https://sync.example');
    backend.api.syncShare = vi.fn(async () => profile('owner'));
    backend.api.syncCheck = vi.fn(async () => status());
    await click(button(el, 'Share profile'));
    expect(backend.api.syncShare).toHaveBeenCalledWith('p1');
    expect(backend.api.syncCheck).toHaveBeenCalledWith('p1');
    expect(toasts()).toEqual([['ok', 'Profile shared - send your friends the code']]);
    expect(el.textContent).toContain('Code for friends');
    expect(el.querySelector('.code')!.textContent).toBe('K7QM 4RZ2');
  });

  it('without a sync server offers the settings dialog', async () => {
    uiStore.settings = settings({ syncServer: '' });
    const el = render(profile(null));
    expect(button(el, 'Share profile')).toBeUndefined();
    await click(button(el, 'Set sync server'));
    expect(uiStore.dialog).toEqual({ type: 'settings' });
  });
});

describe('owner', () => {
  it.each([
    [undefined, 'Version 6', false],
    [{ error: 'Network error', checkedAt: 1 }, 'Version 6', false],
    [status(), 'Your friends have the same mods as you.', false],
    [status({ configChanged: true, upToDate: false }), 'Your friends have the same mods as you.', false],
    [status({ plan: plan({ remove: ['Azure-Lamp'] }), serverChanged: true, upToDate: false }), 'You have unpublished changes (2).', true],
  ])('owner status %#', (entry, line, section) => {
    if (entry) uiStore.syncStatus.p1 = entry;
    const el = render(profile('owner'));
    expect(el.querySelector('.status-line')!.textContent).toContain(line);
    expect(el.textContent!.includes('What friends get after you publish')).toBe(section);
    expect((button(el, 'Publish changes') as HTMLButtonElement).disabled).toBe(false);
  });

  it('publishes with the configs, names that at the click, and clears the box only after success', async () => {
    const el = render(profile('owner'));
    const box = el.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    box.click();
    flushSync();
    const answer = held<Profile>();
    backend.api.syncPublish = vi.fn(() => answer.promise);
    backend.api.syncCheck = vi.fn(async () => status());
    await click(button(el, 'Publish changes'));
    expect(backend.api.syncPublish).toHaveBeenCalledWith('p1', true);
    expect((button(el, 'Publish changes') as HTMLButtonElement).disabled).toBe(true);
    // Unticked while the publish runs: the notice still names what was sent.
    box.click();
    box.click();
    answer.release(profile('owner', { sync: { ...profile('owner').sync!, revision: 7 } }));
    await settle();
    expect(toasts()).toEqual([['ok', 'Changes published with configs']]);
    expect(box.checked).toBe(false);
    expect(el.querySelector('.status-line')!.textContent).toContain('Your friends have the same mods as you.');

    box.click();
    backend.api.syncPublish = vi.fn(async () => {
      throw 'No permission - only the owner can publish changes';
    });
    await click(button(el, 'Publish changes'));
    expect(toasts().at(-1)).toEqual(['error', 'No permission - only the owner can publish changes']);
    expect(box.checked).toBe(true);
  });

  it('copies the code without its grouping space, and shows nothing when the clipboard refuses', async () => {
    const el = render(profile('owner'));
    await click(button(el, 'Copy code'));
    expect(clipboard.writeText).toHaveBeenCalledWith('K7QM4RZ2');
    expect(toasts()).toEqual([['ok', 'Copied the code']]);
    clipboard.writeText.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'));
    await click(button(el, 'Copy code'));
    expect(toasts()).toHaveLength(1);
  });

  it('unlinks after confirmation and shows the not-linked form at once', async () => {
    uiStore.syncStatus.p1 = status();
    const el = render(profile('owner'));
    await click(button(el, 'Unlink sync'));
    expect(dialogEl()!.textContent).toContain("you won't be able to publish changes from this computer");
    backend.api.syncUnlink = vi.fn(async () => profile(null));
    await click(button(dialogEl()!, 'Unlink'));
    expect(backend.api.syncUnlink).toHaveBeenCalledWith('p1');
    expect(toasts()).toEqual([['ok', 'Sync unlinked']]);
    expect(el.textContent).toContain('Share with friends');
    expect(button(el, 'Unlink sync')).toBeUndefined();
  });
});

describe('game-server mods section', () => {
  const serverMods = [
    { fullName: 'Alpha-One', version: '1.0.0', source: 'thunderstore', excluded: false, fileName: null },
    { fullName: 'b_mod-Two', version: '2.0.0', source: 'thunderstore', excluded: true, fileName: null },
    { fullName: 'Custom-Save_Hook', version: '1.0.0', source: 'file', excluded: false, fileName: 'SaveHook.zip' },
  ];
  const layered = (extra: Partial<Profile> = {}) => profile('owner', { includeServerMods: true, serverExclude: ['b_mod-Two'], ...extra });
  const section = (el: HTMLElement) => el.querySelector<HTMLElement>('[aria-labelledby="server-mods-title"]')!;

  it('lists the server mods with the waiting changes and their switches', () => {
    uiStore.syncStatus.p1 = status({ serverMods, serverPlan: plan({ install: [mod('Alpha-One'), mod('Custom-Save_Hook')] }), upToDate: false });
    const s = section(render(layered()));
    expect(s.textContent).toContain("The server has changes you don't have yet (2).");
    expect(s.textContent).toContain('3 mods in the server folder');
    const rows = [...s.querySelectorAll('li')];
    expect(rows.map((r) => r.querySelector('.name')!.textContent)).toEqual(['One', 'Two', 'Save Hook']);
    expect(rows[2].querySelector('.detail')!.textContent).toBe('file SaveHook.zip');
    expect(rows.map((r) => r.classList.contains('kept-back'))).toEqual([false, true, false]);
    expect(rows.map((r) => r.querySelector('[role="switch"]')!.getAttribute('aria-label'))).toEqual([
      "Don't send Alpha-One to players",
      'Send b_mod-Two to players',
      "Don't send Custom-Save_Hook to players",
    ]);
  });

  it.each([
    ['a layer error, shown as text only', status({ serverLayer: { enabled: true, error: '<img src=x onerror="alert(1)">' } }), '<img src=x onerror="alert(1)">'],
    ['an empty folder', status(), "The server folder is empty or I haven't read it yet."],
    ['a failed check: only the header', { error: 'Network error', checkedAt: 1 }, null],
  ])('%s', (_what, entry, text) => {
    uiStore.syncStatus.p1 = entry;
    const s = section(render(layered()));
    const parts = s.querySelectorAll('.layer-error, .empty, ul');
    expect([...parts].map((p) => p.textContent!.trim())).toEqual(text ? [text] : []);
    expect(s.querySelector('img')).toBeNull();
  });

  it('switching sends the layer with the exclude list kept or changed, sorted', async () => {
    uiStore.syncStatus.p1 = status({ serverMods });
    backend.api.setServerLayer = vi.fn(async (_id: string, include: boolean, exclude: string[]) =>
      layered({ includeServerMods: include, serverExclude: exclude }),
    );
    backend.api.syncCheck = vi.fn(async () => status({ serverMods }));
    const el = render(layered());
    await click(button(section(el), "Don't send Alpha-One to players"));
    expect(backend.api.setServerLayer).toHaveBeenLastCalledWith('p1', true, ['Alpha-One', 'b_mod-Two']);
    expect(toasts()).toEqual([['ok', 'Saved - players get the changes on their next sync']]);
    await click(button(section(el), 'Send b_mod-Two to players'));
    expect(backend.api.setServerLayer).toHaveBeenLastCalledWith('p1', true, ['Alpha-One']);
    await click(button(section(el), 'Include game server mods'));
    expect(backend.api.setServerLayer).toHaveBeenLastCalledWith('p1', false, ['Alpha-One']);
    expect(toasts().at(-1)).toEqual(['ok', 'Game server mods turned off']);
    expect(section(el).querySelector('ul')).toBeNull();
    expect(backend.api.syncCheck).toHaveBeenCalledTimes(3);
  });

  it('asks first while unpublished changes would be published with the layer', async () => {
    uiStore.syncStatus.p1 = status({ plan: plan({ remove: ['Azure-Lamp'] }), serverChanged: true, upToDate: false, serverMods });
    backend.api.setServerLayer = vi.fn(async () => layered());
    const el = render(layered());
    await click(button(section(el), "Don't send Alpha-One to players"));
    expect(backend.api.setServerLayer).not.toHaveBeenCalled();
    expect(dialogEl()!.textContent).toContain('your unpublished changes (2) will reach your friends too');
    await click(button(dialogEl()!, 'Cancel'));
    expect(backend.api.setServerLayer).not.toHaveBeenCalled();
    await click(button(section(el), "Don't send Alpha-One to players"));
    await click(button(dialogEl()!, 'Save and publish'));
    expect(backend.api.setServerLayer).toHaveBeenCalledWith('p1', true, ['Alpha-One', 'b_mod-Two']);
  });

  it('downloads the layer changes with custom mods approved', async () => {
    uiStore.syncStatus.p1 = status({ serverMods, serverPlan: plan({ install: [mod('Alpha-One')] }), upToDate: false });
    backend.api.syncApply = vi.fn(async () => layered());
    backend.api.syncCheck = vi.fn(async () => status({ serverMods }));
    const el = render(layered());
    await click(button(section(el), 'Download'));
    expect(backend.api.syncApply).toHaveBeenCalledWith('p1', true);
    expect(section(el).textContent).not.toContain("The server has changes you don't have yet");
  });
});

describe('follower', () => {
  it.each([
    [undefined, 'Checking…'],
    [{ error: 'Server replied: <b>down</b>', checkedAt: 1 }, 'Server replied: <b>down</b>'],
    [status(), 'You have exactly what the owner has.'],
    [status({ serverChanged: true, upToDate: false }), 'The owner changed somethingDownload changesgame servernew address or password'],
  ])('follower status %#', (entry, text) => {
    if (entry) uiStore.syncStatus.p1 = entry;
    const el = render(profile('follower'));
    expect(el.querySelector('.sync-box')!.textContent!.replace(/\s+/g, '')).toBe(text.replace(/\s+/g, ''));
    expect(el.querySelector('.sync-lead')!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Code K7QM 4RZ2, last sync not yet.');
  });

  it('"Check" runs beside an action and shows that it runs', async () => {
    uiStore.syncStatus.p1 = status({ plan: plan({ install: [mod('Owner-New')] }), upToDate: false });
    const answer = held<SyncStatus>();
    backend.api.syncCheck = vi.fn(() => answer.promise);
    const el = render(profile('follower'));
    await click(button(el, 'Check'));
    const checking = button(el, 'Checking…') as HTMLButtonElement;
    expect(checking.disabled).toBe(true);
    expect((button(el, 'Download changes') as HTMLButtonElement).disabled).toBe(false);
    expect(uiStore.busy).toBe(false);
    answer.release(status());
    await settle();
    expect((button(el, 'Check') as HTMLButtonElement).disabled).toBe(false);
    expect(el.querySelector('.sync-box')!.textContent).toContain('You have exactly what the owner has.');
  });

  it('the automatic-sync switch saves the settings and keeps its position when the save fails', async () => {
    const el = render(profile('follower'));
    backend.api.saveSettings = vi.fn(async () => {
      throw 'File error: disk full';
    });
    await click(button(el, 'Sync before playing'));
    expect(backend.api.saveSettings).toHaveBeenCalledWith(expect.objectContaining({ autoSync: false, syncServer: 'https://sync.example' }));
    expect(toasts()).toEqual([['error', 'File error: disk full']]);
    expect(button(el, 'Sync before playing')!.getAttribute('aria-checked')).toBe('false');
  });
});

describe('r2modman code', () => {
  it('is created on demand, copied, and not offered for a profile without mods', async () => {
    backend.api.r2Export = vi.fn(async () => '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83');
    const el = render(profile(null));
    await click(button(el, 'Create code'));
    await click(button(el, '8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83'));
    expect(clipboard.writeText).toHaveBeenCalledWith('8f0e2c9a-3b71-4d5e-a6c4-19b27e5d0f83');
    expect(toasts()).toEqual([['ok', 'Copied the r2modman code']]);
    unmount(mounted.shift()!);
    const empty = render(profile(null, { mods: [] }));
    expect((button(empty, 'Create code') as HTMLButtonElement).disabled).toBe(true);
    expect(empty.querySelector('.r2-code')).toBeNull();
  });
});
