import { afterEach, describe, expect, it } from 'vitest';
import {
  countWords,
  formatCount,
  formatKilobytes,
  formatModCount,
  formatRelativeTime,
  formatResultCount,
  groupCode,
  isNewerVersion,
} from './format';
import { uiLanguage } from './i18n.svelte';
import type { Lang } from './types';

function inLang<T>(lang: Lang, fn: () => T): T {
  uiLanguage.current = lang;
  return fn();
}

afterEach(() => {
  uiLanguage.current = 'pl';
});

describe('formatCount', () => {
  it.each([
    [1_234_567, '1.2 M', '1,2 mln'],
    [2_000_000, '2 M', '2 mln'],
    [12_345, '12K', '12 tys.'],
    [1_500, '2K', '2 tys.'],
    [999_999, '1,000K', '1000 tys.'],
    [999, '999', '999'],
    [0, '0', '0'],
  ])('%d reads %s / %s', (n, en, pl) => {
    expect(inLang('en', () => formatCount(n))).toBe(en);
    expect(inLang('pl', () => formatCount(n)).replace(/\u00a0/g, ' ')).toBe(pl);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-06-10T12:00:00Z');
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [ago(59), 'just now', 'przed chwilą'],
    [ago(-3600), 'just now', 'przed chwilą'],
    [ago(60), '1 min ago', '1 min temu'],
    [ago(3599), '59 min ago', '59 min temu'],
    [ago(3600), '1 h ago', '1 godz. temu'],
    [ago(86_399), '23 h ago', '23 godz. temu'],
    [ago(86_400), 'yesterday', 'wczoraj'],
    [ago(2 * 86_400 + 5), '2 days ago', '2 dni temu'],
    ['', '', ''],
    [null, '', ''],
  ])('%s reads %s / %s', (time, en, pl) => {
    expect(inLang('en', () => formatRelativeTime(time, now))).toBe(en);
    expect(inLang('pl', () => formatRelativeTime(time, now))).toBe(pl);
  });
});

describe('formatModCount', () => {
  it.each([
    [0, '0 mods', '0 modów'],
    [1, '1 mod', '1 mod'],
    [2, '2 mods', '2 mody'],
    [4, '4 mods', '4 mody'],
    [5, '5 mods', '5 modów'],
    [12, '12 mods', '12 modów'],
    [14, '14 mods', '14 modów'],
    [21, '21 mods', '21 modów'],
    [22, '22 mods', '22 mody'],
    [25, '25 mods', '25 modów'],
    [112, '112 mods', '112 modów'],
    [1003, '1003 mods', '1003 mody'],
  ])('%d reads %s / %s', (n, en, pl) => {
    expect(inLang('en', () => formatModCount(n))).toBe(en);
    expect(inLang('pl', () => formatModCount(n))).toBe(pl);
  });
});

describe('count words', () => {
  const enabled = (n: number) =>
    `${n} ${countWords(n, ['mod włączony', 'mody włączone', 'modów włączonych'], ['mod enabled', 'mods enabled'])}`;
  it.each([
    [0, '0 mods enabled', '0 modów włączonych'],
    [1, '1 mod enabled', '1 mod włączony'],
    [2, '2 mods enabled', '2 mody włączone'],
    [4, '4 mods enabled', '4 mody włączone'],
    [5, '5 mods enabled', '5 modów włączonych'],
    [12, '12 mods enabled', '12 modów włączonych'],
    [13, '13 mods enabled', '13 modów włączonych'],
    [21, '21 mods enabled', '21 modów włączonych'],
    [23, '23 mods enabled', '23 mody włączone'],
    [101, '101 mods enabled', '101 modów włączonych'],
    [112, '112 mods enabled', '112 modów włączonych'],
    [1004, '1004 mods enabled', '1004 mody włączone'],
  ])('%d reads %s / %s', (n, en, pl) => {
    expect(inLang('en', () => enabled(n))).toBe(en);
    expect(inLang('pl', () => enabled(n))).toBe(pl);
  });

  // A shortened number is read as a multiple of a thousand: its word is the many form.
  it.each([
    [1, '1 result', '1 wynik'],
    [3, '3 results', '3 wyniki'],
    [8, '8 results', '8 wyników'],
    [14, '14 results', '14 wyników'],
    [999, '999 results', '999 wyników'],
    [1_000, '1K results', '1 tys. wyników'],
    [2_000, '2K results', '2 tys. wyników'],
    [2_003, '2K results', '2 tys. wyników'],
    [22_004, '22K results', '22 tys. wyników'],
    [1_234_567, '1.2 M results', '1,2 mln wyników'],
  ])('%d results read %s / %s', (n, en, pl) => {
    expect(inLang('en', () => formatResultCount(n))).toBe(en);
    expect(inLang('pl', () => formatResultCount(n)).replace(/\u00a0/g, ' ')).toBe(pl);
  });
});

describe('isNewerVersion', () => {
  it.each([
    ['1.10.0', '1.9.9', true],
    ['1.9.9', '1.10.0', false],
    ['1.2', '1.2.0', false],
    ['1.2.1', '1.2', true],
    ['2.0.0', '2.0.0', false],
    ['1.0.0.9', '1.0.0', false],
    ['1.x.0', '1.0.0', false],
    ['2.0.0', '1.beta', true],
    ['1.0.0', '', true],
    [undefined, '0.0.0', false],
  ])('%s against %s is %s', (candidate, current, newer) => {
    expect(isNewerVersion(candidate, current)).toBe(newer);
  });
});

describe('groupCode', () => {
  it.each([
    ['ABCDEFGH', 'ABCD EFGH'],
    ['ABCDEFGHIJ', 'ABCD EFGH IJ'],
    ['ABCD', 'ABCD'],
    ['AB', 'AB'],
    [null, ''],
  ])('%s shows as %s', (code, shown) => {
    expect(groupCode(code)).toBe(shown);
  });
});

describe('formatKilobytes', () => {
  it.each([
    [0, '1'],
    [100, '1'],
    [1535, '1'],
    [1536, '2'],
    [18_432, '18'],
    [52_428_800, '51200'],
  ])('%d bytes is %s KB', (bytes, kb) => {
    expect(formatKilobytes(bytes)).toBe(kb);
  });
});
