import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, unmount } from 'svelte';
import Icon from './Icon.svelte';
import StatusLayer from './StatusLayer.svelte';
import ModalProbe from './ModalProbe.test.svelte';
import { uiStore } from '../lib/state.svelte';
import { mounted, render, unmountAll } from '../test/support';

afterEach(() => {
  unmountAll();
  uiStore.progress = null;
  uiStore.toasts = [];
});

describe('Icon', () => {
  it('draws a known icon as one path and an unknown one as an empty square', () => {
    const known = render(Icon, { name: 'search' }).querySelector('svg')!;
    expect(known.getAttribute('width')).toBe('18');
    expect(known.querySelectorAll('path')).toHaveLength(1);
    expect(known.getAttribute('fill')).toBe('none');
    const unknown = render(Icon, { name: 'nope', size: 24 }).querySelector('svg')!;
    expect(unknown.getAttribute('width')).toBe('24');
    expect(unknown.querySelector('path')).toBeNull();
    expect(render(Icon, { name: 'play' }).querySelector('svg')!.getAttribute('fill')).toBe('currentColor');
  });
});

describe('StatusLayer progress', () => {
  it.each([
    [{ label: 'Index', done: 0, total: 0 }, null],
    [{ label: 'Pack', done: 50, total: 200 }, '25%'],
    [{ label: 'Pack', done: 999, total: 500 }, '100%'],
  ])('%j shows %s', (progress, shown) => {
    const el = render(StatusLayer);
    uiStore.progress = progress;
    flushSync();
    expect(el.querySelector('[role="status"]')?.textContent).toContain(progress.label);
    expect(el.querySelector('.percent')?.textContent ?? null).toBe(shown);
    expect(el.querySelector('.sliding') !== null).toBe(shown === null);
  });
});

describe('Modal', () => {
  function openModal() {
    const onclose = vi.fn();
    const layer = render(StatusLayer);
    const target = render(ModalProbe, { onclose });
    const dialog = target.querySelector('dialog')!;
    return { onclose, layer, dialog, field: dialog.querySelector('input')! };
  }

  // A click goes to the nearest element that holds both the press and the release: the dialog
  // element itself when either was on the backdrop.
  const press = (down: Element, clicked: Element) => {
    down.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    clicked.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  };

  it('closes once on Escape and on a press that starts and ends on the backdrop', () => {
    const { onclose, dialog, field } = openModal();
    expect(dialog.open).toBe(true);
    expect(document.activeElement).toBe(field);
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(onclose).toHaveBeenCalledTimes(1);
    press(dialog, dialog);
    expect(onclose).toHaveBeenCalledTimes(2);
    expect(dialog.open).toBe(true); // the owner removes it
  });

  it('stays open when a press inside the window is released on the backdrop', () => {
    const { onclose, dialog, field } = openModal();
    press(field, dialog);
    expect(onclose).not.toHaveBeenCalled();
  });

  it('gives the focus back to what had it when the window is removed', () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const { field } = openModal();
    expect(document.activeElement).toBe(field);
    unmount(mounted.pop()!);
    flushSync();
    expect(document.activeElement).toBe(opener);
  });

  it('lets a notice over it be closed but not act, until it is removed', () => {
    const run = vi.fn();
    uiStore.toasts = [
      { id: 1, kind: 'update', text: '2 mods to add', title: 'New changes', key: 'sync-a', action: { label: 'Sync now', run } },
      { id: 2, kind: 'update', text: 'v0.3.0', title: 'New version', key: 'app-update', action: { label: 'Update', run } },
    ];
    const { layer } = openModal();
    const buttons = () => [...layer.ownerDocument.querySelectorAll<HTMLButtonElement>('.status-layer button')];
    const action = (label: string) => buttons().find((b) => b.textContent!.trim() === label)!;
    expect([action('Sync now').disabled, action('Update').disabled]).toEqual([true, true]);
    action('Update').click();
    expect(run).not.toHaveBeenCalled();
    // The first card's own close button.
    buttons().find((b) => b.classList.contains('corner'))!.click();
    flushSync();
    expect(uiStore.toasts.map((t) => t.id)).toEqual([2]);
    unmount(mounted.pop()!);
    flushSync();
    action('Update').click();
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('holds the status layer while open and gives it back when removed', () => {
    const { layer, dialog } = openModal();
    const host = document.querySelector('.status-layer')!;
    expect(host.parentElement).toBe(dialog);
    unmount(mounted.pop()!);
    flushSync();
    expect(host.parentElement).toBe(layer);
  });
});
