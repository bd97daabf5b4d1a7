import { beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleMod, samplePlan as plan, sampleStatus } from '../test/support';
import type { ModEntry, ServerModSummary } from './types';

vi.mock('./bridge', () => ({
  api: {},
  onBackendEvent: () => () => {},
  showDesktopNotification: vi.fn(async () => false),
  inApp: false,
}));

const { uiLanguage } = await import('./i18n.svelte');
const S = await import('./sync.svelte');

beforeEach(() => {
  uiLanguage.current = 'en';
});

const mod = (fullName: string, version = '1.0.0', extra: Partial<ModEntry> = {}): ModEntry => sampleMod(fullName, { version, ...extra });
const custom = { file_name: 'NightSky.dll', sha256: 'a'.repeat(64), size: 10 };

const status = sampleStatus;

const shown = (lines: { tag: string; tone: string; text: string }[]) => lines.map((l) => [l.tag, l.tone, l.text]);

describe('change lines', () => {
  // The owner's plan runs from its own mods to what it last published: read backwards.
  const ownerMods = [
    mod('Azure-Lamp', '1.0.0'),
    mod('Owner-Updated', '1.1.0'),
    mod('Owner-Off', '1.0.0', { enabled: false }),
    mod('Owner-On', '1.0.0'),
  ];
  it.each([
    ['a new local mod', plan({ remove: ['Azure-Lamp'] }), [['added', 'aurora', 'Azure-Lamp 1.0.0']]],
    ['a removed mod', plan({ install: [mod('Owner-Gone', '2.0.0')] }), [['removed', 'ember', 'Owner-Gone']]],
    ['an update, server version first', plan({ install: [mod('Owner-Updated', '1.0.0')] }), [['update', 'aurora', 'Owner-Updated 1.0.0 → 1.1.0']]],
    [
      'switches name the owner’s own state',
      plan({ toggle: [mod('Owner-Off', '1.0.0', { enabled: true }), mod('Owner-On', '1.0.0', { enabled: false })] }),
      [
        ['disabled', 'mist', 'Owner-Off'],
        ['enabled', 'mist', 'Owner-On'],
      ],
    ],
    [
      'order: added, install lines, toggles',
      plan({ toggle: [mod('Owner-On', '1.0.0', { enabled: false })], install: [mod('Owner-Gone')], remove: ['Azure-Lamp'] }),
      [
        ['added', 'aurora', 'Azure-Lamp 1.0.0'],
        ['removed', 'ember', 'Owner-Gone'],
        ['enabled', 'mist', 'Owner-On'],
      ],
    ],
  ])('owner: %s', (_what, p, want) => {
    expect(shown(S.planLines(p, 'owner', ownerMods))).toEqual(want);
  });

  const followerMods = [mod('Owner-Old', '1.0.0'), mod('Owner-Stale', '1.0.0')];
  it.each([
    [
      'a custom mod waits for approval, in gold',
      plan({ install: [mod('Custom-Night_Sky', '1.0.0', { custom })] }),
      [['added', 'mead', 'Night Sky (custom) 1.0.0 - needs your approval']],
    ],
    ['an update of a mod the follower has', plan({ install: [mod('Owner-Old', '1.2.0')] }), [['update', 'aurora', 'Owner-Old 1.2.0']]],
    [
      'removals, then switches in the owner’s state',
      plan({ remove: ['Owner-Stale'], toggle: [mod('Owner-Old', '1.0.0', { enabled: false })] }),
      [
        ['removed', 'ember', 'Owner-Stale'],
        ['disabled', 'mist', 'Owner-Old'],
      ],
    ],
  ])('follower: %s', (_what, p, want) => {
    expect(shown(S.planLines(p, 'follower', followerMods))).toEqual(want);
  });

  it('speaks Polish, and no plan gives no lines', () => {
    uiLanguage.current = 'pl';
    expect(shown(S.planLines(plan({ install: [mod('Custom-Night_Sky', '1.0.0', { custom })] }), 'follower', []))).toEqual([
      ['dodanie', 'mead', 'Night Sky (własny) 1.0.0 - wymaga twojej zgody'],
    ]);
    expect(S.planLines(null, 'owner', [])).toEqual([]);
  });

  it('adds the settings and game-server rows after the plan, worded by role', () => {
    const s = status({ plan: plan({ remove: ['Owner-Stale'] }), configChanged: true, serverChanged: true });
    expect(shown(S.changeRows(s, 'follower', followerMods))).toEqual([
      ['removed', 'ember', 'Owner-Stale'],
      ['settings', 'mist', 'new configs from the owner - they will replace yours'],
      ['game server', 'mist', 'new address or password'],
    ]);
    expect(S.changeRows(status({ configChanged: true }), 'owner', [])[0].text).toBe(
      "your configs differ from your friends' (sent only with the box ticked)",
    );
  });
});

describe('counts', () => {
  it.each([
    [status(), 0, 0],
    [status({ plan: plan({ remove: ['A-B'], toggle: [mod('C-D')] }) }), 2, 2],
    [status({ serverChanged: true, configChanged: true }), 0, 1],
    [status({ plan: plan({ install: [mod('A-B')] }), serverChanged: true }), 1, 2],
  ])('plan and unpublished counts of %#', (s, plans, unpublished) => {
    expect(S.planCount(s.plan)).toBe(plans);
    expect(S.unpublishedCount(s)).toBe(unpublished);
  });

  it('counts nothing without a usable status', () => {
    expect(S.unpublishedCount(null)).toBe(0);
    expect(S.serverPlanCount(null)).toBe(0);
    expect(S.usableStatus({ error: 'Network error', checkedAt: 1 })).toBeNull();
    expect(S.serverPlanCount(status({ serverPlan: plan({ install: [mod('A-B'), mod('C-D')] }) }))).toBe(2);
  });
});

describe('labels', () => {
  it.each([
    ['Custom-Night_Sky', 'Night Sky (custom)'],
    ['Owner-Some_Mod', 'Owner-Some_Mod'],
    ['Custom-', ' (custom)'],
  ])('modLabel(%s)', (name, want) => {
    expect(S.modLabel(name)).toBe(want);
  });

  const server = (fullName: string, extra: Partial<ServerModSummary> = {}): ServerModSummary => ({
    fullName,
    version: '1.2.3',
    source: 'thunderstore',
    excluded: false,
    fileName: null,
    ...extra,
  });
  it.each([
    [server('Custom-Save_Hook', { source: 'file', fileName: 'SaveHook.zip' }), 'Save Hook', 'file SaveHook.zip'],
    [server('Owner-Some_Mod'), 'Some Mod', 'Owner, 1.2.3'],
    [server('Custom-Some_Thing'), 'Some Thing', 'Custom, 1.2.3'],
  ])('server mod %#', (m, label, detail) => {
    expect([S.serverModLabel(m.fullName), S.serverModDetail(m)]).toEqual([label, detail]);
  });
});

describe('nextExclude', () => {
  it.each([
    [['b_mod-Two'], 'Alpha-One', false, ['Alpha-One', 'b_mod-Two']],
    [['Alpha-One', 'b_mod-Two'], 'b_mod-Two', true, ['Alpha-One']],
    // Upper-case letters sort before lower-case ones; repeats collapse.
    [['zeta-A', 'Zeta-A', 'zeta-A'], 'Beta-B', false, ['Beta-B', 'Zeta-A', 'zeta-A']],
    [['Alpha-One'], 'Alpha-One', false, ['Alpha-One']],
    [[], 'Alpha-One', true, []],
  ])('%j with %s sent=%s', (list, name, send, want) => {
    expect(S.nextExclude(list, name, send)).toEqual(want);
  });
});
