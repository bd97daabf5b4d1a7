// Shared steps and readers of the browser tests.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

/**
 * Opens the page on the preview back end with `options` (e.g. { locale }), waits for the first
 * profile, runs `fn(page)` and then asks for no policy violation or page error.
 */
export async function withPreview(ctx, options, fn) {
  const server = await ctx.serveStatic(ctx.dist);
  const page = await ctx.openPage(server.url, options);
  try {
    await page.getByRole('heading', { level: 1, name: 'Friday Raid' }).waitFor();
    await fn(page);
    assert.deepEqual(page.problems, [], 'policy violations or page errors');
  } finally {
    await page.closeAll();
    await server.close();
  }
}

/** The header's button for the tab named `name`. */
export const tabButton = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: true });

/**
 * Closes every notice and card on screen with its own close button, again while new ones come
 * (the update card arrives a few seconds after start, possibly just after a round of clicks).
 */
export async function dismissNotices(page) {
  const notices = page.locator('.status-layer .toast, .status-layer .card');
  for (let round = 0; round < 100 && (await notices.count()) > 0; round++) {
    await page.evaluate(() => document.querySelectorAll('.status-layer .close').forEach((b) => b.click()));
    await notices.first().waitFor({ state: 'detached', timeout: 1000 }).catch(() => {});
  }
  assert.equal(await notices.count(), 0, `a notice stayed on screen: ${(await notices.allInnerTexts()).join(' | ')}`);
}

/** Whether the middle of `locator` is the topmost thing drawn there (nothing covers it). */
export function noticeOnTop(page, locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return hit !== null && (el.contains(hit) || hit.contains(el));
  });
}

/** Runs `fn(cdp, objectId)` with the browser's own handle of the element `locator` finds. */
async function withNode(page, locator, fn) {
  await locator.evaluate((el) => (window.__probe = el));
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'window.__probe' });
    return await fn(cdp, result.objectId);
  } finally {
    await cdp.detach();
  }
}

/** The accessible name and description the browser computes for `locator`. */
export function accessibleText(page, locator) {
  return withNode(page, locator, async (cdp, objectId) => {
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId, fetchRelatives: false });
    return { name: nodes[0].name?.value ?? '', description: nodes[0].description?.value ?? '' };
  });
}

/** Whether the input `locator` shows its whole placeholder (read from the browser's own placeholder box). */
export function placeholderFits(page, locator) {
  return withNode(page, locator, async (cdp, objectId) => {
    const { node } = await cdp.send('DOM.describeNode', { objectId, depth: -1, pierce: true });
    const find = (n) => {
      if (n.attributes?.includes('-webkit-input-placeholder')) return n;
      for (const c of [...(n.shadowRoots ?? []), ...(n.children ?? [])]) {
        const hit = find(c);
        if (hit) return hit;
      }
      return null;
    };
    const box = find(node);
    if (!box) throw new Error('no placeholder box');
    const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: box.backendNodeId });
    const { result } = await cdp.send('Runtime.callFunctionOn', {
      objectId: object.objectId,
      functionDeclaration: 'function () { return this.scrollWidth <= this.clientWidth; }',
      returnByValue: true,
    });
    return result.value;
  });
}

/** The name of the element that has the keyboard focus. */
export function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el ? (el.getAttribute('aria-label') ?? el.textContent ?? '').trim() : null;
  });
}

/** Lets notices finish rising and fonts arrive before a screenshot. */
export async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250);
}

/** Closes the notices and takes a screenshot tall enough for a whole tab, then the usual size again. */
export async function tallScreenshot(page, path) {
  await dismissNotices(page);
  await page.setViewportSize({ width: 1200, height: 1500 });
  await settle(page);
  await page.screenshot({ path });
  await page.setViewportSize({ width: 1200, height: 780 });
}

/** The page's problems less the refusals a test asked for (a command answered with an error). */
export function unexpectedProblems(page) {
  return page.problems.filter((p) => !/^400 for .*\/api\/invoke\//.test(p));
}

export const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

/** Writes a file, making its folders. */
export function writeFile(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

/** Retries `check` until it stops throwing: a status check may show the server's state before the command has saved. */
export async function eventually(check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

/** The Sync tab's change lines in `scope` as [tag, text]. */
export const changeRows = (scope) =>
  scope.locator('.sync-changes li').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('.tag').textContent, r.querySelector('.text').textContent]),
  );

/**
 * For `page.addInitScript`: records the notifications the page asks for in `window.__notes`, and
 * lets the test take the window's focus away with `window.__unfocused`.
 */
export function watchNotifications() {
  window.__notes = [];
  const Real = window.Notification;
  window.Notification = new Proxy(Real, {
    construct(target, args) {
      window.__notes.push([args[0], args[1]?.body]);
      return Reflect.construct(target, args);
    },
  });
  const hasFocus = Document.prototype.hasFocus;
  Document.prototype.hasFocus = function () {
    return window.__unfocused ? false : hasFocus.call(this);
  };
}
