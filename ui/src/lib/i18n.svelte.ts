// The interface language: every shown text is a Polish/English pair chosen at the place it is shown.
import { api } from './bridge';
import type { Lang } from './types';

export function systemLanguage(): Lang {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const first = nav?.languages?.length ? nav.languages[0] : nav?.language;
  if (!first) return 'pl';
  return first.toLowerCase().startsWith('pl') ? 'pl' : 'en';
}

export const uiLanguage = $state<{ current: Lang }>({ current: systemLanguage() });

export function tr(pl: string, en: string): string {
  return uiLanguage.current === 'en' ? en : pl;
}

/** Sets the language ("pl", "en", or anything else for the system's) here and in the back end. */
export async function applyLanguage(lang: unknown): Promise<void> {
  const next: Lang = lang === 'pl' || lang === 'en' ? lang : systemLanguage();
  uiLanguage.current = next;
  if (typeof document !== 'undefined') document.documentElement.lang = next;
  try {
    await api.setLanguage(next);
  } catch {
    // The back end's messages keep their language; nothing to tell the user.
  }
}
