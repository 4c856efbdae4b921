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

// The error kinds with their default retryable flags.
const KINDS = Object.freeze({
  InvalidArgument: false,
  InvalidContext: false,
  PermissionDenied: false,
  Unsupported: false,
  Unavailable: true,
  Cancelled: false,
  DeadlineExceeded: true,
  Conflict: false,
  StaleContext: false,
  CursorExpired: false,
  NeedsUserInput: false,
  PluginFailed: true,
  Incompatible: false,
  RateLimited: true,
  NotFound: false,
});

function isKind(code) {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(KINDS, code);
}

class PluginError extends Error {
  constructor(code, message, options = {}) {
    super(message);
    this.name = 'PluginError';
    this.code = isKind(code) ? code : 'PluginFailed';
    this.retryable = typeof options.retryable === 'boolean' ? options.retryable : KINDS[this.code];
    if (options.operationId !== undefined) this.operationId = options.operationId;
    if (options.details !== undefined) this.details = options.details;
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
