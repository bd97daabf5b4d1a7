import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

/** An .ico file holding one PNG as it is (which every current browser reads). */
function icoHolding(png: Buffer): Buffer {
  const head = Buffer.alloc(22);
  head.writeUInt16LE(1, 2); // an icon
  head.writeUInt16LE(1, 4); // of one image
  head.writeUInt8(png.readUInt32BE(16) % 256, 6); // width, 0 for 256
  head.writeUInt8(png.readUInt32BE(20) % 256, 7); // height
  head.writeUInt16LE(1, 10); // colour planes
  head.writeUInt16LE(32, 12); // bits per pixel
  head.writeUInt32LE(png.length, 14);
  head.writeUInt32LE(head.length, 18); // where the image starts
  return Buffer.concat([head, png]);
}

// Browsers ask every site for /favicon.ico: the page answers with the program's own icon.
function favicon(): Plugin {
  const icon = fileURLToPath(new URL('../src/shell/icon.png', import.meta.url));
  return {
    name: 'tovik-favicon',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: icoHolding(readFileSync(icon)) });
    },
  };
}

export default defineConfig({
  plugins: [svelte(), favicon()],
  base: '/',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The program's policy allows fonts and scripts from 'self' only: never inline assets as data: URLs.
    assetsInlineLimit: 0,
    target: 'es2022',
    // The shell hashes each script file; no polyfill script or inline preload helper is wanted.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
