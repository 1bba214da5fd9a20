// Reads docs/openapi.yaml and checks live answers against it: the answer's status must be one that
// its operation describes, its Content-Type the described media type, its body valid against the
// described schema, and every described header present with a valid value.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';
import { repoRoot } from './support.mjs';

const kDocumentId = 'openapi.yaml';
const kMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

export function loadDescription() {
  return YAML.parse(readFileSync(join(repoRoot, 'docs', 'openapi.yaml'), 'utf8'));
}

export class Contract {
  #doc;
  #ajv;
  #operations = new Map();  // operationId -> { method, template, pattern, operation }
  #seen = new Set();        // "operationId status" of every checked answer

  constructor(doc) {
    this.#doc = doc;
    // The document is registered whole, so that the schemas' own references resolve in it.
    // Strict mode would refuse its OpenAPI keywords around the schemas.
    this.#ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.#ajv);
    this.#ajv.addSchema(doc, kDocumentId, undefined, false);
    for (const [template, item] of Object.entries(doc.paths)) {
      const pattern = new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`);
      for (const method of kMethods) {
        const operation = item[method];
        if (operation) this.#operations.set(operation.operationId, { method, template, pattern, operation });
      }
    }
  }

  // Every "operationId status" pair that the description documents.
  documentedAnswers() {
    const pairs = [];
    for (const [id, { operation }] of this.#operations) {
      for (const status of Object.keys(operation.responses)) pairs.push(`${id} ${status}`);
    }
    return pairs;
  }

  seenAnswers() { return new Set(this.#seen); }

  // Follows a local $ref ("#/components/...") of the document.
  resolve(node) {
    while (node && node.$ref) {
      node = node.$ref.slice(2).split('/').reduce((at, key) => at[key.replace(/~1/g, '/').replace(/~0/g, '~')], this.#doc);
    }
    return node;
  }

  // Checks one answer of `operationId` to `method path`; returns the parsed JSON body, if any.
  check(operationId, method, path, answer) {
    const entry = this.#operations.get(operationId);
    assert.ok(entry, `no operation ${operationId} is described`);
    const where = `${method} ${path} (${operationId}) answered ${answer.status}`;
    assert.equal(method.toLowerCase(), entry.method, `${where}: described for ${entry.method}`);
    assert.match(new URL(path, 'http://x').pathname, entry.pattern, `${where}: path is not ${entry.template}`);
    const response = this.resolve(entry.operation.responses[String(answer.status)]);
    assert.ok(response, `${where}: status not described (body ${JSON.stringify(answer.body)})`);

    for (const [name, header] of Object.entries(response.headers ?? {})) {
      const described = this.resolve(header);
      const value = answer.headers[name.toLowerCase()];
      if (described.required) assert.notEqual(value, undefined, `${where}: header ${name} missing`);
      if (value !== undefined) this.#check(described.schema, value, `${where}: header ${name}`);
    }

    let parsed;
    if (!response.content) {
      assert.equal(answer.body, '', `${where}: described without a body`);
      assert.equal(answer.headers['content-type'], undefined, `${where}: described without Content-Type`);
    } else {
      const type = answer.headers['content-type'];
      const media = response.content[type];
      assert.ok(media, `${where}: Content-Type ${type} is not one of ${Object.keys(response.content)}`);
      parsed = type === 'application/json' ? JSON.parse(answer.body) : answer.body;
      this.#check(media.schema, parsed, `${where}: body`);
    }
    this.#seen.add(`${operationId} ${answer.status}`);
    return parsed;
  }

  #check(schema, value, where) {
    const validate = this.#compiled(schema);
    if (!validate(value)) {
      assert.fail(`${where}: ${this.#ajv.errorsText(validate.errors)}\nvalue: ${JSON.stringify(value)}`);
    }
  }

  #cache = new Map();
  #compiled(schema) {
    const key = JSON.stringify(schema);
    if (!this.#cache.has(key)) {
      // Local references inside the schema point into the registered document.
      const rebased = JSON.parse(key.replace(/"\$ref":"#\//g, `"$ref":"${kDocumentId}#/`));
      this.#cache.set(key, this.#ajv.compile(rebased));
    }
    return this.#cache.get(key);
  }
}
