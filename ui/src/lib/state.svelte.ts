// The page's one shared state and the operations every screen leans on. Memory only: what must
// survive a restart goes through save_settings.
import { api, onBackendEvent, showDesktopNotification } from './bridge';
import { countWords, formatModCount } from './format';
import { applyLanguage, tr } from './i18n.svelte';
import type {
  IndexInfo,
  ModEntry,
  PackageSummary,
  Profile,
  Progress,
  Settings,
  SyncPlan,
  SyncStatus,
  SyncStatusEntry,
} from './types';

export type Tab = 'mods' | 'browse' | 'sync';
export type ToastKind = 'info' | 'ok' | 'error' | 'update';

export interface ToastAction {
  label: string;
  run: () => unknown;
}

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  action: ToastAction | null;
  key: string | null;
  title: string | null;
}

export type DialogRecord =
  | { type: 'new' }
  | { type: 'rename'; profile: Profile }
  | { type: 'join' }
  | { type: 'custom'; profileId: string; path: string; name: string }
  | { type: 'consent'; profileId: string; mods: ModEntry[] }
  | { type: 'server'; profile: Profile }
  | { type: 'confirm'; title: string; text: string; action: string; onconfirm: () => unknown }
  | { type: 'settings' };

export interface UiStore {
  ready: boolean;
  profiles: Profile[];
  currentId: string | null;
  settings: Settings | null;
  index: IndexInfo | null;
  indexError: string | null;
  details: Record<string, PackageSummary>;
  syncStatus: Record<string, SyncStatusEntry>;
  progress: Progress | null;
  toasts: Toast[];
  busy: boolean;
  tab: Tab;
  dialog: DialogRecord | null;
}

export const uiStore: UiStore = $state({
  ready: false,
  profiles: [],
  currentId: null,
  settings: null,
  index: null,
  indexError: null,
  details: {},
  syncStatus: {},
  progress: null,
  toasts: [],
  busy: false,
  tab: 'mods',
  dialog: null,
});

export const pollIntervalMs = 300_000;
export const focusPollGapMs = 60_000;
export const errorToastMs = 9_000;
export const toastMs = 4_500;
export const firstUpdateCheckMs = 4_000;
export const updateCheckEveryMs = 21_600_000;

let lastToastId = 0;
const lastNotifiedChange: Record<string, string | number> = {};
let lastPollStart = 0;
let pollTimer: ReturnType<typeof setInterval> | null = null;

/** The text of a failure: an Error's message, else the back end's rejected text. */
export function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && (e as { message: unknown }).message) {
    return String((e as { message: unknown }).message);
  }
  return String(e);
}

// Profiles

export function currentProfile(): Profile | null {
  return uiStore.profiles.find((p) => p.id === uiStore.currentId) ?? null;
}

export function upsertProfile(profile: Profile): void {
  const i = uiStore.profiles.findIndex((p) => p.id === profile.id);
  if (i >= 0) uiStore.profiles[i] = profile;
  else uiStore.profiles.push(profile);
  void fetchPackageDetails(profile.mods.map((m) => m.fullName));
}

/**
 * Stores the profile that a change answered (an install, update, removal, switch, custom mod).
 * A linked profile may now differ from the server's copy, so its status is checked again.
 */
export function storeChangedProfile(profile: Profile): void {
  upsertProfile(profile);
  if (profile.sync) void checkSync(profile.id);
}

export async function selectProfile(id: string): Promise<void> {
  uiStore.currentId = id;
  const settings = uiStore.settings;
  if (settings && settings.lastProfile !== id) {
    settings.lastProfile = id;
    api.saveSettings($state.snapshot(settings) as Settings).catch(() => {});
  }
  const p = currentProfile();
  if (p?.sync) void checkSync(id);
}

/** Adds the profiles the back end has and the page lacks (one saved by a command that then failed). */
export async function addMissingProfiles(): Promise<void> {
  try {
    for (const p of await api.listProfiles()) {
      if (!uiStore.profiles.some((q) => q.id === p.id)) upsertProfile(p);
    }
  } catch {
    // The next start lists them anyway.
  }
}

/**
 * Runs a command that saves its profile even when it fails partway (an install or update whose
 * later download broke off, applying a shared profile, a share whose first publication failed).
 * On a failure the page takes that profile as saved before the error goes on, so it shows what
 * the profile's folder holds.
 */
export async function savedEvenOnFailure<T>(profileId: string, command: () => Promise<T>): Promise<T> {
  try {
    return await command();
  } catch (e) {
    await takeSavedProfile(profileId);
    throw e;
  }
}

async function takeSavedProfile(id: string): Promise<void> {
  let saved: Profile | undefined;
  try {
    saved = (await api.listProfiles()).find((p) => p.id === id);
  } catch {
    return;
  }
  const shown = uiStore.profiles.find((p) => p.id === id);
  if (!saved || (shown && JSON.stringify($state.snapshot(shown)) === JSON.stringify(saved))) return;
  upsertProfile(saved);
  // The Sync tab then tells what is still to do (a link to publish, changes left to apply).
  if (saved.sync && id === uiStore.currentId) void checkSync(id);
}

export async function fetchPackageDetails(names: string[]): Promise<void> {
  const missing = [...new Set(names)].filter((n) => !(n in uiStore.details));
  if (missing.length === 0 || uiStore.index === null) return;
  try {
    const found = await api.packageDetails(missing);
    Object.assign(uiStore.details, found);
  } catch {
    // Details are decoration; the next call asks again.
  }
}

// Dialogs

/** Closes `record` only while it is still the open dialog: a late answer leaves another alone. */
export function closeDialog(record: DialogRecord): void {
  if (uiStore.dialog === record) uiStore.dialog = null;
}

// A late check must not throw away what the user is typing in another dialog.
function openConsent(profileId: string, mods: ModEntry[]): boolean {
  if (uiStore.dialog !== null) return false;
  uiStore.dialog = { type: 'consent', profileId, mods };
  return true;
}

// Notices

export interface ToastOptions {
  action?: ToastAction | null;
  sticky?: boolean;
  key?: string | null;
  title?: string | null;
}

export function showToast(text: string, kind: ToastKind = 'info', options: ToastOptions = {}): number {
  const key = options.key ?? null;
  if (key !== null) dismissToastByKey(key);
  const id = ++lastToastId;
  uiStore.toasts.push({ id, text, kind, action: options.action ?? null, key, title: options.title ?? null });
  if (!options.sticky) setTimeout(() => dismissToast(id), kind === 'error' ? errorToastMs : toastMs);
  return id;
}

export function dismissToast(id: number): void {
  const i = uiStore.toasts.findIndex((t) => t.id === id);
  if (i >= 0) uiStore.toasts.splice(i, 1);
}

export function dismissToastByKey(key: string): void {
  const i = uiStore.toasts.findIndex((t) => t.key === key);
  if (i >= 0) uiStore.toasts.splice(i, 1);
}

// User actions: one at a time; a second one while busy is dropped.

export async function performAction<T>(action: () => Promise<T> | T, successText?: string): Promise<T | undefined> {
  if (uiStore.busy) return undefined;
  uiStore.busy = true;
  try {
    const result = await action();
    if (successText) showToast(successText, 'ok');
    return result;
  } catch (e) {
    showToast(errorText(e), 'error');
    return undefined;
  } finally {
    uiStore.busy = false;
    clearProgress();
  }
}

// Progress: a large install reports every downloaded piece; the bar is redrawn at most once a
// frame, with the latest report.
let pendingProgress: Progress | null = null;
let progressFrame: number | null = null;

function showProgress(progress: Progress): void {
  pendingProgress = progress;
  progressFrame ??= requestAnimationFrame(() => {
    progressFrame = null;
    uiStore.progress = pendingProgress;
    pendingProgress = null;
  });
}

export function clearProgress(): void {
  if (progressFrame !== null) cancelAnimationFrame(progressFrame);
  progressFrame = null;
  pendingProgress = null;
  uiStore.progress = null;
}

/**
 * A background command that may have begun loading the mod list failed. Its "progress-done" comes
 * on the event stream, which browser mode may deliver after the answer; the bar goes now. A user
 * action still running takes its own bar down when it ends.
 */
export function endFailedLoadProgress(): void {
  if (!uiStore.busy) clearProgress();
}

// Sync

const syncKey = (profileId: string) => `sync-${profileId}`;

export function planIsEmpty(plan?: SyncPlan | null): boolean {
  return !plan || (plan.install.length === 0 && plan.remove.length === 0 && plan.toggle.length === 0);
}

// Checks of one profile overlap (after a change, at a poll, "Check"): an answer never replaces
// that of a check started after it, which saw the later profile.
let checksStarted = 0;
const storedCheck: Record<string, number> = {};

function newestCheck(profileId: string, started: number): boolean {
  if ((storedCheck[profileId] ?? 0) > started) return false;
  storedCheck[profileId] = started;
  return true;
}

export async function checkSync(profileId: string): Promise<void> {
  const started = ++checksStarted;
  try {
    const status = await api.syncCheck(profileId);
    if (!newestCheck(profileId, started)) return;
    uiStore.syncStatus[profileId] = { ...status, checkedAt: Date.now() };
    if (status.upToDate) dismissToastByKey(syncKey(profileId));
  } catch (e) {
    if (!newestCheck(profileId, started)) return;
    uiStore.syncStatus[profileId] = { error: errorText(e), checkedAt: Date.now() };
  }
}

function okStatus(profileId: string): (SyncStatus & { checkedAt: number }) | null {
  const entry = uiStore.syncStatus[profileId];
  return entry && entry.error === undefined ? entry : null;
}

function customInstalls(profileId: string): ModEntry[] {
  return okStatus(profileId)?.plan.install.filter((m) => m.custom) ?? [];
}

export function summarizeChanges(status: SyncStatus, plan?: SyncPlan): string {
  const own = plan === undefined || plan === status.plan;
  const p = plan ?? status.plan;
  const c = p.install.filter((m) => m.custom).length;
  const n = p.install.length - c;
  const r = p.remove.length;
  const t = p.toggle.length;
  const parts: string[] = [];
  if (n) parts.push(tr(`${formatModCount(n)} do dodania lub aktualizacji`, `${formatModCount(n)} to add or update`));
  if (r) parts.push(tr(`${r} do usunięcia`, `${r} to remove`));
  if (t) parts.push(tr(`${t} do włączenia lub wyłączenia`, `${t} to turn on or off`));
  if (!own) {
    if (c) parts.push(`${c} ${countWords(c, ['plik moda', 'pliki modów', 'plików modów'], ['mod file', 'mod files'])}`);
    return parts.join(', ');
  }
  if (c) {
    const words = countWords(
      c,
      ['własny mod (wymaga zgody)', 'własne mody (wymagają zgody)', 'własnych modów (wymaga zgody)'],
      ['custom mod (needs your approval)', 'custom mods (need your approval)'],
    );
    parts.push(`${c} ${words}`);
  }
  if (status.configChanged) parts.push(tr('nowe ustawienia modów', 'new mod settings'));
  if (status.serverChanged) parts.push(tr('nowy adres lub hasło serwera gry', 'new game server address or password'));
  return parts.join(', ');
}

export async function applySync(profileId: string, approveCustom: boolean): Promise<void> {
  await performAction(
    async () => {
      upsertProfile(await savedEvenOnFailure(profileId, () => api.syncApply(profileId, approveCustom)));
      await checkSync(profileId);
    },
    approveCustom
      ? tr('Profil zsynchronizowany razem z własnymi modami', 'Profile synced, including custom mods')
      : tr('Profil zsynchronizowany', 'Profile synced'),
  );
}

export async function syncNow(profileId: string): Promise<void> {
  const key = syncKey(profileId);
  const notice = uiStore.toasts.find((t) => t.key === key);
  dismissToastByKey(key);
  const p = uiStore.profiles.find((x) => x.id === profileId);
  if (p?.sync?.role === 'owner') {
    await applySync(profileId, true);
    return;
  }
  await checkSync(profileId);
  const waiting = customInstalls(profileId);
  if (waiting.length) {
    // Consent is not asked over another dialog: the notice comes back, so the request is not lost.
    if (!openConsent(profileId, waiting) && notice && !uiStore.toasts.some((t) => t.key === key)) {
      uiStore.toasts.push(notice);
    }
    return;
  }
  await applySync(profileId, false);
}

export async function checkAfterJoin(profileId: string): Promise<void> {
  await checkSync(profileId);
  const waiting = customInstalls(profileId);
  if (waiting.length) openConsent(profileId, waiting);
}

export async function notifyChanges(profile: Profile, status: SyncStatus): Promise<void> {
  const owner = profile.sync?.role === 'owner';
  const summary = owner ? summarizeChanges(status, status.serverPlan) : summarizeChanges(status);
  const name = profile.name;
  showToast(summary, 'update', {
    sticky: true,
    key: syncKey(profile.id),
    title: owner
      ? tr(`Mody na serwerze gry się zmieniły („${name}”)`, `Game server mods changed (“${name}”)`)
      : tr(`Nowe zmiany w „${name}”`, `New changes in “${name}”`),
    action: {
      label: tr('Synchronizuj', 'Sync now'),
      run: async () => {
        await selectProfile(profile.id);
        await syncNow(profile.id);
      },
    },
  });
  if (typeof document !== 'undefined' && !document.hasFocus()) {
    try {
      await showDesktopNotification(
        tr(`Tovik: nowe zmiany w „${name}”`, `Tovik: new changes in “${name}”`),
        tr(
          `${summary}. Otwórz Tovikę i kliknij Synchronizuj albo po prostu Graj.`,
          `${summary}. Open Tovik and click Sync now, or just Play.`,
        ),
      );
    } catch {
      // A desktop notice is a courtesy; the card in the page is enough.
    }
  }
}

export async function pollChanges(): Promise<void> {
  if (!uiStore.settings?.notify) return;
  lastPollStart = Date.now();
  const watched = uiStore.profiles.filter(
    (p) => p.sync?.role === 'follower' || (p.sync?.role === 'owner' && p.includeServerMods),
  );
  for (const p of watched) {
    await checkSync(p.id);
    const status = okStatus(p.id);
    if (!status) continue;
    const changed = p.sync?.role === 'owner' ? !planIsEmpty(status.serverPlan) : !status.upToDate;
    if (!changed) {
      dismissToastByKey(syncKey(p.id));
      continue;
    }
    const marker = status.state ? status.state : status.remoteRevision;
    if (lastNotifiedChange[p.id] !== marker) {
      lastNotifiedChange[p.id] = marker;
      await notifyChanges(p, status);
    }
  }
}

export function startPolling(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = setInterval(() => void pollChanges(), pollIntervalMs);
  window.addEventListener('focus', () => {
    if (Date.now() - lastPollStart > focusPollGapMs) void pollChanges();
  });
  void pollChanges();
}

// Index and application update

// A forced download already running is joined, never started twice.
let forcedIndexLoad: Promise<void> | null = null;

export function refreshIndex(force = false): Promise<void> {
  if (!force) return loadIndex(false);
  forcedIndexLoad ??= loadIndex(true).finally(() => {
    forcedIndexLoad = null;
  });
  return forcedIndexLoad;
}

async function loadIndex(force: boolean): Promise<void> {
  uiStore.indexError = null;
  try {
    uiStore.index = await api.loadIndex(force);
  } catch (e) {
    uiStore.indexError = errorText(e);
    endFailedLoadProgress();
    return;
  }
  await fetchPackageDetails(uiStore.profiles.flatMap((p) => p.mods.map((m) => m.fullName)));
}

export async function checkForAppUpdate(): Promise<void> {
  let offer;
  try {
    offer = await api.checkAppUpdate();
  } catch {
    return;
  }
  if (!offer) return;
  const version = offer.version;
  const current = offer.current;
  showToast(offer.notes ? offer.notes : tr(`Masz wersję ${current}.`, `You have version ${current}.`), 'update', {
    sticky: true,
    key: 'app-update',
    title: tr(`Nowa wersja Tovika: ${version}`, `New Tovik version: ${version}`),
    action: {
      label: tr('Zaktualizuj', 'Update'),
      run: () => performAction(() => api.installAppUpdate()),
    },
  });
}

// Start-up

export async function startUp(): Promise<void> {
  onBackendEvent('progress', (payload) => showProgress(payload as Progress));
  onBackendEvent('progress-done', () => clearProgress());
  onBackendEvent('toast', (payload) => {
    showToast(String(payload), 'error');
  });

  uiStore.settings = await api.getSettings();
  await applyLanguage(uiStore.settings.language);

  uiStore.profiles = await api.listProfiles();
  if (uiStore.profiles.length === 0) {
    uiStore.profiles.push(await api.createProfile(tr('Mój profil', 'My profile')));
  }
  const last = uiStore.settings.lastProfile;
  const chosen = uiStore.profiles.find((p) => p.id === last) ?? uiStore.profiles[0];
  await selectProfile(chosen.id);
  uiStore.ready = true;

  void refreshIndex();
  startPolling();
  setTimeout(() => void checkForAppUpdate(), firstUpdateCheckMs);
  setInterval(() => void checkForAppUpdate(), updateCheckEveryMs);
}

// Deleting the current profile (asked for by the header).

export function confirmDeleteProfile(profile: Profile): void {
  const name = profile.name;
  uiStore.dialog = {
    type: 'confirm',
    title: tr(`Usunąć profil „${name}”?`, `Delete profile “${name}”?`),
    text: tr(
      'Znikną wszystkie mody i ustawienia z tego profilu. Gra i inne profile zostaną nietknięte.',
      'All mods and settings in this profile will be removed. The game and other profiles stay untouched.',
    ),
    action: tr('Usuń profil', 'Delete profile'),
    onconfirm: () => deleteProfile(profile.id),
  };
}

export async function deleteProfile(id: string): Promise<void> {
  await performAction(async () => {
    await api.deleteProfile(id);
    uiStore.profiles = uiStore.profiles.filter((p) => p.id !== id);
    if (uiStore.profiles.length === 0) {
      uiStore.profiles.push(await api.createProfile(tr('Mój profil', 'My profile')));
    }
    await selectProfile(uiStore.profiles[0].id);
  }, tr('Usunięto profil', 'Profile deleted'));
}
