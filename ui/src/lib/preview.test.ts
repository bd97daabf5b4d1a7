import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Profile, SyncStatus } from './types';

type Preview = typeof import('./preview');
let P: Preview;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  P = await import('./preview');
});

afterEach(() => {
  vi.useRealTimers();
});

/** Runs a command and reports its answer (or refusal) and how long it took in fake time. */
async function call(command: string, args: Record<string, unknown> = {}) {
  const start = Date.now();
  const settled = P.previewBackend(command, args).then(
    (value) => ({ ok: true, value, error: undefined as unknown }),
    (error: unknown) => ({ ok: false, value: undefined as unknown, error }),
  );
  await vi.runAllTimersAsync();
  return { ...(await settled), ms: Date.now() - start };
}

describe('previewBackend', () => {
  it.each(['sync_join', 'r2_import_code', 'install_app_update', 'no_such_command'])(
    'refuses %s after 120 ms with the Polish preview message',
    async (command) => {
      const r = await call(command, {});
      expect(r).toMatchObject({ ok: false, error: `Tryb podglądu: ${command} działa tylko w aplikacji` });
      expect(r.ms).toBeGreaterThanOrEqual(120);
    },
  );

  it('answers a profile that is gone in the page language', async () => {
    const { uiLanguage } = await import('./i18n.svelte');
    uiLanguage.current = 'en';
    expect(await call('toggle_mod', { profileId: 'gone', fullName: 'a-b', enabled: true })).toMatchObject({
      ok: false,
      error: 'No such profile',
    });
    uiLanguage.current = 'pl';
    expect((await call('sync_check', { profileId: 'gone' })).error).toBe('Nie ma takiego profilu');
  });

  it('answers after 120 ms, and a game start after 620 ms', async () => {
    expect((await call('get_settings')).ms).toBe(120);
    expect((await call('launch_game', { profileId: null })).ms).toBe(620);
  });

  it('hands out copies: only commands change the sample profiles', async () => {
    const first = (await call('list_profiles')).value as Profile[];
    first[0].name = 'changed in the page';
    const id = first[1].id;
    await call('rename_profile', { id, name: '  Renamed  ' });
    const again = (await call('list_profiles')).value as Profile[];
    expect(again[0].name).not.toBe('changed in the page');
    expect(again[1].name).toBe('  Renamed  ');
  });

  it('shows the follower what the owner published and applies it', async () => {
    const [, , follower] = (await call('list_profiles')).value as Profile[];
    const status = (await call('sync_check', { profileId: follower.id })).value as SyncStatus;
    expect(status.upToDate).toBe(false);
    expect(status.configChanged).toBe(true);
    expect(status.serverChanged).toBe(true);
    expect(status.plan.install.some((m) => m.custom)).toBe(true);

    const applied = (await call('sync_apply', { profileId: follower.id, approveCustom: false })).value as Profile;
    expect(applied.mods.some((m) => m.custom)).toBe(false);
    expect(applied.mods.filter((m) => m.localExtra).map((m) => m.fullName)).toEqual(['Nordlys-MapPins']);
    const after = (await call('sync_check', { profileId: follower.id })).value as SyncStatus;
    expect(after.plan.install.map((m) => m.fullName)).toEqual(['Custom-KasiaHouseRules']);
    expect(after.configChanged || after.serverChanged).toBe(false);
  });

  it('adds a custom mod under a cleaned name and raises its version when added again', async () => {
    const [owner] = (await call('list_profiles')).value as Profile[];
    const args = { profileId: owner.id, path: 'C:\\mods\\My Mod (v2).DLL', name: 'My Mod (v2).DLL' };
    await call('add_custom_mod', args);
    const p = (await call('add_custom_mod', args)).value as Profile;
    expect(p.mods.find((m) => m.fullName === 'Custom-My_Mod_v2_')).toMatchObject({
      version: '1.0.1',
      custom: { file_name: 'My Mod (v2).DLL', sha256: 'c'.repeat(64), size: 31_744 },
    });
  });
});
