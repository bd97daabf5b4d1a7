// The progress bar and the notices are drawn above everything, open dialogs included. A dialog
// opened with showModal() sits in the browser's top layer and makes the rest of the page inert,
// so while one is open the status layer's host element is moved into it: drawn above the
// dialog's content and still clickable. It goes back to its place when the dialog closes.
// Moved in, the notices are still behind the dialog in meaning: their actions must not run.

let host: HTMLElement | null = null;
let home: Comment | null = null;
let moved: (inDialog: boolean) => void = () => {};
const open: HTMLElement[] = [];

function place(): void {
  if (!host || !home) return;
  const top = open.at(-1);
  if (top) {
    if (host.parentNode === top) return;
    top.append(host);
  } else {
    if (host.previousSibling === home) return;
    home.after(host);
  }
  moved(top !== undefined);
}

/**
 * Called by the status layer for its one root element; `onMoved` runs after each move (a moved
 * element loses its scroll position) with whether it now sits in an open dialog. Returns the
 * undo.
 */
export function registerStatusHost(el: HTMLElement, onMoved: (inDialog: boolean) => void = () => {}): () => void {
  host = el;
  moved = onMoved;
  home = document.createComment('status layer');
  el.before(home);
  place();
  return () => {
    home?.remove();
    host = home = null;
    moved = () => {};
  };
}

/** Called by a modal dialog once it is open; returns what puts the layer back. */
export function liftStatusLayer(dialog: HTMLElement): () => void {
  open.push(dialog);
  place();
  return () => {
    const i = open.lastIndexOf(dialog);
    if (i >= 0) open.splice(i, 1);
    place();
  };
}
