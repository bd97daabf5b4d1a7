// Pictures get their address only when they come into view: setting it costs the
// browser even for a lazily loaded image, and a list may hold hundreds of them.
import type { Attachment } from 'svelte/attachments';

const pending = new WeakMap<Element, string>();
let observer: IntersectionObserver | null = null;

function near(entries: IntersectionObserverEntry[]) {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    const img = entry.target as HTMLImageElement;
    const src = pending.get(img);
    observer?.unobserve(img);
    pending.delete(img);
    if (src !== undefined) img.src = src;
  }
}

/** Gives an image `src` once it comes into view. */
export function whenNear(src: string): Attachment<HTMLImageElement> {
  return (img) => {
    if (typeof IntersectionObserver === 'undefined') {
      img.src = src;
      return;
    }
    observer ??= new IntersectionObserver(near);
    pending.set(img, src);
    observer.observe(img);
    return () => {
      observer?.unobserve(img);
      pending.delete(img);
    };
  };
}
