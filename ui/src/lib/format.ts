// Counts, ages, mod counts, versions and codes as the page shows them, in the current language.
import { tr, uiLanguage } from './i18n.svelte';

export function formatCount(n: number): string {
  const en = uiLanguage.current === 'en';
  const locale = en ? 'en-GB' : 'pl-PL';
  // The unit is chosen before rounding, so 999,999 reads as 1,000K.
  if (n >= 1_000_000) {
    const v = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(n / 1_000_000);
    return en ? `${v} M` : `${v} mln`;
  }
  if (n >= 1_000) {
    const v = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(n / 1_000);
    return en ? `${v}K` : `${v} tys.`;
  }
  return new Intl.NumberFormat(locale).format(n);
}

export function formatRelativeTime(time?: string | null, now: number = Date.now()): string {
  if (!time) return '';
  const t = Date.parse(time);
  if (Number.isNaN(t)) return '';
  const s = (now - t) / 1000;
  if (s < 60) return tr('przed chwilą', 'just now');
  if (s < 3600) {
    const m = Math.floor(s / 60);
    return tr(`${m} min temu`, `${m} min ago`);
  }
  if (s < 86_400) {
    const h = Math.floor(s / 3600);
    return tr(`${h} godz. temu`, `${h} h ago`);
  }
  const d = Math.floor(s / 86_400);
  if (d === 1) return tr('wczoraj', 'yesterday');
  return tr(`${d} dni temu`, `${d} days ago`);
}

const plurals = { pl: new Intl.PluralRules('pl-PL'), en: new Intl.PluralRules('en-GB') };

/**
 * The words that go with the whole number `n` in the current language. Polish has a form for 1,
 * one for 2-4 (22-24, 102-104 ..., but not 12-14) and one for the rest; English one for 1 and one
 * for the rest.
 */
export function countWords(n: number, pl: [one: string, few: string, many: string], en: [one: string, other: string]): string {
  if (uiLanguage.current === 'en') return plurals.en.select(n) === 'one' ? en[0] : en[1];
  const form = plurals.pl.select(n);
  return form === 'one' ? pl[0] : form === 'few' ? pl[1] : pl[2];
}

export function formatModCount(n: number): string {
  return `${n} ${countWords(n, ['mod', 'mody', 'modów'], ['mod', 'mods'])}`;
}

/** A search's result count; a shortened count ("12 tys.", "12K") reads as many in both languages. */
export function formatResultCount(n: number): string {
  const words = n >= 1_000 ? tr('wyników', 'results') : countWords(n, ['wynik', 'wyniki', 'wyników'], ['result', 'results']);
  return `${formatCount(n)} ${words}`;
}

function versionPiece(piece: string | undefined): number | null {
  if (piece === undefined || piece === '') return 0;
  return /^\d+$/.test(piece) ? Number(piece) : null;
}

/** Whether `candidate` is newer than `current`, comparing the first three numbers. */
export function isNewerVersion(candidate?: string | null, current?: string | null): boolean {
  const a = (candidate ?? '').split('.');
  const b = (current ?? '').split('.');
  for (let i = 0; i < 3; i++) {
    const x = versionPiece(a[i]);
    const y = versionPiece(b[i]);
    if (x === null || y === null) return false;
    if (x !== y) return x > y;
  }
  return false;
}

/** A profile code in groups of four, for display only. */
export function groupCode(code?: string | null): string {
  return (code ?? '').replace(/(.{4})(?=.)/g, '$1 ');
}

/** A file size in whole kilobytes (halves up), never below 1, without digit grouping. */
export function formatKilobytes(bytes: number): string {
  return String(Math.max(1, Math.round(bytes / 1024)));
}
