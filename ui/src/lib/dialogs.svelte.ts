// What the dialogs do when submitted: each submit is one user action, and a dialog closes only
// when its own work succeeded and it is still the open one.
import { api, pickFolder } from './bridge';
import { applyLanguage, tr } from './i18n.svelte';
import {
  addMissingProfiles,
  checkAfterJoin,
  closeDialog,
  performAction,
  pollChanges,
  refreshIndex,
  savedEvenOnFailure,
  selectProfile,
  storeChangedProfile,
  uiStore,
  upsertProfile,
  type DialogRecord,
} from './state.svelte';
import type { GameServer, Lang, Profile, Settings } from './types';

type Rec<T extends DialogRecord['type']> = Extract<DialogRecord, { type: T }>;

export const nameMaxLength = 60;

export async function createProfile(record: Rec<'new'>, name: string): Promise<void> {
  await performAction(async () => {
    const p = await api.createProfile(name);
    upsertProfile(p);
    await selectProfile(p.id);
    uiStore.tab = 'browse';
    closeDialog(record);
  });
}

export async function renameProfile(record: Rec<'rename'>, name: string): Promise<void> {
  await performAction(async () => {
    upsertProfile(await api.renameProfile(record.profile.id, name));
    closeDialog(record);
  });
}

export type CodeKind = 'tovik' | 'r2';

/** A join or an r2modman import; texts go to the back end as typed. */
export async function joinWithCode(record: Rec<'join'>, kind: CodeKind, server: string, code: string) {
  const joined = await performAction(async (): Promise<Profile> => {
    let p: Profile;
    try {
      p = kind === 'tovik' ? await api.syncJoin(server, code) : await api.r2Import(code);
    } catch (e) {
      // The back end may have saved the new profile before failing: show it, so a retry is
      // not the only way to find it.
      await addMissingProfiles();
      throw e;
    }
    upsertProfile(p);
    await selectProfile(p.id);
    uiStore.tab = 'mods';
    if (kind === 'tovik') {
      const read = await api.getSettings();
      // selectProfile's save may not have landed yet: the page's choice of profile stands.
      uiStore.settings = uiStore.settings ? { ...read, lastProfile: uiStore.settings.lastProfile } : read;
    }
    return p;
  }, tr('Profil gotowy - możesz grać', 'Profile ready - you can play'));
  if (!joined) return;
  closeDialog(record);
  if (joined.sync) await checkAfterJoin(joined.id);
}

export async function addCustomMod(record: Rec<'custom'>, name: string): Promise<void> {
  const id = record.profileId;
  const done = await performAction(async () => {
    storeChangedProfile(await savedEvenOnFailure(id, () => api.addCustomMod(id, record.path, name)));
    return true;
  }, tr('Dodano własny mod', 'Custom mod added'));
  if (done) closeDialog(record);
}

/** No game server when the address is blank; otherwise both texts as typed. */
export function gameServerArg(address: string, password: string): GameServer | null {
  return address.trim() === '' ? null : { address, password };
}

export async function saveGameServer(
  record: Rec<'server'>,
  address: string,
  password: string,
  autoConnect: boolean,
): Promise<void> {
  const profile = record.profile;
  const success =
    profile.sync?.role === 'owner'
      ? tr('Zapisano serwer - opublikuj zmiany, żeby znajomi go dostali', 'Server saved - publish changes so your friends get it')
      : tr('Zapisano serwer', 'Server saved');
  const done = await performAction(async () => {
    storeChangedProfile(await api.setGameServer(profile.id, gameServerArg(address, password), autoConnect));
    return true;
  }, success);
  if (done) closeDialog(record);
}

/** The settings form as it opens: a plain copy of the stored settings. */
export function settingsForm(): Settings {
  const s = uiStore.settings;
  if (s) return $state.snapshot(s) as Settings;
  return { gameDir: null, steamExe: null, syncServer: '', autoSync: true, notify: true, lastProfile: null, language: null };
}

const trimmedOrNull = (v: string | null | undefined) => {
  const t = (v ?? '').trim();
  return t === '' ? null : t;
};

/** What Save sends: paths trimmed (blank is null); `lastProfile` as the page holds it now. */
export function settingsToSave(form: Settings): Settings {
  return {
    ...form,
    gameDir: trimmedOrNull(form.gameDir),
    steamExe: trimmedOrNull(form.steamExe),
    // A profile chosen while the dialog was open must not be forgotten.
    lastProfile: uiStore.settings ? uiStore.settings.lastProfile : form.lastProfile,
  };
}

export async function saveSettings(record: Rec<'settings'>, form: Settings): Promise<void> {
  await performAction(async () => {
    uiStore.settings = await api.saveSettings(settingsToSave(form));
    closeDialog(record);
    void pollChanges();
  }, tr('Zapisano ustawienia', 'Settings saved'));
}

/** Applied and stored at once, apart from the dialog's other edits; not a user action. */
export async function chooseLanguage(form: Settings, lang: Lang | null): Promise<void> {
  form.language = lang;
  if (uiStore.settings) uiStore.settings.language = lang;
  await applyLanguage(lang);
  if (!uiStore.settings) return;
  try {
    await api.saveSettings($state.snapshot(uiStore.settings) as Settings);
  } catch {
    // The language still holds for this run.
  }
}

export async function findGameFolder(form: Settings): Promise<void> {
  const found = await api.detectGame().catch(() => null);
  if (found) form.gameDir = found;
}

export async function chooseGameFolder(form: Settings): Promise<void> {
  const chosen = await pickFolder(tr('Wybierz folder Valheima', 'Choose the Valheim folder')).catch(() => null);
  if (chosen) form.gameDir = chosen;
}

export function refreshModList(): void {
  void refreshIndex(true);
}
