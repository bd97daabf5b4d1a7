// Starts the sync-server stand-in (`build/tests/sync_server`): plain HTTP on 127.0.0.1, as a
// user may run a sync server, with a control address for what a test sets and reads.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

export const syncServerBinary = 'build/tests/sync_server';

/**
 * Resolves to { url, profile(code), setPlugins(code, mods), setLayerError(code, text),
 * addFile(code, bytes), requests(), clearRequests(), addFault(fault), clearFaults(),
 * share(name), publish(code, token, manifest), stop() }.
 */
export function startSyncServer(root, timeoutMs = 10_000) {
  const child = spawn(join(root, syncServerBinary), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.end(); // it serves until its input closes
    await exited;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`sync_server printed no address in ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    const look = (chunk) => {
      output += chunk;
      const line = output.split('\n').find((l) => l.startsWith('{'));
      if (!line) return;
      clearTimeout(timer);
      const { server, control } = JSON.parse(line);
      resolve(client(server, control, stop));
    };
    child.stdout.on('data', look);
    child.stderr.on('data', (c) => (output += c));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`sync_server exited with ${code}:\n${output}`));
    });
  });
}

async function call(base, method, path, body) {
  const init = { method };
  if (body !== undefined) init.body = Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const res = await fetch(base + path, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

function client(url, control, stop) {
  const code = (c) => `/profiles/${encodeURIComponent(c)}`;
  return {
    url,
    /** The shared profile as the stand-in keeps it, with `answer`, what a download gets. */
    profile: (c) => call(control, 'GET', code(c)),
    /** What the game server's plugin folder holds: wire mods (`full_name`, `version`, ...). */
    setPlugins: (c, mods) => call(control, 'PUT', `${code(c)}/plugins`, mods),
    setLayerError: (c, error) => call(control, 'PUT', `${code(c)}/layer-error`, { error }),
    addFile: (c, bytes) => call(control, 'POST', `${code(c)}/files`, Buffer.from(bytes)),
    /** Every request so far: { method, path, authorized }. */
    requests: () => call(control, 'GET', '/requests'),
    clearRequests: () => call(control, 'DELETE', '/requests'),
    /**
     * { method, path, status, body, delayMs, times, shape }: the next matching requests get it;
     * shape 'cut' sends half the body and drops the connection.
     */
    addFault: (fault) => call(control, 'POST', '/faults', fault),
    clearFaults: () => call(control, 'DELETE', '/faults'),
    /** Registers a shared profile through the sync API, as an owner would: { code, token }. */
    share: (name) => call(url, 'POST', '/api/profiles', { name }),
    /** Publishes a revision through the sync API with a config archive, an empty one unless given. */
    publish: async (c, token, manifest, config = emptyZip) => {
      const form = new FormData();
      form.append('manifest', JSON.stringify(manifest));
      form.append('config', new Blob([config], { type: 'application/zip' }), 'config.zip');
      const res = await fetch(`${url}/api/profiles/${encodeURIComponent(c)}`, {
        method: 'PUT',
        headers: { Authorization: `Bearer ${token}` },
        body: form,
      });
      if (!res.ok) throw new Error(`publish: ${res.status} ${await res.text()}`);
      return res.json();
    },
    stop,
  };
}

// A zip archive without entries: the end-of-directory record alone.
const emptyZip = Buffer.from([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]);
