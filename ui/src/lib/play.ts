// The Play button's ring colour and tooltip: the profile's sync state at a glance.
import { tr } from './i18n.svelte';
import type { Profile, SyncStatusEntry } from './types';

export interface PlayState {
  ring: string;
  label: string;
}

/** `entry` is the profile's last check, or undefined when there is none (or no link). */
export function playState(profile: Profile, entry: SyncStatusEntry | undefined): PlayState {
  if (!profile.sync) return { ring: 'var(--color-mead-ink)', label: tr('Profil lokalny', 'Local profile') };
  if (!entry || entry.error !== undefined) {
    return { ring: '#8a6a2a', label: tr('Brak połączenia z serwerem', 'No connection to the server') };
  }
  if (entry.upToDate) return { ring: '#1d5c4f', label: tr('Zgodny z serwerem', 'In sync with the server') };
  if (profile.sync.role === 'owner') {
    return { ring: '#9c3d2c', label: tr('Masz nieopublikowane zmiany', 'You have unpublished changes') };
  }
  return {
    ring: '#9c3d2c',
    label: tr('Są nowe zmiany - pobiorę przed startem', "New changes - I'll download them before launch"),
  };
}
