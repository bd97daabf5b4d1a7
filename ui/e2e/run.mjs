// Runs every e2e/*.e2e.mjs file against Debian's Chromium. Each file default-exports a list of
// { name, requires?: [paths relative to the repository root], run(ctx) }.
import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { serveStatic } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '..');
const root = resolve(ui, '..');
const dist = join(root, 'dist');
const artifacts = join(root, 'test-artifacts');

if (!existsSync(join(dist, 'index.html'))) {
  console.log('dist/ is missing: building the page first');
  const r = spawnSync('npm', ['run', 'build'], { cwd: ui, stdio: 'inherit' });
  if (r.status !== 0) process.exit(1);
}
mkdirSync(artifacts, { recursive: true });

const only = process.argv[2];
const files = readdirSync(here)
  .filter((f) => f.endsWith('.e2e.mjs'))
  .filter((f) => !only || f.includes(only))
  .sort();

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});

// A 2 x 2 gold picture, the stand-in for every package icon.
const iconPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGN4vtUPiBggFAA4CgepFql5egAAAABJRU5ErkJggg==',
  'base64',
);

/** Opens a page that records policy violations, page errors and console errors as problems. */
async function openPage(url, { locale = 'en-GB', viewport = { width: 1200, height: 780 } } = {}) {
  const context = await browser.newContext({ locale, viewport, deviceScaleFactor: 1 });
  // Tests never leave the machine: package pictures get a local one, anything else is refused.
  await context.route(
    (u) => !['127.0.0.1', 'localhost'].includes(u.hostname),
    (route) =>
      new URL(route.request().url()).hostname === 'gcdn.thunderstore.io'
        ? route.fulfill({ contentType: 'image/png', body: iconPng })
        : route.abort('blockedbyclient'),
  );
  const page = await context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`),
    );
  });
  page.on('console', (msg) => {
    const text = msg.text();
    // Failed loads are judged by their responses below, where the address is known.
    if (/^Failed to load resource/.test(text)) return;
    if (msg.type() === 'error' || /Content Security Policy|Refused to/i.test(text)) problems.push(text);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`${res.status()} for ${res.url()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.goto(url);
  page.problems = problems;
  page.closeAll = () => context.close();
  return page;
}

const ctx = { browser, root, ui, dist, artifacts, serveStatic, openPage };
let passed = 0;
let failed = 0;
let skipped = 0;

for (const file of files) {
  const tests = (await import(pathToFileURL(join(here, file)).href)).default;
  for (const test of tests) {
    const label = `${file} › ${test.name}`;
    const missing = (test.requires ?? []).filter((p) => !existsSync(join(root, p)));
    if (missing.length) {
      skipped++;
      console.log(`skip  ${label} (needs ${missing.join(', ')})`);
      continue;
    }
    const started = Date.now();
    try {
      await test.run(ctx);
      passed++;
      console.log(`ok    ${label} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL  ${label}\n      ${String(err?.stack ?? err).split('\n').join('\n      ')}`);
    }
  }
}

await browser.close();
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed ? 1 : 0);
