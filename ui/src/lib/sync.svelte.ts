// What the Sync tab and its game-server mods section show and do. The screens only word and
// count what the last sync check stored; every change goes to the back end through `api`.
import { api } from './bridge';
import { tr } from './i18n.svelte';
import {
  checkSync,
  errorText,
  performAction,
  savedEvenOnFailure,
  showToast,
  uiStore,
  upsertProfile,
} from './state.svelte';
import type { ModEntry, Profile, ServerModSummary, Settings, SyncPlan, SyncRole, SyncStatus, SyncStatusEntry } from './types';

export type Tone = 'aurora' | 'mead' | 'ember' | 'mist';

export interface PlanLine {
  tag: string;
  tone: Tone;
  text: string;
}

/** A stored check that answered; null for none or a failed one. */
export function usableStatus(entry: SyncStatusEntry | null | undefined): SyncStatus | null {
  return entry && entry.error === undefined ? entry : null;
}

export function planCount(plan?: SyncPlan | null): number {
  return plan ? plan.install.length + plan.remove.length + plan.toggle.length : 0;
}

/** What an owner has not published yet: the plan's entries and a changed game server. */
export function unpublishedCount(status: SyncStatus | null): number {
  if (!status) return 0;
  return planCount(status.plan) + (status.serverChanged ? 1 : 0);
}

export function serverPlanCount(status: SyncStatus | null): number {
  return planCount(status?.serverPlan);
}

/** A full name as the change lines show it; custom mods by their cleaned name. */
export function modLabel(fullName: string): string {
  if (fullName.startsWith('Custom-')) {
    return `${fullName.slice('Custom-'.length).replaceAll('_', ' ')} (${tr('własny', 'custom')})`;
  }
  return fullName;
}

export function serverModLabel(fullName: string): string {
  const rest = fullName.startsWith('Custom-') ? fullName.slice('Custom-'.length) : fullName.slice(fullName.indexOf('-') + 1);
  return rest.replaceAll('_', ' ');
}

/** The small text after a server mod's name: its file, or its owner and version. */
export function serverModDetail(m: ServerModSummary): string {
  if (m.source === 'file') return `${tr('plik', 'file')} ${m.fileName ?? ''}`.trimEnd();
  const dash = m.fullName.indexOf('-');
  return `${dash >= 0 ? m.fullName.slice(0, dash) : m.fullName}, ${m.version}`;
}

/**
 * The plan's lines. For an owner the check compares its own mods with what it last published,
 * so the plan is read the other way round: `remove` is what friends lack, `install` what the
 * server holds differently or in addition.
 */
export function planLines(plan: SyncPlan | null | undefined, role: SyncRole, mods: ModEntry[]): PlanLine[] {
  if (!plan) return [];
  const local = (name: string) => mods.find((m) => m.fullName === name);
  const added = tr('dodanie', 'added');
  const update = tr('aktualizacja', 'update');
  const removed = tr('usunięcie', 'removed');
  const toggleLine = (on: boolean, name: string): PlanLine => ({
    tag: on ? tr('włączenie', 'enabled') : tr('wyłączenie', 'disabled'),
    tone: 'mist',
    text: modLabel(name),
  });
  const lines: PlanLine[] = [];
  if (role === 'owner') {
    for (const name of plan.remove) {
      lines.push({ tag: added, tone: 'aurora', text: `${modLabel(name)} ${local(name)?.version ?? ''}`.trimEnd() });
    }
    for (const e of plan.install) {
      const mine = local(e.fullName);
      lines.push(
        mine
          ? { tag: update, tone: 'aurora', text: `${modLabel(e.fullName)} ${e.version} → ${mine.version}` }
          : { tag: removed, tone: 'ember', text: modLabel(e.fullName) },
      );
    }
    for (const e of plan.toggle) lines.push(toggleLine(local(e.fullName)?.enabled ?? false, e.fullName));
    return lines;
  }
  for (const e of plan.install) {
    const approval = e.custom ? tr(' - wymaga twojej zgody', ' - needs your approval') : '';
    lines.push({
      tag: local(e.fullName) ? update : added,
      tone: e.custom ? 'mead' : 'aurora',
      text: `${modLabel(e.fullName)} ${e.version}${approval}`,
    });
  }
  for (const name of plan.remove) lines.push({ tag: removed, tone: 'ember', text: modLabel(name) });
  for (const e of plan.toggle) lines.push(toggleLine(e.enabled, e.fullName));
  return lines;
}

/** The change list's rows: the plan's lines, then the settings and the game server. */
export function changeRows(status: SyncStatus, role: SyncRole, mods: ModEntry[]): PlanLine[] {
  const rows = planLines(status.plan, role, mods);
  if (status.configChanged) {
    rows.push({
      tag: tr('ustawienia', 'settings'),
      tone: 'mist',
      text:
        role === 'owner'
          ? tr(
              'twoje configi różnią się od tych u znajomych (pójdą tylko z zaznaczonym polem)',
              "your configs differ from your friends' (sent only with the box ticked)",
            )
          : tr('nowe configi od właściciela - zastąpią twoje', 'new configs from the owner - they will replace yours'),
    });
  }
  if (status.serverChanged) {
    rows.push({ tag: tr('serwer gry', 'game server'), tone: 'mist', text: tr('nowy adres lub hasło', 'new address or password') });
  }
  return rows;
}

/** The exclude list after one server mod's switch moved: sorted by character code, no repeats. */
export function nextExclude(list: readonly string[], fullName: string, sendToPlayers: boolean): string[] {
  const names = new Set(list);
  if (sendToPlayers) names.delete(fullName);
  else names.add(fullName);
  // Plain comparison of UTF-16 code units, not the locale's order.
  return [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// Actions

/** Puts `text` on the clipboard; a notice only when the clipboard took it. */
export async function copyText(text: string, what: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  showToast(tr(`Skopiowano ${what}`, `Copied ${what}`), 'ok');
}

export async function shareProfile(profileId: string): Promise<void> {
  await performAction(
    async () => {
      upsertProfile(await savedEvenOnFailure(profileId, () => api.syncShare(profileId)));
      await checkSync(profileId);
    },
    tr('Profil udostępniony - wyślij znajomym kod', 'Profile shared - send your friends the code'),
  );
}

/** Publishes; true once the publish and the check after it are done. */
export async function publishProfile(profileId: string, pushConfig: boolean): Promise<boolean> {
  // The notice names what was asked for at the click.
  const done = pushConfig
    ? tr('Opublikowano zmiany razem z configami', 'Changes published with configs')
    : tr('Opublikowano zmiany', 'Changes published');
  const ok = await performAction(async () => {
    upsertProfile(await api.syncPublish(profileId, pushConfig));
    await checkSync(profileId);
    return true;
  }, done);
  return ok === true;
}

export function confirmUnlink(profile: Profile): void {
  const owner = profile.sync?.role === 'owner';
  const id = profile.id;
  uiStore.dialog = {
    type: 'confirm',
    title: tr('Odłączyć synchronizację?', 'Unlink sync?'),
    text: owner
      ? tr(
          'Profil zostanie na serwerze, ale stracisz możliwość publikowania zmian z tego komputera. Znajomi przestaną dostawać aktualizacje.',
          "The profile stays on the server, but you won't be able to publish changes from this computer. Friends will stop getting updates.",
        )
      : tr(
          'Mody zostaną na miejscu, ale przestaniesz dostawać zmiany od właściciela. Będziesz mógł edytować profil sam.',
          "Your mods stay in place, but you'll stop getting changes from the owner. You'll be able to edit the profile yourself.",
        ),
    action: tr('Odłącz', 'Unlink'),
    onconfirm: () => unlinkProfile(id),
  };
}

export async function unlinkProfile(profileId: string): Promise<void> {
  await performAction(async () => {
    upsertProfile(await api.syncUnlink(profileId));
  }, tr('Odłączono synchronizację', 'Sync unlinked'));
}

export async function createR2Code(profileId: string): Promise<string | undefined> {
  return performAction(() => api.r2Export(profileId));
}

/** The automatic-sync switch: not a user action; the page's settings keep the new value. */
export async function setAutoSync(value: boolean): Promise<void> {
  const settings = uiStore.settings;
  if (!settings) return;
  settings.autoSync = value;
  try {
    await api.saveSettings($state.snapshot(settings) as Settings);
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

async function sendServerLayer(profileId: string, include: boolean, exclude: string[]): Promise<void> {
  await performAction(
    async () => {
      upsertProfile(await savedEvenOnFailure(profileId, () => api.setServerLayer(profileId, include, exclude)));
      await checkSync(profileId);
    },
    include
      ? tr('Zapisano - gracze dostaną zmiany przy następnej synchronizacji', 'Saved - players get the changes on their next sync')
      : tr('Wyłączono mody z serwera gry', 'Game server mods turned off'),
  );
}

/**
 * Changes the game-server layer. The back end publishes the whole profile with it, so while the
 * owner has unpublished changes it asks first, naming that they go out too.
 */
export async function saveServerLayer(profileId: string, include: boolean, exclude: string[]): Promise<void> {
  if (uiStore.busy) return;
  const pending = unpublishedCount(usableStatus(uiStore.syncStatus[profileId]));
  if (pending === 0) {
    await sendServerLayer(profileId, include, exclude);
    return;
  }
  uiStore.dialog = {
    type: 'confirm',
    title: tr('Opublikować też twoje zmiany?', 'Publish your changes too?'),
    text: tr(
      `Zmiana modów z serwera gry publikuje cały profil: twoje nieopublikowane zmiany (${pending}) też trafią do znajomych.`,
      `Changing game server mods publishes the whole profile: your unpublished changes (${pending}) will reach your friends too.`,
    ),
    action: tr('Zapisz i opublikuj', 'Save and publish'),
    onconfirm: () => sendServerLayer(profileId, include, exclude),
  };
}

/** One server mod's switch: from the profile's own exclude list, not the flags shown. */
export async function toggleServerMod(profile: Profile, fullName: string, sendToPlayers: boolean): Promise<void> {
  await saveServerLayer(profile.id, true, nextExclude(profile.serverExclude ?? [], fullName, sendToPlayers));
}
