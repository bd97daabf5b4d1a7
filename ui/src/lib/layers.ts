// The progress bar and the notices are drawn above everything, open dialogs included. A dialog
// opened with showModal() sits in the browser's top layer and makes the rest of the page inert,
// so while one is open the status layer's host element is moved into it: drawn above the
// dialog's content and still clickable. It goes back to its place when the dialog closes.

let host: HTMLElement | null = null;
let home: Comment | null = null;
const open: HTMLElement[] = [];

function place(): void {
  if (!host || !home) return;
  const top = open.at(-1);
  if (top) {
    if (host.parentNode !== top) top.append(host);
  } else if (host.previousSibling !== home) {
    home.after(host);
  }
}

/** Called by the status layer for its one root element; returns the undo. */
export function registerStatusHost(el: HTMLElement): () => void {
  host = el;
  home = document.createComment('status layer');
  el.before(home);
  place();
  return () => {
    home?.remove();
    host = home = null;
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
