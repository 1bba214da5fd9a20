// What the Node tests share: the built corvane-server run as a child process on a free loopback
// port with a store of its own, and plain HTTP calls that show every header and byte of an answer.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function serverBinary() {
  const binary = process.env.CORVANE_SERVER;
  if (!binary) throw new Error('CORVANE_SERVER must name the built corvane-server');
  return binary;
}

// A loopback port kept off every automatic choice for a minute: its connection is closed by the
// accepting side first and stays in TIME_WAIT there, while the server (binding with SO_REUSEADDR)
// may take it. A port that was merely free could go to another process's client socket first.
export async function freePort() {
  const probe = net.createServer((accepted) => accepted.end());
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  const client = net.connect(port, '127.0.0.1');
  client.resume();
  await once(client, 'close');
  probe.close();
  await once(probe, 'close');
  return port;
}

// One HTTP request; resolves to { status, headers (lower-case names), body (text) }.
export function call(base, method, path, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(new URL(path, base), { method, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({
        status: response.statusCode,
        headers: response.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

// A running corvane-server. `location` is its -db value; without one it gets a SQLite file in a
// temporary directory that stop() removes.
export class Server {
  static async start({ location } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'corvane-node-'));
    const port = await freePort();
    const child = spawn(serverBinary(),
      ['-port', String(port), '-db', location ?? join(dir, 'store.db')],
      { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const server = new Server(child, dir, port);
    await server.#waitReady();
    return server;
  }

  #child;
  #dir;
  #stderr = '';
  #exited;

  constructor(child, dir, port) {
    this.#child = child;
    this.#dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    child.stdout.resume();
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { this.#stderr += text; });
    this.#exited = once(child, 'exit');
    // However the test process ends, also when a hook failed before stop() could run.
    const kill = () => child.kill('SIGKILL');
    process.once('exit', kill);
    child.once('exit', () => process.off('exit', kill));
  }

  // What the server wrote to standard error so far: its request log.
  log() { return this.#stderr; }

  async #waitReady() {
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline) {
      if (this.#child.exitCode !== null) break;
      try {
        const answer = await call(this.base, 'GET', '/health');
        if (answer.status === 200) return;
      } catch {
        // not listening yet
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await this.stop();
    throw new Error(`corvane-server did not become ready:\n${this.#stderr}`);
  }

  async stop() {
    if (this.#child.exitCode === null && this.#child.signalCode === null) {
      this.#child.kill('SIGTERM');
      const timer = setTimeout(() => this.#child.kill('SIGKILL'), 10_000);
      await this.#exited;
      clearTimeout(timer);
    }
    rmSync(this.#dir, { recursive: true, force: true });
  }
}

// A site id that no earlier run has used, so that tests on a shared database stay apart.
export function freshSite(prefix) {
  return `${prefix}-${process.pid}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

// A new, empty database on the PostgreSQL server that `url` names (made with psql, outside the
// code under test); drop() removes it again.
export function freshPostgresDatabase(url) {
  const name = `corvane_node_${process.pid}_${Math.random().toString(36).slice(2, 10)}`;
  const admin = (sql) => execFileSync('psql', [url, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c', sql],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  admin(`CREATE DATABASE ${name}`);
  const location = new URL(url);
  location.pathname = `/${name}`;
  return { location: location.href, drop: () => admin(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`) };
}
