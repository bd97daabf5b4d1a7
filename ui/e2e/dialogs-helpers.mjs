// Shared steps of the dialog tests.

/**
 * Opens a dialog by putting a record into the page's store, as the screens do. `make` runs in the
 * page with the store and `arg` (plain data) and returns the record.
 */
export async function openDialog(page, make, arg = null) {
  await page.evaluate(
    `(() => { const s = window.tovikPage.uiStore; s.dialog = (${make.toString()})(s, ${JSON.stringify(arg)}); })()`,
  );
}

/** Whether the middle of `locator` is the topmost thing drawn there (nothing covers it). */
export function noticeOnTop(page, locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return hit !== null && (el.contains(hit) || hit.contains(el));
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
