// Starts the real back end in browser mode (`build/tovik --serve`) with a fresh home folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/**
 * Resolves to { url, home, dataDir, stop } once the program has printed its address with the key.
 * `prepare(dataDir)`, when given, fills the data folder before the program starts.
 */
export function startTovikServe(root, extraArgs = [], timeoutMs = 20_000, prepare = null) {
  const home = mkdtempSync(join(tmpdir(), 'tovik-e2e-'));
  const dataDir = join(home, 'data', 'Tovik');
  prepare?.(dataDir);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    // The test hosts are reached through --test-connect-to, never through a proxy.
    NO_PROXY: '*',
  };
  const child = spawn(join(root, 'build', 'tovik'), ['--serve', ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const stop = async () => {
    // Idempotent: a program ended by a signal has no exit code, only its signal.
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    rmSync(home, { recursive: true, force: true });
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      void stop();
      reject(new Error(`tovik --serve printed no address in ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    const look = (chunk) => {
      output += chunk;
      const m = /http:\/\/127\.0\.0\.1:\d+\/#key=[^\s]+/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[0], home, dataDir, stop });
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tovik --serve exited with ${code}:\n${output}`));
    });
  });
}
