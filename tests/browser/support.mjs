// What the Node tests share: the built corvane-server run as a child process on a free loopback
// port with a store of its own, corvane-admin run against that store, plain HTTP calls that show
// every header and byte of an answer, and the inline editor's page in headless Chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function serverBinary() {
  const binary = process.env.CORVANE_SERVER;
  if (!binary) throw new Error('CORVANE_SERVER must name the built corvane-server');
  return binary;
}

export function adminBinary() {
  const binary = process.env.CORVANE_ADMIN;
  if (!binary) throw new Error('CORVANE_ADMIN must name the built corvane-admin');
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
      // A gzip body is read as what it holds; `wireBytes` tells what was sent.
      response.on('end', () => {
        const wire = Buffer.concat(chunks);
        const coded = response.headers['content-encoding'] === 'gzip' && wire.length > 0;
        resolve({
          status: response.statusCode,
          headers: response.headers,
          body: (coded ? gunzipSync(wire) : wire).toString('utf8'),
          wireBytes: wire.length,
        });
      });
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

// An event stream (GET /api/events): once its head has come, `started()` runs; resolves to
// { status, headers, body } when the body holds `events` events (then the stream is closed), or
// rejects after `ms`.
export function streamEvents(base, path, { headers = {}, events = 1, started = async () => {}, ms = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    let done = false;
    const timer = setTimeout(() => { done = true; request.destroy(); reject(new Error(`${path}: no ${events} events in ${ms} ms`)); }, ms);
    const request = http.request(new URL(path, base), { method: 'GET', headers, agent: false }, (response) => {
      let body = '';
      started().catch(reject);
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        body += chunk;
        if ((body.match(/^event: /gm) ?? []).length < events) return;
        clearTimeout(timer);
        done = true;
        request.destroy();
        resolve({ status: response.statusCode, headers: response.headers, body });
      });
    });
    request.on('error', (error) => { if (!done) reject(error); });
    request.end();
  });
}

// A running corvane-server. `location` is its -db value; without one it gets a SQLite file in a
// temporary directory that stop() removes. `env` is added to the server's environment
// (CORVANE_ALLOWED_ORIGINS, CORVANE_PRIVATE_READS, ...); `port`, when given, is the one it
// listens on (that of a server stopped before, say), else a free one.
export class Server {
  static async start({ location, env = {}, port: wanted } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'corvane-node-'));
    const port = wanted ?? await freePort();
    const db = location ?? join(dir, 'store.db');
    const child = spawn(serverBinary(), ['-port', String(port), '-db', db],
      { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    const server = new Server(child, dir, port, db);
    await server.#waitReady();
    return server;
  }

  #child;
  #dir;
  #stderr = '';
  #exited;

  constructor(child, dir, port, location) {
    this.#child = child;
    this.#dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.location = location;  // the -db value, for corvane-admin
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

// corvane-admin with `-db location` and `args`; its standard output. Fails with its standard
// error when it exits other than 0.
export function admin(location, ...args) {
  try {
    return execFileSync(adminBinary(), ['-db', location, ...args],
      { encoding: 'utf8', timeout: 10_000, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    throw new Error(`corvane-admin ${args.join(' ')} failed (${error.status ?? error.signal}): ${error.stderr}`);
  }
}

const kSecret = /^cvt_[A-Za-z0-9_-]{43}$/;

// A new token in the store at `location`; resolves to its secret.
export function createToken(location, { name, sites, readOnly = false }) {
  const args = ['token', 'create', '--name', name, ...sites.flatMap((site) => ['--site', site])];
  if (readOnly) args.push('--read-only');
  const out = admin(location, ...args);
  if (!out.endsWith('\n') || !kSecret.test(out.slice(0, -1))) {
    throw new Error(`token create printed more or other than a secret and a newline: ${JSON.stringify(out)}`);
  }
  return out.slice(0, -1);
}

// The tokens in force, as `token list` prints them: [{ id, name, sites, readOnly, ... }].
export function listTokens(location) {
  const [header, ...rows] = admin(location, 'token', 'list').split('\n').filter((line) => line !== '');
  if (header.split('\t')[0] !== 'ID') throw new Error(`unexpected token list header: ${header}`);
  return rows.map((row) => {
    const [id, name, sites, readOnly, created, createdBy, lastUsed] = row.split('\t');
    return { id, name, sites: sites.split(','), readOnly: readOnly === 'yes', created, createdBy, lastUsed };
  });
}

// Revokes the one token in force named `name`.
export function revokeToken(location, name) {
  const matches = listTokens(location).filter((token) => token.name === name);
  if (matches.length !== 1) throw new Error(`${matches.length} tokens in force are named ${name}`);
  admin(location, 'token', 'revoke', matches[0].id);
}

// Polls `check` (async, true when done) every 50 ms for at most `ms`; fails naming `what`.
export async function waitUntil(what, check, ms = 5_000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const kPageDir = join(repoRoot, 'examples', 'inline-editor');
const kPageTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

// The inline editor's files on 127.0.0.1:`port`, as any static web server would serve them; the
// page is reached as http://localhost:PORT and http://127.0.0.1:PORT, two origins.
export async function servePage(port) {
  const server = http.createServer(async (request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const file = normalize(join(kPageDir, path === '/' ? 'index.html' : path));
    try {
      if (!file.startsWith(kPageDir)) throw new Error('outside the page');
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': kPageTypes[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

// Headless Chromium, the binary that CORVANE_CHROMIUM names.
export function launchBrowser() {
  const executablePath = process.env.CORVANE_CHROMIUM;
  if (!executablePath) throw new Error('CORVANE_CHROMIUM must name the chromium binary');
  // Chromium's sandbox cannot start as root; everyone else keeps it.
  return chromium.launch({ executablePath, chromiumSandbox: process.getuid() !== 0 });
}

// One request of each content operation on item `id` of `site`, as [operationId, method, path,
// body]: what a check of every operation's refusals sends.
export function everyOperation(site, id) {
  const q = encodeURIComponent;
  const item = `/api/content/${q(id)}`;
  const json = JSON.stringify;
  return [
    ['GetContent', 'GET', `${item}?site_id=${q(site)}`],
    ['GetAllContent', 'GET', `/api/content?site_id=${q(site)}`],
    ['GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}&ids=${q(id)}`],
    ['GetContentVersions', 'GET', `${item}/versions?site_id=${q(site)}`],
    ['CreateContent', 'POST', `/api/content?site_id=${q(site)}`, json({ id: 'locked', value: 'x', type: 'text' })],
    ['UpdateContent', 'PUT', `${item}?site_id=${q(site)}`, json({ value: 'x' })],
    ['DeleteContent', 'DELETE', `${item}?site_id=${q(site)}`],
    ['RollbackContent', 'POST', `${item}/rollback?site_id=${q(site)}`, json({ version_id: 1 })],
    ['GetEvents', 'GET', `/api/events?site_id=${q(site)}`],
  ];
}

// The creates that the store or the body check refuses, once "hero" exists in `site`, as
// [status, body]: the key taken, a type outside the three, and bodies that are no request record.
export function refusedCreates(site) {
  const json = JSON.stringify;
  return [
    [500, json({ id: 'hero', site_id: site, value: 'again', type: 'text' })],
    [500, json({ id: 'odd', site_id: site, value: 'x', type: 'html' })],
    ...['', '[1]', '{"id": 5}', '{'].map((bad) => [400, bad]),
  ];
}

// The inline editor opened in `context` from `origin` against the server at `apiBase`, for
// `site`, once it has loaded (or failed to), without an error of its own: the page, the answers
// of the server it got, and its requests to the server that the browser refused. `live` opens
// it following the site's changes.
export async function openPage(context, { origin, apiBase, site, live = false }) {
  const page = await context.newPage();
  const apiCalls = [];
  const refused = [];
  page.on('response', (response) => {
    if (response.url().startsWith(apiBase)) apiCalls.push(response);
  });
  page.on('requestfailed', (request) => {
    if (request.url().startsWith(apiBase)) refused.push(request);
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.goto(`${origin}/?api=${encodeURIComponent(apiBase)}&site=${encodeURIComponent(site)}${live ? '&live=1' : ''}`);
  await page.waitForFunction(() => ['ready', 'failed'].includes(document.documentElement.dataset.corvane),
    null, { timeout: 30_000 });
  assert.deepEqual(pageErrors, []);
  return { page, apiCalls, refused, pageErrors };
}

// Types `text` over the element's text, then clicks on the empty page, which ends the edit.
export async function replaceText(page, selector, text) {
  await page.click(selector);
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.type(text);
  await page.mouse.click(5, page.viewportSize().height - 5);
}
