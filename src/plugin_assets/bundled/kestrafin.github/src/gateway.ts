// GitHub issues as context items, read with the GitHub CLI signed in on this machine.
// Runs in the machine's gateway; every outside step goes through the plugin host.
import { cut, issueText, type SnapshotComment } from "./snapshot";

export const WEB_HOST = "github.com";
export const CONTENT_TYPE = "application/vnd.kestrafin.github-issue+json";
export const RUN_LIMIT_MS = 20_000;
export const LOGIN_TTL_MS = 30_000;
export const LIST_TTL_MS = 60_000;
export const DEFAULT_LIMIT = 20;
export const MAX_LIMIT = 50;
export const MAX_REPOS = 10;
export const MAX_FOLDERS = 64;
export const FOLDER_LIMIT = 500;
export const LIST_FIELDS = "number,title,state,labels,updatedAt,url,assignees";
export const FULL_FIELDS = "number,title,body,url,state,labels,updatedAt,assignees,comments";
export const MISSING_TEXT = "GitHub issues need gh on this machine. Install the GitHub CLI and run `gh auth login`.";
export const SIGNED_OUT_TEXT = "gh isn't signed in on this machine. Run `gh auth login` in a terminal there.";

// ---- host surface (what the gateway's plugin host gives this part) ----

export type RunReply = { code: number; stdout: string; stderr: string; timedOut?: boolean; truncated?: boolean };
export type Host = {
  process: {
    run(req: { program: string; args: string[]; cwd?: string; timeoutMs: number; signal?: AbortSignal }): Promise<RunReply>;
  };
  resources: {
    list(uri: string, opts: { limit: number }): Promise<{ entries: { kind: string; uri: string }[] }>;
    stat(uri: string): Promise<unknown>;
  };
  errors: { create(code: string, message: string): Error };
};

export class GhError extends Error {
  constructor(
    readonly code: "NeedsUserInput" | "NotFound" | "Unavailable",
    message: string,
  ) {
    super(message);
  }
}

function errorCode(e: unknown): string | undefined {
  return typeof e === "object" && e !== null && "code" in e ? String((e as { code: unknown }).code) : undefined;
}

// One run of gh or git: its reply, or "missing" when the program isn't installed.
export async function runProgram(
  host: Host,
  program: string,
  args: string[],
  cwd?: string,
  signal?: AbortSignal,
): Promise<RunReply | "missing"> {
  let reply: RunReply;
  try {
    reply = await host.process.run({ program, args, cwd, timeoutMs: RUN_LIMIT_MS, signal });
  } catch (e) {
    if (errorCode(e) === "NotFound") return "missing";
    throw new GhError("Unavailable", e instanceof Error ? e.message : String(e));
  }
  if (reply.timedOut) {
    throw new GhError(
      "Unavailable",
      `${program} didn't answer within ${RUN_LIMIT_MS / 1000} s; check this machine's connection to GitHub.`,
    );
  }
  if (reply.truncated) throw new GhError("Unavailable", `${program} output exceeded the size limit`);
  return reply;
}

export function isAuthFailure(stderr: string): boolean {
  const s = stderr.toLowerCase();
  return ["gh auth login", "not logged in", "bad credentials", "http 401", "authentication required"].some((t) =>
    s.includes(t),
  );
}

export function firstLine(stderr: string): string {
  for (const line of stderr.split(/\r?\n/)) {
    const t = line.trim();
    if (t) return t;
  }
  return "no error output";
}

export function ghFailure(stderr: string): GhError {
  if (isAuthFailure(stderr)) return new GhError("NeedsUserInput", SIGNED_OUT_TEXT);
  return new GhError("Unavailable", `gh failed: ${firstLine(stderr)}`);
}

export function unreadable(reason: string): string {
  return `gh answered something this gateway can't read: ${reason}`;
}

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new GhError("Unavailable", unreadable(e instanceof Error ? e.message : String(e)));
  }
}

// ---- remotes ----

// "owner/name" of a GitHub remote URL, or null.
export function githubRepo(url: string): string | null {
  const text = url.trim();
  let host: string;
  let path: string;
  const sep = text.indexOf("://");
  if (sep >= 0) {
    const scheme = text.slice(0, sep).toLowerCase();
    if (!["https", "http", "ssh", "git", "git+ssh"].includes(scheme)) return null;
    const rest = text.slice(sep + 3);
    const slash = rest.indexOf("/");
    const authority = slash >= 0 ? rest.slice(0, slash) : rest;
    path = slash >= 0 ? rest.slice(slash + 1) : "";
    host = authority.slice(authority.lastIndexOf("@") + 1);
    const colon = host.indexOf(":");
    if (colon >= 0) host = host.slice(0, colon);
  } else {
    if (text.startsWith("/") || text.startsWith(".") || text.startsWith("~")) return null;
    const colon = text.indexOf(":");
    if (colon < 0) return null;
    host = text.slice(0, colon);
    host = host.slice(host.lastIndexOf("@") + 1);
    path = text.slice(colon + 1);
  }
  if (host.trim().toLowerCase() !== WEB_HOST) return null;
  path = path.replace(/^\/+/, "").replace(/\/+$/, "");
  if (path.endsWith(".git")) path = path.slice(0, -4);
  const segments = path.split("/");
  if (segments.length !== 2 || segments.some((s) => !s)) return null;
  return segments.join("/");
}

// The GitHub repository of a folder, or null when it is none or has no GitHub remote.
export async function folderRepo(host: Host, folder: string, signal?: AbortSignal): Promise<string | null> {
  const found = await folderRemote(host, folder, signal);
  return found.inside ? found.repo : null;
}

// Whether the folder is a git work tree, and its GitHub repository when it is one.
export async function folderRemote(
  host: Host,
  folder: string,
  signal?: AbortSignal,
): Promise<{ inside: boolean; repo: string | null }> {
  const inside = await runProgram(host, "git", ["rev-parse", "--is-inside-work-tree"], folder, signal);
  if (inside === "missing") throw new GhError("Unavailable", "git isn't installed on this machine.");
  if (inside.code !== 0) return { inside: false, repo: null };
  const remotes = await runProgram(host, "git", ["config", "--get-regexp", "^remote\\..*\\.url$"], folder, signal);
  if (remotes === "missing") throw new GhError("Unavailable", "git isn't installed on this machine.");
  if (remotes.code !== 0) return { inside: true, repo: null };
  return { inside: true, repo: pickRemote(remotes.stdout) };
}

export function pickRemote(output: string): string | null {
  let first: string | null = null;
  for (const line of output.split(/\r?\n/)) {
    const m = /^remote\.(.+)\.url\s+(.*)$/.exec(line.trim());
    if (!m) continue;
    const repo = githubRepo(m[2]);
    if (!repo) continue;
    if (m[1] === "origin") return repo;
    first ??= repo;
  }
  return first;
}

// ---- items ----

export type GhIssue = {
  number: number;
  title: string;
  state: string;
  labels?: { name: string }[];
  updatedAt?: string;
  url: string;
  assignees?: { login: string }[];
  body?: string | null;
  comments?: { author?: { login?: string } | null; body?: string; createdAt?: string }[];
};

export type Item = {
  uri: string;
  revision?: string;
  title: string;
  subtitle?: string;
  key: string;
  state: { kind: string; label: string };
  updatedAtMs?: number;
  url: string;
  contentType: string;
  data: Record<string, unknown>;
};

// Milliseconds (whole seconds) of YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), or undefined.
export function updateMs(text: string | undefined): number | undefined {
  if (!text) return undefined;
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})$/.exec(text);
  if (!m) return undefined;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return undefined;
  let ms = Date.UTC(y, mo - 1, d, h, mi, s);
  if (m[8] !== "Z") {
    const sign = m[8][0] === "-" ? -1 : 1;
    ms -= sign * (Number(m[8].slice(1, 3)) * 60 + Number(m[8].slice(4, 6))) * 60_000;
  }
  if (Number.isNaN(ms) || ms < 0) return undefined;
  return Math.floor(ms / 1000) * 1000;
}

export function toItem(repo: string, issue: GhIssue, multi: boolean, now: number): Item & { mine?: boolean } {
  const key = multi ? `${repo}#${issue.number}` : `#${issue.number}`;
  const open = issue.state.toLowerCase() === "open";
  const labels = (issue.labels ?? []).map((l) => l.name);
  const subtitle = cut(open ? labels.join(", ") : "closed", 200);
  const item: Item = {
    uri: `github:${repo}#${issue.number}`,
    title: cut(issue.title, 200) || key,
    key,
    state: open ? { kind: "open", label: "open" } : { kind: "closed", label: "closed" },
    url: issue.url,
    contentType: CONTENT_TYPE,
    data: {
      schemaVersion: 1,
      repo,
      number: issue.number,
      key,
      title: issue.title,
      url: issue.url,
      state: open ? "open" : "closed",
      labels,
      fetchedAtMs: now,
    },
  };
  if (issue.updatedAt) item.revision = cut(issue.updatedAt, 128);
  if (subtitle) item.subtitle = subtitle;
  const updated = updateMs(issue.updatedAt);
  if (updated !== undefined) item.updatedAtMs = updated;
  return item;
}

function mineOf(issue: GhIssue, login: string): boolean {
  return (issue.assignees ?? []).some((a) => a.login.toLowerCase() === login.toLowerCase());
}

// A query naming an issue number ("12" or "#12"), or null.
export function queryNumber(query: string): number | null {
  const m = /^#?(\d+)$/.exec(query);
  return m ? Number(m[1]) : null;
}

export function listArgs(repo: string, mine: boolean, query: string, limit: number): string[] {
  const args = ["issue", "list", "-R", repo, "--json", LIST_FIELDS, "--limit", String(limit)];
  if (mine) args.push("--assignee", "@me");
  const n = queryNumber(query);
  if (!query) args.push("--state", "open");
  else args.push("--search", n !== null ? String(n) : query, "--state", mine ? "open" : "all");
  return args;
}

type Ranked = { item: Item; number: number; mine: boolean; open: boolean; updated: number };

export function sortRanked(list: Ranked[], named: number | null): Ranked[] {
  return [...list].sort(
    (a, b) =>
      Number(b.number === named) - Number(a.number === named) ||
      Number(b.mine) - Number(a.mine) ||
      Number(b.open) - Number(a.open) ||
      b.updated - a.updated,
  );
}

export function scopeLabel(repos: string[]): string {
  if (repos.length <= 1) return repos[0] ?? "";
  return `${repos[0]} +${repos.length - 1}`;
}

// ---- the gateway part ----

type LoginState = { kind: "missing" } | { kind: "signed_out"; reason: string } | { kind: "ready"; login: string };

export function createGithub(host: Host, now: () => number = Date.now) {
  let login: { value: string; at: number } | null = null;
  const lists = new Map<string, { at: number; issues: GhIssue[] }>();

  async function gh(args: string[], signal?: AbortSignal): Promise<RunReply> {
    const reply = await runProgram(host, "gh", args, undefined, signal);
    if (reply === "missing") throw new GhError("NeedsUserInput", MISSING_TEXT);
    return reply;
  }

  async function loginState(recheck = false, signal?: AbortSignal): Promise<LoginState> {
    if (recheck) login = null;
    if (login && now() - login.at < LOGIN_TTL_MS) return { kind: "ready", login: login.value };
    const user = await runProgram(host, "gh", ["api", "user"], undefined, signal);
    if (user === "missing") return { kind: "missing" };
    if (user.code === 0) {
      let value: unknown;
      try {
        value = JSON.parse(user.stdout);
      } catch (e) {
        return { kind: "signed_out", reason: unreadable(e instanceof Error ? e.message : String(e)) };
      }
      const name = (value as { login?: unknown } | null)?.login;
      if (typeof name !== "string") return { kind: "signed_out", reason: unreadable("missing field `login`") };
      login = { value: name, at: now() };
      return { kind: "ready", login: name };
    }
    if (isAuthFailure(user.stderr)) return { kind: "signed_out", reason: SIGNED_OUT_TEXT };
    const status = await runProgram(
      host,
      "gh",
      ["auth", "status", "--json", "hosts", "--hostname", WEB_HOST],
      undefined,
      signal,
    );
    if (status !== "missing" && status.code === 0) {
      try {
        const accounts = (JSON.parse(status.stdout) as { hosts?: Record<string, unknown> }).hosts?.[WEB_HOST];
        if (Array.isArray(accounts)) {
          const active = accounts.find((a) => a?.active === true && typeof a?.login === "string" && a.login);
          if (active) {
            login = { value: active.login, at: now() };
            return { kind: "ready", login: active.login };
          }
        }
      } catch {
        // unreadable status: signed out below
      }
    }
    return { kind: "signed_out", reason: `gh failed: ${firstLine(user.stderr)}` };
  }

  async function requireLogin(signal?: AbortSignal): Promise<string> {
    const state = await loginState(false, signal);
    if (state.kind === "missing") throw new GhError("NeedsUserInput", MISSING_TEXT);
    if (state.kind === "signed_out") throw new GhError("NeedsUserInput", state.reason);
    return state.login;
  }

  async function view(repo: string, number: number, fields: string, signal?: AbortSignal): Promise<GhIssue> {
    const reply = await gh(["issue", "view", String(number), "-R", repo, "--json", fields], signal);
    if (reply.code !== 0) {
      if (reply.stderr.toLowerCase().includes("could not resolve to an issue")) {
        throw new GhError("NotFound", `Issue #${number} wasn't found in ${repo}.`);
      }
      throw ghFailure(reply.stderr);
    }
    const issue = parseJson(reply.stdout) as GhIssue;
    if (typeof issue?.url === "string" && issue.url.includes("/pull/")) {
      throw new GhError("NotFound", `#${number} in ${repo} is a pull request, not an issue.`);
    }
    return issue;
  }

  async function listRepo(
    repo: string,
    mine: boolean,
    query: string,
    limit: number,
    signal?: AbortSignal,
  ): Promise<GhIssue[]> {
    const key = JSON.stringify([repo, mine, query, limit]);
    const cached = lists.get(key);
    if (cached && now() - cached.at < LIST_TTL_MS) return cached.issues;
    const n = queryNumber(query);
    const [reply, named] = await Promise.all([
      gh(listArgs(repo, mine, query, limit), signal),
      n !== null ? view(repo, n, LIST_FIELDS, signal).catch(() => null) : Promise.resolve(null),
    ]);
    if (reply.code !== 0) throw ghFailure(reply.stderr);
    let issues = parseJson(reply.stdout) as GhIssue[];
    if (!Array.isArray(issues)) throw new GhError("Unavailable", unreadable("expected an array"));
    if (named) issues = [named, ...issues.filter((i) => i.number !== named.number)];
    for (const [k, v] of lists) if (now() - v.at >= LIST_TTL_MS) lists.delete(k);
    lists.set(key, { at: now(), issues });
    return issues;
  }

  return { loginState, requireLogin, view, listRepo, gh };
}

export type Scope = { workspaceId?: string; sessionId?: string };
export type Call = { signal?: AbortSignal; folder?: string };

export async function scopeRepos(host: Host, scope: Scope | undefined, call: Call): Promise<string[]> {
  if (!scope?.workspaceId && !scope?.sessionId) return [];
  if (call.folder) {
    const own = await folderRemote(host, call.folder, call.signal);
    if (own.inside) return own.repo ? [own.repo] : [];
  }
  if (!scope.workspaceId) return [];
  const root = `workspace://local/${encodeURIComponent(scope.workspaceId)}/`;
  const listing = await host.resources.list(root, { limit: FOLDER_LIMIT });
  const dirs = listing.entries
    .filter((e) => e.kind === "directory")
    .map((e) => e.uri)
    .filter((uri) => {
      const last = uri.replace(/\/+$/, "").split("/").pop() ?? "";
      return !last.startsWith(".");
    })
    .sort()
    .slice(0, MAX_FOLDERS);
  const repos = await Promise.all(
    dirs.map(async (uri) => {
      try {
        const dir = uri.endsWith("/") ? uri : `${uri}/`;
        await host.resources.stat(`${dir}.git`);
        return await folderRepo(host, uri, call.signal);
      } catch {
        return null;
      }
    }),
  );
  const seen = new Set<string>();
  const out: string[] = [];
  for (const repo of repos) {
    if (!repo || seen.has(repo.toLowerCase())) continue;
    seen.add(repo.toLowerCase());
    out.push(repo);
    if (out.length === MAX_REPOS) break;
  }
  return out;
}

const ISSUE_URI = /^github:([A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+)#(\d+)$/;
const ISSUE_PAGE = /^https:\/\/github\.com\/([A-Za-z0-9_.-]+)\/([A-Za-z0-9_.-]+)\/issues\/(\d+)(?:[/?#].*)?$/;

export function parseIssueUri(uri: string): { repo: string; number: number } | null {
  let m = ISSUE_URI.exec(uri);
  if (m) return { repo: m[1], number: Number(m[2]) };
  m = ISSUE_PAGE.exec(uri);
  if (m) return { repo: `${m[1]}/${m[2]}`, number: Number(m[3]) };
  return null;
}

export function promptText(item: { key?: string }, issue: GhIssue): string {
  const key = item.key || `#${issue.number}`;
  const comments: SnapshotComment[] = (issue.comments ?? []).map((c) => ({
    author: c.author?.login ?? "",
    createdAtMs: Date.parse(c.createdAt ?? "") || 0,
    body: c.body ?? "",
  }));
  return issueText(key, issue.title, issue.url, issue.body, comments);
}

function toPluginError(host: Host, e: unknown): unknown {
  if (e instanceof GhError) return host.errors.create(e.code, e.message);
  return e;
}

type Subscriptions = { push(...d: { dispose(): void }[]): void };
export type ActivateContext = Host & {
  subscriptions: Subscriptions;
  contextItems: { register(id: string, provider: unknown): { dispose(): void } };
  commands: { register(id: string, handler: (args?: Record<string, unknown>) => Promise<unknown>): { dispose(): void } };
};

export function activate(context: ActivateContext): void {
  const github = createGithub(context);
  const guard = async <T>(work: () => Promise<T>): Promise<T> => {
    try {
      return await work();
    } catch (e) {
      throw toPluginError(context, e);
    }
  };

  const search = (query: string, page: { limit?: number; scope?: Scope } = {}, call: Call = {}) =>
    guard(async () => {
      const repos = await scopeRepos(context, page.scope, call);
      if (!repos.length) return { items: [] };
      const login = await github.requireLogin(call.signal);
      const q = query.trim();
      const limit = Math.min(MAX_LIMIT, Math.max(1, Math.floor(page.limit ?? DEFAULT_LIMIT) || DEFAULT_LIMIT));
      const mine = q === "";
      const multi = repos.length > 1;
      const now = Date.now();
      const results = await Promise.allSettled(repos.map((r) => github.listRepo(r, mine, q, limit, call.signal)));
      const ranked: Ranked[] = [];
      let failure: unknown = null;
      results.forEach((result, i) => {
        if (result.status === "rejected") {
          failure ??= result.reason;
          return;
        }
        for (const issue of result.value) {
          ranked.push({
            item: toItem(repos[i], issue, multi, now),
            number: issue.number,
            mine: mineOf(issue, login),
            open: issue.state.toLowerCase() === "open",
            updated: updateMs(issue.updatedAt) ?? 0,
          });
        }
      });
      if (!ranked.length && failure) throw failure;
      const items = sortRanked(ranked, queryNumber(q))
        .slice(0, limit)
        .map((r) => r.item);
      return { items, label: scopeLabel(repos) };
    });

  const read = async (uri: string, fields: string, signal?: AbortSignal) => {
    const named = parseIssueUri(uri);
    if (!named) throw new GhError("NotFound", `${uri} isn't a GitHub issue.`);
    await github.requireLogin(signal);
    return { named, issue: await github.view(named.repo, named.number, fields, signal) };
  };

  const provider = {
    search,
    resolve: (uri: string, call: Call = {}) =>
      guard(async () => {
        const { named, issue } = await read(uri, LIST_FIELDS, call.signal);
        return toItem(named.repo, issue, false, Date.now());
      }),
    toPromptParts: (item: Item, budget: { maxChars: number }, call: Call = {}) =>
      guard(async () => {
        const { issue } = await read(item.uri, FULL_FIELDS, call.signal);
        return [{ type: "text", text: cut(promptText(item, issue), budget.maxChars) }];
      }),
  };

  context.subscriptions.push(context.contextItems.register("kestrafin.github.issues", provider));
  context.subscriptions.push(
    context.commands.register("kestrafin.github.status", (args) =>
      guard(async () => {
        const state = await github.loginState(args?.recheck === true);
        if (state.kind === "missing") return { cli: "missing", login: null, detail: MISSING_TEXT };
        if (state.kind === "signed_out") return { cli: "signed_out", login: null, detail: state.reason };
        return { cli: "ready", login: state.login, detail: null };
      }),
    ),
  );
}
