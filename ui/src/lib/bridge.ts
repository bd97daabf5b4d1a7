// The page's only way to the back end and the window shell: one contract, three transports
// (the program's window, browser mode against `tovik --serve`, and the in-page preview).
import { previewBackend } from './preview';
import type {
  BackendEvent,
  GameServer,
  IndexInfo,
  PackageSummary,
  Profile,
  SearchResult,
  Settings,
  SyncStatus,
  UpdateOffer,
} from './types';

export interface TovikBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(handler: (event: string, payload: unknown) => void): void;
}

declare global {
  interface Window {
    tovikBridge?: TovikBridge;
  }
}

export type Transport = 'window' | 'browser' | 'preview';

// The key stays percent-encoded as the address gives it (the server decodes it); decoding it here
// would also throw on a mangled address and leave a blank page.
function readKey(): string | null {
  if (typeof location === 'undefined') return null;
  const m = /(?:^#|&)key=([^&]+)/.exec(location.hash);
  return m ? m[1] : null;
}

const browserKey = typeof window !== 'undefined' && window.tovikBridge ? null : readKey();

// Browser mode marks the entry page it serves: such a page never falls back to the preview.
function servedByProgram(): boolean {
  return (
    typeof document !== 'undefined' &&
    document.querySelector('meta[name="tovik-transport"]')?.getAttribute('content') === 'browser'
  );
}

/** Decided once when the script loads. */
export const transport: Transport =
  typeof window !== 'undefined' && window.tovikBridge
    ? 'window'
    : browserKey || servedByProgram()
      ? 'browser'
      : 'preview';

/** True inside the program's own window, where the native shell services exist. */
export const inApp: boolean = transport === 'window';

/**
 * Why the back end cannot be reached from this address: it lacks its key, the back end refused
 * the key (another run's, or mangled), or nothing answers there any more (the program has ended).
 * Either way the page must be opened again at the address a running program printed.
 */
export type AccessProblem = 'no-key' | 'refused' | 'gone';

let accessProblem: AccessProblem | null = transport === 'browser' && !browserKey ? 'no-key' : null;
const accessListeners = new Set<(problem: AccessProblem) => void>();

/** The problem known now, if any. */
export function currentAccessProblem(): AccessProblem | null {
  return accessProblem;
}

/** Calls `callback` once the back end refuses this address's key. */
export function onAccessProblem(callback: (problem: AccessProblem) => void): () => void {
  accessListeners.add(callback);
  return () => accessListeners.delete(callback);
}

/** The rejection of every command sent while the address cannot reach the back end. */
export const accessRefused = 'access-refused';

function refuseAccess(problem: AccessProblem) {
  if (accessProblem === null) {
    accessProblem = problem;
    for (const cb of accessListeners) cb(problem);
  }
  eventSource?.close();
}

// The event stream drops nothing it has not yet been asked for: commands wait until the stream
// is open, so the events they cause reach the page. A stream that cannot open holds nothing up
// for long.
let streamReady: Promise<void> | null = null;
const STREAM_WAIT_MS = 5000;

function openEventStream(): EventSource {
  const source = new EventSource(`/api/events?key=${browserKey ?? ''}`);
  streamReady = new Promise<void>((resolve) => {
    source.addEventListener('open', () => resolve(), { once: true });
    source.addEventListener('error', () => resolve(), { once: true });
    setTimeout(resolve, STREAM_WAIT_MS);
  });
  // A stream that breaks off is the first sign that the program has ended.
  source.addEventListener('error', () => void programEnded());
  return source;
}

/**
 * Whether nothing answers at this address any more: a request that could not be sent at all
 * (rather than one refused) is taken for the program's end only once the page's own address
 * fails too. Reports the end once.
 */
async function programEnded(): Promise<boolean> {
  if (accessProblem === 'gone') return true;
  try {
    await fetch('/', { method: 'HEAD', cache: 'no-store' });
    return false;
  } catch {
    refuseAccess('gone');
    return true;
  }
}

async function browserInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  if (accessProblem) throw accessRefused;
  if (streamReady) await streamReady;
  let res: Response;
  let text: string;
  try {
    res = await fetch(`/api/invoke/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tovik-Key': browserKey ?? '' },
      body: JSON.stringify(args),
    });
    text = await res.text();
  } catch (e) {
    if (await programEnded()) throw accessRefused;
    throw e;
  }
  let value: unknown = null;
  if (text !== '') {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (res.ok) return value;
  if (res.status === 403) {
    refuseAccess('refused');
    throw accessRefused;
  }
  // The back end's error text arrives as a JSON string; anything else is the server refusing.
  throw typeof value === 'string' && value !== '' ? value : `HTTP ${res.status}`;
}

/** Sends one command; resolves with its answer or rejects with the back end's error text. */
export function callBackend<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  switch (transport) {
    case 'window':
      return window.tovikBridge!.invoke(command, args) as Promise<T>;
    case 'browser':
      return browserInvoke(command, args) as Promise<T>;
    default:
      return previewBackend(command, args) as Promise<T>;
  }
}

export const api = {
  getSettings: () => callBackend<Settings>('get_settings'),
  setLanguage: (lang: string) => callBackend<null>('set_language', { lang }),
  saveSettings: (settings: Settings) => callBackend<Settings>('save_settings', { settings }),
  detectGame: () => callBackend<string | null>('detect_game'),
  listProfiles: () => callBackend<Profile[]>('list_profiles'),
  createProfile: (name: string) => callBackend<Profile>('create_profile', { name }),
  renameProfile: (id: string, name: string) => callBackend<Profile>('rename_profile', { id, name }),
  deleteProfile: (id: string) => callBackend<null>('delete_profile', { id }),
  profilePath: (id: string) => callBackend<string>('profile_path', { id }),
  loadIndex: (force = false) => callBackend<IndexInfo>('load_index', { force }),
  search: (query: string, category: string | null, sort: string, offset: number, limit: number) =>
    callBackend<SearchResult>('search_packages', { query, category, sort, offset, limit }),
  packageDetails: (names: string[]) =>
    callBackend<Record<string, PackageSummary>>('package_details', { names }),
  install: (profileId: string, fullName: string, version: string | null = null) =>
    callBackend<Profile>('install_package', { profileId, fullName, version }),
  uninstall: (profileId: string, fullName: string) =>
    callBackend<Profile>('uninstall_mod', { profileId, fullName }),
  toggle: (profileId: string, fullName: string, enabled: boolean) =>
    callBackend<Profile>('toggle_mod', { profileId, fullName, enabled }),
  setLocal: (profileId: string, fullName: string, local: boolean) =>
    callBackend<Profile>('set_mod_local', { profileId, fullName, local }),
  update: (profileId: string, names: string[] | null = null) =>
    callBackend<Profile>('update_mods', { profileId, names }),
  syncCheck: (profileId: string) => callBackend<SyncStatus>('sync_check', { profileId }),
  syncApply: (profileId: string, approveCustom = false) =>
    callBackend<Profile>('sync_apply', { profileId, approveCustom }),
  syncJoin: (server: string, code: string) => callBackend<Profile>('sync_join', { server, code }),
  syncShare: (profileId: string) => callBackend<Profile>('sync_share', { profileId }),
  syncPublish: (profileId: string, pushConfig = false) =>
    callBackend<Profile>('sync_publish', { profileId, pushConfig }),
  addCustomMod: (profileId: string, path: string, name: string) =>
    callBackend<Profile>('add_custom_mod', { profileId, path, name }),
  setServerLayer: (profileId: string, include: boolean, exclude: string[]) =>
    callBackend<Profile>('set_server_layer', { profileId, include, exclude }),
  syncUnlink: (profileId: string) => callBackend<Profile>('sync_unlink', { profileId }),
  r2Export: (profileId: string) => callBackend<string>('r2_export_code', { profileId }),
  r2Import: (code: string) => callBackend<Profile>('r2_import_code', { code }),
  checkAppUpdate: () => callBackend<UpdateOffer | null>('check_app_update'),
  installAppUpdate: () => callBackend<null>('install_app_update'),
  launch: (profileId: string | null) => callBackend<null>('launch_game', { profileId }),
  setGameServer: (profileId: string, server: GameServer | null, autoConnect: boolean) =>
    callBackend<Profile>('set_game_server', { profileId, server, autoConnect }),
};

// Events: one subscription to the transport, fanned out to the page's callbacks.
const handlers = new Map<string, Set<(payload: unknown) => void>>();
let eventSource: EventSource | null = null;
let windowListening = false;

function dispatch(event: string, payload: unknown) {
  for (const cb of handlers.get(event) ?? []) cb(payload);
}

function parseData(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return null;
  }
}

function subscribeTransport(event: string) {
  if (transport === 'window' && !windowListening) {
    windowListening = true;
    window.tovikBridge!.listen(dispatch);
  } else if (transport === 'browser' && !accessProblem) {
    eventSource ??= openEventStream();
    eventSource.addEventListener(event, (e) => dispatch(event, parseData((e as MessageEvent<string>).data)));
  }
}

/** Calls `callback` with each payload of `event`; returns the unsubscribe function. */
export function onBackendEvent(event: BackendEvent, callback: (payload: unknown) => void): () => void {
  if (transport === 'preview') return () => {};
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    subscribeTransport(event);
  }
  // A wrapper, so subscribing the same function twice gives two independent subscriptions.
  const entry = (payload: unknown) => callback(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

// Shell services. Their bindings are loaded on first use.

/** The schemes the shell's opener accepts; the page holds itself to the same rule. */
export function isOpenableUrl(url: string): boolean {
  return /^(mailto:|tel:|https?:\/\/)/i.test(url.trim());
}

export async function openExternalUrl(url: string): Promise<void> {
  if (inApp) {
    const { openUrl } = await import('./shell/opener');
    await openUrl(url);
  } else if (isOpenableUrl(url)) {
    // Addresses come from Thunderstore and sync servers: never open a script address.
    window.open(url, '_blank', 'noopener');
  }
}

export async function revealInFolder(path: string): Promise<void> {
  if (!inApp) return;
  const { reveal } = await import('./shell/opener');
  await reveal(path);
}

/** How long the browser may take to report a notification as shown before it counts as not. */
export const notificationShowWaitMs = 3000;

/** Shows a desktop notification; resolves to whether it was shown. */
export async function showDesktopNotification(title: string, body: string): Promise<boolean> {
  if (transport === 'preview') return false;
  if (inApp) {
    // The window grants the page its notifications; the shell shows them natively.
    const { notify } = await import('./shell/notification');
    return notify(title, body);
  }
  if (typeof Notification === 'undefined') return false;
  let granted = Notification.permission === 'granted';
  if (!granted) granted = (await Notification.requestPermission()) === 'granted';
  if (!granted) return false;
  // Permission alone does not show anything: the browser says whether it did.
  return new Promise<boolean>((resolve) => {
    const n = new Notification(title, { body });
    const timer = setTimeout(() => resolve(false), notificationShowWaitMs);
    const settle = (shown: boolean) => {
      clearTimeout(timer);
      resolve(shown);
    };
    n.addEventListener('show', () => settle(true), { once: true });
    n.addEventListener('error', () => settle(false), { once: true });
  });
}

export const sampleCustomModPath = 'C:\\Users\\Gracz\\Downloads\\ComfyTorches.dll';

/**
 * A mod file's path, or null when none was chosen. Browser mode has no native dialog: the path is
 * typed into the browser's prompt, which asks with `prompt` (the page's language; the native
 * dialog's title is fixed).
 */
export async function pickCustomModFile(prompt: string): Promise<string | null> {
  if (transport === 'preview') return sampleCustomModPath;
  if (!inApp) {
    const typed = window.prompt(prompt);
    return typed && typed.trim() ? typed.trim() : null;
  }
  const { openDialog } = await import('./shell/dialog');
  return openDialog('file', 'Wybierz własny mod');
}

export async function pickFolder(title: string): Promise<string | null> {
  if (!inApp) return null;
  const { openDialog } = await import('./shell/dialog');
  return openDialog('folder', title);
}
