// Shared steps of the dialog tests.

/** Closes every notice and card on screen with its own close button. */
export async function dismissNotices(page) {
  await page.evaluate(() => document.querySelectorAll('.status-layer .close').forEach((b) => b.click()));
  await page.locator('.status-layer .toast, .status-layer .card').first().waitFor({ state: 'detached' });
}

/** Whether the middle of `locator` is the topmost thing drawn there (nothing covers it). */
export function noticeOnTop(page, locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return hit !== null && (el.contains(hit) || hit.contains(el));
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

/** The page's problems less the refusals a test asked for (a command answered with an error). */
export function unexpectedProblems(page) {
  return page.problems.filter((p) => !/^400 for .*\/api\/invoke\//.test(p));
}
