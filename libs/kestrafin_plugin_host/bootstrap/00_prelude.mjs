// The host script: runs one JavaScript plugin module in this Node.js process and speaks
// JSON-RPC 2.0 with the gateway, one compact JSON object per line over standard input and
// output. Built by joining the fragments of this directory, in the order of their names,
// into one module; they share its one scope.
import { AsyncLocalStorage } from 'node:async_hooks';
import { createHash } from 'node:crypto';
import { realpathSync } from 'node:fs';
import { isAbsolute, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const PROTOCOL = 1;
const PROTOCOL_V2 = 2;
const API_VERSION = '1.1.0';
const MAX_FRAME = 1048576;
const MAX_EARLY = 64;

// The error kinds, in wire order, and those retryable when nothing else says so.
const PLUGIN_ERROR_CODES = Object.freeze([
  'InvalidArgument',
  'InvalidContext',
  'PermissionDenied',
  'Unsupported',
  'Unavailable',
  'Cancelled',
  'DeadlineExceeded',
  'Conflict',
  'StaleContext',
  'CursorExpired',
  'NeedsUserInput',
  'PluginFailed',
  'Incompatible',
  'RateLimited',
  'NotFound',
]);
const RETRYABLE = Object.freeze(['Unavailable', 'DeadlineExceeded', 'RateLimited', 'PluginFailed']);

function isKind(code) {
  return typeof code === 'string' && PLUGIN_ERROR_CODES.includes(code);
}

function retryableByDefault(code) {
  return RETRYABLE.includes(code);
}

export class PluginError extends Error {
  constructor(code, message, options = {}) {
    super(message);
    this.name = 'PluginError';
    this.code = isKind(code) ? code : 'PluginFailed';
    this.retryable = typeof options.retryable === 'boolean' ? options.retryable : retryableByDefault(this.code);
    if (options.operationId !== undefined) this.operationId = options.operationId;
    if (options.details !== undefined) this.details = options.details;
  }

  toJSON() {
    const out = { code: this.code, message: this.message, retryable: this.retryable };
    if (this.operationId !== undefined) out.operationId = this.operationId;
    if (this.details !== undefined) out.details = this.details;
    return out;
  }
}

function fail(code, message) {
  return new PluginError(code, message);
}

function writeErr(text) {
  process.stderr.write(`${text}\n`);
}

// Process-wide state.
let protocol = PROTOCOL;
let pluginInfo = { id: '', version: '', generation: 0, realm: 'gateway' };
let declaredHooks = new Map();
let declaredAgents = new Set();
let packageDir = '';
let entry = '';
let pluginModule = null;
const running = new Map();
const pending = new Map();
let nextId = 1;
const invocationScope = new AsyncLocalStorage();
// The resources handed to ctx.subscriptions.add, disposed last first at shutdown.
const disposables = [];
// The registration window: a list while activate() runs, else null.
let registrationWindow = null;
