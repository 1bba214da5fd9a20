// The API description (docs/openapi.yaml) as a third-party validator reads it: a proxy in front
// of the real server checks every exchange with openapi-backend (its request validation, and its
// checks of a JSON answer's body and of an answer's headers for the status), and marks an answer
// that the description does not allow with an `x-contract-violations` header; the answer itself
// goes on unchanged. Every operation is sent through it with its error answers, and none may be
// flagged. Text bodies, and the methods that no operation of a path has (the server's 405, and
// /health on every method), are checked directly against what the description says of them.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { gunzipSync } from 'node:zlib';
import addFormats from 'ajv-formats';
import OpenAPIBackend from 'openapi-backend';
import { Contract, loadDescription } from './openapi.mjs';
import {
  Server, call, createToken, everyOperation, freshSite, refusedCreates, revokeToken, waitUntil,
} from './support.mjs';

const doc = loadDescription();

// The query as the description's parameters name it: every value of a repeated key, and an
// array for a key that ends in "[]" (the bulk read's ids[]), which qs-style parsing would rename.
function queryOf(url) {
  const query = {};
  for (const [key, value] of url.searchParams) {
    if (key.endsWith('[]') || key in query) query[key] = [].concat(query[key] ?? [], value);
    else query[key] = value;
  }
  return query;
}

function bodyOf(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

// The upstream's answer to the request, its body as the bytes sent (compressed ones too).
function forward(url, request, body) {
  return new Promise((resolve, reject) => {
    const upstream = http.request(url, { method: request.method, headers: request.headers, agent: false }, (answer) => {
      bodyOf(answer).then((bytes) => resolve({ status: answer.statusCode, headers: answer.headers, body: bytes }), reject);
    });
    upstream.on('error', reject);
    upstream.end(body.length > 0 ? body : undefined);
  });
}

// A proxy in front of `upstream`. `checkRequests`: whether a request that the description does not
// describe is refused (422, with the validator's findings as {validation: [{location, code}]})
// instead of forwarded; the error answers need requests that it does not describe (no site_id,
// bodies that are not JSON), so the main proxy forwards every request.
class Proxy {
  static async start(upstream, { checkRequests }) {
    // The validator's own check of the document knows OpenAPI 3.0 only; the description is 3.1,
    // which the API description test validates (api-contract), so that check is skipped.
    const api = new OpenAPIBackend({
      definition: structuredClone(doc), quick: true, validate: true, customizeAjv: (ajv) => addFormats(ajv),
    });
    await api.init();
    const proxy = new Proxy(api, upstream, checkRequests);
    await new Promise((resolve) => proxy.#server.listen(0, '127.0.0.1', resolve));
    proxy.base = `http://127.0.0.1:${proxy.#server.address().port}`;
    return proxy;
  }

  #api;
  #upstream;
  #checkRequests;
  #server;

  constructor(api, upstream, checkRequests) {
    this.#api = api;
    this.#upstream = upstream;
    this.#checkRequests = checkRequests;
    this.#server = http.createServer((request, response) => {
      this.#serve(request, response).catch((error) => {
        response.writeHead(502, { 'content-type': 'text/plain' }).end(String(error));
      });
    });
  }

  async stop() {
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  async #serve(request, response) {
    const body = await bodyOf(request);
    const url = new URL(request.url, this.#upstream);
    const text = body.toString('utf8');
    let parsed = text;
    try {
      parsed = text === '' ? undefined : JSON.parse(text);
    } catch {
      // not JSON: validated as the text it is
    }
    const exchange = { method: request.method, path: url.pathname, query: queryOf(url), headers: request.headers, body: parsed };
    const operation = this.#api.matchOperation(exchange);
    if (this.#checkRequests) {
      // A path that no operation takes is refused as such: the router's own answers are not the
      // description's.
      const checked = operation ? this.#api.validateRequest(exchange, operation)
        : { valid: false, errors: [{ instancePath: '/path', keyword: 'unmatched' }] };
      if (!checked.valid) {
        const validation = checked.errors.map((error) => ({
          location: error.instancePath.split('/').filter((part) => part !== ''), code: error.keyword,
        }));
        response.writeHead(422, { 'content-type': 'application/json' }).end(JSON.stringify({ validation }));
        return;
      }
    }
    const answer = await forward(url, request, body);
    const headers = { ...answer.headers };
    if (operation) {
      const wire = answer.body;
      const plain = headers['content-encoding'] === 'gzip' && wire.length > 0 ? gunzipSync(wire) : wire;
      const problems = this.#problems(operation, { ...answer, body: plain.toString('utf8') });
      if (problems.length > 0) headers['x-contract-violations'] = JSON.stringify(problems);
    }
    response.writeHead(answer.status, headers).end(answer.body);
  }

  // What the validator finds wrong with an answer to the operation.
  #problems(operation, answer) {
    const described = operation.responses?.[String(answer.status)];
    if (!described) return [`status ${answer.status} is not described`];
    const problems = [];
    const type = answer.headers['content-type'];
    if (!described.content) {
      if (answer.body !== '' || type !== undefined) problems.push('a body where none is described');
    } else if (!(type in described.content)) {
      problems.push(`Content-Type ${type} is not described`);
    } else if (type === 'application/json') {
      const body = this.#api.validateResponse(JSON.parse(answer.body), operation, answer.status);
      problems.push(...(body.errors ?? []).map((error) => `body${error.instancePath}: ${error.message}`));
    }
    const headers = this.#api.validateResponseHeaders(answer.headers, operation, {
      statusCode: answer.status, setMatchType: 'superset',
    });
    problems.push(...(headers.errors ?? []).map((error) => `${error.instancePath.slice(1)}: ${error.message}`));
    return problems;
  }
}

// What the proxy says about an answer that it found outside the description; nothing when none.
function flagged(answer) {
  const violations = answer.headers['x-contract-violations'];
  return violations === undefined ? [] : JSON.parse(violations);
}

const kMethodOrder = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'OPTIONS'];
const kProbedMethods = ['GET', 'POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH', 'TRACE'];

// The methods that the described operations serve on a concrete path: those of every described
// path that it fits, HEAD with GET, in the server's order.
function describedMethods(path) {
  const methods = new Set();
  for (const [template, item] of Object.entries(doc.paths)) {
    if (!new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`).test(path)) continue;
    for (const method of kProbedMethods) {
      if (item[method.toLowerCase()]) methods.add(method);
    }
  }
  if (methods.has('GET')) methods.add('HEAD');
  return kMethodOrder.filter((method) => methods.has(method));
}

// Statuses that this run cannot give through the proxy: a healthy store fails no read or delete,
// the proxy reads a body of at most 10 MB, short of the server's 16 MiB limit, and it checks
// whole answers, which an event stream never is (api-contract checks the stream's 200).
const kUnprovokable = new Set([
  'GetAllContent 500', 'GetBulkContent 500', 'GetContent 500', 'GetContentVersions 500', 'DeleteContent 500',
  'CreateContent 413', 'UpdateContent 413', 'RollbackContent 413', 'GetEvents 200',
]);

describe('live answers through the validating proxy', () => {
  const site = freshSite('proxy');
  const otherSite = `${site}-other`;
  const contract = new Contract(doc);
  const seen = new Set();
  const json = (value) => JSON.stringify(value);
  const q = encodeURIComponent;
  let server;
  let proxy;
  let strict;

  // Sends a request through the proxy; the answer must be the server's, with `status`, unflagged.
  async function expect(operationId, method, path, status, { body, headers } = {}) {
    const answer = await call(proxy.base, method, path, { body, headers });
    assert.deepEqual(flagged(answer), [], `${method} ${path} (${operationId})`);
    assert.equal(answer.status, status, `${method} ${path}: ${answer.body}`);
    seen.add(`${operationId} ${status}`);
    return { ...answer, json: answer.headers['content-type'] === 'application/json' ? JSON.parse(answer.body) : undefined };
  }

  before(async () => {
    // Private reads, so that the reads' 403 can be given once tokens are in force, and a scrape
    // token that the tokens test makes, so that /metrics refuses every scrape until then.
    server = await Server.start({ env: { CORVANE_PRIVATE_READS: '1', CORVANE_METRICS_TOKEN: 'proxy-scraper' } });
    [proxy, strict] = await Promise.all([
      Proxy.start(server.base, { checkRequests: false }),
      Proxy.start(server.base, { checkRequests: true }),
    ]);
  });
  after(async () => {
    await proxy?.stop();
    await strict?.stop();
    await server?.stop();
  });

  test('health, on every method', async () => {
    await expect('health', 'GET', '/health', 200);
    for (const method of kProbedMethods) {
      const answer = await call(server.base, method, '/health');
      assert.equal(answer.status, 200, method);
      assert.equal(answer.body, '{"status":"healthy","service":"corvane-server"}', method);
    }
  });

  test('creates, also of ids that no item route addresses', async () => {
    await expect('CreateContent', 'POST', '/api/content', 201, {
      body: json({ id: 'hero', site_id: site, value: 'Hello', type: 'text' }),
      headers: { 'Content-Type': 'application/json', 'X-User-ID': 'alice', Origin: 'http://localhost:3000' },
    });
    await expect('CreateContent', 'POST', `/api/content?site_id=${q(site)}`, 201, {
      body: json({ id: 'intro', value: '# Intro', type: 'markdown' }),
      headers: { 'Content-Type': 'application/json' },
    });
    for (const id of ['', 'a/b', '.', '..']) {
      const created = await expect('CreateContent', 'POST', '/api/content', 201, {
        body: json({ id, site_id: site, value: `id ${id}`, type: 'text' }),
      });
      assert.equal(created.json.id, id);
    }
    for (const [status, body] of refusedCreates(site)) {
      await expect('CreateContent', 'POST', '/api/content', status, { body });
    }
  });

  test('reads, bulk ids included', async () => {
    await expect('GetContent', 'GET', `/api/content/hero?site_id=${q(site)}`, 200);
    await expect('GetContent', 'GET', `/api/content/missing?site_id=${q(site)}`, 404);
    await expect('GetContent', 'GET', '/api/content/hero', 400);
    const list = await expect('GetAllContent', 'GET', `/api/content?site_id=${q(site)}`, 200);
    assert.deepEqual(list.json.content.map((entry) => entry.id).sort(), ['', '.', '..', 'a/b', 'hero', 'intro']);
    await expect('GetAllContent', 'GET', '/api/content?site_id=', 400);

    const bulk = await expect('GetBulkContent', 'GET',
      `/api/content/bulk?site_id=${q(site)}&ids[]=hero&ids[]=a%2Fb&ids[]=..&ids[]=missing`, 200);
    assert.deepEqual(bulk.json.content.map((entry) => entry.id).sort(), ['..', 'a/b', 'hero']);
    for (const ids of ['ids=,', 'ids[]=']) {
      const empty = await expect('GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}&${ids}`, 200);
      assert.deepEqual(empty.json.content.map((entry) => entry.id), [''], ids);
    }
    await expect('GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}&ids=`, 400);
    await expect('GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}`, 400);
    await expect('GetBulkContent', 'GET', '/api/content/bulk?ids=hero', 400);
  });

  test('conditional requests: 304 of a current copy, 412 of a changed item', async () => {
    const item = `/api/content/intro?site_id=${q(site)}`;
    for (const [operationId, path] of [
      ['GetContent', item],
      ['GetAllContent', `/api/content?site_id=${q(site)}`],
      ['GetBulkContent', `/api/content/bulk?site_id=${q(site)}&ids[]=intro`],
    ]) {
      const read = await expect(operationId, 'GET', path, 200);
      await expect(operationId, 'GET', path, 304, { headers: { 'If-None-Match': read.headers.etag } });
    }
    await expect('CreateContent', 'POST', '/api/content', 412, {
      body: json({ id: 'intro', site_id: site, value: 'again', type: 'text' }),
      headers: { 'Content-Type': 'application/json', 'If-None-Match': '*' },
    });
    const stale = { 'Content-Type': 'application/json', 'If-Match': '"stale"' };
    await expect('UpdateContent', 'PUT', item, 412, { body: json({ value: 'x' }), headers: stale });
    const current = (await expect('GetContent', 'GET', item, 200)).headers.etag;
    await expect('UpdateContent', 'PUT', item, 200, {
      body: json({ value: '# Intro' }), headers: { 'Content-Type': 'application/json', 'If-Match': current },
    });
    const history = await expect('GetContentVersions', 'GET', `/api/content/intro/versions?site_id=${q(site)}`, 200);
    await expect('RollbackContent', 'POST', `/api/content/intro/rollback?site_id=${q(site)}`, 412, {
      body: json({ version_id: history.json.versions[0].version_id }), headers: stale,
    });
    await expect('DeleteContent', 'DELETE', item, 412, { headers: { 'If-Match': '"stale"' } });
  });

  // Through the proxy that also checks requests: the description leaves out a path with an
  // encoded "/" in its id, which the router answers with its 404, and takes in the requests at the
  // edges of the bulk ids and of the rollback body.
  test('requests at the edges, as the description takes them', async () => {
    const refused = [['GET', '/api/content/a%2Fb'], ['PUT', '/api/content/a%2Fb'], ['DELETE', '/api/content/a%2Fb'],
      ['GET', '/api/content/a%2Fb/versions'], ['POST', '/api/content/a%2Fb/rollback']];
    for (const [method, path] of refused) {
      const target = `${path}?site_id=${q(site)}`;
      const body = method === 'PUT' || method === 'POST' ? '{}' : undefined;
      const headers = body ? { 'Content-Type': 'application/json' } : {};
      const answer = await call(strict.base, method, target, { body, headers });
      assert.equal(answer.status, 422, `${method} ${path}: ${answer.body}`);
      const problem = JSON.parse(answer.body);
      assert.deepEqual(problem.validation.map((v) => [v.location.join('.'), v.code]), [['path.id', 'pattern']], answer.body);
      const direct = await call(server.base, method, target, { body, headers });
      assert.equal(direct.status, 404, `${method} ${path}`);
      assert.equal(direct.body, '404 page not found\n');
      assert.equal(direct.headers['access-control-allow-origin'], undefined);
    }
    const taken = [
      ['GET', `/api/content/intro?site_id=${q(site)}`, undefined, 200],
      ['GET', `/api/content/bulk?site_id=${q(site)}&ids[]=`, undefined, 200],
      ['GET', `/api/content/bulk?site_id=${q(site)}&ids=,`, undefined, 200],
      ['GET', `/api/content/bulk?site_id=${q(site)}&ids=`, undefined, 400],
      ['POST', `/api/content/intro/rollback?site_id=${q(site)}`, json({ rolled_back_by: 'erin' }), 404],
    ];
    for (const [method, path, body, status] of taken) {
      const headers = body ? { 'Content-Type': 'application/json' } : {};
      const answer = await call(strict.base, method, path, { body, headers });
      assert.deepEqual(flagged(answer), [], `${method} ${path}`);
      assert.equal(answer.status, status, `${method} ${path}: ${answer.body}`);
    }
  });

  test('update, history in order, rollback and delete', async () => {
    const path = `/api/content/hero?site_id=${q(site)}`;
    // Three updates within about a second: the versions of one second list newest id first.
    for (const value of ['second', 'third', 'fourth']) {
      await expect('UpdateContent', 'PUT', path, 200, { body: json({ value }), headers: { 'Content-Type': 'application/json' } });
    }
    await expect('UpdateContent', 'PUT', path, 500, { body: json({ value: 'x', type: 'html' }) });
    await expect('UpdateContent', 'PUT', `/api/content/missing?site_id=${q(site)}`, 404, { body: json({ value: 'x' }) });
    await expect('UpdateContent', 'PUT', path, 400, { body: 'not json' });
    await expect('UpdateContent', 'PUT', '/api/content/hero', 400, { body: json({ value: 'x' }) });

    const history = await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}`, 200);
    assert.deepEqual(history.json.versions.map((version) => version.value), ['third', 'second', 'Hello']);
    const ids = history.json.versions.map((version) => version.version_id);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
    await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}&limit=1`, 200);
    await expect('GetContentVersions', 'GET', '/api/content/hero/versions', 400);

    const rollback = `/api/content/hero/rollback?site_id=${q(site)}`;
    const first = history.json.versions.at(-1);
    const rolled = await expect('RollbackContent', 'POST', rollback, 200, {
      body: json({ version_id: first.version_id }), headers: { 'Content-Type': 'application/json' },
    });
    assert.equal(rolled.json.value, 'Hello');
    // No version_id reads as version 0, which no version has.
    await expect('RollbackContent', 'POST', rollback, 404, { body: json({ rolled_back_by: 'erin' }) });
    await expect('RollbackContent', 'POST', rollback, 404, { body: json({ version_id: 0 }) });
    await expect('RollbackContent', 'POST', rollback, 400, { body: json({ version_id: '5' }) });
    await expect('RollbackContent', 'POST', `/api/content/hero/rollback?site_id=${q(otherSite)}`, 400, {
      body: json({ version_id: first.version_id }),
    });
    await expect('RollbackContent', 'POST', '/api/content/hero/rollback', 400, { body: json({ version_id: 1 }) });

    await expect('DeleteContent', 'DELETE', path, 204);
    await expect('DeleteContent', 'DELETE', path, 204);
    await expect('DeleteContent', 'DELETE', '/api/content/hero', 400);
    await expect('RollbackContent', 'POST', rollback, 500, { body: json({ version_id: first.version_id }) });
  });

  test('the event stream\'s refusal', async () => {
    await expect('GetEvents', 'GET', '/api/events', 400);
  });

  test('preflight on every content path', async () => {
    const preflights = {
      PreflightContentList: '/api/content',
      PreflightBulkContent: '/api/content/bulk',
      PreflightContent: '/api/content/intro',
      PreflightContentVersions: '/api/content/intro/versions',
      PreflightRollback: '/api/content/intro/rollback',
      PreflightEvents: '/api/events',
    };
    for (const [operationId, path] of Object.entries(preflights)) {
      const answer = await expect(operationId, 'OPTIONS', path, 200, {
        headers: { Origin: 'http://127.0.0.1:3000', 'Access-Control-Request-Method': 'PUT' },
      });
      assert.equal(answer.headers['access-control-allow-origin'], 'http://127.0.0.1:3000');
    }
  });

  test('a method that no operation of a path has: 405 with Allow, no cross-origin headers', async () => {
    for (const path of ['/api/content', '/api/content/bulk', '/api/content/intro', '/api/content/intro/versions',
      '/api/content/intro/rollback']) {
      const allowed = describedMethods(path);
      for (const method of kProbedMethods.filter((m) => !allowed.includes(m))) {
        const target = `${path}?site_id=${q(site)}`;
        const refused = await call(proxy.base, method, target);
        // No operation takes it, so the proxy hands on the server's answer unchecked.
        assert.equal(refused.status, 405, `${method} ${path} through the proxy: ${refused.body}`);
        assert.deepEqual(flagged(refused), [], `${method} ${path}`);
        const direct = await call(server.base, method, target, { headers: { Origin: 'http://localhost:3000' } });
        const where = `${method} ${path}`;
        assert.equal(direct.status, 405, where);
        assert.equal(direct.headers.allow, allowed.join(', '), where);
        assert.equal(direct.body, '', where);
        assert.deepEqual(Object.keys(direct.headers).filter((name) => name.startsWith('access-control-') || name === 'vary'), [], where);
      }
    }
  });

  // The proxy checks a compressed answer by what it holds and hands it on as it was sent.
  test('compressed answers and coded request bodies', async () => {
    const long = 'A line of page text. '.repeat(80);
    const gzip = { 'Content-Type': 'application/json', 'Accept-Encoding': 'gzip' };
    const item = `/api/content/long?site_id=${q(site)}`;
    await expect('CreateContent', 'POST', '/api/content', 201, {
      body: json({ id: 'long', site_id: site, value: long, type: 'text' }), headers: gzip,
    });
    await expect('UpdateContent', 'PUT', item, 200, { body: json({ value: `${long}!` }), headers: gzip });
    for (const [operationId, path] of [
      ['GetContent', item],
      ['GetAllContent', `/api/content?site_id=${q(site)}`],
      ['GetBulkContent', `/api/content/bulk?site_id=${q(site)}&ids=long`],
      ['GetContentVersions', `/api/content/long/versions?site_id=${q(site)}`],
    ]) {
      const compressed = await expect(operationId, 'GET', path, 200, { headers: gzip });
      assert.equal(compressed.headers['content-encoding'], 'gzip', operationId);
    }
    const history = await expect('GetContentVersions', 'GET', `/api/content/long/versions?site_id=${q(site)}`, 200);
    const rollback = json({ version_id: history.json.versions[0].version_id });
    await expect('RollbackContent', 'POST', `/api/content/long/rollback?site_id=${q(site)}`, 200, { body: rollback, headers: gzip });
    const coded = { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' };
    await expect('CreateContent', 'POST', '/api/content', 415, {
      body: json({ id: 'coded', site_id: site, value: 'x', type: 'text' }), headers: coded,
    });
    await expect('UpdateContent', 'PUT', item, 415, { body: json({ value: 'x' }), headers: coded });
    await expect('RollbackContent', 'POST', `/api/content/long/rollback?site_id=${q(site)}`, 415, { body: rollback, headers: coded });
  });

  test('401 and 403 while tokens are in force', async () => {
    const location = server.location;
    await expect('metrics', 'GET', '/metrics', 401);
    const other = createToken(location, { name: 'proxy-other', sites: [otherSite] });
    const scraper = createToken(location, { name: 'proxy-scraper', sites: [otherSite], readOnly: true });
    const bearer = (secret) => ({ Authorization: `Bearer ${secret}` });
    try {
      await waitUntil('the server knows the scrape token', async () =>
        (await call(server.base, 'GET', '/metrics', { headers: bearer(scraper) })).status === 200);
      await expect('metrics', 'GET', '/metrics', 200, { headers: bearer(scraper) });
      await expect('metrics', 'GET', '/metrics', 401, { headers: bearer(other) });
      await waitUntil('the server knows the token', async () =>
        (await call(server.base, 'GET', `/api/content/intro?site_id=${q(site)}`, { headers: bearer(other) })).status === 403);
      const operations = everyOperation(site, 'intro');
      for (const [operationId, method, path, body] of operations) {
        for (const [status, headers] of [[401, {}], [401, bearer(`cvt_${'A'.repeat(43)}`)], [403, bearer(other)]]) {
          await expect(operationId, method, path, status, { body, headers });
        }
      }
    } finally {
      revokeToken(location, 'proxy-other');
      revokeToken(location, 'proxy-scraper');
    }
  });

  test('every documented answer that this run can give went through the proxy', () => {
    const missing = contract.documentedAnswers().filter((pair) => !seen.has(pair) && !kUnprovokable.has(pair));
    assert.deepEqual(missing, []);
  });
});
