import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, unmount } from 'svelte';
import type { IndexInfo, PackageSummary, Profile, SearchResult } from '../lib/types';
import { mounted, render, sampleLink as link, sampleMod as mod, sampleProfile as profile, settle, unmountAll } from '../test/support';

// The screens against a scripted back end: every api method is a mock the test can replace.
const backend = vi.hoisted(() => ({
  api: {} as Record<string, ReturnType<typeof vi.fn>>,
  picked: null as string | null,
  opened: [] as string[],
}));

vi.mock('../lib/bridge', () => ({
  api: new Proxy({}, { get: (_t, name: string) => (backend.api[name] ??= vi.fn(async () => null)) }),
  onBackendEvent: () => () => {},
  showDesktopNotification: vi.fn(async () => false),
  openExternalUrl: vi.fn(async (url: string) => void backend.opened.push(url)),
  pickCustomModFile: vi.fn(async () => backend.picked),
  inApp: false,
}));

const { uiStore } = await import('../lib/state.svelte');
const { uiLanguage } = await import('../lib/i18n.svelte');
const BrowseTab = (await import('./BrowseTab.svelte')).default;
const ModsTab = (await import('./ModsTab.svelte')).default;
const PlayPanel = (await import('./PlayPanel.svelte')).default;
const Sidebar = (await import('./Sidebar.svelte')).default;
const PackageAvatar = (await import('../components/PackageAvatar.svelte')).default;
const Switch = (await import('../components/Switch.svelte')).default;

const texts = (el: Element, selector: string) => [...el.querySelectorAll(selector)].map((e) => e.textContent!.trim());
const button = (el: Element, text: string) =>
  [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === text || b.getAttribute('aria-label') === text);

const pkg = (i: number, extra: Partial<PackageSummary> = {}): PackageSummary => ({
  fullName: `Owner-Pkg${i}`,
  name: `Pkg${i}`,
  owner: 'Owner',
  description: `Package ${i}`,
  icon: '',
  latestVersion: '1.0.0',
  downloads: 1000 - i,
  rating: 0,
  dateUpdated: '',
  categories: [],
  deprecated: false,
  packageUrl: `https://thunderstore.io/c/valheim/p/Owner/Pkg${i}/`,
  dependencyCount: 0,
  fileSize: 1,
  ...extra,
});

const index = (categories = 6): IndexInfo => ({
  count: 95,
  fetchedAt: '2026-01-01T00:00:00Z',
  categories: Array.from({ length: categories }, (_, i) => ({ name: `Cat${i}`, count: 100 - i })),
});

/** A back end holding `total` packages that pages them as search_packages does. */
function catalogue(total: number) {
  const all = Array.from({ length: total }, (_, i) => pkg(i));
  return vi.fn(async (_q: string, _c: string | null, _s: string, offset: number, limit: number): Promise<SearchResult> => ({
    total,
    items: all.slice(offset, offset + limit),
  }));
}

beforeEach(() => {
  vi.useFakeTimers();
  backend.api = {};
  backend.picked = null;
  backend.opened = [];
  uiLanguage.current = 'en';
  Object.assign(uiStore, {
    profiles: [],
    currentId: null,
    index: index(),
    indexError: null,
    details: {},
    syncStatus: {},
    progress: null,
    toasts: [],
    busy: false,
    tab: 'mods',
    dialog: null,
  });
});

afterEach(() => {
  unmountAll();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('Switch and PackageAvatar', () => {
  it('a switch only asks for the change; a disabled one ignores clicks', () => {
    const asked: boolean[] = [];
    const el = render(Switch, { checked: true, label: 'Disable Pkg_1', onchange: (v: boolean) => asked.push(v) });
    const sw = el.querySelector('[role="switch"]') as HTMLButtonElement;
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.getAttribute('aria-label')).toBe('Disable Pkg_1');
    sw.click();
    flushSync();
    expect(asked).toEqual([false]);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    const off = render(Switch, { disabled: true, label: 'x', onchange: (v: boolean) => asked.push(v) });
    (off.querySelector('[role="switch"]') as HTMLButtonElement).click();
    expect(asked).toEqual([false]);
  });

  it('shows a Thunderstore picture lazily at its size, and a letter tile for anything else or after a failure', () => {
    const img = render(PackageAvatar, { src: 'https://gcdn.thunderstore.io/i.png', name: 'Jotunn', size: 56 }).querySelector('img')!;
    expect([img.getAttribute('loading'), img.getAttribute('width'), img.getAttribute('height'), img.alt]).toEqual(['lazy', '56', '56', '']);
    img.dispatchEvent(new Event('error'));
    flushSync();
    expect(document.querySelector('img')).toBeNull();

    const tile = render(PackageAvatar, { src: 'https://evil.example/i.png', name: '_mod' }).querySelector('.tile')!;
    expect(tile.textContent!.trim()).toBe('M');
    expect(tile.getAttribute('aria-hidden')).toBe('true');
    expect((tile as HTMLElement).style.width).toBe('44px');
  });
});

describe('Sidebar', () => {
  it('shows counts, sync dots and badges, and selects a profile on click', async () => {
    backend.api.syncCheck = vi.fn(async () => Promise.reject('down'));
    uiStore.profiles = [
      profile({ id: 'a', name: 'Local', mods: [mod('a-b', { enabled: false })] }),
      profile({ id: 'b', name: 'Shared', sync: link('owner') }),
      profile({ id: 'c', name: 'Friend', sync: link('follower') }),
      profile({ id: 'd', name: 'Failed', sync: link('follower') }),
    ];
    uiStore.currentId = 'a';
    uiStore.syncStatus = {
      a: { error: 'ignored without a link', checkedAt: 1 },
      c: { upToDate: true, checkedAt: 1 } as never,
      d: { error: 'down', checkedAt: 1 },
    };
    const el = render(Sidebar);
    const rows = [...el.querySelectorAll('.row')];
    expect(rows.map((r) => r.querySelector('.row-meta')!.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '1 mod',
      '0 mods shared',
      '0 mods from a friend',
      '0 mods from a friend',
    ]);
    expect(rows.map((r) => r.querySelector('.dot')?.className.match(/dot-(\w+)/)?.[1] ?? null)).toEqual([null, 'dim', 'aurora', 'dim']);
    expect(rows[0].getAttribute('aria-current')).toBe('page');
    (rows[2] as HTMLButtonElement).click();
    await settle();
    expect(uiStore.currentId).toBe('c');
    expect(backend.api.syncCheck).toHaveBeenCalledWith('c');
    uiStore.busy = true;
    flushSync();
    button(el, 'Settings')!.click();
    expect(uiStore.dialog).toEqual({ type: 'settings' });
  });
});

describe('PlayPanel', () => {
  it.each([
    ['a local profile launches with mods and reads nothing back', null, true, ['launch:p1']],
    ['a linked profile is read back and checked after the launch', 'follower', true, ['launch:p1', 'listProfiles', 'syncCheck:p1']],
    ['without mods nothing is read back, even when linked', 'owner', false, ['launch:null']],
  ] as const)('%s', async (_what, role, withMods, calls) => {
    const seen: string[] = [];
    backend.api.launch = vi.fn(async (id: string | null) => void seen.push(`launch:${id}`));
    backend.api.listProfiles = vi.fn(async () => {
      seen.push('listProfiles');
      return [profile({ sync: link(role ?? 'owner'), mods: [mod('a-b')] })];
    });
    backend.api.syncCheck = vi.fn(async (id: string) => void seen.push(`syncCheck:${id}`));
    const p = profile({ sync: role ? link(role) : null });
    uiStore.profiles = [p];
    const el = render(PlayPanel, { profile: p });
    const play = el.querySelector('.play') as HTMLButtonElement;
    (withMods ? play : button(el, 'Play vanilla')!).click();
    flushSync();
    expect(play.textContent).toContain('Starting…');
    expect(play.disabled).toBe(true);
    await settle();
    expect(seen).toEqual(calls);
    expect(uiStore.toasts.map((t) => t.text)).toEqual([withMods ? 'Starting Valheim with mods' : 'Starting Valheim without mods']);
    if (role && withMods) expect(uiStore.profiles[0].mods).toHaveLength(1);
    await settle(2499);
    expect(play.textContent).toContain('Starting…');
    await settle(1);
    expect(play.textContent).toContain('Play');
    expect(play.disabled).toBe(false);
  });

  it('shows the enabled count, the game-server choice, and Play again after a failed launch', async () => {
    backend.api.launch = vi.fn(async () => Promise.reject('Game folder not set'));
    const p = profile({
      mods: [mod('a-b'), mod('a-c', { enabled: false })],
      gameServer: { address: '203.0.113.5:2456', password: 'x' },
      autoConnect: false,
    });
    const el = render(PlayPanel, { profile: p });
    expect(el.querySelector('.sub')!.textContent).toBe('1 mod enabled');
    expect(texts(el, '.server-button span')).toEqual(["Don't join"]);
    expect(el.querySelector('.play')!.getAttribute('title')).toBe('Local profile');
    button(el, "Don't join")!.click();
    expect(uiStore.dialog).toEqual({ type: 'server', profile: p });
    (el.querySelector('.play') as HTMLButtonElement).click();
    await settle();
    expect(uiStore.toasts.map((t) => [t.text, t.kind])).toEqual([['Game folder not set', 'error']]);
    await settle(2500);
    expect(el.querySelector('.play')!.textContent).toContain('Play');
  });
});

describe('ModsTab', () => {
  const owner = () =>
    profile({
      sync: link('owner'),
      mods: [mod('denikson-BepInExPack_Valheim'), mod('Owner-Valheim_Plus', { version: '1.2.0' }), mod('Owner-Kept', { localExtra: true })],
    });

  it('changes a switch only when the back end answers, and leaves it after a failure', async () => {
    const p = owner();
    uiStore.profiles = [p];
    let answer!: (p: Profile) => void;
    backend.api.toggle = vi.fn(() => new Promise<Profile>((r) => (answer = r)));
    const el = render(ModsTab, { profile: p });
    const sw = el.querySelector('[aria-label="Disable Valheim_Plus"]') as HTMLButtonElement;
    sw.click();
    flushSync();
    expect(backend.api.toggle).toHaveBeenCalledWith('p1', 'Owner-Valheim_Plus', false);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.disabled).toBe(true);
    const off = owner();
    off.mods[1].enabled = false;
    answer(off);
    await settle();
    expect(uiStore.profiles[0].mods[1].enabled).toBe(false);

    backend.api.toggle = vi.fn(async () => Promise.reject('No such mod'));
    const p2 = owner();
    unmount(mounted.pop()!);
    const el2 = render(ModsTab, { profile: p2 });
    (el2.querySelector('[aria-label="Disable Valheim_Plus"]') as HTMLButtonElement).click();
    await settle();
    expect(el2.querySelector('[aria-label="Disable Valheim_Plus"]')!.getAttribute('aria-checked')).toBe('true');
    expect(uiStore.toasts.at(-1)).toMatchObject({ text: 'No such mod', kind: 'error' });
  });

  it('asks before removing, with the publishing sentence for an owner, and removes on confirmation', async () => {
    const p = owner();
    backend.api.uninstall = vi.fn(async () => ({ ...p, mods: p.mods.filter((m) => m.fullName !== 'Owner-Valheim_Plus') }));
    const el = render(ModsTab, { profile: p });
    button(el, 'Remove Valheim_Plus')!.click();
    const dialog = uiStore.dialog as Extract<typeof uiStore.dialog, { type: 'confirm' }>;
    expect(dialog).toMatchObject({
      type: 'confirm',
      title: 'Remove Valheim Plus?',
      text: 'The mod files will be removed from this profile. Its settings stay in case you bring it back. After you publish, it will be removed for your friends too.',
      action: 'Remove mod',
    });
    expect(backend.api.uninstall).not.toHaveBeenCalled();
    await dialog.onconfirm();
    expect(backend.api.uninstall).toHaveBeenCalledWith('p1', 'Owner-Valheim_Plus');
    expect(uiStore.toasts.at(-1)?.text).toBe('Removed Valheim_Plus');
  });

  it('counts updates over the shown rows and updates everything eligible', async () => {
    const p = owner();
    uiStore.details = {
      'Owner-Valheim_Plus': pkg(1, { fullName: 'Owner-Valheim_Plus', name: 'Valheim_Plus', latestVersion: '1.10.0' }),
      'Owner-Kept': pkg(2, { fullName: 'Owner-Kept', name: 'Kept', latestVersion: '2.0.0' }),
    };
    backend.api.update = vi.fn(async () => p);
    const el = render(ModsTab, { profile: p });
    expect(button(el, 'Update all (2)')).toBeTruthy();
    expect(texts(el, '.update')).toEqual(['1.2.0 → 1.10.0', '1.0.0 → 2.0.0']);
    expect(texts(el, '.pack')).toEqual(['in pack', 'only mine']);
    const search = el.querySelector('input')!;
    search.value = 'kept';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(button(el, 'Update all (1)')).toBeTruthy();
    search.value = 'nothing';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(el.querySelector('.row')).toBeNull();
    expect([...el.querySelectorAll('button')].some((b) => b.textContent!.includes('Update all'))).toBe(false);
    search.value = '';
    search.dispatchEvent(new Event('input'));
    flushSync();
    button(el, 'Update all (2)')!.click();
    await settle();
    expect(backend.api.update).toHaveBeenCalledWith('p1', null);
    expect(uiStore.toasts.at(-1)?.text).toBe('Everything up to date');
  });

  it.each<[string, (el: Element) => unknown]>([
    ['a switch', (el) => button(el, 'Disable Valheim_Plus')!.click()],
    ['the pack mark', (el) => button(el, 'in pack')!.click()],
    ['one update', (el) => (el.querySelector('.update') as HTMLButtonElement).click()],
    ['updating all', (el) => button(el, 'Update all (1)')!.click()],
    ['a removal', (el) => (button(el, 'Remove Valheim_Plus')!.click(), (uiStore.dialog as { onconfirm: () => unknown }).onconfirm())],
  ])('checks the shared profile again after %s, once the change is saved', async (_what, act) => {
    const p = owner();
    uiStore.profiles = [p];
    uiStore.details = { 'Owner-Valheim_Plus': pkg(1, { fullName: 'Owner-Valheim_Plus', name: 'Valheim_Plus', latestVersion: '1.10.0' }) };
    for (const command of ['toggle', 'setLocal', 'update', 'uninstall']) backend.api[command] = vi.fn(async () => owner());
    backend.api.syncCheck = vi.fn(async () => ({ upToDate: false }));
    const el = render(ModsTab, { profile: p });
    await act(el);
    await settle();
    expect(backend.api.syncCheck.mock.calls).toEqual([['p1']]);
  });

  it('locks the owner mods of a follower and marks the extras', () => {
    const p = profile({ sync: link('follower'), mods: [mod('Owner-From_Owner'), mod('Me-Mine', { localExtra: true })] });
    const el = render(ModsTab, { profile: p });
    const rows = [...el.querySelectorAll('.row')];
    expect((rows[0].querySelector('[role="switch"]') as HTMLButtonElement).disabled).toBe(true);
    expect(rows[0].querySelector('[aria-label^="Remove"]')).toBeNull();
    expect(rows[0].querySelector('.extra')).toBeNull();
    expect((rows[1].querySelector('[role="switch"]') as HTMLButtonElement).disabled).toBe(false);
    expect(rows[1].querySelector('.extra')!.textContent).toBe('my extra');
    expect(el.querySelector('.extras')!.textContent).toBe('Your extras: 1.');
  });

  it('opens the custom mod dialog with the suggested name, and does nothing when cancelled', async () => {
    const el = render(ModsTab, { profile: profile() });
    button(el, 'Add a custom mod (.dll / .zip)')!.click();
    await settle();
    expect(uiStore.dialog).toBeNull();
    backend.picked = 'C:\\Downloads\\My_Mod.DLL';
    button(el, 'Add a custom mod (.dll / .zip)')!.click();
    await settle();
    expect(uiStore.dialog).toEqual({ type: 'custom', profileId: 'p1', path: 'C:\\Downloads\\My_Mod.DLL', name: 'My Mod' });
  });
});

describe('BrowseTab', () => {
  const input = (el: Element, value: string) => {
    const field = el.querySelector('input')!;
    field.value = value;
    field.dispatchEvent(new Event('input'));
    flushSync();
  };

  it('sends one search 180 ms after the last key, with the text as typed', async () => {
    backend.api.search = catalogue(3);
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    expect(backend.api.search).toHaveBeenCalledTimes(1);
    for (const text of [' j', ' jo', ' jot', ' jotu ']) {
      input(el, text);
      await settle(100);
    }
    await settle(79);
    expect(backend.api.search).toHaveBeenCalledTimes(1);
    await settle(1);
    expect(backend.api.search).toHaveBeenCalledTimes(2);
    expect(backend.api.search).toHaveBeenLastCalledWith(' jotu ', null, 'downloads', 0, 40);
  });

  it('pages 95 matches at offsets 40 and 80, then hides "Show more"', async () => {
    backend.api.search = catalogue(95);
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    expect(el.querySelectorAll('.card')).toHaveLength(40);
    expect(el.querySelector('.count')!.textContent!.trim()).toBe('95 results');
    button(el, 'Show more')!.click();
    flushSync();
    expect(button(el, 'Loading…')!.disabled).toBe(true);
    await settle();
    button(el, 'Show more')!.click();
    await settle();
    expect(backend.api.search.mock.calls.map((c) => c[3])).toEqual([0, 40, 80]);
    expect(el.querySelectorAll('.card')).toHaveLength(95);
    expect(button(el, 'Show more')).toBeUndefined();
  });

  it('skips a package already shown when a page repeats it, and still moves on', async () => {
    const page1 = Array.from({ length: 40 }, (_, i) => pkg(i));
    // The list changed between pages: the next page starts with two cards already shown.
    const page2 = [pkg(38), pkg(39), pkg(40), pkg(41)];
    backend.api.search = vi.fn(async (_q, _c, _s, offset: number) => ({ total: 46, items: offset === 0 ? page1 : offset === 40 ? page2 : [pkg(42), pkg(43)] }));
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    button(el, 'Show more')!.click();
    await settle();
    expect(el.querySelectorAll('.card')).toHaveLength(42);
    button(el, 'Show more')!.click();
    await settle();
    expect(backend.api.search.mock.calls.map((c) => c[3])).toEqual([0, 40, 44]);
    expect(texts(el, '.card .name').slice(-4)).toEqual(['Pkg40', 'Pkg41', 'Pkg42', 'Pkg43']);
    expect(button(el, 'Show more')).toBeUndefined();
  });

  it('drops an older answer that arrives after a newer one, loading flag included', async () => {
    const answers: ((r: SearchResult) => void)[] = [];
    backend.api.search = vi.fn(() => new Promise<SearchResult>((r) => answers.push(r)));
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    input(el, 'new');
    await settle(180);
    answers[1]({ total: 1, items: [pkg(1)] });
    await settle();
    answers[0]({ total: 2, items: [pkg(7), pkg(8)] });
    await settle();
    expect(texts(el, '.card .name')).toEqual(['Pkg1']);
    expect(el.querySelector('.count')!.textContent!.trim()).toBe('1 result');
  });

  it('shows a failed search under the list and keeps what was shown', async () => {
    backend.api.search = catalogue(50);
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    backend.api.search = vi.fn(async () => Promise.reject('Network error: reset'));
    button(el, 'Show more')!.click();
    await settle();
    expect(el.querySelectorAll('.card')).toHaveLength(40);
    expect(el.querySelector('.search-error')!.textContent).toBe('Network error: reset');
    expect(button(el, 'Show more')).toBeTruthy();
  });

  it('shows "All" and the first 12 categories; a second click clears the choice', async () => {
    uiStore.index = index(30);
    backend.api.search = catalogue(1);
    const el = render(BrowseTab, { profile: profile() });
    expect(texts(el, '.chip')).toEqual(['All', ...Array.from({ length: 12 }, (_, i) => `Cat${i}`)]);
    button(el, 'Cat3')!.click();
    await settle(180);
    expect(backend.api.search).toHaveBeenLastCalledWith('', 'Cat3', 'downloads', 0, 40);
    button(el, 'Cat3')!.click();
    await settle(180);
    expect(backend.api.search).toHaveBeenLastCalledWith('', null, 'downloads', 0, 40);
  });

  it('shows the index error until items exist, and retries one forced download however often it is clicked', async () => {
    uiStore.index = null;
    uiStore.indexError = 'Network error: refused';
    backend.api.search = vi.fn(async () => Promise.reject('The mod list is not loaded'));
    backend.api.loadIndex = vi.fn(() => new Promise(() => {}));
    const el = render(BrowseTab, { profile: profile() });
    expect(el.querySelector('.error-text')!.textContent).toBe('Network error: refused');
    button(el, 'Try again')!.click();
    flushSync();
    expect(el.querySelector('.index-loading')).not.toBeNull();
    uiStore.indexError = 'Network error: refused';
    flushSync();
    button(el, 'Try again')!.click();
    expect(backend.api.loadIndex).toHaveBeenCalledTimes(1);
    expect(backend.api.loadIndex).toHaveBeenCalledWith(true);
  });

  it('offers install, update or nothing per card, and installs through one action', async () => {
    const p = profile({
      mods: [
        mod('Owner-Pkg1', { version: '1.2.0' }),
        mod('Owner-Pkg2', { version: '1.10.0' }),
        mod('Owner-Pkg3', { version: '1.0.0', fromServer: true }),
      ],
    });
    backend.api.search = vi.fn(async () => ({
      total: 4,
      items: [0, 1, 2, 3].map((i) => pkg(i, { latestVersion: '1.10.0', name: `Pkg_${i}`, fullName: `Owner-Pkg${i}` })),
    }));
    backend.api.install = vi.fn(async () => p);
    const el = render(BrowseTab, { profile: p });
    await settle(180);
    const actions = [...el.querySelectorAll('.card .actions')].map((a) => a.firstElementChild!.textContent!.trim());
    expect(actions).toEqual(['Install', 'Update', 'Installed', 'Installed']);
    button(el, 'Install')!.click();
    flushSync();
    expect(button(el, 'Update')!.disabled).toBe(true);
    await settle();
    expect(backend.api.install).toHaveBeenCalledWith('p1', 'Owner-Pkg0');
    expect(uiStore.toasts.at(-1)?.text).toBe('Installed Pkg 0');
  });

  it('checks a shared profile again after an install, and a local one never', async () => {
    backend.api.search = catalogue(1);
    backend.api.syncCheck = vi.fn(async () => ({ upToDate: false }));
    for (const p of [profile({ id: 'local' }), profile({ id: 'shared', sync: link('owner') })]) {
      backend.api.install = vi.fn(async () => p);
      const el = render(BrowseTab, { profile: p });
      await settle(180);
      button(el, 'Install')!.click();
      await settle();
      unmount(mounted.pop()!);
    }
    expect(backend.api.syncCheck.mock.calls).toEqual([['shared']]);
  });

  it('shows a count only for an answer to the search now asked for', async () => {
    const answers: { ok: (r: SearchResult) => void; fail: (e: string) => void }[] = [];
    backend.api.search = vi.fn(() => new Promise<SearchResult>((ok, fail) => answers.push({ ok, fail })));
    const el = render(BrowseTab, { profile: profile() });
    const count = () => el.querySelector('.count')!.textContent!.trim();
    // Before the first search is sent, and while it runs: no "0 results".
    expect(count()).toBe('Loading…');
    await settle(180);
    expect(count()).toBe('Loading…');
    answers[0].ok({ total: 3, items: [pkg(1), pkg(2), pkg(3)] });
    await settle();
    expect(count()).toBe('3 results');
    // The cards stay while the next search is on its way; their count is not its count.
    input(el, 'jot');
    expect(count()).toBe('Loading…');
    await settle(180);
    answers[1].ok({ total: 0, items: [] });
    await settle();
    expect(count()).toBe('0 results');
    input(el, 'jotu');
    await settle(180);
    answers[2].fail('Network error: reset');
    await settle();
    expect(count()).toBe('');
    expect(el.querySelector('.search-error')!.textContent).toBe('Network error: reset');
  });

  it('does not count an answer to the old text for text typed while it was on its way', async () => {
    const answers: ((r: SearchResult) => void)[] = [];
    backend.api.search = vi.fn(() => new Promise<SearchResult>((r) => answers.push(r)));
    const el = render(BrowseTab, { profile: profile() });
    const count = () => el.querySelector('.count')!.textContent!.trim();
    await settle(180);
    input(el, 'jot');
    // The answer to "" lands before the debounce has sent "jot".
    answers[0]({ total: 3, items: [pkg(1), pkg(2), pkg(3)] });
    await settle(100);
    expect(backend.api.search).toHaveBeenCalledTimes(1);
    expect(count()).toBe('Loading…');
    await settle(80);
    answers[1]({ total: 1, items: [pkg(1)] });
    await settle();
    expect(count()).toBe('1 result');
  });

  it('takes down the bar a failed search left up, unless a user action owns it', async () => {
    backend.api.search = vi.fn(async () => Promise.reject('Network error: refused'));
    for (const busy of [false, true]) {
      uiStore.busy = busy;
      uiStore.progress = { label: 'Downloading the mod list from Thunderstore…', done: 0, total: 0 };
      const el = render(BrowseTab, { profile: profile() });
      await settle(180);
      expect(el.querySelector('.search-error')!.textContent).toBe('Network error: refused');
      expect(uiStore.progress === null).toBe(!busy);
      unmount(mounted.pop()!);
    }
  });

  it('opens only Thunderstore pages, and a card without one has no page button', async () => {
    backend.api.search = vi.fn(async () => ({
      total: 2,
      items: [pkg(1), pkg(2, { packageUrl: 'javascript:alert(1)' })],
    }));
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    const cards = [...el.querySelectorAll('.card')];
    expect(cards.map((c) => c.textContent!.includes('Mod page'))).toEqual([true, false]);
    (cards[0].querySelector('.name') as HTMLButtonElement).click();
    (cards[1].querySelector('.name') as HTMLButtonElement).click();
    await settle();
    expect(backend.opened).toEqual(['https://thunderstore.io/c/valheim/p/Owner/Pkg1/']);
  });

  it('lists a card’s facts, the update time and the dependencies only when there are any', async () => {
    const day = 86_400_000;
    backend.api.search = vi.fn(async () => ({
      total: 3,
      items: [
        pkg(1, {
          downloads: 12_345,
          latestVersion: '2.1.0',
          dateUpdated: new Date(Date.now() - 2 * day).toISOString(),
          dependencyCount: 3,
        }),
        pkg(2, { downloads: 5, dateUpdated: '', dependencyCount: 1 }),
        pkg(3, { downloads: 5, dateUpdated: 'not a date' }),
      ],
    }));
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    expect([...el.querySelectorAll('.facts')].map((f) => texts(f, '.fact'))).toEqual([
      ['12K', 'version 2.1.0', 'updated 2 days ago', '3 deps'],
      ['5', 'version 1.0.0', '1 dep'],
      ['5', 'version 1.0.0'],
    ]);
  });

  it('writes 12,345 results the Polish way', async () => {
    uiLanguage.current = 'pl';
    backend.api.search = vi.fn(async () => ({ total: 12_345, items: [pkg(1)] }));
    const el = render(BrowseTab, { profile: profile() });
    await settle(180);
    expect(el.querySelector('.count')!.textContent!.trim()).toBe('12 tys. wyników');
  });
});
