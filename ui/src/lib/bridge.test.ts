import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Bridge = typeof import('./bridge');

async function loadInWindow() {
  const invoke = vi.fn(async (_command: string, _args: Record<string, unknown>) => null as unknown);
  let listener: ((event: string, payload: unknown) => void) | undefined;
  window.tovikBridge = { invoke, listen: (h) => void (listener = h) };
  vi.resetModules();
  const bridge: Bridge = await import('./bridge');
  return { bridge, invoke, emit: (e: string, p: unknown) => listener?.(e, p) };
}

afterEach(() => {
  delete window.tovikBridge;
  vi.unstubAllGlobals();
  location.hash = '';
});

describe('api inside the window', () => {
  const P = 'p1';
  const settings = {
    gameDir: null,
    steamExe: null,
    syncServer: 'https://s',
    autoSync: true,
    notify: true,
    lastProfile: null,
    language: null,
  };
  const server = { address: 'a:1', password: 'x' };
  // method, call arguments, command, the exact argument object sent
  const table: [string, unknown[], string, Record<string, unknown>][] = [
    ['getSettings', [], 'get_settings', {}],
    ['setLanguage', ['en'], 'set_language', { lang: 'en' }],
    ['saveSettings', [settings], 'save_settings', { settings }],
    ['detectGame', [], 'detect_game', {}],
    ['listProfiles', [], 'list_profiles', {}],
    ['createProfile', ['Nowy'], 'create_profile', { name: 'Nowy' }],
    ['renameProfile', [P, 'N'], 'rename_profile', { id: P, name: 'N' }],
    ['deleteProfile', [P], 'delete_profile', { id: P }],
    ['profilePath', [P], 'profile_path', { id: P }],
    ['loadIndex', [], 'load_index', { force: false }],
    ['loadIndex', [true], 'load_index', { force: true }],
    ['search', ['q', null, 'name', 20, 40], 'search_packages', { query: 'q', category: null, sort: 'name', offset: 20, limit: 40 }],
    ['packageDetails', [['a-b']], 'package_details', { names: ['a-b'] }],
    ['install', [P, 'a-b'], 'install_package', { profileId: P, fullName: 'a-b', version: null }],
    ['install', [P, 'a-b', '1.2.3'], 'install_package', { profileId: P, fullName: 'a-b', version: '1.2.3' }],
    ['uninstall', [P, 'a-b'], 'uninstall_mod', { profileId: P, fullName: 'a-b' }],
    ['toggle', [P, 'a-b', false], 'toggle_mod', { profileId: P, fullName: 'a-b', enabled: false }],
    ['setLocal', [P, 'a-b', true], 'set_mod_local', { profileId: P, fullName: 'a-b', local: true }],
    ['update', [P], 'update_mods', { profileId: P, names: null }],
    ['update', [P, ['a-b']], 'update_mods', { profileId: P, names: ['a-b'] }],
    ['syncCheck', [P], 'sync_check', { profileId: P }],
    ['syncApply', [P], 'sync_apply', { profileId: P, approveCustom: false }],
    ['syncApply', [P, true], 'sync_apply', { profileId: P, approveCustom: true }],
    ['syncJoin', [' https://s ', 'abcd efgh'], 'sync_join', { server: ' https://s ', code: 'abcd efgh' }],
    ['syncShare', [P], 'sync_share', { profileId: P }],
    ['syncPublish', [P], 'sync_publish', { profileId: P, pushConfig: false }],
    ['addCustomMod', [P, 'C:\\m.dll', ''], 'add_custom_mod', { profileId: P, path: 'C:\\m.dll', name: '' }],
    ['setServerLayer', [P, true, ['a-b']], 'set_server_layer', { profileId: P, include: true, exclude: ['a-b'] }],
    ['syncUnlink', [P], 'sync_unlink', { profileId: P }],
    ['r2Export', [P], 'r2_export_code', { profileId: P }],
    ['r2Import', ['code'], 'r2_import_code', { code: 'code' }],
    ['checkAppUpdate', [], 'check_app_update', {}],
    ['installAppUpdate', [], 'install_app_update', {}],
    ['launch', [null], 'launch_game', { profileId: null }],
    ['launch', [P], 'launch_game', { profileId: P }],
    ['setGameServer', [P, server, false], 'set_game_server', { profileId: P, server, autoConnect: false }],
    ['setGameServer', [P, null, true], 'set_game_server', { profileId: P, server: null, autoConnect: true }],
  ];

  it('has one method per command, 31 in all', async () => {
    const { bridge } = await loadInWindow();
    const methods = Object.keys(bridge.api);
    expect(methods).toHaveLength(31);
    expect(new Set(table.map((row) => row[0]))).toEqual(new Set(methods));
  });

  it.each(table)('%s(%j) sends %s with %j', async (method, args, command, sent) => {
    const { bridge, invoke } = await loadInWindow();
    await (bridge.api as Record<string, (...a: unknown[]) => Promise<unknown>>)[method](...args);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0][0]).toBe(command);
    // Exact keys: a default is sent as a value, never left out.
    expect(invoke.mock.calls[0][1]).toStrictEqual(sent);
  });

  it('passes the back end rejection text through unchanged', async () => {
    const { bridge, invoke } = await loadInWindow();
    invoke.mockRejectedValueOnce('Nie ma takiego profilu');
    await expect(bridge.api.listProfiles()).rejects.toBe('Nie ma takiego profilu');
  });

  it('is in the app, fans events out to subscribers and stops after unsubscribe', async () => {
    const { bridge, emit } = await loadInWindow();
    expect(bridge.inApp).toBe(true);
    const seen: unknown[] = [];
    const stop = bridge.onBackendEvent('progress', (p) => seen.push(p));
    bridge.onBackendEvent('toast', (p) => seen.push(`toast:${p}`));
    emit('progress', { label: 'x', done: 1, total: 2 });
    emit('toast', 'hello');
    stop();
    emit('progress', { label: 'y', done: 2, total: 2 });
    expect(seen).toEqual([{ label: 'x', done: 1, total: 2 }, 'toast:hello']);
  });

  it('reaches the shell services over the same channel; a cancelled dialog is null', async () => {
    const { bridge, invoke } = await loadInWindow();
    invoke
      .mockResolvedValueOnce('/home/u/mod.dll')
      .mockResolvedValueOnce(null)
      .mockResolvedValueOnce(null)
      .mockResolvedValueOnce(null)
      .mockResolvedValueOnce(true)
      .mockResolvedValueOnce(false);
    expect(await bridge.pickCustomModFile('Path of the mod file')).toBe('/home/u/mod.dll');
    expect(await bridge.pickFolder('Wybierz folder Valheima')).toBeNull();
    await bridge.openExternalUrl('https://thunderstore.io/');
    await bridge.revealInFolder('/data/profiles/p1');
    expect(await bridge.showDesktopNotification('T', 'B')).toBe(true);
    // Without a desktop to hand it to, the shell answers false and so does the page.
    expect(await bridge.showDesktopNotification('T', 'B')).toBe(false);
    expect(invoke.mock.calls).toEqual([
      ['shell_open_dialog', { kind: 'file', title: 'Wybierz własny mod' }],
      ['shell_open_dialog', { kind: 'folder', title: 'Wybierz folder Valheima' }],
      ['shell_open_url', { url: 'https://thunderstore.io/' }],
      ['shell_reveal', { path: '/data/profiles/p1' }],
      ['shell_notify', { title: 'T', body: 'B' }],
      ['shell_notify', { title: 'T', body: 'B' }],
    ]);
  });
});

describe('browser mode', () => {
  beforeEach(() => {
    location.hash = '#key=k3y';
  });

  it('posts commands with the key and turns a 400 answer into its error text', async () => {
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) =>
      JSON.parse(String(init.body)).id === 'bad'
        ? new Response(JSON.stringify('Invalid profile ID'), { status: 400 })
        : new Response(JSON.stringify('/data/profiles/p1'), { status: 200 }),
    );
    vi.stubGlobal('fetch', fetchMock);
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(bridge.transport).toBe('browser');
    expect(bridge.inApp).toBe(false);
    expect(await bridge.api.profilePath('p1')).toBe('/data/profiles/p1');
    await expect(bridge.api.profilePath('bad')).rejects.toBe('Invalid profile ID');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/invoke/profile_path');
    expect(init.method).toBe('POST');
    expect(init.headers).toMatchObject({ 'X-Tovik-Key': 'k3y', 'Content-Type': 'application/json' });
  });

  it.each([
    ['an encoded key', 'Ab%25%3F%23x%2F'],
    ['a mangled key', 'Ab%zz'],
  ])('sends %s exactly as the address gives it', async (_what, key) => {
    location.hash = `#key=${key}`;
    const fetchMock = vi.fn(async () => new Response('null', { status: 200 }));
    const sources: string[] = [];
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal(
      'EventSource',
      class {
        constructor(url: string) {
          sources.push(url);
        }
        addEventListener() {}
      },
    );
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(bridge.transport).toBe('browser');
    await bridge.api.listProfiles();
    bridge.onBackendEvent('progress', () => {});
    expect((fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].headers).toMatchObject({
      'X-Tovik-Key': key,
    });
    expect(sources).toEqual([`/api/events?key=${key}`]);
  });
});

describe('an address that cannot reach the back end', () => {
  afterEach(() => {
    document.head.querySelector('meta[name="tovik-transport"]')?.remove();
  });

  it('is never the preview when the program served the page, and without a key sends nothing', async () => {
    const meta = document.createElement('meta');
    meta.name = 'tovik-transport';
    meta.content = 'browser';
    document.head.append(meta);
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(bridge.transport).toBe('browser');
    expect(bridge.currentAccessProblem()).toBe('no-key');
    await expect(bridge.api.listProfiles()).rejects.toBe(bridge.accessRefused);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('tells once when the back end refuses the key, and sends nothing more', async () => {
    location.hash = '#key=old';
    const fetchMock = vi.fn(async () => new Response('Forbidden', { status: 403 }));
    vi.stubGlobal('fetch', fetchMock);
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(bridge.currentAccessProblem()).toBeNull();
    const seen: string[] = [];
    bridge.onAccessProblem((p) => seen.push(p));
    await expect(bridge.api.getSettings()).rejects.toBe(bridge.accessRefused);
    await expect(bridge.api.listProfiles()).rejects.toBe(bridge.accessRefused);
    expect(seen).toEqual(['refused']);
    expect(bridge.currentAccessProblem()).toBe('refused');
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe('a program that has ended', () => {
  // The browser's fetch: commands fail as a network failure; the page's own address answers or not.
  function network(pageAnswers: boolean) {
    const fetchMock = vi.fn(async (url: string) => {
      if (url === '/' && pageAnswers) return new Response(null, { status: 200 });
      throw new TypeError('Failed to fetch');
    });
    vi.stubGlobal('fetch', fetchMock);
    return fetchMock;
  }

  function stream() {
    const listeners: Record<string, (() => void)[]> = {};
    vi.stubGlobal(
      'EventSource',
      class {
        addEventListener(name: string, cb: () => void) {
          (listeners[name] ??= []).push(cb);
        }
        close() {}
      },
    );
    return { fire: (name: string) => listeners[name]?.forEach((cb) => cb()) };
  }

  async function load() {
    location.hash = '#key=k';
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    const seen: string[] = [];
    bridge.onAccessProblem((p) => seen.push(p));
    return { bridge, seen };
  }

  it('is told once when a command cannot be sent and the page’s address is gone too; nothing more is sent', async () => {
    const fetchMock = network(false);
    const { bridge, seen } = await load();
    await expect(bridge.api.listProfiles()).rejects.toBe(bridge.accessRefused);
    await expect(bridge.api.getSettings()).rejects.toBe(bridge.accessRefused);
    expect(seen).toEqual(['gone']);
    expect(bridge.currentAccessProblem()).toBe('gone');
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(['/api/invoke/list_profiles', '/']);
  });

  it('passes a failed command on as it is while the page’s address still answers', async () => {
    network(true);
    const { bridge, seen } = await load();
    await expect(bridge.api.listProfiles()).rejects.toThrow('Failed to fetch');
    expect(seen).toEqual([]);
    expect(bridge.currentAccessProblem()).toBeNull();
  });

  it.each([
    [false, ['gone']],
    [true, []],
  ])('takes a broken event stream for the end only when the page’s address is gone too (answers: %s)', async (pageAnswers, told) => {
    network(pageAnswers);
    const events = stream();
    const { bridge, seen } = await load();
    bridge.onBackendEvent('progress', () => {});
    events.fire('open');
    events.fire('error');
    await vi.waitFor(() => expect(seen).toEqual(told));
    await new Promise((r) => setTimeout(r, 10));
    expect(seen).toEqual(told);
  });
});

describe('browser mode event stream', () => {
  it('holds commands until the stream is open, so their events are not lost', async () => {
    location.hash = '#key=k';
    const fetchMock = vi.fn(async () => new Response('null', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const listeners: Record<string, () => void> = {};
    vi.stubGlobal(
      'EventSource',
      class {
        addEventListener(name: string, cb: () => void) {
          listeners[name] ??= cb;
        }
      },
    );
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    bridge.onBackendEvent('progress', () => {});
    const answer = bridge.api.loadIndex(false);
    await new Promise((r) => setTimeout(r, 20));
    expect(fetchMock).not.toHaveBeenCalled();
    listeners.open();
    await answer;
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe('browser notifications', () => {
  // A stand-in for the browser's Notification: the test decides what the browser reports.
  function stubNotification(permission: string, answer: string, report: 'show' | 'error' | null) {
    const shown: string[] = [];
    class FakeNotification extends EventTarget {
      static permission = permission;
      static requestPermission = vi.fn(async () => answer);
      constructor(title: string, options: { body: string }) {
        super();
        shown.push(`${title}: ${options.body}`);
        if (report) setTimeout(() => this.dispatchEvent(new Event(report)));
      }
    }
    vi.stubGlobal('Notification', FakeNotification);
    return { shown, request: FakeNotification.requestPermission };
  }

  beforeEach(() => {
    location.hash = '#key=k3y';
  });

  it.each([
    ['granted, shown', 'granted', 'granted', 'show', true, 0],
    ['granted, refused by the system', 'granted', 'granted', 'error', false, 0],
    ['asked again after a refusal and refused', 'denied', 'denied', null, false, 1],
    ['asked and allowed', 'default', 'granted', 'show', true, 1],
  ] as const)('%s', async (_what, permission, answer, report, expected, requests) => {
    const n = stubNotification(permission, answer, report);
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(await bridge.showDesktopNotification('Tovik', 'news')).toBe(expected);
    expect(n.request).toHaveBeenCalledTimes(requests);
    expect(n.shown).toEqual(answer === 'granted' ? ['Tovik: news'] : []);
  });

  it('counts a notification the browser never reports as not shown', async () => {
    vi.useFakeTimers();
    try {
      stubNotification('granted', 'granted', null);
      vi.resetModules();
      const bridge: Bridge = await import('./bridge');
      const shown = bridge.showDesktopNotification('Tovik', 'news');
      await vi.advanceTimersByTimeAsync(bridge.notificationShowWaitMs);
      expect(await shown).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('preview mode', () => {
  it('subscribes to nothing, reveals nothing and offers a sample mod file', async () => {
    vi.resetModules();
    const bridge: Bridge = await import('./bridge');
    expect(bridge.transport).toBe('preview');
    const open = vi.fn();
    vi.stubGlobal('open', open);
    await bridge.openExternalUrl('https://thunderstore.io/c/valheim/');
    expect(open).toHaveBeenCalledWith('https://thunderstore.io/c/valheim/', '_blank', 'noopener');
    await bridge.openExternalUrl('javascript:alert(1)');
    await bridge.openExternalUrl('file:///etc/passwd');
    expect(open).toHaveBeenCalledTimes(1);
    expect(await bridge.pickFolder('x')).toBeNull();
    expect(await bridge.pickCustomModFile('Path of the mod file')).toMatch(/\.dll$/);
    expect(await bridge.showDesktopNotification('t', 'b')).toBe(false);
    expect(typeof bridge.onBackendEvent('progress', () => {})).toBe('function');
  });
});
